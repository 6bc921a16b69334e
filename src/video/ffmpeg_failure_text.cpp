#include "video/ffmpeg_failure_text.h"

#include "core/text.h"

#include <array>
#include <optional>
#include <regex>
#include <vector>

namespace larkmoor::transcode {
namespace {

// Lines ffmpeg writes on every run, failed or not.
bool is_noise(std::string_view raw, const std::string& lower) {
    if (raw.empty()) return true;
    if (raw.front() == ' ' || raw.front() == '\t') return true;  // configuration, streams, metadata
    static constexpr std::array<std::string_view, 8> kStarts = {
        "ffmpeg version", "ffprobe version", "input #", "output #", "stream mapping", "press [q]",
        "[info]", "guessed channel layout"};
    for (auto start : kStarts) {
        if (lower.starts_with(start)) return true;
    }
    // Progress statistics ("frame=  12 fps=... time=00:00:01.00 ...", "size=N/A time=...").
    if (lower.find("time=") != std::string::npos &&
        (lower.find("frame=") != std::string::npos || lower.find("size=") != std::string::npos)) {
        return true;
    }
    // An encoder's notes on itself: its build line and what it uses ("x264 - core 164 ... options: ...").
    if (lower.find(" - core ") != std::string::npos || lower.find("using cpu capabilities") != std::string::npos) {
        return true;
    }
    // A warning every old camera's MJPEG brings, whatever happens next.
    if (lower.find("deprecated pixel format") != std::string::npos) return true;
    // The summaries after a run ("video:12kB audio:0kB ...", encoder statistics).
    if (lower.starts_with("video:") || lower.find("] frame i:") != std::string::npos ||
        lower.find("] frame p:") != std::string::npos || lower.find("] frame b:") != std::string::npos ||
        lower.find("] kb/s:") != std::string::npos) {
        return true;
    }
    return false;
}

bool reads_as_error(const std::string& lower) {
    static constexpr std::array<std::string_view, 22> kWords = {
        "error",       "invalid",   "could not",     "cannot",      "can't",    "unable",
        "not support", "unsupport", "no such",       "failed",      "unknown",  "not found",
        "denied",      "refused",   "no space left", "divisible",   "too large", "too small",
        "out of memory", "corrupt", "truncated",     "impossible"};
    for (auto word : kWords) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

// Generic closing lines that only say that the cause above failed the run.
bool is_summary(const std::string& lower) {
    return lower.starts_with("conversion failed") || lower.starts_with("error initializing output stream") ||
           lower.starts_with("error while filtering") || lower.starts_with("nothing was written");
}

std::string tidy(std::string_view raw) {
    // "[mp4 @ 0x55d0c1a2] Could not ..." names the component and its address; the name is enough.
    static const std::regex component(R"(^\[([^\]@]+?) @ 0x[0-9a-fA-F]+\] *)");
    std::string line(raw);
    line = std::regex_replace(line, component, "$1: ", std::regex_constants::format_first_only);
    std::string out;
    out.reserve(line.size());
    bool blank = false;
    for (char c : line) {
        const bool is_blank = c == ' ' || c == '\t' || c == '\r' || c == '\n';
        if (is_blank) {
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::size_t char_count(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

std::string cut_on_word(const std::string& line, std::size_t max_chars) {
    if (char_count(line) <= max_chars) return line;
    const std::size_t room = max_chars > 0 ? max_chars - 1 : 0;  // the "…" takes one
    std::string head = text::first_chars(line, room);
    // A cut inside a word goes back to the blank before it, unless the word is the whole text.
    if (head.size() < line.size() && line[head.size()] != ' ') {
        if (auto blank = head.rfind(' '); blank != std::string::npos && blank > 0) head.resize(blank);
    }
    while (!head.empty() && (head.back() == ' ' || head.back() == ',' || head.back() == ':' || head.back() == ';')) {
        head.pop_back();
    }
    return head + "…";
}

}  // namespace

std::string ffmpeg_failure_text(std::string_view stderr_text, std::size_t max_chars) {
    std::optional<std::string> first_error, first_summary, last_other;
    std::size_t begin = 0;
    while (begin <= stderr_text.size()) {
        std::size_t end = stderr_text.find_first_of("\r\n", begin);
        if (end == std::string_view::npos) end = stderr_text.size();
        const std::string_view raw = stderr_text.substr(begin, end - begin);
        begin = end + 1;
        const std::string lower = text::ascii_lower(std::string(raw));
        if (text::trim(raw).empty() || is_noise(raw, lower)) continue;
        if (!reads_as_error(lower)) {
            last_other = std::string(raw);
        } else if (is_summary(lower)) {
            if (!first_summary) first_summary = std::string(raw);
        } else if (!first_error) {
            first_error = std::string(raw);
        }
    }
    const auto& chosen = first_error ? first_error : first_summary ? first_summary : last_other;
    return chosen ? cut_on_word(tidy(*chosen), max_chars) : std::string();
}

}  // namespace larkmoor::transcode
