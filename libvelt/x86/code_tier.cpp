// Which tiers of generated predictor code this processor can run; the predictor asks
// here so that it needs no knowledge of processor features.
#include "libvelt/predictor.h"
#include "libvelt/x86/cpu_features.h"

namespace libvelt {

bool codeTierSupported(CodeTier tier) {
  switch (tier) {
    case CodeTier::Baseline: return jitSupported();
    case CodeTier::Avx2: return jitSupported() && x86::cpuFeatures().avx2;
  }
  return false;
}

}  // namespace libvelt
