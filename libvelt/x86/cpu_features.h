// What the processor offers beyond the x86-64 baseline, asked once per process.
#ifndef LIBVELT_X86_CPU_FEATURES_H
#define LIBVELT_X86_CPU_FEATURES_H

namespace libvelt::x86 {

struct CpuFeatures {
  bool sha = false;   // SHA-1 and SHA-256 instructions, with SSSE3 and SSE4.1 beside them
  bool avx2 = false;  // AVX2, with the operating system saving the 256-bit registers
};

// Detected on the first call (thread-safe) and constant afterwards; all false on other
// processors.
const CpuFeatures& cpuFeatures();

}  // namespace libvelt::x86

#endif
