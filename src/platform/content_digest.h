#pragma once
// SHA-256 and SHA-1 of content fed in pieces, for checking downloaded files against the hashes
// their publisher gives. Each platform uses its own cryptographic library.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace larkmoor::content_digest {

enum class Algorithm { sha256, sha1 };

class Digest {
public:
    explicit Digest(Algorithm algorithm);
    ~Digest();
    Digest(Digest&&) noexcept;
    Digest& operator=(Digest&&) noexcept;
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    void update(std::string_view data) { update(data.data(), data.size()); }
    // The digest as lower-case hexadecimal; the object cannot be fed afterwards.
    std::string hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace larkmoor::content_digest
