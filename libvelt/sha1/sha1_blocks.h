// The SHA-1 compression function over whole 64-byte blocks, in a portable form and,
// where the processor has them, with the SHA instructions. Both give the same state.
#ifndef LIBVELT_SHA1_SHA1_BLOCKS_H
#define LIBVELT_SHA1_SHA1_BLOCKS_H

#include <cstddef>
#include <cstdint>

namespace libvelt {

// Applies the compression function to count consecutive blocks at data.
using Sha1Blocks = void (*)(uint32_t h[5], const uint8_t* data, size_t count);

void sha1BlocksPortable(uint32_t h[5], const uint8_t* data, size_t count);
// The fastest form this processor runs: the SHA instructions, else the portable code.
Sha1Blocks sha1BlocksFastest();

namespace x86 {
// Needs the SHA extensions with SSSE3 and SSE4.1; nullptr in builds for other processors.
extern const Sha1Blocks sha1BlocksShaExtensions;
}  // namespace x86

}  // namespace libvelt

#endif
