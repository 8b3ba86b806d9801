// Compressor: writes blocks and segments, codes the post-processor selection and,
// with verification on, hashes each segment's output as the reader will produce it.
#include "libvelt/archive/compressor_impl.h"

#include <cstring>
#include <memory>

#include "libvelt/archive/format.h"
#include "libvelt/compiler.h"
#include "libvelt/postprocessor.h"

namespace libvelt {

namespace {

void putText(Writer* out, const char* text) {
  if (text == nullptr) return;
  for (; *text != 0; ++text) out->put(static_cast<uint8_t>(*text));
}

}  // namespace

Compressor::Impl::Impl() : encoder(&hcomp) {}

void Compressor::Impl::writeLocatorTag() {
  for (const uint8_t byte : format::kLocatorTag) encoder.out->put(byte);
}

void Compressor::Impl::writeBlockStart() {
  sha1.init();  // nothing of a segment an error cut short counts in this block
  if (hcomp.header.size <= 6) return;  // no header to write
  Writer* out = encoder.out;
  for (const uint8_t byte : format::kMagic) out->put(byte);
  out->put(hcomp.header[6] == 0 ? format::kLevelStored : format::kLevelModelled);
  out->put(format::kTypeVeltl);
  hcomp.writeHeader(out, false);
}

void Compressor::Impl::beginBlock(const uint8_t* headerBytes) {
  MemoryReader reader(headerBytes, le16(headerBytes) + 2u);
  hcomp.readHeader(&reader);
  allocx(hcomp.machineCode, 0);
  // A raw header brings no pcomp program: drop the one an earlier config block left,
  // which the selection would otherwise code into this block.
  pcomp.clear();
  pcomp.sha1 = &sha1;
  pcomp.output = nullptr;
  writeBlockStart();
  state = BlockBegun;
}

void Compressor::Impl::beginBlock(const char* config, const int* args, Writer* pcompCommand) {
  compileConfig(config, args, hcomp, pcomp, pcompCommand);
  pcomp.sha1 = &sha1;
  pcomp.output = nullptr;
  writeBlockStart();
  state = BlockBegun;
}

void Compressor::Impl::beginBlock(int level) {
  if (level < 1) error("compression level must be at least 1");
  const uint8_t* model = builtInModels;
  for (int i = 1; i < level && le16(model) != 0; ++i) model += le16(model) + 2;
  if (le16(model) == 0) error("compression level too high");
  beginBlock(model);
}

void Compressor::Impl::beginSegment(const char* name, const char* comment) {
  hcomp.startSegment();
  pcomp.startSegment();
  Writer* out = encoder.out;
  out->put(format::kSegmentStart);
  putText(out, name);
  out->put(format::kTextEnd);
  putText(out, comment);
  out->put(format::kTextEnd);
  out->put(format::kReserved);
  if (state == BlockBegun)
    state = FirstSegment;
  else if (state == SegmentDone)
    state = SegmentData;
}

void Compressor::Impl::setPostProcessor(const uint8_t* program, int length) {
  if (state == SegmentData) return;
  codeSelection(program, length);
}

// Codes the selection byte and, if there is a program, its length and bytes. With a
// program given here, the pcomp machine is loaded with it, as the reader will load
// it, so that verification runs the program that was coded.
void Compressor::Impl::codeSelection(const uint8_t* program, int length) {
  encoder.init();
  const uint8_t* code = nullptr;
  if (program != nullptr) {
    code = program;
    if (length == 0) {
      length = static_cast<int>(le16(program));
      code = program + 2;
    }
    if (length > 0) {
      startPcompHeader(pcomp, length, hcomp.header[4], hcomp.header[5]);
      std::memcpy(&pcomp.header[static_cast<uint64_t>(pcomp.progStart)], code,
                  static_cast<size_t>(length));
      pcomp.progEnd = pcomp.progStart + length;
      finishPcompHeader(pcomp);
    }
  } else if (pcomp.header.size != 0 && pcomp.progEnd > pcomp.progStart) {
    code = &pcomp.header[static_cast<uint64_t>(pcomp.progStart)];
    length = pcomp.progEnd - pcomp.progStart;
  } else {
    length = 0;
  }
  postProcessing = code != nullptr && length > 0;
  if (!postProcessing) {
    encoder.compressByte(format::kSelectionNone);
  } else {
    encoder.compressByte(format::kSelectionProgram);
    encoder.compressByte(length & 255);
    encoder.compressByte((length >> 8) & 255);
    for (int i = 0; i < length; ++i) encoder.compressByte(code[i]);
    if (verify) pcomp.initPcomp();
  }
  state = SegmentData;
}

bool Compressor::Impl::compressBytes(int n) {
  if (state == FirstSegment) codeSelection(nullptr, 0);
  if (n == 0) return true;
  // Read in chunks. The last byte read is coded with the next chunk, where one
  // follows within the n asked for: knowing a byte's successor lets the encoder fetch
  // its lines early.
  constexpr int kChunk = 4096;
  uint8_t chunk[kChunk + 1];
  int carried = 0;  // chunk[0] read but not yet coded
  for (;;) {
    const int want = n > 0 && n - carried < kChunk ? n - carried : kChunk;
    const int got = want > 0 ? in->read(reinterpret_cast<char*>(chunk + carried), want) : 0;
    const int held = carried + (got > 0 ? got : 0);
    const bool complete = n > 0 && held == n;  // every byte asked for is in hand
    const bool last = complete || got <= 0;
    const int coding = last ? held : held - 1;
    encoder.compressBytes(chunk, coding, last ? -1 : chunk[coding]);
    if (verify) {
      if (postProcessing)
        for (int i = 0; i < coding; ++i) pcomp.run(chunk[i]);
      else
        sha1.write(chunk, static_cast<size_t>(coding));
    }
    if (last) return complete;
    if (n > 0) n -= coding;
    chunk[0] = chunk[coding];
    carried = 1;
  }
}

// The part of ending a segment that both forms share, up to the end marker.
void Compressor::Impl::endSegment() {
  if (state == FirstSegment) codeSelection(nullptr, 0);
  encoder.compressByte(-1);
  if (verify && postProcessing) {
    pcomp.run(0xFFFFFFFF);  // the end of the segment's input
    pcomp.flush();
  }
  for (int i = 0; i < format::kTrailerZeros; ++i) encoder.out->put(0);
  state = SegmentDone;
}

void Compressor::Impl::finishSegmentWithDigest(const uint8_t* digest) {
  endSegment();
  // The digest of this segment's output is not stored; start afresh for the next one.
  if (verify) sha1.init();
  Writer* out = encoder.out;
  if (digest == nullptr) {
    out->put(format::kEndWithoutDigest);
    return;
  }
  out->put(format::kEndWithDigest);
  for (int i = 0; i < format::kDigestSize; ++i) out->put(digest[i]);
}

const uint8_t* Compressor::Impl::finishSegment(int64_t* testedSize) {
  endSegment();
  Writer* out = encoder.out;
  if (!verify) {
    out->put(format::kEndWithoutDigest);
    return nullptr;
  }
  if (testedSize != nullptr) *testedSize = static_cast<int64_t>(sha1.size());
  const uint8_t* digest = sha1.result();
  out->put(format::kEndWithDigest);
  for (int i = 0; i < format::kDigestSize; ++i) out->put(digest[i]);
  return digest;
}

void Compressor::Impl::finishBlock() {
  encoder.out->put(format::kBlockEnd);
  state = NoBlock;
}

// The public class hands every call to its implementation.
Compressor::Compressor() : impl_(std::make_unique<Impl>()) {}
Compressor::~Compressor() = default;
void Compressor::attachOutput(Writer* out) { impl_->encoder.out = out; }
void Compressor::attachInput(Reader* input) { impl_->in = input; }
void Compressor::setVerification(bool on) { impl_->verify = on; }
void Compressor::setStepLimit(const StepLimit& limit) { impl_->setStepLimit(limit); }
void Compressor::writeLocatorTag() { impl_->writeLocatorTag(); }
void Compressor::beginBlock(const uint8_t* headerBytes) { impl_->beginBlock(headerBytes); }
void Compressor::beginBlock(const char* config, const int* args, Writer* pcompCommand) {
  impl_->beginBlock(config, args, pcompCommand);
}
void Compressor::beginBlock(int level) { impl_->beginBlock(level); }
void Compressor::beginSegment(const char* name, const char* comment) { impl_->beginSegment(name, comment); }
void Compressor::setPostProcessor(const uint8_t* program, int length) { impl_->setPostProcessor(program, length); }
bool Compressor::compressBytes(int n) { return impl_->compressBytes(n); }
void Compressor::finishSegmentWithDigest(const uint8_t* digest) { impl_->finishSegmentWithDigest(digest); }
const uint8_t* Compressor::finishSegment(int64_t* testedSize) { return impl_->finishSegment(testedSize); }
void Compressor::finishBlock() { impl_->finishBlock(); }
const VeltlMachine& Compressor::hcompMachine() const { return impl_->hcomp; }
Predictor& Compressor::predictor() { return impl_->encoder.predictor; }

void compressWithLevel(Reader* in, Writer* out, int level) {
  Compressor compressor;
  compressor.attachInput(in);
  compressor.attachOutput(out);
  compressor.beginBlock(level);
  compressor.beginSegment();
  compressor.compressBytes(-1);
  compressor.finishSegmentWithoutDigest();
  compressor.finishBlock();
}

}  // namespace libvelt
