#pragma once
// Cuts a byte stream that arrives in pieces into lines. "\n", "\r\n" and a lone "\r" each end a
// line (tools that redraw a progress line end it with "\r"), also when "\r" and "\n" arrive in
// different pieces. Text after the last line end becomes a line at finish().
#include <functional>
#include <string>
#include <string_view>

namespace larkmoor {

class LineSplitter {
public:
    explicit LineSplitter(std::function<void(std::string_view line)> on_line);

    void feed(std::string_view data);
    void finish();

private:
    void emit();

    std::function<void(std::string_view)> on_line_;
    std::string partial_;
    // The last byte fed was "\r": a "\n" right after it belongs to the same line end.
    bool after_cr_ = false;
};

}  // namespace larkmoor
