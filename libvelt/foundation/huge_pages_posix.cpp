// Huge pages for large arrays on Linux; elsewhere the hint does nothing.
#include <cstdint>

#include "libvelt/foundation.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace libvelt {

void adviseHugePages(void* block, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // The 2 MB-aligned interior of the block; the ends stay on small pages.
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(block) + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(block) + bytes) & ~(kHuge - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)block;
  (void)bytes;
#endif
}

}  // namespace libvelt
