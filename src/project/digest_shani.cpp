// The SHA-256 compression function on the x86 SHA extensions. Only these
// functions are compiled for the extra instructions; digest.cpp calls them
// after checking the processor.

#include "project/digest_rounds.hpp"

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace vtr::digest {

#if defined(__x86_64__) || defined(__i386__)

bool sha_extensions_compiled() { return true; }

// The instructions keep the working variables as two vectors, ABEF and CDGH,
// and take the message schedule four words at a time: w[g % 4] holds words
// 4g..4g+3 of the current block while group g of four rounds runs.
__attribute__((target("sha,sse4.1")))
void compress_sha_extensions(std::uint32_t state[8], const std::uint8_t* blocks, std::size_t count) {
    const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);

    // DCBA and HGFE in memory order become ABEF and CDGH.
    __m128i dcba = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
    __m128i hgfe = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
    const __m128i cdab = _mm_shuffle_epi32(dcba, 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(hgfe, 0x1B);
    __m128i abef = _mm_alignr_epi8(cdab, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, cdab, 0xF0);

    for (; count > 0; --count, blocks += 64) {
        const __m128i abef_start = abef;
        const __m128i cdgh_start = cdgh;
        __m128i w[4];

#pragma GCC unroll 16
        for (int g = 0; g < 16; ++g) {
            if (g < 4) {
                w[g] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)),
                                        byte_swap);
            }

            // Four rounds, two per instruction.
            __m128i wk = _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i*>(kRound + 4 * g)));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);

            // Finish the words of group g + 1 (begun by msg1 three groups ago)
            // while group g - 1 is still at hand, then begin group g + 3 in the
            // slot group g - 1 frees.
            if (g >= 3 && g <= 14) {
                const __m128i w7 = _mm_alignr_epi8(w[g & 3], w[(g - 1) & 3], 4);
                w[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(w[(g + 1) & 3], w7), w[g & 3]);
            }
            if (g >= 1 && g <= 12) w[(g - 1) & 3] = _mm_sha256msg1_epu32(w[(g - 1) & 3], w[g & 3]);
        }

        abef = _mm_add_epi32(abef, abef_start);
        cdgh = _mm_add_epi32(cdgh, cdgh_start);
    }

    // Back to DCBA and HGFE.
    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    dcba = _mm_blend_epi16(feba, dchg, 0xF0);
    hgfe = _mm_alignr_epi8(dchg, feba, 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), dcba);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), hgfe);
}

#else

bool sha_extensions_compiled() { return false; }

void compress_sha_extensions(std::uint32_t*, const std::uint8_t*, std::size_t) {}

#endif

}  // namespace vtr::digest
