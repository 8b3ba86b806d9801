// Fuzz target for the archive reader: block search, header checks, segment walking,
// decoding in pieces, skipping, the post-processor and the model printer.
//
// Input: one control byte, then the archive. The archive is read with the
// interpreters and again through generated code, both under the step limit; unless a
// program ran into the limit in one of them (the engines count steps differently), both
// readings must agree.
//
// Control byte: 0xFF prints the rest as a header and a program (split at the point
// the second byte names) with the model printer. Otherwise bits 0-1 choose what
// happens to segments (0 decode all, 1 list like the l command, 2 skip all, 3 decode
// only each block's first; listing also decodes and lists vOR segments), bits 2-4 the piece size of decoding (1 to 4096 bytes),
// bit 5 discards the output and bit 6 leaves the digest unattached.
#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "libvelt/decompressor.h"
#include "tool/listing.h"
#include "tool/model_print.h"

namespace {

using veltfuzz::CollectingWriter;
using veltfuzz::Failure;
using veltfuzz::StringSink;

// Far below the library's default, to keep each input quick, but above what the
// models of the seed corpus take per byte.
const libvelt::StepLimit kStepLimit{20000, 512};
// Blocks whose models need more memory than this are skipped, not decoded: a header
// can ask for gigabytes, and large models only slow the search down.
constexpr double kMemoryCap = 64.0 * 1024 * 1024;
// Decoded bytes per reading: a model that is sure of every bit decodes tens of
// thousands of bytes per input byte, so the harness stops a reading at this count.
constexpr int64_t kDecodedLimit = 1 << 13;

struct Options {
  int segments;   // 0 decode, 1 list, 2 skip, 3 decode first of each block
  int piece;      // bytes per decompressBytes call
  bool discard;   // no output writer
  bool noDigest;  // no Sha1 attached
};

Options optionsOf(uint8_t control) {
  static const int kPieces[8] = {1, 2, 4, 16, 64, 256, 1024, 4096};
  return Options{control & 3, kPieces[(control >> 2) & 7], (control & 32) != 0,
                 (control & 64) != 0};
}

// What one reading of the archive produced: a log of blocks and segments with their
// names, comments, stored and computed digests, the output, and how it ended.
struct Reading {
  std::string log;
  CollectingWriter output;
  std::string error;  // the library error that ended the reading, or ""
};

std::string hex(const uint8_t* p, int n) {
  std::string s;
  char buf[3];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", p[i]);
    s += buf;
  }
  return s;
}

// Skips what is left of a block: every segment's trailer without decoding.
void skipRest(libvelt::Decompressor& reader, Reading& r) {
  while (reader.readSegmentName()) {
    reader.readSegmentComment();
    uint8_t trailer[21] = {};
    reader.readSegmentTrailer(trailer);
    r.log += "skipped ";
  }
}

void readArchive(const uint8_t* data, size_t size, const Options& options, Reading& r) {
  libvelt::MemoryReader in(data, size);
  libvelt::Decompressor reader;
  libvelt::Sha1 sha1;
  reader.setStepLimit(kStepLimit);
  reader.attachInput(&in);
  reader.attachOutput(options.discard ? nullptr : &r.output);
  reader.attachDigest(options.noDigest ? nullptr : &sha1);
  int64_t decoded = 0;
  // Decodes the rest of the segment in pieces; false when the reading hit its limit.
  const auto decodeRest = [&] {
    while (reader.decompressBytes(options.piece)) {
      decoded += options.piece;
      if (decoded >= kDecodedLimit) {
        r.log += "decoded limit\n";
        return false;
      }
    }
    return true;
  };
  double memory = 0;
  try {
    while (reader.locateBlock(&memory)) {
      r.log += "block " + std::to_string(memory) + "\n";
      if (memory > kMemoryCap) {
        skipRest(reader, r);
        continue;
      }
      for (int segment = 0;; ++segment) {
        StringSink name, comment;
        if (!reader.readSegmentName(&name)) break;
        reader.readSegmentComment(&comment);
        r.log += "segment " + name.str + " " + comment.str + ": ";
        bool decode = options.segments == 0 || (options.segments == 3 && segment == 0);
        if (options.segments == 1 && segment == 0) {
          StringSink header, program;
          reader.hcompMachine().writeHeader(&header, false);
          reader.attachOutput(nullptr);
          reader.decompressBytes(0);
          reader.pcompMachine().writeHeader(&program, true);
          printModel(header.str, program.str);
          r.log += hex(reinterpret_cast<const uint8_t*>(program.str.data()),
                       static_cast<int>(program.str.size())) + " ";
          if (isVorSegment(name.str, comment.str)) {
            // The l command decodes such a segment and lists its records.
            StringSink contents;
            reader.attachOutput(&contents);
            if (!decodeRest()) return;
            reader.attachOutput(options.discard ? nullptr : &r.output);
            listVorContents(name.str, contents.str);
            r.log += "vOR " + std::to_string(contents.str.size()) + " ";
          }
        }
        if (decode) {
          if (!decodeRest()) return;
          r.log += hex(sha1.result(), 20) + " ";
        }
        uint8_t trailer[21] = {};
        reader.readSegmentTrailer(trailer);
        r.log += hex(trailer, 21) + "\n";
      }
    }
  } catch (const Failure& e) {
    r.error = e.what();
  }
}

// The two engines report a failing program with different messages.
std::string normalised(const std::string& error) {
  return error == "Bad VELTL opcode" ? "VELTL execution error" : error;
}

void printRaw(const uint8_t* data, size_t size) {
  const size_t split = size == 0 ? 0 : data[0] * (size - 1) / 255 + 1;
  const std::string all(reinterpret_cast<const char*>(data), size);
  printModel(all.substr(0, split), all.substr(split));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  veltfuzz::silenceStdout();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if (data[0] == 0xFF) {
    printRaw(data + 1, size - 1);
    return 0;
  }
  const Options options = optionsOf(data[0]);
  Reading interpreted;
  {
    veltfuzz::JitSwitch jit(false);
    readArchive(data + 1, size - 1, options, interpreted);
  }
  if (!libvelt::jitSupported()) return 0;
  Reading generated;
  {
    veltfuzz::JitSwitch jit(true);
    readArchive(data + 1, size - 1, options, generated);
  }
  if (veltfuzz::isStepLimit(interpreted.error) || veltfuzz::isStepLimit(generated.error)) return 0;
  veltfuzz::check(normalised(interpreted.error) == normalised(generated.error),
                  "errors differ: interpreted \"" + interpreted.error + "\", generated \"" +
                      generated.error + "\"");
  veltfuzz::check(interpreted.log == generated.log,
                  "readings differ:\n" + interpreted.log + "---\n" + generated.log);
  veltfuzz::check(interpreted.output.count == generated.output.count &&
                      interpreted.output.head == generated.output.head,
                  "outputs differ");
  veltfuzz::check(std::memcmp(interpreted.output.digest.result(), generated.output.digest.result(),
                              20) == 0,
                  "output digests differ");
  return 0;
}
