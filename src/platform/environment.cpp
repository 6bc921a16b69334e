/*
 * Parses a dotenv file line by line and hands each usable pair to set_variable without replacing,
 * so a variable set earlier, even by a line above, keeps its value. A file that cannot be opened
 * is silently passed over.
 */
#include "platform/environment.h"

#include "core/text.h"

#include <fstream>

namespace larkmoor::environment {

void load_dotenv(const std::filesystem::path& file) {
    std::ifstream in(file);
    if (!in) return;
    std::string line;
    while (std::getline(in, line)) {
        std::string t = text::trim(line);
        if (t.empty() || t[0] == '#') continue;
        if (t.rfind("export ", 0) == 0) t = text::trim(t.substr(7));
        auto eq = t.find('=');
        if (eq == std::string::npos) continue;
        std::string name = text::trim(t.substr(0, eq));
        std::string value = text::trim(t.substr(eq + 1));
        if (name.empty()) continue;
        // The size test keeps a lone quote, which is both front and back, from counting as a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        } else if (auto hash = value.find(" #"); hash != std::string::npos) {
            // A hash starts a comment only after a blank: a#b # c becomes a#b.
            value = text::trim(value.substr(0, hash));
        }
        set_variable(name, value, false);
    }
}

}  // namespace larkmoor::environment
