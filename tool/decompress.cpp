// The command d: decodes a range of an archive's blocks and segments into one output
// file and verifies each segment against its stored digest.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "libvelt/decompressor.h"
#include "libvelt/parallel.h"
#include "libvelt/sha1.h"
#include "tool/commands.h"
#include "tool/streams.h"

namespace {

constexpr int kProgressStep = 100000;

struct SegmentText {
  StringWriter name;
  StringWriter comment;
};

// Where the reader stands in the archive.
int64_t offsetOf(const libvelt::Decompressor& reader, const InputFile& archive) {
  return archive.tell() - static_cast<int64_t>(reader.readAhead());
}

// Prints a decoded segment's result line; returns whether its digest differed from
// the stored one.
bool printResult(const libvelt::DecodedSegment& s, bool skipDigest) {
  std::printf("  ");
  if (!skipDigest)
    for (int i = 0; i < 4; ++i) std::printf("%02x", s.computedDigest[i]);
  std::printf(" ");
  if (s.stored)
    for (int i = 0; i < 4; ++i) std::printf("%02x", s.storedDigest[i]);
  else
    std::printf("        ");
  std::printf(" %s %s %1.0f -> %1.0f", s.name.c_str(), s.comment.c_str(),
              static_cast<double>(s.archiveBytes), static_cast<double>(s.size));

  if (s.incomplete) {
    std::printf(" incomplete\n");  // counted once for its block
    return false;
  }
  if (s.stored && !skipDigest) {
    if (std::memcmp(s.computedDigest, s.storedDigest, sizeof s.computedDigest) == 0) {
      std::printf(" OK\n");
      return false;
    }
    std::printf(" VERIFY ERROR!\n");
    return true;
  }
  std::printf(" Not verified\n");
  return false;
}

void printBlockLine(int block, double memory, int64_t position) {
  std::printf("Block %d (%1.3f MB) at %1.0f\n", block, memory * 0.000001, static_cast<double>(position));
}

void printIncomplete(int64_t position) {
  std::printf("incomplete block at %1.0f\n", static_cast<double>(position));
}

// Decodes the current segment, prints its result line and returns whether its digest
// differed from the stored one.
bool decodeSegment(libvelt::Decompressor& reader, InputFile& archive, libvelt::Sha1& sha1,
                   const SegmentText& text, bool skipDigest) {
  libvelt::DecodedSegment s;
  s.name = text.name.str;
  s.comment = text.comment.str;
  const int64_t start = offsetOf(reader, archive);
  do {
    std::printf("%s %s %1.0f -> %1.0f \r", s.name.c_str(), s.comment.c_str(),
                static_cast<double>(offsetOf(reader, archive) - start), static_cast<double>(sha1.size()));
    std::fflush(stdout);
  } while (reader.decompressBytes(kProgressStep));

  s.size = sha1.size();
  std::memcpy(s.computedDigest, sha1.result(), sizeof s.computedDigest);
  uint8_t trailer[21] = {};
  reader.readSegmentTrailer(trailer);
  s.stored = trailer[0] == 1;
  std::memcpy(s.storedDigest, trailer + 1, sizeof s.storedDigest);
  s.archiveBytes = static_cast<uint64_t>(offsetOf(reader, archive) - start);
  s.incomplete = reader.blockIncomplete();
  return printResult(s, skipDigest);
}

// -T: blocks decoded on several threads (libvelt/parallel.h), reported in archive
// order once each block is done, without progress lines. Returns the summary's offset.
int64_t decompressInBlocks(const CommandLine& cl, InputFile& archive, OutputFile* output,
                           bool skipDigest, int first, int stop, int budget, int& errors,
                           int& incomplete) {
  libvelt::DecompressOptions o;
  o.threads = cl.options.threads;
  o.verify = !skipDigest;
  o.first = first;
  o.stop = stop;
  o.budget = budget;
  o.memoryLimit = cl.options.memoryLimit;
  o.stepLimit = cl.options.stepLimit;
  o.onBlock = [](int block, double memory, uint64_t position) {
    printBlockLine(block, memory, static_cast<int64_t>(position));
  };
  o.onSkipped = [](const std::string& name, const std::string& comment) {
    std::printf("  Skipping %s %s\n", name.c_str(), comment.c_str());
  };
  o.onSegment = [&](const libvelt::DecodedSegment& s) {
    if (printResult(s, skipDigest)) ++errors;
  };
  o.onIncomplete = [&](int, uint64_t position) {
    printIncomplete(static_cast<int64_t>(position));
    ++incomplete;
  };
  o.onNote = [](const std::string& text) { std::fprintf(stderr, "note: %s\n", text.c_str()); };
  return static_cast<int64_t>(libvelt::decompressBlocks(&archive, output, o));
}

// For the output "-": a stream on standard output for the data, while standard output
// itself, where the report and the timing line go, now reaches standard error.
std::FILE* dataToStandardOutput() {
  std::fflush(stdout);
  const int data = dup(STDOUT_FILENO);
  std::FILE* stream = data < 0 ? nullptr : fdopen(data, "wb");
  if (stream == nullptr || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) libvelt::error("cannot write to standard output");
  return stream;
}

}  // namespace

int64_t incompleteLastBlock(const char* archiveName) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(archiveName, ec)) return -1;
  InputFile archive;
  if (!archive.open(archiveName)) return -1;
  libvelt::Decompressor reader;
  reader.attachInput(&archive);
  int64_t position = 0;
  int64_t incomplete = -1;
  try {
    while (reader.locateBlock()) {
      while (reader.readSegmentName()) {
        reader.readSegmentComment();
        reader.readSegmentTrailer();
      }
      position = offsetOf(reader, archive);
    }
  } catch (const libvelt::Error&) {
    // A block that breaks off at the end of the archive was cut short there. One that
    // breaks off earlier is damaged otherwise; appending leaves it as it is either way.
    if (archive.get() < 0) incomplete = position;
  }
  return incomplete;
}

void commandDecompress(CommandLine& cl) {
  const bool skipDigest = !cl.modifiers.empty() && cl.modifiers[0] == 's';
  const char* archiveName = cl.archiveName.c_str();
  int first = 1;
  int stop = 0;
  int budget = 2147483647;
  if (cl.argc > 4) first = std::atoi(cl.argv[4]);
  // Computed in unsigned arithmetic: a huge count must not overflow.
  if (cl.argc > 5)
    stop = static_cast<int>(static_cast<uint32_t>(first) + static_cast<uint32_t>(std::atoi(cl.argv[5])));
  if (cl.argc > 6) budget = std::atoi(cl.argv[6]);

  auto archive = std::make_unique<InputFile>();
  if (!archive->open(archiveName)) {
    std::perror(archiveName);
    std::exit(1);
  }
  auto reader = std::make_unique<libvelt::Decompressor>();
  reader->attachInput(archive.get());
  reader->setMemoryLimit(cl.options.memoryLimit);
  reader->setStepLimit(cl.options.stepLimit);

  auto output = std::make_unique<OutputFile>();
  if (cl.argc > 3 && std::strcmp(cl.argv[3], "-") == 0) {
    output->adopt(dataToStandardOutput());
    reader->attachOutput(output.get());
  } else if (cl.argc > 3) {
    if (namesOpenFile(cl.argv[3], archive->handle)) {
      std::fprintf(stderr, "%s: Is the archive being read\n", cl.argv[3]);
      std::exit(1);
    }
    if (!output->open(cl.argv[3], "wb")) {
      std::perror(cl.argv[3]);
      std::exit(1);
    }
    reader->attachOutput(output.get());
  }
  auto sha1 = std::make_unique<libvelt::Sha1>();
  if (!skipDigest) reader->attachDigest(sha1.get());
  auto text = std::make_unique<SegmentText>();
  double memory = 0;

  int errors = 0;
  int incomplete = 0;
  int64_t position = 0;
  if (cl.options.threads >= 0) {
    position = decompressInBlocks(cl, *archive, cl.argc > 3 ? output.get() : nullptr, skipDigest,
                                  first, stop, budget, errors, incomplete);
  } else if (budget != 0 && stop != 1) {
    for (int block = 1; reader->locateBlock(&memory);) {
      printBlockLine(block, memory, position);
      while (reader->readSegmentName(&text->name)) {
        reader->readSegmentComment(&text->comment);
        if (block < first) {
          std::printf("  Skipping %s %s\n", text->name.str.c_str(), text->comment.str.c_str());
          reader->readSegmentTrailer(nullptr);
        } else {
          if (decodeSegment(*reader, *archive, *sha1, *text, skipDigest)) ++errors;
          if (budget > 0) --budget;  // a negative budget never runs out
        }
        text->name.str.clear();
        text->comment.str.clear();
        if (budget == 0) break;
      }
      // A later block starts inside this one: report it and go on with that block.
      if (reader->blockIncomplete()) {
        printIncomplete(position);
        ++incomplete;
      }
      position = offsetOf(*reader, *archive);
      if (budget == 0) break;
      ++block;
      if (block == stop) break;
    }
  }
  std::printf("%d errors in %1.0f bytes of %s\n", errors + incomplete, static_cast<double>(position),
              archiveName);
  output->close();  // a failing last write is reported here, not lost in a destructor
  if (incomplete > 0) cl.status = 1;
}
