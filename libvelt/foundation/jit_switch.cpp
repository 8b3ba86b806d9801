/*
 * Holds the process-wide engine flag, which starts at what jitSupported reports.
 */
#include <atomic>

#include "libvelt/foundation.h"

namespace libvelt {

namespace {
#ifdef VELT_HAVE_JIT
std::atomic<bool> jitOn{true};
#else
std::atomic<bool> jitOn{false};
#endif
}  // namespace

bool jitSupported() {
#ifdef VELT_HAVE_JIT
  return true;
#else
  return false;
#endif
}

bool jitEnabled() { return jitOn.load(std::memory_order_relaxed); }
// Without JIT support, a request to switch on stores false.
void setJitEnabled(bool on) { jitOn.store(on && jitSupported(), std::memory_order_relaxed); }

}  // namespace libvelt
