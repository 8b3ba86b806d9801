// Consumer of the installed libvelt: compresses a buffer with each built-in level,
// decompresses it again and checks that the bytes come back, then shows that a damaged
// archive is reported as an exception. Exit status 0 on success.
#include <cstdio>
#include <string>
#include <vector>

#include <libvelt/libvelt.h>

int main() {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "libvelt consumer line " + std::to_string(i % 37) + "\n";
  const std::vector<uint8_t> input(text.begin(), text.end());

  for (int level = 1; level <= 3; ++level) {
    const std::vector<uint8_t> archive = libvelt::compress(input, level);
    if (libvelt::decompress(archive) != input) {
      std::printf("level %d: round trip FAILED\n", level);
      return 1;
    }
    std::printf("level %d: %zu -> %zu bytes, round trip OK\n", level, input.size(), archive.size());
  }

  std::vector<uint8_t> damaged = libvelt::compress(input, 2);
  damaged.resize(damaged.size() / 2);
  try {
    libvelt::decompress(damaged);
    std::printf("damaged archive: not detected\n");
    return 1;
  } catch (const libvelt::Error& e) {
    std::printf("damaged archive: %s\n", e.what());
  }
  return 0;
}
