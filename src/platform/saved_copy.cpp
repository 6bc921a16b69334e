/*
 * Holds the parts of saving a copy that need no system-specific calls: cleaning a wanted name,
 * numbering it when it is taken, and choosing a default folder. The path overload of copy_into
 * opens the source and passes it to the overload for an opened file.
 */
#include "platform/saved_copy.h"

#include "platform/user_dirs.h"

#include <cstring>

namespace larkmoor::saved_copy {
namespace {

constexpr std::size_t kMaxNameBytes = 200;

bool forbidden(unsigned char c) {
    // The range test catches a zero byte before strchr, which would otherwise match its
    // terminator. Bytes from 0x80 up pass, so UTF-8 text survives.
    return c < 0x20 || c == 0x7f || std::strchr("/\\:*?\"<>|", c) != nullptr;
}

}  // namespace

std::string sanitise_file_name(const std::string& wanted) {
    std::string name;
    name.reserve(wanted.size());
    for (unsigned char c : wanted) name += forbidden(c) ? '_' : static_cast<char>(c);
    auto trimmed = [](char c) { return c == '.' || c == ' ' || c == '\t'; };
    while (!name.empty() && trimmed(name.front())) name.erase(name.begin());
    while (!name.empty() && trimmed(name.back())) name.pop_back();
    if (name.size() > kMaxNameBytes) {
        const auto dot = name.rfind('.');
        // Only an ending of at most 16 bytes, dot included, counts as a suffix. A 250-byte name
        // ending in ".jpeg" keeps those 5 bytes and 195 of its stem.
        std::string suffix = dot != std::string::npos && name.size() - dot <= 16 ? name.substr(dot) : "";
        std::string stem = name.substr(0, kMaxNameBytes - suffix.size());
        // Never cut a UTF-8 sequence in two.
        while (!stem.empty() && (static_cast<unsigned char>(stem.back()) & 0xC0) == 0x80) stem.pop_back();
        // The continuation bytes are gone by now, so this drops the lead byte they belonged to.
        if (!stem.empty() && static_cast<unsigned char>(stem.back()) >= 0xC0) stem.pop_back();
        name = stem + suffix;
    }
    return name;
}

std::string numbered_name(const std::string& name, int counter) {
    if (counter == 0) return name;
    const auto dot = name.rfind('.');
    // A leading dot starts no suffix: with counter 1, ".env" becomes ".env_1", while "a.tar.gz"
    // becomes "a.tar_1.gz".
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string suffix = dot == std::string::npos || dot == 0 ? "" : name.substr(dot);
    return stem + "_" + std::to_string(counter) + suffix;
}

std::filesystem::path copy_into(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name, const FolderCheck& allowed) {
    return copy_into(*OpenedFile::open(source), folder, name, allowed);
}

std::filesystem::path default_save_folder() {
    const auto home = user_dirs::home_dir();
    std::error_code ec;
    if (std::filesystem::is_directory(home / "Downloads", ec)) return home / "Downloads";
    return home;
}

}  // namespace larkmoor::saved_copy
