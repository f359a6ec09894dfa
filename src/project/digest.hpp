// SHA-256 (FIPS 180-4) as the system identifies every file it records and reads
// back: a streaming hasher, the lower-case hexadecimal form, and the bounded
// digest of a file. Used by the editor, the run journal, the atlas writer,
// the export-set reader and the model readers that find equal images.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "project/result.hpp"

namespace vtr::digest {

using Digest = std::array<std::uint8_t, 32>;

// The compression code a hasher runs. Both give identical digests; the SHA
// extensions of x86 processors are several times faster where present.
enum class Engine : std::uint8_t { Portable, ShaExtensions };

// True when this processor can run the engine (Portable always).
bool engine_available(Engine engine);
// The fastest available engine, decided once per process.
Engine best_engine();

// Streaming SHA-256. Any split of the input over update() calls gives the same
// digest as one call with the concatenation. Cannot fail.
class Sha256 {
public:
    // A hasher on the fastest engine of this processor.
    Sha256();
    // A hasher on the given engine, which must be available (benchmarks and
    // tests compare the engines).
    explicit Sha256(Engine engine);

    // Feeds bytes. Whole blocks are compressed straight from the caller's
    // memory; only a trailing partial block is copied.
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);

    // The digest of everything fed. Consumes the hasher: start a new one for
    // the next digest.
    Digest finalize() &&;

    using CompressFn = void (*)(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count);

private:
    void compress(const std::uint8_t* blocks, std::size_t count);

    std::array<std::uint8_t, 64> block_{};  // bytes of the current, incomplete block
    std::array<std::uint32_t, 8> state_;    // H0..H7
    std::size_t buffered_ = 0;              // 0..63 between calls
    std::uint64_t bit_count_ = 0;           // bits compressed; stops at 2^64 - 1
    CompressFn compress_;
};

// Two lower-case hexadecimal characters per byte, high nibble first; empty
// input gives "".
std::string hex(std::span<const std::uint8_t> bytes);

// The SHA-256 of the bytes, in one pass. Two runs of bytes have the same
// digest only if they are equal (no file can be made to collide), so readers
// find equal content by it instead of comparing bytes.
Digest sha256(std::span<const std::uint8_t> bytes);

// The 64-character lower-case hex SHA-256 of the bytes.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// True when `s` has the form sha256_hex writes: exactly 64 lower-case
// hexadecimal digits. Stored digests are checked with it before use.
bool is_sha256_hex(std::string_view s);

// The 64-character hex SHA-256 of the file at path (symbolic links followed),
// reading at most `limit` bytes through one 64 KiB buffer. Fails with the
// operating system's text (metadata, open, read; a read is never retried),
// "bronbestand is geen regulier bestand", or "bronbestand groter dan {limit}
// bytes" when the size or the bytes actually read exceed the limit.
Result<std::string> sha256_file(const std::filesystem::path& path, std::uint64_t limit);

// The standard CRC-32 of zlib and PNG over the bytes, continuing from `crc`
// (0 to start).
std::uint32_t crc32(std::span<const std::uint8_t> bytes, std::uint32_t crc = 0);

}  // namespace vtr::digest
