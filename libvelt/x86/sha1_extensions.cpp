// SHA-1 blocks with the SHA instructions: sha1rnds4 does four rounds, sha1nexte
// derives the next E, sha1msg1/sha1msg2 extend the message schedule four words at a
// time. The state is kept as ABCD in one register (A in the top lane) and E in the
// top lane of another.
#include "libvelt/sha1/sha1_blocks.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>

#include <utility>

#define VELT_SHA_TARGET __attribute__((target("sha,sse4.1,ssse3")))

namespace libvelt::x86 {

namespace {

// Rounds 4g .. 4g + 3. m[g % 4] holds their schedule words; the later words are
// prepared from it while the rounds run (msg1 three groups ahead, the xor two, msg2
// one).
template <int G>
VELT_SHA_TARGET inline void fourRounds(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m) {
  __m128i& e = G % 2 == 0 ? e0 : e1;
  __m128i& next = G % 2 == 0 ? e1 : e0;
  const __m128i w = m[G % 4];
  e = G == 0 ? _mm_add_epi32(e, w) : _mm_sha1nexte_epu32(e, w);
  next = abcd;
  if constexpr (G >= 3 && G <= 18) m[(G + 1) % 4] = _mm_sha1msg2_epu32(m[(G + 1) % 4], w);
  abcd = _mm_sha1rnds4_epu32(abcd, e, G / 5);
  if constexpr (G >= 1 && G <= 16) m[(G + 3) % 4] = _mm_sha1msg1_epu32(m[(G + 3) % 4], w);
  if constexpr (G >= 2 && G <= 17) m[(G + 2) % 4] = _mm_xor_si128(m[(G + 2) % 4], w);
}

template <int... G>
VELT_SHA_TARGET inline void allRounds(__m128i& abcd, __m128i& e0, __m128i& e1, __m128i* m,
                                      std::integer_sequence<int, G...>) {
  (fourRounds<G>(abcd, e0, e1, m), ...);
}

VELT_SHA_TARGET void blocks(uint32_t h[5], const uint8_t* data, size_t count) {
  // Reverses the bytes of the whole register: big-endian words, first word on top.
  const __m128i reverse = _mm_set_epi64x(0x0001020304050607LL, 0x08090A0B0C0D0E0FLL);
  __m128i abcd = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h)), 0x1B);
  __m128i e0 = _mm_set_epi32(static_cast<int>(h[4]), 0, 0, 0);
  for (; count > 0; --count, data += 64) {
    const __m128i abcdBefore = abcd, eBefore = e0;
    __m128i m[4];
    for (int k = 0; k < 4; ++k)
      m[k] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), reverse);
    __m128i e1;
    allRounds(abcd, e0, e1, m, std::make_integer_sequence<int, 20>());
    // After the last group e0 holds A of round 76, from which the final E follows.
    e0 = _mm_sha1nexte_epu32(e0, eBefore);
    abcd = _mm_add_epi32(abcd, abcdBefore);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_shuffle_epi32(abcd, 0x1B));
  h[4] = static_cast<uint32_t>(_mm_extract_epi32(e0, 3));
}

}  // namespace

const Sha1Blocks sha1BlocksShaExtensions = blocks;

}  // namespace libvelt::x86

#else

namespace libvelt::x86 {
const Sha1Blocks sha1BlocksShaExtensions = nullptr;
}

#endif
