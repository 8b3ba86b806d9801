// The archive reader's machines, coder and state, behind Decompressor.
#ifndef LIBVELT_ARCHIVE_DECOMPRESSOR_IMPL_H
#define LIBVELT_ARCHIVE_DECOMPRESSOR_IMPL_H

#include <cstdint>
#include <string>

#include "libvelt/coder.h"
#include "libvelt/decompressor.h"
#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/postprocessor.h"

namespace libvelt {

struct Decompressor::Impl {
  Impl();
  void setStepLimit(const StepLimit& limit) {
    hcomp.setStepLimit(limit);
    postProcessor.pcomp.setStepLimit(limit);
  }
  bool locateBlock(double* memory);
  bool readSegmentName(Writer* name);
  void readSegmentComment(Writer* comment);
  bool decompressBytes(int n);
  bool passBytesThrough(int n);
  void readSegmentTrailer(uint8_t* digest);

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

}  // namespace libvelt

#endif
