// The archive writer.
#ifndef LIBVELT_COMPRESSOR_H
#define LIBVELT_COMPRESSOR_H

#include <cstdint>

#include "libvelt/coder.h"
#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/sha1.h"

namespace libvelt {

// Three built-in model headers, each a 16-bit length and that many bytes, back to
// back, followed by two zero bytes.
extern const uint8_t builtInModels[];

class Compressor {
public:
  enum State : int { NoBlock = 0, BlockBegun = 1, FirstSegment = 2, SegmentDone = 3, SegmentData = 4 };
  Compressor();
  void attachOutput(Writer* out) { encoder.out = out; }
  void attachInput(Reader* input) { in = input; }
  void setVerification(bool on) { verify = on; }
  // Bounds how long the hcomp and pcomp programs may run (see StepLimit).
  void setStepLimit(const StepLimit& limit) {
    hcomp.setStepLimit(limit);
    pcomp.setStepLimit(limit);
  }
  void writeLocatorTag();
  void beginBlock(const uint8_t* headerBytes);                           // raw header
  void beginBlock(const char* config, const int* args, Writer* pcompCommand);  // config text
  void beginBlock(int level);                                            // built-in model
  void beginSegment(const char* name = nullptr, const char* comment = nullptr);
  void setPostProcessor(const uint8_t* program, int length);
  bool compressBytes(int n = -1);
  // Ends the segment with the given 20-byte digest stored (none where digest is null).
  void finishSegmentWithDigest(const uint8_t* digest);
  // Ends the segment with no digest stored.
  void finishSegmentWithoutDigest() { finishSegmentWithDigest(nullptr); }
  // Returns the stored digest (verify on) or null; *testedSize receives the byte count hashed.
  const uint8_t* finishSegment(int64_t* testedSize = nullptr);
  void finishBlock();

  // What the tool's memory report and model measurements read: the block's hcomp
  // machine (its header describes the model) and the predictor coding its bits.
  const VeltlMachine& hcompMachine() const { return hcomp; }
  Predictor& predictor() { return encoder.predictor; }

  VeltlMachine hcomp;
  VeltlMachine pcomp;
  Encoder encoder;
  Reader* in = nullptr;
  Sha1 sha1;
  int state = NoBlock;
  bool verify = false;
  // The block's selection coded a pcomp program; with verify on, the pcomp machine
  // then computes the output that is hashed.
  bool postProcessing = false;

private:
  void writeBlockStart();
  void codeSelection(const uint8_t* program, int length);
  void endSegment();
};

void compressWithLevel(Reader* in, Writer* out, int level);

}  // namespace libvelt

#endif
