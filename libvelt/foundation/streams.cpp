#include "libvelt/foundation.h"

namespace libvelt {

int Reader::read(char* buf, int n) {
  for (int i = 0; i < n; ++i) {
    const int c = get();
    if (c < 0) return i;
    buf[i] = static_cast<char>(c);
  }
  return n < 0 ? 0 : n;
}

void Writer::write(const char* buf, int n) {
  for (int i = 0; i < n; ++i) put(static_cast<uint8_t>(buf[i]));
}

}  // namespace libvelt
