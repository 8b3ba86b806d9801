// SHA-1 over a stream of bytes fed one at a time.
#ifndef LIBVELT_SHA1_H
#define LIBVELT_SHA1_H

#include <cstddef>
#include <cstdint>

namespace libvelt {

class Sha1 {
public:
  Sha1() { init(); }
  void init();
  // Adds one byte (the low 8 bits of c); runs the compression function at block ends.
  void put(int c) {
    uint32_t& word = w[(bitsLow >> 5) & 15];
    word = (word << 8) | (static_cast<uint32_t>(c) & 255);
    bitsLow += 8;
    if (bitsLow == 0) {
      ++bitsHigh;
      process();
    } else if ((bitsLow & 511) == 0) {
      process();
    }
  }
  // The same as put() of each of the n bytes, whole blocks at a time.
  void write(const uint8_t* data, size_t n);
  // Bytes put since the last init or result.
  uint64_t size() const { return (static_cast<uint64_t>(bitsHigh) << 29) + bitsLow / 8; }
  // Completes the digest, resets the object and returns the 20 digest bytes.
  const uint8_t* result();

  uint32_t bitsLow = 0, bitsHigh = 0;  // bits put since the last reset
  uint32_t h[5] = {};                   // chaining state
  uint32_t w[16] = {};                  // block being filled, big-endian words
  uint8_t digestBytes[20] = {};         // the digest of the last result()

private:
  void process();
};

}  // namespace libvelt

#endif
