// The archive writer's machines, coder and state, behind Compressor.
#ifndef LIBVELT_ARCHIVE_COMPRESSOR_IMPL_H
#define LIBVELT_ARCHIVE_COMPRESSOR_IMPL_H

#include <cstdint>

#include "libvelt/coder.h"
#include "libvelt/compressor.h"
#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/sha1.h"

namespace libvelt {

struct Compressor::Impl {
  Impl();
  void setStepLimit(const StepLimit& limit) {
    hcomp.setStepLimit(limit);
    pcomp.setStepLimit(limit);
  }
  void writeLocatorTag();
  void beginBlock(const uint8_t* headerBytes);
  void beginBlock(const char* config, const int* args, Writer* pcompCommand);
  void beginBlock(int level);
  void beginSegment(const char* name, const char* comment);
  void setPostProcessor(const uint8_t* program, int length);
  bool compressBytes(int n);
  void finishSegmentWithDigest(const uint8_t* digest);
  const uint8_t* finishSegment(int64_t* testedSize);
  void finishBlock();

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

}  // namespace libvelt

#endif
