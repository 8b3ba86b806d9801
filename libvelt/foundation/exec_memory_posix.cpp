// Memory for generated code on POSIX systems: mapped read-write while the code is
// written, then switched to read-execute; never both at once.
#include <sys/mman.h>

#include "libvelt/foundation.h"

namespace libvelt {

void allocx(ExecBuffer& buffer, int n) {
  if (buffer.address != nullptr) munmap(buffer.address, static_cast<size_t>(buffer.length));
  buffer.address = nullptr;
  buffer.length = 0;
  buffer.executable = false;
  if (n <= 0) return;
  void* p = mmap(nullptr, static_cast<size_t>(n), PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) error("allocx failed");
  buffer.address = static_cast<uint8_t*>(p);
  buffer.length = n;
}

void makeExecutable(ExecBuffer& buffer) {
  if (buffer.address == nullptr || buffer.executable) return;
  if (mprotect(buffer.address, static_cast<size_t>(buffer.length), PROT_READ | PROT_EXEC) != 0)
    error("allocx failed");
  buffer.executable = true;
}

}  // namespace libvelt
