/*
 * Checks SHA-256 hashing of memory and of files against fixed digests, and the engines against
 * each other. Most in-memory cases run on each engine the machine offers, with input fed whole,
 * bytewise or in chunks, since the division into updates must not affect the result. The file
 * cases compare with known digests or with the in-memory hash, and cover the size limit and the
 * error texts. Each message needs its own hasher, because finalize consumes it.
 */
#include "project/digest.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/testdata.hpp"

namespace vtr::digest {
namespace {

std::vector<Engine> available_engines() {
    // Portable comes first and needs no check. On a machine without the SHA instructions the list
    // holds it alone, so a pass there says nothing about the accelerated engine.
    std::vector<Engine> engines{Engine::Portable};
    if (engine_available(Engine::ShaExtensions)) engines.push_back(Engine::ShaExtensions);
    return engines;
}

const char* engine_name(Engine e) { return e == Engine::Portable ? "portable" : "sha-extensions"; }

std::string digest_of(Engine engine, std::string_view bytes) {
    Sha256 hasher(engine);
    hasher.update(bytes);
    return hex(std::move(hasher).finalize());
}

// Bytes 3, 10, 17, ... so that every position of a block holds a different value.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    // 7 and 256 share no factor, so the values repeat only after 256 bytes, and swapped or skipped
    // bytes within a block change the digest.
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + 3) & 0xff);
    return s;
}

TEST(Digest, PublishedExamplesOnEveryEngine) {
    // The empty message is a block of padding alone. The million-byte one is exactly 15625 blocks
    // of 64, so its padding falls in a block of its own.
    struct Case { std::string message, digest; } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrs"
         "mnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (Engine engine : available_engines()) {
        for (const auto& c : cases) {
            EXPECT_EQ(digest_of(engine, c.message), c.digest) << engine_name(engine) << " " << c.message.size();
        }
    }
    // The one-shot helper is given no engine, so it is checked apart from the loop.
    EXPECT_EQ(sha256_hex(std::string_view("abc")), cases[1].digest);
}

// Lengths around the point where the length field no longer fits behind the
// 0x80 marker, fed at once, byte by byte and split in two at every offset.
TEST(Digest, PaddingEdgesAtEverySplit) {
    // 55 bytes plus the marker and the 8-byte length make exactly 64; at 56 the length moves to a
    // second block. 119 and 120 repeat that edge one block later.
    struct Case { std::size_t length; std::string digest; } cases[] = {
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
    };
    for (Engine engine : available_engines()) {
        for (const auto& c : cases) {
            const std::string message = pattern(c.length);
            const std::string_view view = message;
            SCOPED_TRACE(::testing::Message() << engine_name(engine) << " length " << c.length);

            EXPECT_EQ(digest_of(engine, message), c.digest);

            Sha256 bytewise(engine);
            for (char ch : message) bytewise.update(std::string_view(&ch, 1));
            EXPECT_EQ(hex(std::move(bytewise).finalize()), c.digest);

            // Both ends are included, so an empty update before or after the data must leave the
            // state as it was.
            for (std::size_t split = 0; split <= c.length; ++split) {
                Sha256 halves(engine);
                halves.update(view.substr(0, split));
                halves.update(view.substr(split));
                EXPECT_EQ(hex(std::move(halves).finalize()), c.digest) << "split at " << split;
            }
        }
    }
}

// The accelerated engine loads blocks from wherever the caller's bytes are;
// odd addresses and mixed chunk sizes must not change the result.
TEST(Digest, EnginesAgreeOnUnalignedChunkedInput) {
    const std::string source = pattern(5000);
    // The first two chunks, 1 + 63, fill a block in two steps; later ones start on and off block
    // boundaries. The sizes add up to 1520, so the list is used again, and the last chunk is cut
    // to the 440 bytes that remain.
    const std::size_t chunks[] = {1, 63, 64, 65, 127, 200, 1000};
    for (std::size_t offset = 0; offset < 4; ++offset) {
        const std::string_view data = std::string_view(source).substr(offset, 4000);
        // The reference is the portable engine fed in one update, so that engine's own chunked run
        // is tested too.
        const std::string expected = digest_of(Engine::Portable, data);
        for (Engine engine : available_engines()) {
            Sha256 hasher(engine);
            std::size_t pos = 0;
            for (std::size_t i = 0; pos < data.size(); ++i) {
                const std::size_t take = std::min(chunks[i % std::size(chunks)], data.size() - pos);
                hasher.update(data.substr(pos, take));
                pos += take;
            }
            EXPECT_EQ(hex(std::move(hasher).finalize()), expected) << engine_name(engine) << " offset " << offset;
        }
    }
}

TEST(Digest, HexIsLowerCaseHighNibbleFirst) {
    EXPECT_EQ(hex({}), "");
    // 0x00 and 0x0f would lose digits if leading zeros were dropped.
    const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(hex(bytes), "000fa0ff5c");
}

TEST(Digest, FileDigestFollowsLinksAndRespectsTheLimit) {
    testing::TempDir dir;
    testing::write_file(dir / "abc.bin", "abc");
    std::filesystem::create_symlink(dir / "abc.bin", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

    EXPECT_EQ(sha256_file(dir / "abc.bin", 3).value(), abc);  // exactly at the limit
    EXPECT_EQ(sha256_file(dir / "link", 1000).value(), abc);
    // The limit is inclusive: 3 bytes pass at 3 and fail at 2. The text names the limit, not the
    // file's size.
    EXPECT_EQ(sha256_file(dir / "abc.bin", 2).error(), "bronbestand groter dan 2 bytes");
    EXPECT_EQ(sha256_file(dir / "folder", 1000).error(), "bronbestand is geen regulier bestand");
    EXPECT_EQ(sha256_file(dir / "missing", 1000).error(), "No such file or directory (os error 2)");

    testing::write_file(dir / "empty", "");
    // A limit of 0 is a real limit, not a sign for unlimited, and an empty file still fits it.
    EXPECT_EQ(sha256_file(dir / "empty", 0).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Digest, FileDigestMatchesStreamingAcrossChunks) {
    testing::TempDir dir;
    // 131149 bytes is 2049 blocks plus 13 bytes, so the file ends in a partial block. The limit
    // passed below equals the size exactly.
    const std::string content = pattern(65536 * 2 + 77);
    testing::write_file(dir / "big.bin", content);
    EXPECT_EQ(sha256_file(dir / "big.bin", content.size()).value(), sha256_hex(std::string_view(content)));
}

// A file whose metadata reports fewer bytes than it yields (it grew after the
// size check, or is generated like this one) is stopped by the running total.
TEST(Digest, FileDigestCountsTheBytesActuallyRead) {
    // Must hold first: with a reported size of 0, a check on metadata alone would let the file
    // through a limit of 10, so the error below can come only from counting what was read.
    ASSERT_EQ(std::filesystem::file_size("/proc/self/status"), 0u);
    EXPECT_EQ(sha256_file("/proc/self/status", 10).error(), "bronbestand groter dan 10 bytes");
}

}  // namespace
}  // namespace vtr::digest
