// Following folders with the real ReadDirectoryChangesW, run under Wine: what each kind of change
// is reported as, in folders whose names need UTF-8, and roots added and removed while running.
// Each root has a read of its own, so events are compared root by root.
#include "core/os_error.h"
#include "platform/folder_watch.h"
#include "platform/paths.h"
#include "platform/temporary_file.h"
#include "platform/wide_text.h"
#include "support/folder_events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

using namespace larkmoor;
using namespace larkmoor::folder_watch;
namespace fs = std::filesystem;

namespace {

using test_support::describe;

// A folder for one case, named with é, ü, ß and 緑, holding the roots "a" and "b" and a folder
// "outside" that is not watched.
class Roots {
public:
    Roots() {
        TemporaryFile marker(".dir");
        base_ = paths::text(marker.path()) + "-Fotos \xC3\xA9 \xC3\xBC \xC3\x9F \xE7\xB7\x91";
        for (const char* name : {"a", "b", "outside"}) fs::create_directories(native(name));
    }
    ~Roots() {
        std::error_code ec;
        fs::remove_all(wide_text::from_utf8(base_), ec);
    }
    // The UTF-8 text of a root or folder ("a", "b", "outside") joined with a relative path.
    std::string at(const std::string& folder, std::string relative = {}) const {
        std::replace(relative.begin(), relative.end(), '/', '\\');
        return base_ + "\\" + folder + (relative.empty() ? "" : "\\" + relative);
    }
    fs::path native(const std::string& folder, const std::string& relative = {}) const {
        return fs::path(wide_text::from_utf8(at(folder, relative)));
    }
    void write(const std::string& folder, const std::string& relative, const std::string& bytes = "x") const {
        std::ofstream(native(folder, relative), std::ios::binary) << bytes;
    }
    void mkdirs(const std::string& folder, const std::string& relative) const {
        fs::create_directories(native(folder, relative));
    }
    void move(const std::string& from, const std::string& from_relative, const std::string& to,
              const std::string& to_relative) const {
        fs::rename(native(from, from_relative), native(to, to_relative));
    }

private:
    std::string base_;
};

std::vector<Event> of_root(const std::vector<Event>& events, const std::string& root) {
    std::vector<Event> out;
    std::copy_if(events.begin(), events.end(), std::back_inserter(out), [&](const Event& e) { return e.root == root; });
    return out;
}

struct Expected {
    const char* root;
    const char* path;
    Kind kind;
};

// What became of root a: a mark is written into it only while it is watched.
enum class RootA { watched, lost, unwatched };

struct Case {
    const char* name;
    std::function<void(const Roots&)> before;  // while nothing is watched
    std::function<void(const Roots&)> change;
    std::vector<Expected> expected;
    RootA a = RootA::watched;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"file created", [](const Roots&) {}, [](const Roots& r) { r.write("a", "x.jpg"); },
         {{"a", "x.jpg", Kind::changed}}},
        {"file written in pieces", [](const Roots&) {},
         [](const Roots& r) {
             std::ofstream out(r.native("a", "v.mp4"), std::ios::binary);
             for (int piece = 0; piece < 5; ++piece) out << std::string(4096, 'v') << std::flush;
         },
         {{"a", "v.mp4", Kind::changed}}},
        {"file deleted", [](const Roots& r) { r.write("a", "x.jpg"); },
         [](const Roots& r) { fs::remove(r.native("a", "x.jpg")); }, {{"a", "x.jpg", Kind::removed}}},
        {"file renamed within a root", [](const Roots& r) { r.write("a", "p.jpg"); },
         [](const Roots& r) { r.move("a", "p.jpg", "a", "q.jpg"); },
         {{"a", "p.jpg", Kind::renamed_from}, {"a", "q.jpg", Kind::renamed_to}}},
        {"file moved to the other root", [](const Roots& r) { r.write("a", "p.jpg"); },
         [](const Roots& r) { r.move("a", "p.jpg", "b", "p.jpg"); },
         {{"a", "p.jpg", Kind::removed}, {"b", "p.jpg", Kind::changed}}},
        {"file moved out of the roots", [](const Roots& r) { r.write("a", "p.jpg"); },
         [](const Roots& r) { r.move("a", "p.jpg", "outside", "p.jpg"); }, {{"a", "p.jpg", Kind::removed}}},
        {"file moved in from outside", [](const Roots& r) { r.write("outside", "p.jpg"); },
         [](const Roots& r) { r.move("outside", "p.jpg", "a", "p.jpg"); }, {{"a", "p.jpg", Kind::changed}}},
        {"folder made, then a file in it", [](const Roots&) {},
         [](const Roots& r) {
             r.mkdirs("a", "d");
             r.write("a", "d/x.jpg");
         },
         {{"a", "d", Kind::changed}, {"a", "d/x.jpg", Kind::changed}}},
        {"folder with contents moved in from outside",
         [](const Roots& r) {
             r.mkdirs("outside", "o/s");
             r.write("outside", "o/s/y.jpg");
         },
         [](const Roots& r) {
             r.move("outside", "o", "a", "o");
             // Listed, or reported by the watch: either way after what was there before.
             r.mkdirs("a", "o/s/t");
             r.write("a", "o/s/t/z.jpg");
         },
         {{"a", "o", Kind::changed}, {"a", "o/s", Kind::changed}, {"a", "o/s/y.jpg", Kind::changed},
          {"a", "o/s/t", Kind::changed}, {"a", "o/s/t/z.jpg", Kind::changed}}},
        // Wine follows a moved folder's contents by its old name (Windows itself reports the new
        // one), so nothing is written into a moved folder here.
        {"folder renamed",
         [](const Roots& r) {
             r.mkdirs("a", "d/s");
             r.write("a", "d/s/x.jpg");
         },
         [](const Roots& r) { r.move("a", "d", "a", "e"); }, {{"a", "d", Kind::renamed_from}, {"a", "e", Kind::renamed_to}}},
        {"folder with contents moved to the other root",
         [](const Roots& r) {
             r.mkdirs("a", "d");
             r.write("a", "d/x.jpg");
         },
         [](const Roots& r) { r.move("a", "d", "b", "d"); },
         {{"a", "d", Kind::removed}, {"b", "d", Kind::changed}, {"b", "d/x.jpg", Kind::changed}}},
        // Folders the import skips are not followed either: hidden ones and tool or system folders.
        {"files written inside skipped folders",
         [](const Roots& r) {
             r.mkdirs("a", ".thumbnails/deep");
             r.mkdirs("a", "node_modules");
         },
         [](const Roots& r) {
             r.write("a", ".thumbnails/deep/x.jpg");
             r.write("a", "node_modules/y.jpg");
             r.write("a", ".hidden-file.jpg");  // a hidden file is taken like any other
         },
         {{"a", ".hidden-file.jpg", Kind::changed}}},
        {"hidden folder made, then a file in it", [](const Roots&) {},
         [](const Roots& r) {
             r.mkdirs("a", ".cache/d");
             r.write("a", ".cache/d/x.jpg");
         },
         {}},
        // (Nothing is written into it afterwards: Wine names what happens in a renamed folder by
        // the folder's former name, which Windows does not.)
        {"folder renamed to a hidden name",
         [](const Roots& r) {
             r.mkdirs("a", "trip");
             r.write("a", "trip/x.jpg");
         },
         [](const Roots& r) { r.move("a", "trip", "a", ".trip"); },
         {{"a", "trip", Kind::removed}}},
        // (Nothing is written into it afterwards: whether the walk of the arrived folder or the
        // notification of the write reports such a file first, or both, depends on timing.)
        {"hidden folder renamed to a visible name",
         [](const Roots& r) {
             r.mkdirs("a", ".trip");
             r.write("a", ".trip/x.jpg");
         },
         [](const Roots& r) { r.move("a", ".trip", "a", "trip"); },
         {{"a", "trip", Kind::changed}, {"a", "trip/x.jpg", Kind::changed}}},
        {"folder deleted with its contents",
         [](const Roots& r) {
             r.mkdirs("a", "d");
             r.write("a", "d/x.jpg");
         },
         [](const Roots& r) { fs::remove_all(r.native("a", "d")); },
         {{"a", "d/x.jpg", Kind::removed}, {"a", "d", Kind::removed}}},
        // A root's loss is seen by a watch on the folder holding it, whose report may come before
        // or after the root's last events. (A deleted root is not here: Wine keeps a folder that
        // is open, as the watch keeps it, until it is closed, and never ends the watch's read the
        // way Windows does, with "access denied".)
        {"root renamed away", [](const Roots& r) { r.mkdirs("a", "d"); },
         [](const Roots& r) { r.move("a", "", "outside", "a"); }, {{"a", "", Kind::rescan}}, RootA::lost},
    };
    return table;
}

// The marks that end what a case caused: a new file written into each root still watched, and
// the rescan of one that is not.
std::vector<Event> marks_after(const Roots& roots, RootA a) {
    static int count = 0;
    const std::string mark = "zz-mark-" + std::to_string(++count);
    std::vector<Event> marks;
    if (a == RootA::lost) marks.push_back({roots.at("a"), roots.at("a"), Kind::rescan});
    for (const char* root : {"a", "b"}) {
        if (root == std::string("a") && a != RootA::watched) continue;
        roots.write(root, mark);
        marks.push_back({roots.at(root), roots.at(root, mark), Kind::changed});
    }
    return marks;
}

// Everything each root saw up to its mark.
std::vector<Event> events_of(const Roots& roots, test_support::FolderEvents& recorder, RootA a) {
    return recorder.until(marks_after(roots, a));
}

}  // namespace

TEST(WindowsFolderWatch, EachKindOfChangeIsReportedAsItHappened) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        Roots roots;
        c.before(roots);
        test_support::FolderEvents recorder;
        FolderWatcher watcher(recorder.callback());
        watcher.add_root(roots.at("a"));
        watcher.add_root(roots.at("b"));
        c.change(roots);
        const auto marks = marks_after(roots, c.a);
        std::vector<Event> expected;
        for (const auto& e : c.expected) {
            const Event event{roots.at(e.root), roots.at(e.root, e.path), e.kind};
            if (std::find(marks.begin(), marks.end(), event) == marks.end()) expected.push_back(event);
        }
        const auto seen = recorder.until(marks);
        for (const char* root : {"a", "b"}) {
            EXPECT_EQ(of_root(seen, roots.at(root)), of_root(expected, roots.at(root)))
                << "root " << root << ": saw" << describe(seen) << "\nexpected" << describe(expected);
        }
    }
}

TEST(WindowsFolderWatch, RootsComeAndGoWhileRunning) {
    Roots roots;
    test_support::FolderEvents recorder;
    FolderWatcher watcher(recorder.callback());
    watcher.add_root(roots.at("b"));
    EXPECT_THROW(watcher.add_root(roots.at("missing")), OsError);
    roots.write("outside", "file.jpg");
    EXPECT_THROW(watcher.add_root(roots.at("outside", "file.jpg")), OsError);

    watcher.add_root(roots.at("a"));
    watcher.add_root(roots.at("a"));
    roots.write("a", "seen.jpg");
    EXPECT_EQ(of_root(events_of(roots, recorder, RootA::watched), roots.at("a")),
              (std::vector<Event>{{roots.at("a"), roots.at("a", "seen.jpg"), Kind::changed}}));
    watcher.remove_root(roots.at("a"));
    watcher.remove_root(roots.at("never-added"));
    roots.write("a", "unseen.jpg");
    EXPECT_EQ(events_of(roots, recorder, RootA::unwatched), std::vector<Event>{});
    // A root no longer watched can be deleted and made again, and watched anew.
    fs::remove_all(roots.native("a"));
    roots.mkdirs("a", "");
    watcher.add_root(roots.at("a"));
    roots.write("a", "again.jpg");
    EXPECT_EQ(of_root(events_of(roots, recorder, RootA::watched), roots.at("a")),
              (std::vector<Event>{{roots.at("a"), roots.at("a", "again.jpg"), Kind::changed}}));
}
