// The archive writer.
#ifndef LIBVELT_COMPRESSOR_H
#define LIBVELT_COMPRESSOR_H

#include <cstdint>
#include <memory>

#include "libvelt/step_limit.h"
#include "libvelt/streams.h"

namespace libvelt {

class Predictor;
class VeltlMachine;

// Three built-in model headers, each a 16-bit length and that many bytes, back to
// back, followed by two zero bytes.
extern const uint8_t builtInModels[];

class Compressor {
public:
  enum State : int { NoBlock = 0, BlockBegun = 1, FirstSegment = 2, SegmentDone = 3, SegmentData = 4 };
  Compressor();
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  void attachOutput(Writer* out);
  void attachInput(Reader* input);
  void setVerification(bool on);
  // Bounds how long the hcomp and pcomp programs may run (see StepLimit).
  void setStepLimit(const StepLimit& limit);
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
  // Their types are the library's own (libvelt/machine.h, libvelt/predictor.h).
  const VeltlMachine& hcompMachine() const;
  Predictor& predictor();

  // The machines, coder and state, defined in libvelt/archive/compressor_impl.h for
  // the library's own code and tests.
  struct Impl;
  Impl& impl() { return *impl_; }
  const Impl& impl() const { return *impl_; }

private:
  std::unique_ptr<Impl> impl_;
};

void compressWithLevel(Reader* in, Writer* out, int level);

}  // namespace libvelt

#endif
