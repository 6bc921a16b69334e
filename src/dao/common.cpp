/*
 * Makes the values the table modules write or search by: timestamps, random ids and prefix ranges.
 * Each call stands alone; the random generator of a thread is the one state kept between calls.
 */
#include "dao/common.h"

#include "core/utc_time.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

namespace larkmoor::dao {

std::string now_text() {
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const utc_time::Parts utc = utc_time::from_unix(now.time_since_epoch().count());
    std::array<char, 32> buf{};
    // Fixed widths with leading zeros make text order equal time order.
    std::snprintf(buf.data(), buf.size(), "%04d-%02d-%02d %02d:%02d:%02d", utc.year, utc.month, utc.day, utc.hour,
                  utc.minute, utc.second);
    return buf.data();
}

std::pair<std::string, std::string> prefix_bounds(const std::string& prefix) {
    std::string high = prefix;
    // "/a/" gives "/a/" and "/a0", as '0' follows '/'; an empty prefix leaves both ends empty.
    if (!high.empty()) high.back() = static_cast<char>(high.back() + 1);
    return {prefix, std::move(high)};
}

std::string new_uuid_hex() {
    // One generator per thread needs no lock and is seeded once, on the thread's first call.
    thread_local std::mt19937_64 rng{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd(), rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::array<unsigned char, 16> bytes{};
    for (std::size_t i = 0; i < 16; i += 8) {
        auto v = rng();
        for (std::size_t k = 0; k < 8; ++k) bytes[i + k] = static_cast<unsigned char>(v >> (8 * k));
    }
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    std::string out;
    out.reserve(32);
    static constexpr char kHex[] = "0123456789abcdef";
    for (auto b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

}  // namespace larkmoor::dao
