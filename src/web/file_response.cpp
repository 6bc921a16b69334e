/*
 * Turns an open file or a byte string into a 200, 206, 304 or 416 answer. Both kinds of source
 * pass their size, type, tag and time to one shared routine, along with a callback that fills the
 * body for a slice. That routine tests the client's validators first, then the range, and runs the
 * callback only when content is to be sent. Bounds are settled during range parsing, so the
 * callbacks use offset and length unchecked.
 */
#include "web/file_response.h"

#include "core/utc_time.h"
#include "platform/mime_types.h"
#include "core/os_error.h"
#include "web/envelope.h"
#include "web/http_error.h"
#include "core/text.h"
#include "platform/paths.h"


#include <cerrno>
#include <cstdio>
#include <ctime>
#include <sstream>

namespace larkmoor::web {
namespace {

bool parse_u64(const std::string& text, std::uint64_t& out) {
    // Nineteen digits always fit, as 9999999999999999999 is below 2^64, so stoull cannot throw. A
    // longer number counts as unreadable, and parse_range then ignores the header.
    if (text.empty() || text.size() > 19) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    out = std::stoull(text);
    return true;
}

bool etag_matches(const std::string& header, const std::string& etag) {
    std::stringstream list(header);
    std::string item;
    auto strip_weak = [](std::string t) { return t.rfind("W/", 0) == 0 ? t.substr(2) : t; };
    while (std::getline(list, item, ',')) {
        item = text::trim(item);
        // The weak mark is dropped on both sides, so W/"a1" matches "a1". One matching item in the
        // list is enough.
        if (item == "*" || strip_weak(item) == strip_weak(etag)) return true;
    }
    return false;
}

// Common conditional and range handling; `make_body` fills the body for a given slice.
template <typename MakeBody>
Response conditional(const Request& request, std::uint64_t size, const std::string& content_type,
                     const std::string& etag, std::int64_t mtime, MakeBody make_body) {
    Response r;
    r.content_type = content_type;
    r.set_header("ETag", etag);
    r.set_header("Last-Modified", http_date(mtime));
    r.set_header("Accept-Ranges", "bytes");
    r.set_header("Cache-Control", "no-cache");

    bool not_modified = false;
    // The date counts only when If-None-Match is absent: a tag can show a change within one second
    // that a date cannot, so an equal date must not overrule a tag mismatch.
    if (auto inm = request.header("If-None-Match")) {
        not_modified = etag_matches(*inm, etag);
    } else if (auto ims = request.header("If-Modified-Since")) {
        auto since = parse_http_date(*ims);
        not_modified = since && mtime <= *since;
    }
    if (not_modified) {
        r.status = 304;
        r.content_type.clear();
        return r;
    }

    std::optional<ByteRange> range;
    if (auto header = request.header("Range")) {
        bool range_applies = true;
        if (auto if_range = request.header("If-Range")) {
            // A quoted tag does not parse as a date and goes to the exact comparison, where a W/
            // tag fails. On a mismatch the whole body is sent with 200, so a client does not join
            // parts of two versions.
            auto date = parse_http_date(*if_range);
            range_applies = date ? *date >= mtime : text::trim(*if_range) == etag;
        }
        if (range_applies) {
            try {
                range = parse_range(*header, size);
            } catch (const HttpError&) {
                Response unsatisfiable = envelope_err(reason_phrase(416), 416);
                unsatisfiable.set_header("Content-Range", "bytes */" + std::to_string(size));
                unsatisfiable.set_header("Accept-Ranges", "bytes");
                return unsatisfiable;
            }
        }
    }
    if (range) {
        r.status = 206;
        r.set_header("Content-Range", "bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) +
                                          "/" + std::to_string(size));
        make_body(r, range->first, range->last - range->first + 1);
    } else {
        r.status = 200;
        make_body(r, 0, size);
    }
    return r;
}

}  // namespace

std::optional<ByteRange> parse_range(const std::string& header, std::uint64_t size) {
    std::string h = text::trim(header);
    if (h.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string spec = text::trim(h.substr(6));
    if (spec.find(',') != std::string::npos) return std::nullopt;  // several ranges: send it all
    auto dash = spec.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::string a = text::trim(spec.substr(0, dash));
    std::string b = text::trim(spec.substr(dash + 1));
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (a.empty()) {
        std::uint64_t suffix = 0;
        if (!parse_u64(b, suffix)) return std::nullopt;
        if (suffix == 0 || size == 0) throw HttpError(416);
        // For size 2000, "bytes=-500" gives 1500 to 1999, and a suffix of 5000 starts at 0.
        first = suffix >= size ? 0 : size - suffix;
        last = size - 1;
    } else {
        if (!parse_u64(a, first)) return std::nullopt;
        if (b.empty()) {
            last = size == 0 ? 0 : size - 1;
        } else {
            if (!parse_u64(b, last)) return std::nullopt;
            if (last < first) throw HttpError(416);
            // An end past the last byte is cut: "bytes=100-9999" of 500 bytes becomes 100 to 499.
            // For an empty file the zero keeps size - 1 from wrapping round, and the check below
            // then throws for any start.
            if (last >= size) last = size == 0 ? 0 : size - 1;
        }
        if (first >= size) throw HttpError(416);
    }
    return ByteRange{first, last};
}

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// The names come from fixed tables, so the locale cannot change them; weekday counts from 0 for
// Sunday, month from 1.
std::string http_date(std::int64_t unix_seconds) {
    const utc_time::Parts utc = utc_time::from_unix(unix_seconds);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.weekday], utc.day,
                  kMonths[utc.month - 1], utc.year, utc.hour, utc.minute, utc.second);
    return buf;
}

// "Sun, 06 Nov 1994 08:49:37 GMT" (the form HTTP dates are sent in); the day name is not checked
// against the date, and nothing but that form is read.
std::optional<std::int64_t> parse_http_date(const std::string& text) {
    const std::string t = text::trim(text);
    char day_name[4] = {}, month_name[4] = {};
    utc_time::Parts p;
    int used = 0;
    // Seven conversions must succeed; %n is not counted. "Sunday," fails at the comma expected
    // after three letters, while "Su," passes sscanf and is refused by the length check.
    if (std::sscanf(t.c_str(), "%3[A-Za-z], %d %3[A-Za-z] %d %d:%d:%d%n", day_name, &p.day, month_name, &p.year,
                    &p.hour, &p.minute, &p.second, &used) != 7 ||
        std::string(day_name).size() != 3) {
        return std::nullopt;
    }
    p.month = 0;
    for (int m = 0; m < 12; ++m) {
        if (std::string(month_name) == kMonths[m]) p.month = m + 1;
    }
    // Month 0 means the name matched no table entry. %d accepts a sign, hence the tests below
    // zero; second 60 is let through for leap seconds.
    if (p.month == 0 || p.day < 1 || p.day > 31 || p.hour > 23 || p.minute > 59 || p.second > 60 || p.hour < 0 ||
        p.minute < 0 || p.second < 0) {
        return std::nullopt;
    }
    return utc_time::to_unix(p);
}

Response file_response(const Request& request, const std::filesystem::path& path, const std::string& content_type) {
    return file_response(request, OpenedFile::open(path), content_type);
}

Response file_response(const Request& request, std::shared_ptr<const OpenedFile> file, const std::string& content_type) {
    const std::filesystem::path& path = file->name();
    if (!file->is_regular()) throw OsError(EISDIR, os_error_text(EISDIR, paths::text(path)));
    const std::uint64_t size = file->size();
    const std::int64_t mtime_ns = file->mtime_ns();
    const std::int64_t mtime = mtime_ns / 1000000000LL;
    std::ostringstream etag;
    // Nanoseconds can tell apart two writes within one second, which Last-Modified cannot; the
    // inode helps tell a replacement file of equal size and time.
    etag << '"' << std::hex << mtime_ns << '-' << size << '-' << file->inode() << '"';
    const std::string type = content_type.empty() ? guess_mime_type(path) : content_type;
    return conditional(request, size, type, etag.str(), mtime, [&](Response& r, std::uint64_t offset, std::uint64_t len) {
        r.file = FileBody{path, file, offset, len};
    });
}

Response bytes_response(const Request& request, std::string bytes, const std::string& content_type,
                        const std::string& etag, std::int64_t last_modified) {
    const auto size = static_cast<std::uint64_t>(bytes.size());
    // The callback runs before conditional returns, so it may hold bytes by reference. An empty
    // string gives substr(0, 0), which is allowed.
    return conditional(request, size, content_type, etag, last_modified,
                       [&](Response& r, std::uint64_t offset, std::uint64_t len) {
                           r.body = bytes.substr(static_cast<std::size_t>(offset), static_cast<std::size_t>(len));
                       });
}

}  // namespace larkmoor::web
