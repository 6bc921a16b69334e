#include "platform/keyed_hash.h"

#include <glib.h>

#include <memory>
#include <stdexcept>

namespace larkmoor::keyed_hash {

// GLib comes with the image library on every platform we build for.
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
    std::unique_ptr<gchar, decltype(&g_free)> digest(
        g_compute_hmac_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(key.data()), key.size(),
                                reinterpret_cast<const guchar*>(data.data()), data.size()),
        &g_free);
    if (!digest) throw std::runtime_error("HMAC-SHA-256 is not available");
    return digest.get();
}

}  // namespace larkmoor::keyed_hash
