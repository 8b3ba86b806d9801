// Block headers assembled by hand for predictor tests.
#ifndef VELT_TESTS_PREDICTOR_HEADERS_H
#define VELT_TESTS_PREDICTOR_HEADERS_H

#include <cstdint>
#include <vector>

#include "libvelt/machine.h"

namespace velttest {

// An hcomp program that only halts (with its END byte).
inline const std::vector<uint8_t> kHaltProgram = {56, 0};

// Places a header with the component list (n entries, type and parameter bytes back to
// back) and the hcomp program (ending with its 0 byte) directly into the machine,
// bypassing the header reader so that entries it would refuse reach the predictor.
// H gets 2^hbits words, M one byte.
inline void placeHeader(libvelt::VeltlMachine& m, const std::vector<uint8_t>& list, int n,
                        int hbits = 0,
                        const std::vector<uint8_t>& program = kHaltProgram) {
  const int compEnd = 7 + static_cast<int>(list.size()) + 1;
  const int headerLength = compEnd - 2 + static_cast<int>(program.size());
  m.header.resize(static_cast<uint64_t>(headerLength) + 300);
  m.header[0] = static_cast<uint8_t>(headerLength & 255);
  m.header[1] = static_cast<uint8_t>(headerLength >> 8);
  m.header[2] = static_cast<uint8_t>(hbits);
  m.header[6] = static_cast<uint8_t>(n);
  for (size_t k = 0; k < list.size(); ++k) m.header[7 + k] = list[k];
  m.compEnd = compEnd;
  m.progStart = compEnd + 128;
  for (size_t k = 0; k < program.size(); ++k) m.header[m.progStart + k] = program[k];
  m.progEnd = m.progStart + static_cast<int>(program.size());
}

}  // namespace velttest

#endif
