// Finding a block start in a buffer of bytes.
#include "libvelt/archive/block_start.h"

#include <cstring>

namespace libvelt {

std::ptrdiff_t BlockStartMatcher::scan(const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i < n) {
    if (state == 0) {
      const void* hit = std::memchr(p + i, kPattern[0], n - i);
      if (hit == nullptr) return -1;
      i = static_cast<size_t>(static_cast<const uint8_t*>(hit) - p);
    }
    if (see(p[i++])) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

}  // namespace libvelt
