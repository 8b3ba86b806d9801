#include "libvelt/compiler.h"

namespace libvelt {

void compileConfig(const char*, const int*, VeltlMachine&, VeltlMachine&, Writer*) {
  error("config compiler not built yet");
}

}  // namespace libvelt
