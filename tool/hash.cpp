// Command s: prints the SHA-1 digest, size and name of each file.
#include <cerrno>
#include <cstdio>

#include "libvelt/sha1.h"
#include "tool/cleanup.h"
#include "tool/commands.h"
#include "tool/streams.h"

void commandHash(CommandLine& cl) {
  libvelt::Sha1 sha1;
  for (int i = 2; i < cl.argc; ++i) {
    const char* name = cl.argv[i];
    std::FILE* in = openForReading(name);
    if (in == nullptr) {
      std::perror(name);
      noteSkipped();
      continue;
    }
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) sha1.write(reinterpret_cast<const uint8_t*>(buf), n);
    const int reason = std::ferror(in) ? (errno != 0 ? errno : EIO) : 0;
    const double size = static_cast<double>(sha1.size());
    const uint8_t* digest = sha1.result();
    std::fclose(in);
    if (reason != 0) {  // a digest of part of the file would pass for the whole
      errno = reason;
      std::perror(name);
      noteSkipped();
      continue;
    }
    for (int j = 0; j < 20; ++j) std::printf("%02x", digest[j]);
    std::printf(" %12.0f %s\n", size, name);
  }
}
