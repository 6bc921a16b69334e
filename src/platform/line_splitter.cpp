/*
 * Text gathers in one buffer across calls until a line end or finish() passes it to the callback,
 * on the caller's thread.
 */
#include "platform/line_splitter.h"

#include <utility>

namespace larkmoor {

LineSplitter::LineSplitter(std::function<void(std::string_view line)> on_line) : on_line_(std::move(on_line)) {}

void LineSplitter::feed(std::string_view data) {
    while (!data.empty()) {
        // "a\r" followed by "\nb" in the next piece gives "a" once: the "\n" is dropped here
        // instead of ending an empty line.
        if (after_cr_) {
            after_cr_ = false;
            if (data.front() == '\n') {
                data.remove_prefix(1);
                continue;
            }
        }
        const std::size_t end = data.find_first_of("\r\n");
        if (end == std::string_view::npos) {
            partial_.append(data);
            return;
        }
        partial_.append(data.substr(0, end));
        after_cr_ = data[end] == '\r';
        data.remove_prefix(end + 1);
        emit();
    }
}

void LineSplitter::finish() {
    // Input that stopped at a line end adds no extra empty line.
    if (!partial_.empty()) emit();
    after_cr_ = false;
}

void LineSplitter::emit() {
    // Cleared before the call so a handler that throws leaves no half-sent line behind.
    const std::string line = std::exchange(partial_, {});
    on_line_(line);
}

}  // namespace larkmoor
