/*
 * Feeds text to a LineSplitter in pieces of different sizes and checks the lines it passes to its
 * callback. The lines must not depend on where the text was cut, and finish() has to follow the
 * last piece, since it releases a line that has no line end.
 */
#include "platform/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using larkmoor::LineSplitter;

namespace {

std::vector<std::string> split(const std::vector<std::string>& pieces) {
    std::vector<std::string> lines;
    // Each line is copied into a string, because a view does not own the text it points to.
    LineSplitter splitter([&](std::string_view line) { lines.emplace_back(line); });
    for (const auto& piece : pieces) splitter.feed(piece);
    splitter.finish();
    return lines;
}

}  // namespace

TEST(LineSplitter, EndsLinesAtNewlineCarriageReturnAndBothTogether) {
    struct Case {
        std::string text;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"a\rb\n", {"a", "b"}},
        {"a\r\nb", {"a", "b"}},
        {"a\n\rb", {"a", "", "b"}},
        {"a\r\r\nb\n", {"a", "", "b"}},
        {"\n\nx\n", {"", "", "x"}},
        {"frame=1\rframe=2\rframe=3\n", {"frame=1", "frame=2", "frame=3"}},
        {"no line end", {"no line end"}},
        {"ends with cr\r", {"ends with cr"}},
        {"", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(split({c.text}), c.lines) << testing::PrintToString(c.text);
        // The same text one byte at a time: a line end split across pieces is still one line end.
        std::vector<std::string> bytes;
        for (char ch : c.text) bytes.emplace_back(1, ch);
        EXPECT_EQ(split(bytes), c.lines) << "byte by byte: " << testing::PrintToString(c.text);
    }
}

TEST(LineSplitter, CarriageReturnAtTheEndOfOnePieceAndNewlineAtTheStartOfTheNext) {
    // Joined, the pieces read a, CR LF, b, CR, CR LF: the third piece ends an empty line and the
    // last belongs to it.
    EXPECT_EQ(split({"a\r", "\nb\r", "\r", "\n"}), (std::vector<std::string>{"a", "b", ""}));
}
