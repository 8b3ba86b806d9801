/*
 * Moves runs of bytes between buffers and memory, strings or stdio files. The base versions loop
 * over get and put, while the overrides copy whole spans; a count of zero or less moves nothing.
 */
#include "libvelt/streams.h"

#include <cstring>

#include "libvelt/error.h"

namespace libvelt {

int Reader::read(char* buf, int n) {
  for (int i = 0; i < n; ++i) {
    const int c = get();
    // With 3 bytes left and n = 5, the fourth get is negative and 3 is returned.
    if (c < 0) return i;
    buf[i] = static_cast<char>(c);
  }
  return n < 0 ? 0 : n;
}

void Writer::write(const char* buf, int n) {
  // The cast passes byte 0xFF as 255, not -1, where char is signed.
  for (int i = 0; i < n; ++i) put(static_cast<uint8_t>(buf[i]));
}

int MemoryReader::read(char* buf, int n) {
  if (n <= 0) return 0;
  // Compared as size_t, so a large remainder is not narrowed; k never exceeds n and fits an int.
  const size_t k = remaining() < static_cast<size_t>(n) ? remaining() : static_cast<size_t>(n);
  if (k != 0) std::memcpy(buf, cursor, k);  // an empty span may have no address
  cursor += k;
  return static_cast<int>(k);
}

void VectorWriter::write(const char* buf, int n) {
  const auto* p = reinterpret_cast<const uint8_t*>(buf);
  if (n > 0) bytes.insert(bytes.end(), p, p + n);
}

void StringWriter::write(const char* buf, int n) {
  if (n > 0) str.append(buf, static_cast<size_t>(n));
}

int FileReader::get() {
  const int c = std::getc(file);
  return c == EOF ? -1 : c;
}

int FileReader::read(char* buf, int n) {
  return n <= 0 ? 0 : static_cast<int>(std::fread(buf, 1, static_cast<size_t>(n), file));
}

void FileWriter::put(int c) {
  if (std::putc(c & 255, file) == EOF) error("write failed");
}

void FileWriter::write(const char* buf, int n) {
  if (n > 0 && std::fwrite(buf, 1, static_cast<size_t>(n), file) != static_cast<size_t>(n))
    error("write failed");
}

}  // namespace libvelt
