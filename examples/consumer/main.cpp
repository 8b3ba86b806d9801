// Consumer of the installed libvelt: compresses a buffer with each built-in level,
// decompresses it again and checks that the bytes come back. Exit status 0 on success.
#include <cstdio>
#include <string>

#include <libvelt/libvelt.h>

namespace {

// Reader over a string that reports its end (the library's MemoryReader does not).
class StringReader : public libvelt::Reader {
public:
  explicit StringReader(const std::string& text) : text(text) {}
  int get() override { return pos < text.size() ? static_cast<unsigned char>(text[pos++]) : -1; }

private:
  const std::string& text;
  size_t pos = 0;
};

class StringSink : public libvelt::Writer {
public:
  void put(int c) override { bytes += static_cast<char>(c); }
  std::string bytes;
};

}  // namespace

int main() {
  std::string input;
  for (int i = 0; i < 2000; ++i) input += "libvelt consumer line " + std::to_string(i % 37) + "\n";

  for (int level = 1; level <= 3; ++level) {
    StringReader source(input);
    StringSink archive;
    libvelt::compressWithLevel(&source, &archive, level);

    StringReader packed(archive.bytes);
    StringSink restored;
    libvelt::decompressAll(&packed, &restored);
    if (restored.bytes != input) {
      std::printf("level %d: round trip FAILED\n", level);
      return 1;
    }
    std::printf("level %d: %zu -> %zu bytes, round trip OK\n", level, input.size(),
                archive.bytes.size());
  }
  return 0;
}
