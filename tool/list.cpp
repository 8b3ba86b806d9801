// The command l: lists an archive's blocks, their models as config text and their
// segments, and the records of vOR segments.
#include "tool/list.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "libvelt/decompressor.h"
#include "libvelt/machine.h"
#include "libvelt/machine/opcodes.h"
#include "tool/commands.h"
#include "tool/streams.h"

namespace {

// Little-endian readers that advance the pointer past the value.
int32_t take4(const uint8_t*& p) {
  const uint32_t v = p[0] | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
  p += 4;
  return static_cast<int32_t>(v);
}

int64_t take8(const uint8_t*& p) {
  const uint64_t lo = static_cast<uint32_t>(take4(p));
  const uint64_t hi = static_cast<uint32_t>(take4(p));
  return static_cast<int64_t>(lo | (hi << 32));
}

// The decimal number at the start of text, wrapping like 32-bit arithmetic.
int32_t decimalAt(const std::string& text, size_t from) {
  size_t i = from;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  uint32_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
  return static_cast<int32_t>(negative ? 0 - value : value);
}

// Prints the values as runs: 1 2 3 4 7 as " 1-4 7".
void printRuns(const std::vector<int32_t>& values) {
  const size_t n = values.size();
  bool afterDash = false;
  for (size_t k = 0; k < n; ++k) {
    const int64_t v = values[k];
    const bool inside = k > 0 && k + 1 < n && v == int64_t{values[k - 1]} + 1 &&
                        v == int64_t{values[k + 1]} - 1;
    if (inside) {
      if (!afterDash) std::printf("-");
      afterDash = true;
    } else {
      std::printf(afterDash ? "%d" : " %d", values[k]);
      afterDash = false;
    }
  }
}

void listSizes(const uint8_t* p, const uint8_t* end) {
  if (end - p < 8) return;
  std::printf("  csize = %1.0f\n", static_cast<double>(take8(p)));
}

void listHashes(const std::string& name, const uint8_t* p, const uint8_t* end) {
  if (end - p < 4) return;
  std::printf("  bsize = %d\n", take4(p));
  uint32_t n = static_cast<uint32_t>(decimalAt(name, 18));
  for (; end - p >= 24; ++n) {
    std::printf("%10d ", static_cast<int32_t>(n));
    for (int i = 0; i < 20; ++i) std::printf("%02x", *p++);
    std::printf(" %10d\n", take4(p));
  }
}

void listIndex(const uint8_t* p, const uint8_t* end) {
  while (end - p >= 9) {
    const int64_t value = take8(p);
    const uint8_t* text = p;
    while (p < end && *p != 0) ++p;
    std::printf("  %14.0f %.*s", static_cast<double>(value), static_cast<int>(p - text),
                reinterpret_cast<const char*>(text));
    if (p < end) ++p;  // the NUL
    if (value == 0) {
      std::printf("\n");
      continue;
    }
    std::printf(" ");
    if (end - p < 4) return;
    const int32_t na = take4(p);
    for (int32_t i = 0; i < na && p < end; ++i) std::printf("%02x", *p++);
    if (end - p < 4) return;
    const int32_t ni = take4(p);
    if (ni <= 0 || end - p < 4) {
      std::printf("\n");
      continue;
    }
    std::vector<int32_t> values;
    for (int32_t i = 0; i < ni && end - p >= 4; ++i) values.push_back(take4(p));
    printRuns(values);
    std::printf("\n");
  }
}

}  // namespace

bool isVorSegment(const std::string& name, const std::string& comment) {
  static const std::string kMark(" vOR\x01");
  return comment.size() > 4 && comment.size() >= kMark.size() &&
         comment.compare(comment.size() - kMark.size(), kMark.size(), kMark) == 0 &&
         name.size() == 28 && name.compare(0, 3, "vOR") == 0 &&
         (name[17] == 'c' || name[17] == 'h' || name[17] == 'i');
}

void listVorContents(const std::string& name, const std::string& contents) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(contents.data());
  const uint8_t* end = p + contents.size();
  switch (name.size() > 17 ? name[17] : 0) {
    case 'c': listSizes(p, end); break;
    case 'h': listHashes(name, p, end); break;
    case 'i': listIndex(p, end); break;
    default: break;
  }
}

void printProgram(std::string program) {
  using namespace libvelt::veltl;
  const int64_t length = static_cast<int64_t>(program.size());
  program.append(2, '\0');  // operands read past the end are 0
  const uint8_t* s = reinterpret_cast<const uint8_t*>(program.data());
  const auto jumpTarget = [&](int64_t i) { return relativeTarget(static_cast<int>(i), s[i + 1]); };
  const auto longOperand = [&](int64_t i) { return longTarget(s[i + 1], s[i + 2]); };

  std::vector<bool> target(65536);
  for (int64_t i = 0; i < length; i += instructionLength(s[i])) {
    const int op = s[i];
    if (isRelativeJump(op))
      target[static_cast<uint64_t>(jumpTarget(i)) & 0xFFFF] = true;
    else if (op == kLj)
      target[static_cast<uint64_t>(longOperand(i))] = true;
  }

  int count = 0;
  for (int64_t i = 0; i < length;) {
    if (target[static_cast<uint64_t>(i) & 0xFFFF]) {
      if (count != 0) std::printf("\n");
      std::printf(" (%d)", static_cast<int>(i));
      count = 0;
    }
    const int op = s[i];
    std::printf(" %s", libvelt::opcodeNames[op]);
    if (op == kLj)
      std::printf(" %d", longOperand(i));
    else if (isRelativeJump(op))
      std::printf(" %d (to %d)", static_cast<int8_t>(s[i + 1]), jumpTarget(i));
    else if (instructionLength(op) == 2)
      std::printf(" %d", s[i + 1]);
    i += instructionLength(op);
    if (++count > 8 || i >= length) {
      std::printf("\n");
      count = 0;
    }
  }
}

std::string componentText(int index, const uint8_t* entry, int64_t available) {
  const int type = entry[0];
  char piece[16];
  std::snprintf(piece, sizeof piece, "%d ", index);
  std::string text = piece;
  text += libvelt::componentName(type);
  const int length = libvelt::componentLength[type];
  for (int j = 1; j < length && j < available; ++j) {
    std::snprintf(piece, sizeof piece, " %d", entry[j]);
    text += piece;
  }
  return text;
}

void printModel(const std::string& hs, const std::string& ps) {
  const uint8_t* h = reinterpret_cast<const uint8_t*>(hs.data());
  const int64_t size = static_cast<int64_t>(hs.size());
  if (size > 6) {
    const int n = h[6];
    std::printf("\ncomp %d %d %d %d %d\n", h[2], h[3], h[4], h[5], n);
    int64_t i = 7;
    for (int k = 0; k < n && i < size; ++k) {
      std::printf("  %s\n", componentText(k, h + i, size - i).c_str());
      i += libvelt::componentLength[h[i]];
    }
    std::printf("hcomp\n");
    // i stands on the COMP END byte; the program follows, its END byte left out.
    if (i < size - 2) printProgram(hs.substr(static_cast<size_t>(i + 1), static_cast<size_t>(size - i - 2)));
  }
  if (ps.size() > 2) {
    std::printf("pcomp ;\n");
    printProgram(ps.substr(2, ps.size() - 3));
    std::printf("end\n");
  } else {
    std::printf("post 0 end\n");
  }
}

void listArchive(const char* name, uint64_t memoryLimit) {
  auto archive = std::make_unique<InputFile>();
  if (!archive->open(name)) {
    std::perror(name);
    std::exit(1);
  }
  auto reader = std::make_unique<libvelt::Decompressor>();
  reader->attachInput(archive.get());
  reader->setMemoryLimit(memoryLimit);
  std::map<std::string, int> models;  // model -> block that printed it
  auto segmentName = std::make_unique<StringWriter>();
  auto comment = std::make_unique<StringWriter>();
  auto contents = std::make_unique<StringWriter>();
  int block = 0;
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
        reader->hcomp.writeHeader(&header, false);
        reader->attachOutput(nullptr);
        reader->decompressBytes(0);  // loads the post-processing program
        reader->postProcessor.pcomp.writeHeader(&program, true);
        int& printedBy = models[header.str + program.str];
        if (printedBy != 0) {
          std::printf(" (same model as block %d)\n", printedBy);
        } else {
          printModel(header.str, program.str);
          printedBy = block;
        }
        if (isVorSegment(segmentName->str, comment->str)) {
          reader->attachOutput(contents.get());
          reader->decompressBytes(-1);
        }
      }
      uint8_t digest[21] = {};
      reader->readSegmentTrailer(digest);
      std::printf("  ");
      for (int i = 1; i <= 4; ++i) {
        if (digest[0] != 0)
          std::printf("%02x", digest[i]);
        else
          std::printf("  ");
      }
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
    position = archive->tell() - static_cast<int64_t>(reader->readAhead());
    std::printf("\n");
  }
}

void commandList(CommandLine& cl) { listArchive(cl.archiveName.c_str(), cl.options.memoryLimit); }
