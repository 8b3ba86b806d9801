// velt-e8e9: the preprocessor named by configs/exe.cfg. It reads the file named by its
// first argument and writes the transformed bytes to the file named by its second, as
// the compress commands expect of a preprocessor. With -d it applies the inverse, which
// is what the config's pcomp program does during decompression.
#include <cstdio>
#include <cstring>

#include "preproc/call_transform.h"

int main(int argc, char** argv) {
  const bool decode = argc == 4 && std::strcmp(argv[1], "-d") == 0;
  if (argc != 3 && !decode) {
    std::fputs("usage: velt-e8e9 [-d] input output\n", stderr);
    return 1;
  }
  const char* inName = argv[argc - 2];
  const char* outName = argv[argc - 1];
  std::FILE* in = std::fopen(inName, "rb");
  if (in == nullptr) {
    std::perror(inName);
    return 1;
  }
  std::FILE* out = std::fopen(outName, "wb");
  if (out == nullptr) {
    std::perror(outName);
    std::fclose(in);
    return 1;
  }
  CallTransform transform(decode, out);
  static unsigned char buffer[1 << 16];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0)
    for (size_t i = 0; i < n; ++i) transform.put(buffer[i]);
  transform.finish();
  const bool readFailed = std::ferror(in) != 0;
  std::fclose(in);
  // A short write shows in the stream's error flag or at the final close.
  if (readFailed || std::ferror(out) != 0 || std::fclose(out) != 0) {
    std::fprintf(stderr, "velt-e8e9: %s failed\n", readFailed ? "reading" : "writing");
    return 1;
  }
  return 0;
}
