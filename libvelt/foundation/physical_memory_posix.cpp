// Physical memory as the system reports it, for sizing work spread over threads.
#include <unistd.h>

#include "libvelt/parallel.h"

namespace libvelt {

double physicalMemory() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pages <= 0 || pageSize <= 0) return 0;
  return static_cast<double>(pages) * static_cast<double>(pageSize);
}

}  // namespace libvelt
