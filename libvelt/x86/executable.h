// Turning a generator into executable code, shared by the VELTL and predictor
// generators.
#ifndef LIBVELT_X86_EXECUTABLE_H
#define LIBVELT_X86_EXECUTABLE_H

#include "libvelt/foundation.h"

namespace libvelt::x86 {

// Runs generate() into buffer allocated at the estimated size; when the code needs
// more, allocates exactly what it reported and generates again. Then switches the
// buffer to read-execute. generate() writes as far as the buffer's capacity allows and
// returns the size the whole code needs; code no longer than minimumSize means the
// generator produced nothing usable ("run JIT failed").
template <typename Generate>
void buildExecutable(ExecBuffer& buffer, int estimate, int minimumSize, Generate generate) {
  allocx(buffer, estimate);
  int size = generate();
  if (size > estimate) {
    allocx(buffer, size);
    size = generate();
  }
  if (buffer.address == nullptr || size <= minimumSize || buffer.length <= minimumSize)
    error("run JIT failed");
  makeExecutable(buffer);
}

}  // namespace libvelt::x86

#endif
