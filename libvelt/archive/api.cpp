// The one-call functions of libvelt.h: whole buffers in, whole buffers out.
#include <algorithm>
#include <cstring>
#include <string>

#include "libvelt/libvelt.h"

namespace libvelt {

namespace {

// One block of one segment with its digest. The digest of what the block's
// post-processor makes of the data must be the input's own: a config whose pcomp
// undoes an external preprocessor, which this function cannot run, is refused.
std::vector<uint8_t> compressBlock(std::span<const uint8_t> data, Compressor& compressor, VectorWriter& out) {
  MemoryReader in(data);
  compressor.attachInput(&in);
  compressor.beginSegment();
  // With -1 there is no byte count, so the reader's end stops the coding. Empty data still gives a
  // complete segment, with the digest of no bytes.
  compressor.compressBytes(-1);
  // The pointer is null unless verification is on, so both callers switch it on before they call
  // this function. The compressor must stay alive until the comparison below.
  const uint8_t* digest = compressor.finishSegment();
  compressor.finishBlock();
  Sha1 input;
  input.write(data.data(), data.size());
  if (std::memcmp(input.result(), digest, 20) != 0) error("post-processor does not restore the input");
  // out is a reference, so without the move the whole archive would be copied.
  return std::move(out.bytes);
}

// data cut into blocks on several threads, refused as above when a block's
// post-processor does not restore its part.
std::vector<uint8_t> compressInBlocks(std::span<const uint8_t> data, const BlockModel& model,
                                      const Parallelism& parallelism) {
  MemoryReader in(data);
  bool given = false;
  CompressOptions o;
  o.threads = parallelism.threads;
  o.blockSize = parallelism.blockSize;
  o.locatorTag = false;  // as the one-thread form
  // Hands over the one reader on the first call and returns false on the next, so the data is
  // taken as a single input.
  o.nextInput = [&](CompressInput& input) {
    if (given) return false;
    input.in = &in;
    given = true;
    return true;
  };
  o.onSegment = [](const CompressedSegment& s) {
    if (s.mismatch) error("post-processor does not restore the input");
  };
  VectorWriter out;
  compressBlocks(model, &out, o);
  return std::move(out.bytes);
}

}  // namespace

std::vector<uint8_t> compress(std::span<const uint8_t> data, int level, const Parallelism& parallelism) {
  BlockModel model;
  model.level = level;
  return compressInBlocks(data, model, parallelism);
}

std::vector<uint8_t> compress(std::span<const uint8_t> data, std::string_view config,
                              std::span<const int> args, const Parallelism& parallelism) {
  // Must come before the copy, which would otherwise run past the nine slots of values. Missing
  // arguments stay 0: {5, 2} becomes 5, 2 and seven zeros.
  if (args.size() > 9) error("more than 9 config arguments");
  int values[9] = {};
  std::copy(args.begin(), args.end(), values);
  const std::string text(config);
  BlockModel model;
  // text and values are locals that last until the return, so what the model takes from them stays
  // valid for the whole call.
  model.config = text.c_str();
  model.args = values;
  return compressInBlocks(data, model, parallelism);
}

std::vector<uint8_t> decompress(std::span<const uint8_t> archive, uint64_t memoryLimit,
                                const Parallelism& parallelism) {
  MemoryReader in(archive);
  VectorWriter out;
  bool found = false;
  DecompressOptions o;
  o.threads = parallelism.threads;
  o.memoryLimit = memoryLimit;
  o.onBlock = [&](int, double, uint64_t) { found = true; };
  o.onSegment = [](const DecodedSegment& s) {
    if (s.incomplete) error("incomplete block");
    // A segment stored without a digest passes unchecked.
    if (s.stored && std::memcmp(s.computedDigest, s.storedDigest, 20) != 0) error("checksum error");
  };
  o.onIncomplete = [](int, uint64_t) { error("incomplete block"); };
  decompressBlocks(&in, &out, o);
  // Tells data that holds no block from an archive whose content is empty, which returns an empty
  // vector.
  if (!found) error("no VELT block found");
  return std::move(out.bytes);
}

std::vector<uint8_t> compress(std::span<const uint8_t> data, int level) {
  Compressor compressor;
  VectorWriter out;
  compressor.attachOutput(&out);
  compressor.setVerification(true);
  // The output has to be attached by now, because beginning a block already writes its magic and
  // header. A level below 1 or past the last built-in model is refused here.
  compressor.beginBlock(level);
  return compressBlock(data, compressor, out);
}

std::vector<uint8_t> compress(std::span<const uint8_t> data, std::string_view config,
                              std::span<const int> args) {
  if (args.size() > 9) error("more than 9 config arguments");
  int values[9] = {};
  std::copy(args.begin(), args.end(), values);
  const std::string text(config);  // the compiler reads a terminated text
  Compressor compressor;
  VectorWriter out;
  StringWriter command;
  compressor.attachOutput(&out);
  compressor.setVerification(true);
  compressor.beginBlock(text.c_str(), values, &command);
  return compressBlock(data, compressor, out);
}

std::vector<uint8_t> decompress(std::span<const uint8_t> archive, uint64_t memoryLimit) {
  MemoryReader in(archive);
  VectorWriter out;
  Sha1 sha1;
  Decompressor reader;
  reader.attachInput(&in);
  reader.attachOutput(&out);
  reader.attachDigest(&sha1);
  reader.setMemoryLimit(memoryLimit);
  bool found = false;
  while (reader.locateBlock()) {
    found = true;
    while (reader.readSegmentName()) {
      reader.readSegmentComment();
      reader.decompressBytes(-1);
      // Byte 0 says whether a digest was stored (1 if so), and bytes 1 to 20 hold it.
      uint8_t trailer[21] = {};
      reader.readSegmentTrailer(trailer);
      // Tested before the digests, so that a segment cut short is reported as incomplete and not
      // as a checksum error.
      if (reader.blockIncomplete()) error("incomplete block");
      // Called outside the condition below on purpose: if a segment without a stored digest
      // skipped it, its bytes would count in the next segment's digest.
      const uint8_t* computed = sha1.result();  // also starts the next segment's digest
      if (trailer[0] == 1 && std::memcmp(computed, trailer + 1, 20) != 0) error("checksum error");
    }
    // Asked again because the inner loop can also end, or never start, on a block that breaks off
    // outside a segment.
    if (reader.blockIncomplete()) error("incomplete block");
  }
  if (!found) error("no VELT block found");
  return std::move(out.bytes);
}

}  // namespace libvelt
