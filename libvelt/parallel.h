// Compression and decompression of independent blocks on several threads.
//
// Compression cuts the input (all streams, in order) into blocks of a fixed number of
// input bytes, each a complete block with the same model. A stream that spans blocks
// continues in the next block as a segment of its own: it keeps its name and its
// comment is "+" and the offset in the stream where the piece begins (for example
// "+1048576"), so a listing shows each continuation. Every segment's digest covers its
// own bytes. Blocks are compressed by up to the given number of threads and written in
// input order; the archive is byte-identical for any thread count.
//
// Decompression finds each block from its start without decoding the earlier ones,
// decodes blocks concurrently and delivers their output and their reports in archive
// order. A block that fails is decoded again on the calling thread, so failures are
// reported exactly as a decoder reading the archive from front to back reports them.
//
// Every callback runs on the calling thread. Errors of a worker reach the caller as the
// same exception the library's error routine raises on the calling thread.
#ifndef LIBVELT_PARALLEL_H
#define LIBVELT_PARALLEL_H

#include <cstdint>
#include <functional>
#include <string>

#include "libvelt/step_limit.h"
#include "libvelt/streams.h"

namespace libvelt {

// The number of threads a count asks for: 0 means one per core; at least 1.
int resolveThreadCount(int threads);
// Bytes of physical memory, or 0 where the system does not tell.
double physicalMemory();
// The largest count up to threads whose blocks' models (memoryPerThread bytes each)
// fit both in physical memory and in limit bytes (0: no limit); at least 1.
int threadsThatFit(int threads, double memoryPerThread, uint64_t limit);

// The model of every block of a job: config text with its $1..$9 arguments (args may be
// null), or, when config is null, a built-in level.
struct BlockModel {
  const char* config = nullptr;
  const int* args = nullptr;
  int level = 0;
};

// One stream to compress. Null name or comment: left out of the segment.
struct CompressInput {
  Reader* in = nullptr;
  const char* name = nullptr;
  const char* comment = nullptr;
};

// Where a piece of a stream went, reported in input order.
struct CompressedSegment {
  std::string name;          // as stored
  std::string comment;       // as stored
  int input = 0;             // index of the stream it came from
  uint64_t inputBytes = 0;   // bytes of the stream in this segment
  uint64_t outputBytes = 0;  // archive bytes since the previous segment's end
  // With verification: whether the segment's output (after the block's pcomp program)
  // differs from the bytes compressed, and how many bytes that output has.
  bool mismatch = false;
  uint64_t testedBytes = 0;
};

struct CompressOptions {
  int threads = 0;                // 0: one per core
  uint64_t blockSize = 1u << 20;  // input bytes per block (at least 1)
  bool locatorTag = true;         // before every block
  bool verify = true;             // store digests, test the pcomp program
  uint64_t memoryLimit = 0;       // bytes for all blocks in flight; 0: none
  StepLimit stepLimit;            // for each block's hcomp and pcomp
  // Asked, on the calling thread, for the next stream once the last one has ended;
  // returns false when there is none.
  std::function<bool(CompressInput&)> nextInput;
  std::function<void(const CompressedSegment&)> onSegment;  // optional
  std::function<void(const std::string&)> onNote;           // optional: e.g. fewer threads
};

// Compresses every stream that nextInput hands out into blocks written to out.
// Returns the model's memory figure (as the list command shows it).
double compressBlocks(const BlockModel& model, Writer* out, const CompressOptions& options);

// What decoding one segment found, reported in archive order.
struct DecodedSegment {
  std::string name;
  std::string comment;
  uint64_t archiveBytes = 0;  // from the end of the comment to the end of the trailer
  uint64_t size = 0;          // decoded bytes (0 without verification)
  bool computed = false;      // digest computed (verification on)
  uint8_t computedDigest[20] = {};
  bool stored = false;        // the segment stores a digest
  uint8_t storedDigest[20] = {};
  // Another block starts inside this segment: its block is incomplete and ends here.
  bool incomplete = false;
};

struct DecompressOptions {
  int threads = 0;      // 0: one per core
  bool verify = true;   // compute each segment's digest
  // Blocks are numbered from 1. Blocks before first have their segments skipped; the
  // block numbered stop is never searched for (0: no stop); at most budget segments
  // are decoded (negative: no limit).
  int first = 1;
  int stop = 0;
  int64_t budget = -1;
  // Bytes: the largest model accepted (a larger one fails as in the archive reader) and
  // the room for all blocks in flight; 0: none.
  uint64_t memoryLimit = 0;
  StepLimit stepLimit;  // for each block's hcomp and pcomp
  // position: the archive offset where the search for the block began.
  std::function<void(int block, double memory, uint64_t position)> onBlock;
  std::function<void(const std::string& name, const std::string& comment)> onSkipped;
  std::function<void(const DecodedSegment&)> onSegment;
  // After the segments of a block that another block's start cut short.
  std::function<void(int block, uint64_t position)> onIncomplete;
  std::function<void(const std::string&)> onNote;
};

// Decodes the blocks of the archive in into out (null: discard). Returns the archive
// offset where reading stopped: just past the last block or segment handled.
uint64_t decompressBlocks(Reader* in, Writer* out, const DecompressOptions& options);

}  // namespace libvelt

#endif
