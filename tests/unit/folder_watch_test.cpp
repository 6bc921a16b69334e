// Following folders on disk with real inotify in a real temporary directory: what each kind of
// change is reported as, the folders it stays out of, a flooded event queue, roots added and
// removed while running, and the settling of a root before it is looked at.
#include "core/os_error.h"
#include "platform/debouncer.h"
#include "platform/folder_watch.h"
#include "support/folder_events.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>

using namespace larkmoor;
using namespace larkmoor::folder_watch;
namespace fs = std::filesystem;

namespace {

using test_support::describe;
using test_support::kFolderEventLimit;

void write(const fs::path& file, const std::string& bytes = "x") {
    // Truncates an existing file. The temporary stream closes at the end of the statement, so the
    // file is complete and closed when this returns.
    std::ofstream(file, std::ios::binary) << bytes;
}

// Two watched roots, a and b, beside a folder that is not watched.
struct Roots {
    // Declared first because the paths below are built from it.
    test_support::TempDir dir;
    fs::path a = dir / "a";
    fs::path b = dir / "b";
    // Lies in the same temporary directory as the roots, so moving something out or in is a plain
    // rename within one filesystem.
    fs::path outside = dir / "outside";
    Roots() {
        fs::create_directories(a);
        fs::create_directories(b);
        fs::create_directories(outside);
    }
    // Root "a", "b" or "outside" joined with a relative path ("" for the root itself).
    fs::path at(const std::string& root, const std::string& relative) const {
        const fs::path base = dir / root;
        // Joining an empty path would add a trailing slash, and the root would no longer equal its
        // own name as text.
        return relative.empty() ? base : base / relative;
    }
};

// Everything `a` and `b` saw up to a new file written into `b` afterwards: inotify keeps one
// queue, so nothing the operation caused can come later.
std::vector<Event> events_of(Roots& roots, test_support::FolderEvents& recorder) {
    // Numbers the marks, so that a test calling this several times waits for a new file each time
    // and not for one it has already seen.
    static int count = 0;
    const fs::path mark = roots.b / ("zz-mark-" + std::to_string(++count));
    // The mark goes into b, so b must be watched whenever this is called. The mark itself is not
    // part of the list the tests compare with.
    write(mark);
    return recorder.until({{roots.b.string(), mark.string(), Kind::changed}});
}

// The temporary directory is known only at run time, so a row names its root and a relative path;
// the test resolves both through Roots::at.
struct Expected {
    const char* root;
    const char* path;
    Kind kind;
};

// One change on disk and the full, ordered list of events it must cause. What before does must
// leave no trace in that list, while change runs once both roots are watched.
struct Case {
    const char* name;
    std::function<void(Roots&)> before;  // while nothing is watched
    std::function<void(Roots&)> change;
    std::vector<Expected> expected;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> table = {
        {"file created", [](Roots&) {}, [](Roots& r) { write(r.a / "x.jpg"); }, {{"a", "x.jpg", Kind::changed}}},
        {"file written in pieces", [](Roots&) {},
         [](Roots& r) {
             // Five flushed pieces are five writes, but the stream closes once, at the end of the
             // lambda. A single event is expected for the whole file.
             std::ofstream out(r.a / "v.mp4", std::ios::binary);
             for (int piece = 0; piece < 5; ++piece) out << std::string(4096, 'v') << std::flush;
         },
         {{"a", "v.mp4", Kind::changed}}},
        {"file rewritten", [](Roots& r) { write(r.a / "x.jpg"); }, [](Roots& r) { write(r.a / "x.jpg", "new"); },
         {{"a", "x.jpg", Kind::changed}}},
        {"file deleted", [](Roots& r) { write(r.a / "x.jpg"); }, [](Roots& r) { fs::remove(r.a / "x.jpg"); },
         {{"a", "x.jpg", Kind::removed}}},
        {"file renamed within a root", [](Roots& r) { write(r.a / "p.jpg"); },
         [](Roots& r) { fs::rename(r.a / "p.jpg", r.a / "q.jpg"); },
         {{"a", "p.jpg", Kind::renamed_from}, {"a", "q.jpg", Kind::renamed_to}}},
        {"file moved to the other root", [](Roots& r) { write(r.a / "p.jpg"); },
         [](Roots& r) { fs::rename(r.a / "p.jpg", r.b / "p.jpg"); },
         {{"a", "p.jpg", Kind::renamed_from}, {"b", "p.jpg", Kind::renamed_to}}},
        {"file moved out of the roots", [](Roots& r) { write(r.a / "p.jpg"); },
         [](Roots& r) { fs::rename(r.a / "p.jpg", r.outside / "p.jpg"); }, {{"a", "p.jpg", Kind::removed}}},
        {"file moved in from outside", [](Roots& r) { write(r.outside / "p.jpg"); },
         [](Roots& r) { fs::rename(r.outside / "p.jpg", r.a / "p.jpg"); }, {{"a", "p.jpg", Kind::changed}}},
        {"folder made, then a file in it", [](Roots&) {},
         [](Roots& r) {
             // The file can be written before a watch on the new folder is in place. The watcher
             // therefore has to look into a new folder as well as watch it, and still report the
             // file once.
             fs::create_directory(r.a / "d");
             write(r.a / "d" / "x.jpg");
         },
         {{"a", "d", Kind::changed}, {"a", "d/x.jpg", Kind::changed}}},
        {"folder tree made at once, then a file deep in it", [](Roots&) {},
         [](Roots& r) {
             // Each level is reported, parents before children, even if the lower folders existed
             // before the upper one could be watched.
             fs::create_directories(r.a / "d" / "e" / "f");
             write(r.a / "d" / "e" / "f" / "x.jpg");
         },
         {{"a", "d", Kind::changed}, {"a", "d/e", Kind::changed}, {"a", "d/e/f", Kind::changed},
          {"a", "d/e/f/x.jpg", Kind::changed}}},
        {"folder with contents moved in from outside",
         [](Roots& r) {
             // The move produces one kernel event, for the top folder. What already lies inside
             // has to be found by listing it.
             fs::create_directories(r.outside / "o" / "s");
             write(r.outside / "o" / "s" / "y.jpg");
         },
         [](Roots& r) {
             fs::rename(r.outside / "o", r.a / "o");
             // Listed, or reported by a watch: either way after what was there before.
             fs::create_directory(r.a / "o" / "s" / "t");
             write(r.a / "o" / "s" / "t" / "z.jpg");
         },
         {{"a", "o", Kind::changed}, {"a", "o/s", Kind::changed}, {"a", "o/s/y.jpg", Kind::changed},
          {"a", "o/s/t", Kind::changed}, {"a", "o/s/t/z.jpg", Kind::changed}}},
        {"folder renamed, then written in",
         [](Roots& r) {
             fs::create_directories(r.a / "d" / "s");
             write(r.a / "d" / "s" / "x.jpg");
         },
         [](Roots& r) {
             // An inotify watch belongs to the folder and not to its path, so it survives the
             // rename. The watcher has to correct the paths it keeps, also for the subfolder s, or
             // y.jpg would be reported under d. The old x.jpg is not reported again.
             fs::rename(r.a / "d", r.a / "e");
             write(r.a / "e" / "s" / "y.jpg");
         },
         {{"a", "d", Kind::renamed_from}, {"a", "e", Kind::renamed_to}, {"a", "e/s/y.jpg", Kind::changed}}},
        {"folder moved to the other root, then written in", [](Roots& r) { fs::create_directories(r.a / "d"); },
         [](Roots& r) {
             // The later write must be reported for b: the moved folder changes its root along
             // with its path.
             fs::rename(r.a / "d", r.b / "d");
             write(r.b / "d" / "y.jpg");
         },
         {{"a", "d", Kind::renamed_from}, {"b", "d", Kind::renamed_to}, {"b", "d/y.jpg", Kind::changed}}},
        {"folder moved out of the roots, then written in", [](Roots& r) { fs::create_directories(r.a / "d"); },
         [](Roots& r) {
             // The kernel's watch would follow the folder to its new place, so it has to be given
             // up, or y.jpg would still be reported.
             fs::rename(r.a / "d", r.outside / "d");
             write(r.outside / "d" / "y.jpg");
         },
         {{"a", "d", Kind::removed}}},
        // Folders the import skips are not followed either: hidden ones and tool or system folders.
        {"files written inside skipped folders",
         [](Roots& r) {
             // Already there when watching starts, so this row checks the first walk through a
             // root; the rows below check folders that turn up later.
             fs::create_directories(r.a / ".thumbnails" / "deep");
             fs::create_directories(r.a / "node_modules");
         },
         [](Roots& r) {
             write(r.a / ".thumbnails" / "deep" / "x.jpg");
             write(r.a / "node_modules" / "y.jpg");
             write(r.a / ".hidden-file.jpg");  // a hidden file is taken like any other
         },
         {{"a", ".hidden-file.jpg", Kind::changed}}},
        {"hidden folder made, then a file in it", [](Roots&) {},
         [](Roots& r) {
             // The expected list is empty: not even the making of the hidden folder is reported.
             fs::create_directories(r.a / ".cache" / "d");
             write(r.a / ".cache" / "d" / "x.jpg");
         },
         {}},
        {"folder renamed to a hidden name, then written in",
         [](Roots& r) {
             fs::create_directories(r.a / "trip");
             write(r.a / "trip" / "x.jpg");
         },
         [](Roots& r) {
             // To a reader of the events the folder is gone, so this is a removal and not the
             // first half of a rename. Nothing is said of x.jpg inside it.
             fs::rename(r.a / "trip", r.a / ".trip");
             write(r.a / ".trip" / "y.jpg");
         },
         {{"a", "trip", Kind::removed}}},
        {"hidden folder renamed to a visible name, then written in",
         [](Roots& r) {
             fs::create_directories(r.a / ".trip");
             write(r.a / ".trip" / "x.jpg");
         },
         [](Roots& r) {
             // The opposite case is treated like a folder arriving from outside: it was not
             // followed before, so x.jpg, which was there all along, is reported too.
             fs::rename(r.a / ".trip", r.a / "trip");
             write(r.a / "trip" / "y.jpg");
         },
         {{"a", "trip", Kind::changed}, {"a", "trip/x.jpg", Kind::changed}, {"a", "trip/y.jpg", Kind::changed}}},
        {"folder deleted with its contents",
         [](Roots& r) {
             // Contents are deleted before the folder that holds them, and the events keep that
             // order.
             fs::create_directories(r.a / "d");
             write(r.a / "d" / "x.jpg");
         },
         [](Roots& r) { fs::remove_all(r.a / "d"); }, {{"a", "d/x.jpg", Kind::removed}, {"a", "d", Kind::removed}}},
        {"root deleted, then made again", [](Roots& r) { write(r.a / "x.jpg"); },
         [](Roots& r) {
             // The watch dies with the old folder. The one made at the same path is a different
             // folder to the kernel, so later.jpg is not reported; the rescan event, whose path is
             // the root itself, is the last word on this root.
             fs::remove_all(r.a);
             fs::create_directory(r.a);
             write(r.a / "later.jpg");
         },
         {{"a", "x.jpg", Kind::removed}, {"a", "", Kind::rescan}}},
        {"root renamed away, then written in", [](Roots& r) { fs::create_directories(r.a / "d"); },
         [](Roots& r) {
             // The root still exists under another name and its watches would follow it there. A
             // rescan is asked for at the old path, and the write at the new place must stay
             // silent.
             fs::rename(r.a, r.outside / "a");
             write(r.outside / "a" / "d" / "x.jpg");
         },
         {{"a", "", Kind::rescan}}},
    };
    return table;
}

}  // namespace

TEST(FolderWatch, EachKindOfChangeIsReportedAsItHappened) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        // Fresh folders for each row, so nothing left over from one can show up in the next.
        Roots roots;
        c.before(roots);
        // Declared before the watcher and so destroyed after it: the callback never outlives the
        // recorder it writes to.
        test_support::FolderEvents recorder;
        FolderWatcher watcher(recorder.callback());
        watcher.add_root(roots.a.string());
        watcher.add_root(roots.b.string());
        c.change(roots);
        std::vector<Event> expected;
        for (const auto& e : c.expected) {
            expected.push_back({roots.at(e.root, "").string(), roots.at(e.root, e.path).string(), e.kind});
        }
        const auto seen = events_of(roots, recorder);
        // Compares the order as well as the content, so a doubled, missing or swapped event fails
        // the row.
        EXPECT_EQ(seen, expected) << "saw" << describe(seen) << "\nexpected" << describe(expected);
    }
}

// Every inotify watch this process holds, as the kernel lists them.
int inotify_watches_held() {
    int count = 0;
    // There is one file here per open descriptor, and that of an inotify descriptor has one line
    // for each watch it holds.
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream info(entry.path());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("inotify wd:", 0) == 0) ++count;
        }
    }
    return count;
}

// Only folders the import would enter take a watch: a hidden tree of thousands of folders costs
// none. A root that is itself hidden is followed, as the import scans a chosen folder whatever its name.
TEST(FolderWatch, SkippedFoldersTakeNoWatch) {
    Roots roots;
    const fs::path root = roots.dir / ".photos";
    fs::create_directories(root / "2024" / "summer");
    // Both hidden and well-known tool or system names are covered, directly under the root as well
    // as inside the visible folder 2024, where the check must be made again.
    for (const char* skipped : {".git/objects/ab", ".cache/x/y", "node_modules/pkg/lib", "2024/.thumbnails/large",
                                "2024/__pycache__", "$RECYCLE.BIN/S-1"}) {
        fs::create_directories(root / skipped);
    }
    // Taken before the watcher exists, so that watches held by other parts of the process drop out
    // of the difference.
    const int before = inotify_watches_held();
    FolderWatcher watcher([](const std::vector<Event>&) {});
    watcher.add_root(root.string());
    EXPECT_EQ(inotify_watches_held() - before, 3);  // .photos, 2024, 2024/summer
}

TEST(FolderWatch, RootsComeAndGoWhileRunning) {
    Roots roots;
    test_support::FolderEvents recorder;
    FolderWatcher watcher(recorder.callback());
    // b goes first and stays to the end, because events_of needs it for its marks. It also shows
    // that the refused roots below do not disturb one already followed.
    watcher.add_root(roots.b.string());
    try {
        watcher.add_root((roots.dir / "missing").string());
        ADD_FAILURE() << "a missing root was accepted";
    } catch (const OsError& e) {
        EXPECT_EQ(e.error_number(), ENOENT) << e.what();
    }
    write(roots.outside / "file.jpg");
    EXPECT_THROW(watcher.add_root((roots.outside / "file.jpg").string()), OsError);  // not a folder

    // Added twice, then once removed: nothing more from it.
    watcher.add_root(roots.a.string());
    // Adding a root again changes nothing: seen.jpg is reported once, and a single removal is
    // enough to end it.
    watcher.add_root(roots.a.string());
    write(roots.a / "seen.jpg");
    EXPECT_EQ(events_of(roots, recorder),
              (std::vector<Event>{{roots.a.string(), (roots.a / "seen.jpg").string(), Kind::changed}}));
    watcher.remove_root(roots.a.string());
    // Removing a root that was never added is accepted without an error.
    watcher.remove_root((roots.dir / "never-added").string());
    write(roots.a / "unseen.jpg");
    EXPECT_EQ(events_of(roots, recorder), std::vector<Event>{});

    // A root inside another: each hears of what happens in it.
    const fs::path inner = roots.b / "inner";
    fs::create_directory(inner);
    EXPECT_EQ(events_of(roots, recorder), (std::vector<Event>{{roots.b.string(), inner.string(), Kind::changed}}));
    watcher.add_root(inner.string());
    write(inner / "x.jpg");
    EXPECT_EQ(events_of(roots, recorder), (std::vector<Event>{{roots.b.string(), (inner / "x.jpg").string(), Kind::changed},
                                                              {inner.string(), (inner / "x.jpg").string(), Kind::changed}}));
    // The kernel keeps one watch per folder in an inotify instance, so both roots may depend on
    // the same one. Dropping it along with the inner root would silence b, which must still hear
    // of y.jpg.
    watcher.remove_root(inner.string());
    write(inner / "y.jpg");
    EXPECT_EQ(events_of(roots, recorder),
              (std::vector<Event>{{roots.b.string(), (inner / "y.jpg").string(), Kind::changed}}));
}

// The kernel's queue holds max_queued_events; a callback that does not return lets it fill up.
TEST(FolderWatch, AFloodedQueueAsksForARescanAndWatchingGoesOn) {
    // The usual value stands if the file cannot be opened, since a stream that failed to open
    // leaves the variable as it was.
    int queue_size = 16384;
    std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queue_size;
    Roots roots;
    std::mutex mutex;
    std::condition_variable changed;
    // held tells the test that the callback has been entered, released lets the callback return;
    // both are guarded by the mutex.
    bool held = false;
    bool released = false;
    test_support::FolderEvents recorder;
    FolderWatcher watcher([&, record = recorder.callback()](const std::vector<Event>& batch) {
        // Recorded before blocking, so even the batch that is held back is not lost. Once released
        // is set, later calls pass through without waiting.
        record(batch);
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
    });
    watcher.add_root(roots.a.string());
    watcher.add_root(roots.b.string());
    write(roots.a / "first.jpg");
    {
        std::unique_lock lock(mutex);
        // The flood may begin only when the callback is stuck; before that the watcher would keep
        // emptying the queue.
        ASSERT_TRUE(changed.wait_for(lock, kFolderEventLimit, [&] { return held; }));
    }
    // Each new file is two events (created, closed after writing).
    for (int i = 0; i < queue_size / 2 + 100; ++i) write(roots.a / ("f" + std::to_string(i)));
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    changed.notify_all();
    // The kernel's overflow notice names no folder, so it cannot be told which root lost events
    // and both have to be scanned again.
    recorder.until({{roots.a.string(), roots.a.string(), Kind::rescan}, {roots.b.string(), roots.b.string(), Kind::rescan}});
    // The watches outlive the overflow: a later change arrives without adding the root again.
    write(roots.a / "after.jpg");
    recorder.until({{roots.a.string(), (roots.a / "after.jpg").string(), Kind::changed}});
}

TEST(FolderWatch, RepeatedChangesCollapseWithinABatch) {
    const Event change{"/r", "/r/x", Kind::changed};
    const Event other{"/r", "/r/y", Kind::changed};
    const Event removal{"/r", "/r/x", Kind::removed};
    const Event parent_gone{"/r", "/r", Kind::removed};
    const Event elsewhere{"/s", "/r/x", Kind::changed};
    const Event rescan{"/r", "/r", Kind::rescan};
    // A batch so far, one more event, and whether it is appended or swallowed as a repeat.
    struct Row {
        std::vector<Event> batch;
        Event added;
        bool kept;
    };
    // An unrelated path in between does not stop a repeated change from being dropped. A removal
    // of the same path or of its parent does: without the second change, the batch would end on a
    // file that is gone although it came back. A rescan in between has the same effect, and the
    // same path under another root is a different event. A repeated rescan is dropped even after a
    // change, but a repeated removal is kept.
    for (const auto& row : std::vector<Row>{{{change}, change, false},
                                            {{change, other}, change, false},
                                            {{change, removal}, change, true},
                                            {{change, parent_gone}, change, true},
                                            {{change}, elsewhere, true},
                                            {{change, rescan}, change, true},
                                            {{rescan, change}, rescan, false},
                                            {{removal}, removal, true}}) {
        auto batch = row.batch;
        append_collapsed(batch, row.added);
        EXPECT_EQ(batch.size(), row.batch.size() + (row.kept ? 1 : 0)) << describe(row.batch) << "\n+" << describe({row.added});
    }
}

TEST(Debounce, ARootIsReportedOnceItHasBeenQuietForTheSettleTime) {
    using std::chrono::seconds;
    // The schedule gets its times from the caller, so this half of the test needs no waiting and
    // gives the same result on a slow machine.
    const SettleClock::time_point t0{};
    SettleSchedule schedule(seconds(3));
    EXPECT_EQ(schedule.next_due(), std::nullopt);
    // A file written over a few seconds keeps its root waiting.
    for (int s : {0, 1, 2}) schedule.touch("/photos", t0 + seconds(s));
    schedule.touch("/videos", t0);
    // Taken at face value this would make /videos due at 2 s; it stays at 3 s, which is also the
    // earliest of the two.
    schedule.touch("/videos", t0 - seconds(1));  // an older touch never brings the report forward
    EXPECT_EQ(schedule.next_due(), t0 + seconds(3));
    struct Step {
        int at;
        std::vector<std::string> settled;
    };
    // A root is handed out from the exact second it is due, and once: /videos comes at 3 s and is
    // gone at 4 s, /photos comes at 5 s and is gone at 9 s.
    for (const auto& step : std::vector<Step>{{2, {}}, {3, {"/videos"}}, {4, {}}, {5, {"/photos"}}, {9, {}}}) {
        EXPECT_EQ(schedule.take_settled(t0 + seconds(step.at)), step.settled) << "at " << step.at << " s";
    }
    EXPECT_EQ(schedule.next_due(), std::nullopt);
    schedule.touch("/photos", t0 + seconds(10));
    // It would have been due at 13 s; a forgotten root is not reported even when asked for long
    // after that.
    schedule.forget("/photos");
    EXPECT_EQ(schedule.take_settled(t0 + seconds(20)), std::vector<std::string>{});

    // The same on a thread of its own: each root once per quiet spell, in the order they settle.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> reported;
    // Runs its callback on another thread, which is why reported is guarded. It is declared after
    // everything the callback uses, so it is destroyed before them.
    Debouncer debouncer(std::chrono::milliseconds(20), [&](const std::string& key) {
        std::lock_guard lock(mutex);
        reported.push_back(key);
        arrived.notify_all();
        // Thrown after the key is recorded. The thread has to survive it, or /videos below would
        // never arrive.
        if (key == "/fails") throw std::runtime_error("handled elsewhere");
    });
    const auto wait_for = [&](std::size_t count) {
        std::unique_lock lock(mutex);
        EXPECT_TRUE(arrived.wait_for(lock, kFolderEventLimit, [&] { return reported.size() >= count; }));
    };
    // Five touches in quick succession must come out as one report; a second /photos would break
    // the final comparison.
    for (int i = 0; i < 5; ++i) debouncer.touch("/photos");
    wait_for(1);
    debouncer.touch("/fails");
    // Waiting before the next touch fixes the order of the reports, which would otherwise hang on
    // keys settling at nearly the same time.
    wait_for(2);
    debouncer.touch("/videos");
    wait_for(3);
    // Declared last, so the lock is released before the debouncer is destroyed and cannot hold up
    // its thread.
    std::lock_guard lock(mutex);
    EXPECT_EQ(reported, (std::vector<std::string>{"/photos", "/fails", "/videos"}));
}
