/*
 * Hashes content through an OpenSSL EVP context: the constructor starts it, update feeds it, and
 * hex finishes and formats it.
 */
#include "platform/content_digest.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace larkmoor::content_digest {

struct Digest::State {
    EVP_MD_CTX* context = nullptr;
    // Also runs when the Digest constructor throws; freeing a null context does nothing.
    ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(Algorithm algorithm) : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    const EVP_MD* md = algorithm == Algorithm::sha256 ? EVP_sha256() : EVP_sha1();
    if (!state_->context || EVP_DigestInit_ex(state_->context, md, nullptr) != 1) {
        throw std::runtime_error("cannot start a digest");
    }
}

// Defaulted here because unique_ptr needs the complete State to destroy it. A moved-from Digest
// has no state and must not be fed.
Digest::~Digest() = default;
Digest::Digest(Digest&&) noexcept = default;
Digest& Digest::operator=(Digest&&) noexcept = default;

void Digest::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) throw std::runtime_error("digest update failed");
}

std::string Digest::hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, value, &length) != 1) throw std::runtime_error("digest failed");
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    // High half first: byte 0xA3 becomes "a3", so SHA-256's 32 bytes give 64 characters.
    for (unsigned int i = 0; i < length; ++i) {
        out += digits[value[i] >> 4];
        out += digits[value[i] & 15];
    }
    return out;
}

}  // namespace larkmoor::content_digest
