#include "libvelt/foundation.h"

namespace libvelt {

namespace {
#ifdef VELT_HAVE_JIT
bool jitOn = true;
#else
bool jitOn = false;
#endif
}  // namespace

bool jitSupported() {
#ifdef VELT_HAVE_JIT
  return true;
#else
  return false;
#endif
}

bool jitEnabled() { return jitOn; }
void setJitEnabled(bool on) { jitOn = on && jitSupported(); }

}  // namespace libvelt
