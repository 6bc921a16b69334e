/*
 * Hashes content through Windows CNG: the constructor opens a provider and creates a hash, update
 * feeds it in pieces, and hex finishes and formats it.
 */
#include "platform/content_digest.h"

#include <windows.h>
#include <bcrypt.h>

#include <stdexcept>
#include <vector>

namespace larkmoor::content_digest {

struct Digest::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ULONG length = 0;
    // The hash goes before the provider it was created from. The null checks cover a constructor
    // that failed halfway.
    ~State() {
        if (hash) ::BCryptDestroyHash(hash);
        if (algorithm) ::BCryptCloseAlgorithmProvider(algorithm, 0);
    }
};

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
    const wchar_t* id = algorithm == Algorithm::sha256 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA1_ALGORITHM;
    ULONG got = 0;
    // Each step needs the one before, and || stops at the first failure, a negative status. The
    // length read here later sizes the buffer in `hex`.
    if (::BCryptOpenAlgorithmProvider(&state_->algorithm, id, nullptr, 0) < 0 ||
        ::BCryptGetProperty(state_->algorithm, BCRYPT_HASH_LENGTH, reinterpret_cast<PUCHAR>(&state_->length),
                            sizeof(state_->length), &got, 0) < 0 ||
        ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0) < 0) {
        throw std::runtime_error("cannot start a digest");
    }
}

// Defaulted where State is complete, as unique_ptr requires.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        // BCryptHashData takes a 32-bit length, which a 64-bit size can exceed. 0x40000000 is 1
        // GiB, so 2.5 GiB goes in as two full chunks and one of half a GiB; size 0 makes no call.
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (::BCryptHashData(state_->hash, const_cast<PUCHAR>(bytes), chunk, 0) < 0) {
            throw std::runtime_error("digest update failed");
        }
        bytes += chunk;
        size -= chunk;
    }
}

std::string Digest::hex() {
    std::vector<unsigned char> value(state_->length);
    if (::BCryptFinishHash(state_->hash, value.data(), state_->length, 0) < 0) throw std::runtime_error("digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char byte : value) {
        out += digits[byte >> 4];
        out += digits[byte & 15];
    }
    return out;
}

}  // namespace larkmoor::content_digest
