// PostProcessor: reads the post-processor selection at the start of a block's decoded
// stream, then passes bytes through or runs the loaded pcomp program on them.
#include "libvelt/postprocessor.h"

namespace libvelt {


void startPcompHeader(VeltlMachine& machine, int length, int hbits, int mbits) {
  allocx(machine.machineCode, 0);  // a new program: any generated code is stale
  machine.header.resize(static_cast<uint64_t>(length) + VeltlMachine::kHeaderSlack);
  machine.compEnd = VeltlMachine::kPcompCompEnd;
  machine.progStart = machine.progEnd = VeltlMachine::kPcompCompEnd + VeltlMachine::kZeroGap;
  machine.header[4] = static_cast<uint8_t>(hbits);
  machine.header[5] = static_cast<uint8_t>(mbits);
}

int finishPcompHeader(VeltlMachine& machine) { return machine.storeHeaderLength(); }

void PostProcessor::init(int hbits, int mbits) {
  state = ExpectSelection;
  programLength = 0;
  pcompHBits = hbits;
  pcompMBits = mbits;
  pcomp.clear();
}

int PostProcessor::feed(int c) {
  switch (state) {
    case ExpectSelection:
      if (c < 0) error("Unexpected EOS");
      state = c + 1;
      if (state > ExpectLengthLow) error("unknown post processing type");
      if (state == PassThrough) pcomp.clear();
      break;
    case PassThrough:
      if (c < 0)
        pcomp.flush();
      else
        pcomp.outputByte(c);
      break;
    case ExpectLengthLow:
      if (c < 0) error("Unexpected EOS");
      programLength = c;
      state = ExpectLengthHigh;
      break;
    case ExpectLengthHigh:
      if (c < 0) error("Unexpected EOS");
      programLength += 256 * c;
      // A program holds at least its END byte; with length 0 the loading below
      // would never complete and would run past the header.
      if (programLength == 0) error("empty post-processor program");
      startPcompHeader(pcomp, programLength, pcompHBits, pcompMBits);
      state = LoadProgram;
      break;
    case LoadProgram:
      if (c < 0) error("Unexpected EOS");
      pcomp.header[pcomp.progEnd++] = static_cast<uint8_t>(c);
      if (pcomp.progEnd - pcomp.progStart == programLength) {
        // A program ends with its END byte, as a header's does; without it the last
        // instruction's operands would reach past the program, which generated code
        // does not allow for.
        if (c != 0) error("missing PCOMP END");
        programLength = finishPcompHeader(pcomp);
        pcomp.initPcomp();
        state = RunProgram;
      }
      break;
    case RunProgram:
      pcomp.run(static_cast<uint32_t>(c));
      if (c < 0) pcomp.flush();
      break;
  }
  return state;
}

}  // namespace libvelt
