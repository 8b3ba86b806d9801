// The SHA-1 compression function and the final padding. process() is unrolled into
// 80 straight-line rounds; the message schedule is kept in place in w as a ring of
// 16 words, which put() may overwrite afterwards because it shifts each word's old
// content out before the word is used again.
#include "libvelt/sha1.h"

namespace libvelt {

namespace {
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
}  // namespace

void Sha1::init() {
  bitsLow = bitsHigh = 0;
  h[0] = 0x67452301;
  h[1] = 0xEFCDAB89;
  h[2] = 0x98BADCFE;
  h[3] = 0x10325476;
  h[4] = 0xC3D2E1F0;
}

// Schedule word i (16 <= i < 80) computed into the ring slot i mod 16.
#define VELT_SHA1_W(i) \
  (w[(i) & 15] = rotl(w[((i) + 13) & 15] ^ w[((i) + 8) & 15] ^ w[((i) + 2) & 15] ^ w[(i) & 15], 1))

#define VELT_SHA1_F1(b, c, d) ((d) ^ ((b) & ((c) ^ (d))))
#define VELT_SHA1_F2(b, c, d) ((b) ^ (c) ^ (d))
#define VELT_SHA1_F3(b, c, d) (((b) & (c)) | ((d) & ((b) | (c))))

// One round: the five working variables rotate by renaming, not by moves.
#define VELT_SHA1_R(a, b, c, d, e, f, k, wi) \
  e += rotl(a, 5) + f(b, c, d) + (k) + (wi);   \
  b = rotl(b, 30);

#define VELT_SHA1_R0(a, b, c, d, e, i) VELT_SHA1_R(a, b, c, d, e, VELT_SHA1_F1, 0x5A827999u, w[i])
#define VELT_SHA1_R1(a, b, c, d, e, i) VELT_SHA1_R(a, b, c, d, e, VELT_SHA1_F1, 0x5A827999u, VELT_SHA1_W(i))
#define VELT_SHA1_R2(a, b, c, d, e, i) VELT_SHA1_R(a, b, c, d, e, VELT_SHA1_F2, 0x6ED9EBA1u, VELT_SHA1_W(i))
#define VELT_SHA1_R3(a, b, c, d, e, i) VELT_SHA1_R(a, b, c, d, e, VELT_SHA1_F3, 0x8F1BBCDCu, VELT_SHA1_W(i))
#define VELT_SHA1_R4(a, b, c, d, e, i) VELT_SHA1_R(a, b, c, d, e, VELT_SHA1_F2, 0xCA62C1D6u, VELT_SHA1_W(i))

// Five rounds of one kind starting at round i, after which the names are back in place.
#define VELT_SHA1_FIVE(R, i) \
  R(a, b, c, d, e, (i));     \
  R(e, a, b, c, d, (i) + 1); \
  R(d, e, a, b, c, (i) + 2); \
  R(c, d, e, a, b, (i) + 3); \
  R(b, c, d, e, a, (i) + 4);

void Sha1::process() {
  uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
  VELT_SHA1_FIVE(VELT_SHA1_R0, 0)
  VELT_SHA1_FIVE(VELT_SHA1_R0, 5)
  VELT_SHA1_FIVE(VELT_SHA1_R0, 10)
  VELT_SHA1_R0(a, b, c, d, e, 15)
  VELT_SHA1_R1(e, a, b, c, d, 16)
  VELT_SHA1_R1(d, e, a, b, c, 17)
  VELT_SHA1_R1(c, d, e, a, b, 18)
  VELT_SHA1_R1(b, c, d, e, a, 19)
  VELT_SHA1_FIVE(VELT_SHA1_R2, 20)
  VELT_SHA1_FIVE(VELT_SHA1_R2, 25)
  VELT_SHA1_FIVE(VELT_SHA1_R2, 30)
  VELT_SHA1_FIVE(VELT_SHA1_R2, 35)
  VELT_SHA1_FIVE(VELT_SHA1_R3, 40)
  VELT_SHA1_FIVE(VELT_SHA1_R3, 45)
  VELT_SHA1_FIVE(VELT_SHA1_R3, 50)
  VELT_SHA1_FIVE(VELT_SHA1_R3, 55)
  VELT_SHA1_FIVE(VELT_SHA1_R4, 60)
  VELT_SHA1_FIVE(VELT_SHA1_R4, 65)
  VELT_SHA1_FIVE(VELT_SHA1_R4, 70)
  VELT_SHA1_FIVE(VELT_SHA1_R4, 75)
  h[0] += a;
  h[1] += b;
  h[2] += c;
  h[3] += d;
  h[4] += e;
}

#undef VELT_SHA1_FIVE
#undef VELT_SHA1_R4
#undef VELT_SHA1_R3
#undef VELT_SHA1_R2
#undef VELT_SHA1_R1
#undef VELT_SHA1_R0
#undef VELT_SHA1_R
#undef VELT_SHA1_F3
#undef VELT_SHA1_F2
#undef VELT_SHA1_F1
#undef VELT_SHA1_W

const uint8_t* Sha1::result() {
  const uint32_t lengthHigh = bitsHigh, lengthLow = bitsLow;
  put(0x80);
  while ((bitsLow & 511) != 448) put(0);
  for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<int>(lengthHigh >> shift));
  for (int shift = 24; shift >= 0; shift -= 8) put(static_cast<int>(lengthLow >> shift));
  for (int i = 0; i < 5; ++i) {
    digestBytes[4 * i] = static_cast<uint8_t>(h[i] >> 24);
    digestBytes[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
    digestBytes[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
    digestBytes[4 * i + 3] = static_cast<uint8_t>(h[i]);
  }
  init();
  return digestBytes;
}

}  // namespace libvelt
