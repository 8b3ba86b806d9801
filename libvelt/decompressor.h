// The archive reader.
#ifndef LIBVELT_DECOMPRESSOR_H
#define LIBVELT_DECOMPRESSOR_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "libvelt/coder.h"
#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/postprocessor.h"
#include "libvelt/sha1.h"

namespace libvelt {

class Decompressor {
public:
  enum State : int { SeekBlock = 0, ExpectName = 1, ExpectComment = 2, InData = 3, AtSegmentEnd = 4 };
  enum DecodeState : int { DecodeFirst = 0, DecodeNext = 1, DecodeSkipped = 2 };
  Decompressor();
  void attachInput(Reader* in) {
    decoder.in = in;
    decoder.resetBlockStart();
  }
  void attachOutput(Writer* out) { postProcessor.pcomp.output = out; }
  void attachDigest(Sha1* digest) { postProcessor.pcomp.sha1 = digest; }
  // The largest model memoryEstimate may report for a block, in bytes; 0, the default,
  // sets no limit. A block over the limit fails in locateBlock, before its model's
  // tables are allocated.
  void setMemoryLimit(uint64_t bytes) { memoryLimit = bytes; }
  // Bounds how long the blocks' hcomp and pcomp programs may run (see StepLimit).
  void setStepLimit(const StepLimit& limit) {
    hcomp.setStepLimit(limit);
    postProcessor.pcomp.setStepLimit(limit);
  }
  // Finds the next block and reads its header; false when the input ends first.
  bool locateBlock(double* memory = nullptr);
  bool readSegmentName(Writer* name = nullptr);
  void readSegmentComment(Writer* comment = nullptr);
  bool decompressBytes(int n = -1);
  // digest: 21 bytes (flag byte, then the stored digest), or null.
  void readSegmentTrailer(uint8_t* digest = nullptr);

  // True once the start of another block has been met inside the current one, which is
  // then incomplete (its writer was stopped): the current segment ends there, as does
  // the block (readSegmentName returns false), and the next locateBlock returns the
  // block that starts there. A segment cut short keeps what was decoded of it and has
  // no digest.
  bool blockIncomplete() const { return decoder.blockStartSeen; }
  // Bytes the reader has taken from its input beyond the point it has reached: after an
  // incomplete block, the input's position is this far past the block's end (the start
  // of the next block).
  size_t readAhead() const { return decoder.readAhead(); }

  // The current block's machines as its header loaded them (the list command prints
  // their programs) and the predictor decoding its bits.
  const VeltlMachine& hcompMachine() const { return hcomp; }
  const VeltlMachine& pcompMachine() const { return postProcessor.pcomp; }
  Predictor& predictor() { return decoder.predictor; }

  VeltlMachine hcomp;
  Decoder decoder;
  PostProcessor postProcessor;
  int state = SeekBlock;
  int decodeState = DecodeFirst;
  uint64_t memoryLimit = 0;

private:
  // Searches for the tag and magic; false at the end of the input.
  bool findBlockStart();
  // Reads level, type and header; false when another block starts among them.
  bool readBlockHeader();
  // Reads a name or comment up to its 0 byte and hands it to out; false when another
  // block starts inside it.
  bool readText(Writer* out);
  std::string text;
};

// The memory a block's model needs, from its header, in bytes.
double memoryEstimate(const VeltlMachine& hcomp);

void decompressAll(Reader* in, Writer* out);

}  // namespace libvelt

#endif
