/*
 * Computes SHA-256 over memory, over pieces that arrive one by one, or over a file with a size
 * limit, and CRC-32 through zlib. A Sha256 picks its block function once, at construction; update
 * feeds it whole 64-byte blocks and keeps the remainder in block_, and finalize pads that
 * remainder and uses the hasher up. The message length is split between bit_count_, which covers
 * compressed blocks, and buffered_, which covers the waiting bytes, and the two are joined only in
 * finalize. The one-shot functions are thin wrappers around this sequence.
 */
#include "project/digest.hpp"

#include <algorithm>
#include "project/digest_rounds.hpp"

#include <zlib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cassert>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "project/os_error.hpp"

namespace vtr::digest {

// The SHA extension engine lives in its own translation unit, compiled for
// those instructions; this one stays portable.
bool sha_extensions_compiled();
void compress_sha_extensions(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

namespace {

constexpr std::array<std::uint32_t, 8> kInitialState = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// Copies instead of casting the pointer, because the blocks may start at any address in the
// caller's bytes. The bytes 12 34 56 78 (hex) give 0x12345678 on either byte order.
std::uint32_t load_be32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    return v;
}

void store_be32(std::uint8_t* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) v = __builtin_bswap32(v);
    std::memcpy(p, &v, 4);
}

// Sticks at the maximum instead of wrapping, so that a running total cannot fall back below a
// limit it has passed.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::uint64_t>::max();
    return sum;
}

// One round: only d and h change; the caller rotates the roles of the eight
// variables instead of moving values between them.
inline void round(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t& d, std::uint32_t e,
                  std::uint32_t f, std::uint32_t g, std::uint32_t& h, std::uint32_t kw) {
    // The term g ^ (e & (f ^ g)) takes each bit from f where e has a 1 and from g where e has a 0.
    const std::uint32_t t1 = h + (std::rotr(e, 6) ^ std::rotr(e, 11) ^ std::rotr(e, 25)) + (g ^ (e & (f ^ g))) + kw;
    // The last term is the bitwise majority of a, b and c.
    const std::uint32_t t2 = (std::rotr(a, 2) ^ std::rotr(a, 13) ^ std::rotr(a, 22)) + ((a & b) | (c & (a | b)));
    d += t1;
    h = t1 + t2;
}

// Word t of the message schedule, computed in place in a 16-word window.
inline void schedule(std::uint32_t w[16], int t) {
    const std::uint32_t w15 = w[(t - 15) & 15];
    const std::uint32_t w2 = w[(t - 2) & 15];
    const std::uint32_t s0 = std::rotr(w15, 7) ^ std::rotr(w15, 18) ^ (w15 >> 3);
    const std::uint32_t s1 = std::rotr(w2, 17) ^ std::rotr(w2, 19) ^ (w2 >> 10);
    // The slot still holds word t - 16, which is why this adds instead of assigning. For t = 16,
    // slot 0 holds word 0 and receives words 1, 9 and 14. Words must therefore be made in
    // ascending order, each once.
    w[t & 15] += s0 + w[(t - 7) & 15] + s1;
}

// The FIPS 180-4 compression function in plain C++. Fully unrolled so that the
// schedule window and the working variables stay in registers.
void compress_portable(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    for (; count > 0; --count, blocks += 64) {
        std::uint32_t w[16];
        for (int i = 0; i < 16; ++i) w[i] = load_be32(blocks + 4 * i);

        std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
        std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];

#pragma GCC unroll 8
        // Eight rounds per step, because after eight rotations each variable is back in its own
        // role and the next step can start with the same argument order.
        for (int t = 0; t < 64; t += 8) {
            // The first 16 words are the block itself. Later steps first replace eight slots with
            // the words the coming rounds use; the words overwritten there are no longer needed by
            // then.
            if (t >= 16) {
                for (int i = 0; i < 8; ++i) schedule(w, t + i);
            }
            round(a, b, c, d, e, f, g, h, kRound[t] + w[t & 15]);
            round(h, a, b, c, d, e, f, g, kRound[t + 1] + w[(t + 1) & 15]);
            round(g, h, a, b, c, d, e, f, kRound[t + 2] + w[(t + 2) & 15]);
            round(f, g, h, a, b, c, d, e, kRound[t + 3] + w[(t + 3) & 15]);
            round(e, f, g, h, a, b, c, d, kRound[t + 4] + w[(t + 4) & 15]);
            round(d, e, f, g, h, a, b, c, kRound[t + 5] + w[(t + 5) & 15]);
            round(c, d, e, f, g, h, a, b, kRound[t + 6] + w[(t + 6) & 15]);
            round(b, c, d, e, f, g, h, a, kRound[t + 7] + w[(t + 7) & 15]);
        }

        // The block's result is added to the state it started from, and the sum is the starting
        // state of the next block.
        state[0] += a;
        state[1] += b;
        state[2] += c;
        state[3] += d;
        state[4] += e;
        state[5] += f;
        state[6] += g;
        state[7] += h;
    }
}

bool cpu_has_sha_extensions() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned eax, ebx, ecx, edx;
    // The call returns 0 when the processor does not offer the requested leaf, which counts as no
    // support.
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
    const bool ssse3 = ecx & (1u << 9);
    const bool sse41 = ecx & (1u << 19);
    if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
    const bool sha = ebx & (1u << 29);
    return ssse3 && sse41 && sha;
#else
    return false;
#endif
}

Sha256::CompressFn compress_for(Engine engine) {
    // The caller must have checked availability: the assert disappears in builds with NDEBUG, and
    // the choice below does not look at the processor.
    assert(engine_available(engine) && "hasher engine not available on this processor");
    return engine == Engine::ShaExtensions ? compress_sha_extensions : compress_portable;
}

}  // namespace

bool engine_available(Engine engine) {
    if (engine == Engine::Portable) return true;
    // Determined once per process, on the first request for this engine; the processor is not
    // queried when the engine was not compiled in.
    static const bool sha = sha_extensions_compiled() && cpu_has_sha_extensions();
    return sha;
}

Engine best_engine() {
    return engine_available(Engine::ShaExtensions) ? Engine::ShaExtensions : Engine::Portable;
}

Sha256::Sha256() : Sha256(best_engine()) {}

Sha256::Sha256(Engine engine) : state_(kInitialState), compress_(compress_for(engine)) {}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count) {
    compress_(state_.data(), blocks, count);
    // Each block adds 512 bits. The division tests beforehand whether the multiplication would
    // overflow; if so, the count goes to the maximum.
    bit_count_ = saturating_add(bit_count_, count > std::numeric_limits<std::uint64_t>::max() / 512
                                                ? std::numeric_limits<std::uint64_t>::max()
                                                : std::uint64_t{count} * 512);
}

// Between calls buffered_ stays below 64. With 40 bytes waiting and 100 arriving, 24 complete the
// block, 64 are compressed directly and 12 are kept.
void Sha256::update(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* p = bytes.data();
    std::size_t n = bytes.size();

    // Complete the buffered block first.
    if (buffered_ > 0) {
        const std::size_t take = std::min(n, block_.size() - buffered_);
        std::memcpy(block_.data() + buffered_, p, take);
        buffered_ += take;
        p += take;
        n -= take;
        // All input is in the buffer now. Going on would reach the last line, which sets buffered_
        // to n, here 0, and would drop the waiting bytes.
        if (buffered_ < block_.size()) return;
        compress(block_.data(), 1);
        buffered_ = 0;
    }

    // Whole blocks straight from the caller's bytes.
    if (const std::size_t blocks = n / 64; blocks > 0) {
        compress(p, blocks);
        p += blocks * 64;
        n -= blocks * 64;
    }

    // Keep the tail for the next call.
    if (n > 0) std::memcpy(block_.data(), p, n);
    buffered_ = n;
}

void Sha256::update(std::string_view bytes) {
    update(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

Digest Sha256::finalize() && {
    // Taken before the padding, since the marker and the zeros raise buffered_ but are not part of
    // the message length.
    const std::uint64_t length_bits = saturating_add(bit_count_, std::uint64_t{buffered_} * 8);

    // The 0x80 marker; when the length no longer fits behind it, pad out this
    // block and put the length into a fresh one.
    block_[buffered_++] = 0x80;
    // The length takes the last 8 bytes. With 55 waiting bytes the marker brings the count to 56
    // and it still fits; with 56 it becomes 57 and a second block is needed.
    if (buffered_ > 56) {
        std::memset(block_.data() + buffered_, 0, block_.size() - buffered_);
        // Calls the engine directly, not compress, so padding is not counted as message bits.
        compress_(state_.data(), block_.data(), 1);
        buffered_ = 0;
    }
    std::memset(block_.data() + buffered_, 0, 56 - buffered_);
    // High word first, both big-endian: for a 3-byte message the length is 24 bits, so the first
    // word is 0 and the second 24.
    store_be32(block_.data() + 56, static_cast<std::uint32_t>(length_bits >> 32));
    store_be32(block_.data() + 60, static_cast<std::uint32_t>(length_bits));
    compress_(state_.data(), block_.data(), 1);

    Digest digest;
    for (int i = 0; i < 8; ++i) store_be32(digest.data() + 4 * i, state_[i]);
    return digest;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(bytes.size() * 2, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

Digest sha256(std::span<const std::uint8_t> bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    // finalize can only be called on an rvalue, hence the move; the hasher must not be used for
    // more input afterwards.
    return std::move(hasher).finalize();
}

std::string sha256_hex(std::span<const std::uint8_t> bytes) { return hex(sha256(bytes)); }

std::string sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hex(std::move(hasher).finalize());
}

Result<std::string> sha256_file(const std::filesystem::path& path, std::uint64_t limit) {
    const auto too_large = [limit] { return Err(fmt::format("bronbestand groter dan {} bytes", limit)); };

    // The size is checked before anything is read.
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return Err(last_os_error());
    if (!S_ISREG(info.st_mode)) return Err("bronbestand is geen regulier bestand");
    // A file of exactly the limit is accepted, here and in the read loop.
    if (static_cast<std::uint64_t>(info.st_size) > limit) return too_large();

    // The path may name something else by now; O_NONBLOCK keeps the open from waiting for a writer
    // if that is a FIFO.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return Err(last_os_error());

    // One fixed buffer; the running total catches a file that grew since the
    // size check.
    constexpr std::size_t kChunk = 65536;
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kChunk);
    Sha256 hasher;
    std::uint64_t total = 0;
    // The loop leaves with break, not return, so that each outcome passes the close below. The
    // error text is made before that close, which could change errno.
    Result<std::string> result = std::string();
    for (;;) {
        const ssize_t got = ::read(fd, buffer.get(), kChunk);
        if (got < 0) {
            result = Err(last_os_error());
            break;
        }
        if (got == 0) {
            result = hex(std::move(hasher).finalize());
            break;
        }
        total = saturating_add(total, static_cast<std::uint64_t>(got));
        // Tested before the chunk is hashed, so nothing beyond the limit reaches the hasher.
        if (total > limit) {
            result = too_large();
            break;
        }
        hasher.update(std::span(buffer.get(), static_cast<std::size_t>(got)));
    }
    ::close(fd);
    return result;
}

// The crc argument is the value so far: passing the result of one call to the next gives the
// checksum of the joined bytes. Empty input returns it unchanged.
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc) {
    uLong value = crc;
    // zlib takes at most uInt bytes per call.
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), 1u << 30);
        value = ::crc32(value, bytes.data(), static_cast<uInt>(n));
        bytes = bytes.subspan(n);
    }
    return static_cast<std::uint32_t>(value);
}

// Accepts only the form hex writes: 64 digits for 32 bytes, in lower case, so upper-case digits
// are refused.
bool is_sha256_hex(std::string_view s) {
    return s.size() == 64 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace vtr::digest
