// The SHA-1 compression function and the final padding. The portable compression is
// unrolled into 80 straight-line rounds; the message schedule is kept in place in w as
// a ring of 16 words, which put() may overwrite afterwards because it shifts each
// word's old content out before the word is used again. Where the processor has the
// SHA instructions they do the compression instead.
#include "libvelt/sha1.h"

#include "libvelt/sha1/sha1_blocks.h"
#include "libvelt/x86/cpu_features.h"

namespace libvelt {

namespace {
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Chosen once; the SHA instructions or nothing.
Sha1Blocks acceleratedBlocks() {
  static const Sha1Blocks chosen = x86::cpuFeatures().sha ? x86::sha1BlocksShaExtensions : nullptr;
  return chosen;
}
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

namespace {

void compressWords(uint32_t h[5], uint32_t w[16]) {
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

}  // namespace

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

void sha1BlocksPortable(uint32_t h[5], const uint8_t* data, size_t count) {
  uint32_t w[16];
  for (; count > 0; --count, data += 64) {
    for (int i = 0; i < 16; ++i)
      w[i] = static_cast<uint32_t>(data[4 * i]) << 24 | static_cast<uint32_t>(data[4 * i + 1]) << 16 |
             static_cast<uint32_t>(data[4 * i + 2]) << 8 | data[4 * i + 3];
    compressWords(h, w);
  }
}

Sha1Blocks sha1BlocksFastest() {
  const Sha1Blocks accelerated = acceleratedBlocks();
  return accelerated != nullptr ? accelerated : sha1BlocksPortable;
}

void Sha1::process() {
  if (const Sha1Blocks accelerated = acceleratedBlocks()) {
    uint8_t block[64];
    for (int i = 0; i < 16; ++i) {
      block[4 * i] = static_cast<uint8_t>(w[i] >> 24);
      block[4 * i + 1] = static_cast<uint8_t>(w[i] >> 16);
      block[4 * i + 2] = static_cast<uint8_t>(w[i] >> 8);
      block[4 * i + 3] = static_cast<uint8_t>(w[i]);
    }
    accelerated(h, block, 1);
  } else {
    compressWords(h, w);
  }
}

void Sha1::write(const uint8_t* data, size_t n) {
  // Byte by byte up to a block boundary, then whole blocks straight from data.
  for (; n > 0 && (bitsLow & 511) != 0; --n) put(*data++);
  const size_t blocks = n / 64;
  if (blocks > 0) {
    sha1BlocksFastest()(h, data, blocks);
    const uint64_t bits = ((static_cast<uint64_t>(bitsHigh) << 32) | bitsLow) + 512 * static_cast<uint64_t>(blocks);
    bitsLow = static_cast<uint32_t>(bits);
    bitsHigh = static_cast<uint32_t>(bits >> 32);
    data += 64 * blocks;
    n -= 64 * blocks;
  }
  for (; n > 0; --n) put(*data++);
}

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
