// The framing of a VELT archive, shared by the writer, the reader and the tests.
// docs/format.md describes the whole layout; the header inside a block is the
// machine's (libvelt/machine.h), the coded data the coder's (libvelt/coder.h).
#ifndef LIBVELT_ARCHIVE_FORMAT_H
#define LIBVELT_ARCHIVE_FORMAT_H

#include <cstdint>

namespace libvelt::format {

// Written before a block so that a reader can find it among other bytes.
inline constexpr int kLocatorTagSize = 13;
inline constexpr uint8_t kLocatorTag[kLocatorTagSize] = {0x37, 0x6B, 0x53, 0x74, 0xA0, 0x31, 0x83,
                                                         0xD3, 0x8C, 0xB2, 0x28, 0xB0, 0xD3};

// A block starts with the magic, a level byte and a type byte, then the header.
inline constexpr int kMagicSize = 3;
inline constexpr uint8_t kMagic[kMagicSize] = {'v', 'L', 'T'};
inline constexpr int kLevelModelled = 1;  // the header lists components: arithmetic-coded data
inline constexpr int kLevelStored = 2;    // no components: stored chunks
inline constexpr int kTypeVeltl = 1;

// Segment framing: start byte, name and comment each ended by a 0 byte, a reserved 0
// byte, the data, four zero bytes, an end marker (with a digest after kEndWithDigest).
inline constexpr int kSegmentStart = 0x01;
inline constexpr int kTextEnd = 0x00;
inline constexpr int kReserved = 0x00;
inline constexpr int kTrailerZeros = 4;
inline constexpr int kEndWithDigest = 0xFD;
inline constexpr int kEndWithoutDigest = 0xFE;
inline constexpr int kDigestSize = 20;
inline constexpr int kBlockEnd = 0xFF;

// Stored data: chunks of at most this many bytes, each after a 4-byte big-endian length.
inline constexpr uint32_t kChunkSize = 65536;

// The first decoded bytes of a block's first segment: no post-processing, or a pcomp
// program (2-byte length, then the program) follows.
inline constexpr int kSelectionNone = 0;
inline constexpr int kSelectionProgram = 1;

}  // namespace libvelt::format

#endif
