// The command l: lists an archive's blocks, their models as config text and their
// segments, and the records of vOR segments.
#include "tool/list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>

#include "libvelt/decompressor.h"
#include "tool/commands.h"
#include "tool/listing.h"
#include "tool/model_print.h"
#include "tool/streams.h"

void listArchive(const char* name, uint64_t memoryLimit, const libvelt::StepLimit& steps) {
  auto archive = std::make_unique<InputFile>();
  if (!archive->open(name)) {
    std::perror(name);
    std::exit(1);
  }
  auto reader = std::make_unique<libvelt::Decompressor>();
  reader->attachInput(archive.get());
  reader->setMemoryLimit(memoryLimit);
  reader->setStepLimit(steps);
  std::map<std::string, int> models;  // model -> block that printed it
  auto segmentName = std::make_unique<StringWriter>();
  auto comment = std::make_unique<StringWriter>();
  auto contents = std::make_unique<StringWriter>();
  int block = 0;
  // End of the last segment or block read, as an archive offset; the printed sizes are differences
  // between successive values.
  int64_t position = 0;
  double memory = 0;

  while (reader->locateBlock(&memory)) {
    ++block;
    const int64_t blockStart = position;
    std::printf("Block %d at %1.0f: %1.3f MB", block, static_cast<double>(position),
                memory / 1000000);
    std::fflush(stdout);  // the memory figure shows before the model is allocated
    for (bool first = true; reader->readSegmentName(segmentName.get()); first = false) {
      reader->readSegmentComment(comment.get());
      if (first) {
        StringWriter header;
        StringWriter program;
        reader->hcompMachine().writeHeader(&header, false);
        // Detaches the contents writer that an earlier block may have left attached.
        reader->attachOutput(nullptr);
        reader->decompressBytes(0);  // loads the post-processing program
        reader->pcompMachine().writeHeader(&program, true);
        // Indexing inserts 0 for a new model, and blocks count from 1, so 0 means not printed yet.
        // If blocks 1 and 3 share header and program, block 3 prints only a reference to block 1.
        int& printedBy = models[header.str + program.str];
        if (printedBy != 0) {
          std::printf(" (same model as block %d)\n", printedBy);
        } else {
          printModel(header.str, program.str);
          printedBy = block;
        }
        // Only the first segment can be decoded here; contents stays empty for later ones, so
        // listVorContents is not called for them.
        if (isVorSegment(segmentName->str, comment->str)) {
          reader->attachOutput(contents.get());
          reader->decompressBytes(-1);
        }
      }
      uint8_t digest[21] = {};
      reader->readSegmentTrailer(digest);
      std::printf("  ");
      // digest[0] tells whether a digest is present; without one, eight spaces keep the names
      // aligned.
      for (int i = 1; i <= 4; ++i) {
        if (digest[0] != 0)
          std::printf("%02x", digest[i]);
        else
          std::printf("  ");
      }
      // The reader takes in more of the file than it has parsed: with the file at 65536 and 65000
      // bytes read ahead, the segment ended at 536. A block's first size includes its header,
      // since position still holds the block's start.
      const int64_t offset = archive->tell() - static_cast<int64_t>(reader->readAhead());
      std::printf(" %s %s -> %1.0f\n", segmentName->str.c_str(), comment->str.c_str(),
                  static_cast<double>(offset - position));
      position = offset;
      if (!contents->str.empty()) listVorContents(segmentName->str, contents->str);
      segmentName->str.clear();
      comment->str.clear();
      contents->str.clear();
    }
    // A later block starts inside this one; the listing goes on with that block.
    if (reader->blockIncomplete()) std::printf("incomplete block at %1.0f\n", static_cast<double>(blockStart));
    // Also counts the bytes after the last segment, so the next block's start is right.
    position = archive->tell() - static_cast<int64_t>(reader->readAhead());
    std::printf("\n");
  }
}

void commandList(CommandLine& cl) {
  listArchive(cl.archiveName.c_str(), cl.options.memoryLimit, cl.options.stepLimit);
}
