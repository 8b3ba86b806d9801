// The post-processor: reads a block's post-processor selection, then passes decoded
// bytes through or runs the block's pcomp program on them.
#ifndef LIBVELT_POSTPROCESSOR_H
#define LIBVELT_POSTPROCESSOR_H

#include "libvelt/machine.h"

namespace libvelt {

class PostProcessor {
public:
  enum State : int {
    ExpectSelection = 0, PassThrough = 1, ExpectLengthLow = 2,
    ExpectLengthHigh = 3, LoadProgram = 4, RunProgram = 5
  };
  PostProcessor() = default;
  void init(int hbits, int mbits);
  // c = next decoded byte 0..255, or -1 at the end of a segment. Returns the new state.
  int feed(int c);
  int currentState() const { return state; }
  // The selection is complete (pass-through or program loaded).
  bool ready() const { return (state & 3) == 1; }

  int state = ExpectSelection;
  int programLength = 0;
  int pcompHBits = 0;
  int pcompMBits = 0;
  VeltlMachine pcomp;
};

// The header of a machine holding a pcomp program: startPcompHeader makes room for a
// program of length bytes (compEnd 8, program from index 136, H and M sizes in bytes 4
// and 5); once the program's bytes are stored from progStart on and progEnd is past
// them, finishPcompHeader writes the length field (program length + 6) and returns it.
void startPcompHeader(VeltlMachine& machine, int length, int hbits, int mbits);
int finishPcompHeader(VeltlMachine& machine);

}  // namespace libvelt

#endif
