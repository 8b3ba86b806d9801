// Blocks compressed and decompressed on several threads, delivered in archive order.
//
// Both directions keep a window of at most N jobs, oldest first. The calling thread
// prepares a job (cuts input into a block, or finds a block's bytes in the archive),
// starts a thread on it and, when the window is full, waits for the oldest job,
// delivers its output and reports, and lets it go. Workers own every object they use,
// so they share nothing but their read-only inputs.
#include "libvelt/parallel.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "libvelt/archive/compressor_impl.h"
#include "libvelt/archive/decompressor_impl.h"
#include "libvelt/foundation.h"
#include "libvelt/sha1.h"

namespace libvelt {

int resolveThreadCount(int threads) {
  if (threads > 0) return threads;
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : static_cast<int>(cores);
}

int threadsThatFit(int threads, double memoryPerThread, uint64_t limit) {
  double room = physicalMemory();
  const double cap = static_cast<double>(limit);
  if (limit > 0 && (room <= 0 || cap < room)) room = cap;
  if (room <= 0 || memoryPerThread <= 0) return std::max(threads, 1);
  const double fit = room / memoryPerThread;
  if (fit < threads) threads = static_cast<int>(fit);
  return std::max(threads, 1);
}

namespace {

constexpr int kNoArgs[9] = {};
constexpr int kReadPiece = 1 << 20;  // bytes per read call when cutting blocks

// Appends everything written to a string.
class StringSink : public Writer {
public:
  explicit StringSink(std::string& s) : bytes(s) {}
  void put(int c) override { bytes += static_cast<char>(c & 255); }
  void write(const char* buf, int n) override {
    if (n > 0) bytes.append(buf, static_cast<size_t>(n));
  }
  std::string& bytes;
};

// Reads a byte range; -1 past its end.
class RangeReader : public Reader {
public:
  RangeReader(const char* begin, const char* end) : p(begin), end(end) {}
  int get() override { return p < end ? static_cast<uint8_t>(*p++) : -1; }
  int read(char* buf, int n) override {
    const int got = static_cast<int>(std::min<ptrdiff_t>(std::max(n, 0), end - p));
    std::memcpy(buf, p, static_cast<size_t>(got));
    p += got;
    return got;
  }
  const char* p;
  const char* end;
};

// Hands a worker's output to the caller's writer.
void deliver(Writer* out, const std::string& bytes) {
  if (out == nullptr) return;
  for (size_t done = 0; done < bytes.size();) {
    const int n = static_cast<int>(std::min<size_t>(bytes.size() - done, 1u << 30));
    out->write(bytes.data() + done, n);
    done += static_cast<size_t>(n);
  }
}

void note(const std::function<void(const std::string&)>& onNote, const std::string& text) {
  if (onNote) onNote(text);
}

std::string loweredNote(int wanted, int used, double memoryPerThread) {
  char text[160];
  std::snprintf(text, sizeof text,
                "using %d of %d threads: a block's model needs %1.3f MB and more would not fit in memory",
                used, wanted, memoryPerThread * 0.000001);
  return text;
}

// A thread per job, joined before the job is let go or when the window unwinds.
struct Job {
  std::thread thread;
  std::exception_ptr failure;
  ~Job() { join(); }
  void join() {
    if (thread.joinable()) thread.join();
  }
};

template <typename J>
class Window {
public:
  ~Window() {
    for (auto& job : jobs) job->join();
  }
  void joinAll() {
    for (auto& job : jobs) job->join();
  }
  std::deque<std::unique_ptr<J>> jobs;
};

// ---------------------------------------------------------------------------------
// Compression.

struct Piece {
  std::string name;
  std::string comment;
  bool hasName = false;
  bool hasComment = false;
  int input = 0;
  size_t begin = 0, end = 0;  // in the block's data
};

struct CompressJob : Job {
  std::string data;  // the block's input bytes
  std::vector<Piece> pieces;
  std::string output;
  std::vector<CompressedSegment> segments;
};

void beginModelBlock(Compressor& c, const BlockModel& model) {
  if (model.config != nullptr)
    c.beginBlock(model.config, model.args != nullptr ? model.args : kNoArgs, nullptr);
  else
    c.beginBlock(model.level);
}

void compressJob(CompressJob& job, const BlockModel& model, const CompressOptions& options,
                 Engine engine) {
  try {
    StringSink sink(job.output);
    auto c = std::make_unique<Compressor>();
    c->impl().hcomp.engine = c->impl().pcomp.engine = engine;
    c->setStepLimit(options.stepLimit);
    c->attachOutput(&sink);
    if (options.locatorTag) c->writeLocatorTag();
    beginModelBlock(*c, model);
    c->setVerification(options.verify);
    size_t mark = 0;
    for (const Piece& piece : job.pieces) {
      RangeReader reader(job.data.data() + piece.begin, job.data.data() + piece.end);
      c->attachInput(&reader);
      c->beginSegment(piece.hasName ? piece.name.c_str() : nullptr,
                      piece.hasComment ? piece.comment.c_str() : nullptr);
      c->compressBytes(-1);
      int64_t tested = -1;
      const uint8_t* digest = c->finishSegment(&tested);
      CompressedSegment s;
      s.name = piece.name;
      s.comment = piece.comment;
      s.input = piece.input;
      s.inputBytes = piece.end - piece.begin;
      s.outputBytes = sink.bytes.size() - mark;
      mark = sink.bytes.size();
      if (digest != nullptr) {
        Sha1 own;
        for (size_t i = piece.begin; i < piece.end; ++i) own.put(static_cast<uint8_t>(job.data[i]));
        s.mismatch = std::memcmp(own.result(), digest, 20) != 0;
        s.testedBytes = static_cast<uint64_t>(tested);
      }
      job.segments.push_back(std::move(s));
    }
    c->finishBlock();
  } catch (...) {
    job.failure = std::current_exception();
  }
}

// Cuts the input into blocks of blockSize bytes, on the calling thread.
class BlockCutter {
public:
  explicit BlockCutter(const CompressOptions& options) : options(options) {}

  // The next block's pieces and bytes, or null when the input is used up (the first
  // call always gives a block, empty when there is no input at all).
  std::unique_ptr<CompressJob> next() {
    auto job = std::make_unique<CompressJob>();
    const uint64_t size = std::max<uint64_t>(options.blockSize, 1);
    while (job->data.size() < size) {
      const bool fresh = !open;
      if (fresh) {
        if (finished || !options.nextInput || !options.nextInput(current)) {
          finished = true;
          break;
        }
        open = true;
        ++index;
        offset = 0;
      }
      const size_t begin = job->data.size();
      const bool ended = fill(*job, size);
      const size_t got = job->data.size() - begin;
      // A continuation that brings no byte (the stream ended at the previous block's
      // end) makes no segment; a fresh stream always does, even an empty one.
      if (fresh || got > 0) {
        Piece piece;
        piece.input = index;
        piece.hasName = current.name != nullptr;
        if (piece.hasName) piece.name = current.name;
        if (!fresh) {
          piece.hasComment = true;
          piece.comment = '+';
          piece.comment += std::to_string(offset);
        } else if (current.comment != nullptr) {
          piece.hasComment = true;
          piece.comment = current.comment;
        }
        piece.begin = begin;
        piece.end = job->data.size();
        job->pieces.push_back(std::move(piece));
      }
      offset += got;
      if (ended) open = false;
    }
    if (job->pieces.empty() && !firstBlock) return nullptr;
    firstBlock = false;
    return job;
  }

private:
  // Reads from the open stream until the block holds size bytes; true when the
  // stream ended first.
  bool fill(CompressJob& job, uint64_t size) {
    while (job.data.size() < size) {
      const int want = static_cast<int>(std::min<uint64_t>(size - job.data.size(), kReadPiece));
      const size_t at = job.data.size();
      job.data.resize(at + static_cast<size_t>(want));
      const int got = std::max(current.in->read(job.data.data() + at, want), 0);
      job.data.resize(at + static_cast<size_t>(got));
      if (got < want) return true;
    }
    return false;
  }

  const CompressOptions& options;
  CompressInput current;
  bool open = false;
  bool finished = false;
  bool firstBlock = true;
  int index = -1;
  uint64_t offset = 0;  // bytes of the open stream in earlier blocks
};

// The memory figure of the model: the same compilation a block makes.
double modelMemory(const BlockModel& model) {
  Compressor probe;
  class Discard : public Writer {
  public:
    void put(int) override {}
  } discard;
  probe.attachOutput(&discard);
  beginModelBlock(probe, model);
  return memoryEstimate(probe.impl().hcomp);
}

}  // namespace

double compressBlocks(const BlockModel& model, Writer* out, const CompressOptions& options) {
  const Engine engine = currentEngine();
  const double memory = modelMemory(model);
  const int wanted = resolveThreadCount(options.threads);
  const int threads = threadsThatFit(wanted, memory, options.memoryLimit);
  if (threads < wanted) note(options.onNote, loweredNote(wanted, threads, memory));

  BlockCutter cutter(options);
  Window<CompressJob> window;
  uint64_t carry = 0;  // bytes written after the last reported segment (a block's end)
  auto retire = [&] {
    CompressJob& job = *window.jobs.front();
    job.join();
    if (job.failure) {
      window.joinAll();
      std::rethrow_exception(job.failure);
    }
    deliver(out, job.output);
    uint64_t reported = 0;
    for (CompressedSegment& s : job.segments) {
      reported += s.outputBytes;
      s.outputBytes += carry;
      carry = 0;
      if (options.onSegment) options.onSegment(s);
    }
    carry += job.output.size() - reported;
    window.jobs.pop_front();
  };
  for (;;) {
    if (static_cast<int>(window.jobs.size()) >= threads) retire();
    std::unique_ptr<CompressJob> job = cutter.next();
    if (job == nullptr) break;
    CompressJob& j = *job;
    window.jobs.push_back(std::move(job));
    j.thread = std::thread(compressJob, std::ref(j), std::cref(model), std::cref(options), engine);
  }
  while (!window.jobs.empty()) retire();
  return memory;
}

// ---------------------------------------------------------------------------------
// Decompression.

namespace {

// The archive as the calling thread reads it: counts bytes and keeps a copy of them
// while a job records.
class ArchiveTap : public Reader {
public:
  explicit ArchiveTap(Reader* in) : in(in) {}
  int get() override {
    const int c = in->get();
    if (c >= 0) {
      ++count;
      if (record != nullptr) *record += static_cast<char>(c);
    }
    return c;
  }
  int read(char* buf, int n) override {
    const int got = std::max(in->read(buf, n), 0);
    count += static_cast<uint64_t>(got);
    if (record != nullptr) record->append(buf, static_cast<size_t>(got));
    return got;
  }
  Reader* in;
  uint64_t count = 0;
  std::string* record = nullptr;
};

// A run of bytes a job holds: the string from the given index on.
struct Part {
  const std::string* bytes;
  size_t from;
};

// Reads a list of byte runs, then a reader; counts from a given offset.
class ReplayReader : public Reader {
public:
  ReplayReader(std::vector<Part> parts, Reader* rest, uint64_t offset)
      : parts(std::move(parts)), rest(rest), count(offset) {
    if (!this->parts.empty()) at = this->parts[0].from;
  }
  int get() override {
    while (part < parts.size()) {
      if (at < parts[part].bytes->size()) {
        ++count;
        return static_cast<uint8_t>((*parts[part].bytes)[at++]);
      }
      if (++part < parts.size()) at = parts[part].from;
    }
    const int c = rest->get();
    if (c >= 0) ++count;
    return c;
  }
  std::vector<Part> parts;
  Reader* rest;
  size_t part = 0, at = 0;
  uint64_t count;
};

struct DecodeJob : Job {
  int number = 0;
  double memory = 0;
  uint64_t position = 0;     // archive offset where the search began
  int64_t budgetBefore = 0;  // segments still to decode before this block
  bool skip = false;         // before the first block to decode
  bool incomplete = false;   // another block starts inside it
  std::vector<std::pair<std::string, std::string>> texts;  // names and comments, in order
  // The archive's bytes from position to the block's end and any bytes the reader read
  // beyond it to tell where the block ends; the next job's data begins with those
  // (overlap) too.
  std::string data;
  size_t overlap = 0;
  std::string output;
  std::vector<DecodedSegment> segments;
};

// Decodes the segment whose comment was just read and reports its figures; position
// gives the archive offset the reader has reached.
template <typename Position>
DecodedSegment decodeSegment(Decompressor& d, Sha1* sha1, Position position) {
  DecodedSegment s;
  const uint64_t start = position();
  while (d.decompressBytes(-1)) {
  }
  if (sha1 != nullptr) {
    s.computed = true;
    s.size = sha1->size();
    std::memcpy(s.computedDigest, sha1->result(), 20);
  }
  uint8_t trailer[21] = {};
  d.readSegmentTrailer(trailer);
  s.stored = trailer[0] == 1;
  std::memcpy(s.storedDigest, trailer + 1, 20);
  s.archiveBytes = position() - start;
  s.incomplete = d.blockIncomplete();
  return s;
}

void decodeJob(DecodeJob& job, const DecompressOptions& o, Engine engine) {
  const bool verify = o.verify;
  try {
    RangeReader reader(job.data.data(), job.data.data() + job.data.size());
    StringSink sink(job.output);
    Sha1 sha1;
    auto d = std::make_unique<Decompressor>();
    d->impl().hcomp.engine = d->impl().postProcessor.pcomp.engine = engine;
    d->setMemoryLimit(o.memoryLimit);
    d->setStepLimit(o.stepLimit);
    d->attachInput(&reader);
    d->attachOutput(&sink);
    if (verify) d->attachDigest(&sha1);
    if (!d->locateBlock()) error("unexpected end of file");
    const auto position = [&] {
      return static_cast<uint64_t>(reader.p - job.data.data()) - d->readAhead();
    };
    for (const auto& [name, comment] : job.texts) {
      if (!d->readSegmentName()) error("missing segment or end of block");
      d->readSegmentComment();
      DecodedSegment s = decodeSegment(*d, verify ? &sha1 : nullptr, position);
      s.name = name;
      s.comment = comment;
      job.segments.push_back(std::move(s));
    }
    // Read differently from the archive's skim: decoded again front to back.
    if (d->blockIncomplete() != job.incomplete) error("block read differently");
  } catch (...) {
    job.failure = std::current_exception();
  }
}

// Reads the archive from front to back on the calling thread, decoding as it goes,
// from block number first on; the same walk as the tool's serial decompression.
uint64_t decodeSerially(ReplayReader& in, Writer* out, const DecompressOptions& o, int block,
                        int64_t budget) {
  Sha1 sha1;
  Decompressor d;
  d.setMemoryLimit(o.memoryLimit);
  d.setStepLimit(o.stepLimit);
  d.attachInput(&in);
  d.attachOutput(out);
  if (o.verify) d.attachDigest(&sha1);
  uint64_t position = in.count;
  double memory = 0;
  const auto where = [&] { return in.count - d.readAhead(); };
  for (; d.locateBlock(&memory);) {
    if (o.onBlock) o.onBlock(block, memory, position);
    StringWriter name, comment;
    while (d.readSegmentName(&name)) {
      d.readSegmentComment(&comment);
      if (block < o.first) {
        if (o.onSkipped) o.onSkipped(name.str, comment.str);
        d.readSegmentTrailer(nullptr);
      } else {
        DecodedSegment s = decodeSegment(d, o.verify ? &sha1 : nullptr, where);
        s.name = name.str;
        s.comment = comment.str;
        if (o.onSegment) o.onSegment(s);
        if (budget > 0) --budget;
      }
      name.str.clear();
      comment.str.clear();
      if (budget == 0) break;
    }
    if (d.blockIncomplete() && o.onIncomplete) o.onIncomplete(block, position);
    position = in.count - d.readAhead();
    if (budget == 0) break;
    ++block;
    if (block == o.stop) break;
  }
  return position;
}

}  // namespace

uint64_t decompressBlocks(Reader* in, Writer* out, const DecompressOptions& o) {
  if (o.budget == 0 || o.stop == 1) return 0;
  const Engine engine = currentEngine();
  const int wanted = resolveThreadCount(o.threads);
  bool noted = false;

  ArchiveTap tap(in);
  Decompressor skim;
  skim.setMemoryLimit(o.memoryLimit);
  skim.attachInput(&tap);
  Window<DecodeJob> window;
  std::unique_ptr<DecodeJob> pending;  // being read from the archive
  int64_t budget = o.budget < 0 ? -1 : o.budget;
  uint64_t position = 0;

  // Decodes from the oldest job on, on this thread: the bytes the jobs hold, then the
  // rest of the archive.
  const auto fallBack = [&](int block, uint64_t offset, int64_t left) {
    window.joinAll();
    std::vector<Part> parts;
    for (const auto& job : window.jobs) parts.push_back({&job->data, parts.empty() ? 0 : job->overlap});
    if (pending != nullptr) parts.push_back({&pending->data, parts.empty() ? 0 : pending->overlap});
    tap.record = nullptr;
    ReplayReader replay(std::move(parts), &tap, offset);
    return decodeSerially(replay, out, o, block, left);
  };
  const auto retire = [&]() -> bool {
    DecodeJob& job = *window.jobs.front();
    job.join();
    if (job.failure) return false;
    if (o.onBlock) o.onBlock(job.number, job.memory, job.position);
    if (job.skip) {
      for (const auto& [name, comment] : job.texts)
        if (o.onSkipped) o.onSkipped(name, comment);
    }
    deliver(out, job.output);
    for (const DecodedSegment& s : job.segments)
      if (o.onSegment) o.onSegment(s);
    if (job.incomplete && o.onIncomplete) o.onIncomplete(job.number, job.position);
    window.jobs.pop_front();
    return true;
  };

  std::string carried;  // bytes read past the last block, which begin the next one
  for (int block = 1;;) {
    pending = std::make_unique<DecodeJob>();
    DecodeJob& job = *pending;
    job.data = carried;
    job.overlap = carried.size();
    job.number = block;
    job.position = position;
    job.budgetBefore = budget;
    job.skip = block < o.first;
    tap.record = &job.data;
    bool found = false;
    try {
      found = skim.locateBlock(&job.memory);
      if (found) {
        StringWriter name, comment;
        while (skim.readSegmentName(&name)) {
          skim.readSegmentComment(&comment);
          skim.readSegmentTrailer(nullptr);
          job.texts.emplace_back(std::move(name.str), std::move(comment.str));
          name.str.clear();
          comment.str.clear();
          if (!job.skip && budget > 0) --budget;
          if (budget == 0) break;
        }
        job.incomplete = skim.blockIncomplete();
      }
    } catch (...) {
      // The bytes do not frame as expected: decode from here on as a front-to-back
      // reader would, so that the failure is found and reported the same way.
      while (!window.jobs.empty()) {
        if (!retire()) {
          const DecodeJob& failed = *window.jobs.front();
          return fallBack(failed.number, failed.position, failed.budgetBefore);
        }
      }
      return fallBack(block, job.position, job.budgetBefore);
    }
    tap.record = nullptr;
    if (!found) break;
    const size_t ahead = std::min(skim.readAhead(), job.data.size());
    position = tap.count - ahead;
    carried = job.data.substr(job.data.size() - ahead);

    const int allowed = threadsThatFit(wanted, job.memory, o.memoryLimit);
    if (allowed < wanted && !noted) {
      note(o.onNote, loweredNote(wanted, allowed, job.memory));
      noted = true;
    }
    while (static_cast<int>(window.jobs.size()) >= allowed) {
      if (!retire()) {
        const DecodeJob& failed = *window.jobs.front();
        return fallBack(failed.number, failed.position, failed.budgetBefore);
      }
    }
    if (!job.skip) job.thread = std::thread(decodeJob, std::ref(job), std::cref(o), engine);
    window.jobs.push_back(std::move(pending));
    if (budget == 0) break;
    ++block;
    if (block == o.stop) break;
  }
  // pending keeps the bytes read after the last block: a decoder falling back must
  // still see them.
  while (!window.jobs.empty()) {
    if (!retire()) {
      const DecodeJob& failed = *window.jobs.front();
      return fallBack(failed.number, failed.position, failed.budgetBefore);
    }
  }
  return position;
}

}  // namespace libvelt
