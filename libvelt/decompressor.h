// The archive reader.
#ifndef LIBVELT_DECOMPRESSOR_H
#define LIBVELT_DECOMPRESSOR_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "libvelt/sha1.h"
#include "libvelt/step_limit.h"
#include "libvelt/streams.h"

namespace libvelt {

class Predictor;
class VeltlMachine;

class Decompressor {
public:
  enum State : int { SeekBlock = 0, ExpectName = 1, ExpectComment = 2, InData = 3, AtSegmentEnd = 4 };
  enum DecodeState : int { DecodeFirst = 0, DecodeNext = 1, DecodeSkipped = 2 };
  Decompressor();
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  void attachInput(Reader* in);
  void attachOutput(Writer* out);
  void attachDigest(Sha1* digest);
  // The largest model memoryEstimate may report for a block, in bytes; 0, the default,
  // sets no limit. A block over the limit fails in locateBlock, before its model's
  // tables are allocated.
  void setMemoryLimit(uint64_t bytes);
  // Bounds how long the blocks' hcomp and pcomp programs may run (see StepLimit).
  void setStepLimit(const StepLimit& limit);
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
  bool blockIncomplete() const;
  // Bytes the reader has taken from its input beyond the point it has reached: after an
  // incomplete block, the input's position is this far past the block's end (the start
  // of the next block).
  size_t readAhead() const;

  // The current block's machines as its header loaded them (the list command prints
  // their programs) and the predictor decoding its bits. Their types are the library's
  // own (libvelt/machine.h, libvelt/predictor.h).
  const VeltlMachine& hcompMachine() const;
  const VeltlMachine& pcompMachine() const;
  Predictor& predictor();

  // The machines, coder and state, defined in libvelt/archive/decompressor_impl.h for
  // the library's own code and tests.
  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

void decompressAll(Reader* in, Writer* out);

}  // namespace libvelt

#endif
