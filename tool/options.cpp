/*
 * Turns the arguments before the command letter into fields of Options, driven by the table
 * optionRows. parseOptions finds the row of each option by letter or long name, picks up a value
 * if the row has a valueName, and calls the row's apply, which parses and stores it. A false from
 * apply ends the parse with -1. parseSize and parseCount both build on parseDigits and write their
 * result only on success.
 */
#include "tool/options.h"

#include <cstring>

namespace {

bool setMemoryLimit(Options& options, const char* value) { return parseSize(value, options.memoryLimit); }
// A thread count: decimal digits only, at most kMaxThreads.
constexpr uint64_t kMaxThreads = 1024;
bool setThreads(Options& options, const char* value) {
  uint64_t n = 0;
  // The range is checked on the 64-bit value, before the cast: 4294967297 could otherwise narrow
  // to 1 thread.
  if (!parseCount(value, n) || n > kMaxThreads) return false;
  options.threads = static_cast<int>(n);
  return true;
}
bool setBlockSize(Options& options, const char* value) {
  // Zero is refused because a blockSize of 0 stands for an option not given.
  return parseSize(value, options.blockSize) && options.blockSize > 0;
}
bool setStepLimit(Options& options, const char* value) {
  return parseCount(value, options.stepLimit.perRun);
}
bool setHelp(Options& options, const char*) { return options.help = true; }
bool setVersion(Options& options, const char*) { return options.version = true; }

// parseOptions passes a letter other than 0, so rows without a letter can't match.
const OptionRow* findLetter(char letter) {
  for (int i = 0; i < optionRowCount; ++i)
    if (optionRows[i].letter == letter) return &optionRows[i];
  return nullptr;
}

const OptionRow* findLong(const char* name) {
  for (int i = 0; i < optionRowCount; ++i)
    if (optionRows[i].longName != nullptr && std::strcmp(optionRows[i].longName, name) == 0)
      return &optionRows[i];
  return nullptr;
}

}  // namespace

const OptionRow optionRows[] = {
    {'M', nullptr, "SIZE", setMemoryLimit,
     "largest model that d and l accept (k, M, G: 1024^n); with -T, room for all blocks at once"},
    {'T', nullptr, "N", setThreads, "compress or decompress blocks on N threads (0: one per core)"},
    {'B', nullptr, "SIZE", setBlockSize, "c, a: cut the input into blocks of SIZE bytes (k, M, G)"},
    {'S', nullptr, "STEPS", setStepLimit, "steps a program may take in one run (200000000), 0 = no limit"},
    {'h', "help", nullptr, setHelp, "print this text"},
    {0, "version", nullptr, setVersion, "print the version"},
};
const int optionRowCount = sizeof optionRows / sizeof optionRows[0];

int parseOptions(int argc, char** argv, Options& options) {
  int i = 1;
  while (i < argc && argv[i][0] == '-' && argv[i][1] != 0) {
    const char* arg = argv[i++];
    if (arg[1] == '-') {
      if (arg[2] == 0) break;  // "--"
      const OptionRow* row = findLong(arg + 2);
      if (row == nullptr || row->valueName != nullptr || !row->apply(options, nullptr)) return -1;
      continue;
    }
    const OptionRow* row = findLetter(arg[1]);
    if (row == nullptr) return -1;
    const char* value = nullptr;
    if (row->valueName != nullptr) {
      // "-T4" takes "4" from the same argument; "-T 4" takes the next one and moves i past it,
      // whatever it starts with.
      if (arg[2] != 0)
        value = arg + 2;
      else if (i < argc)
        value = argv[i++];
      else
        return -1;
    } else if (arg[2] != 0) {
      return -1;  // a flag takes no value
    }
    if (!row->apply(options, value)) return -1;
  }
  return i;
}

namespace {

// Reads the decimal digits at text into n; returns the end of them, or nullptr when
// there are none or the value does not fit in 64 bits.
const char* parseDigits(const char* text, uint64_t& n) {
  if (*text < '0' || *text > '9') return nullptr;
  n = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    // Tests n * 10 + digit > UINT64_MAX without overflowing: at n = 1844674407370955161 a digit 5
    // still fits and a 6 is refused.
    if (n > (UINT64_MAX - digit) / 10) return nullptr;
    n = n * 10 + digit;
  }
  return text;
}

}  // namespace

bool parseCount(const char* text, uint64_t& count) {
  uint64_t n = 0;
  const char* end = parseDigits(text, n);
  if (end == nullptr || *end != 0) return false;
  count = n;
  return true;
}

bool parseSize(const char* text, uint64_t& size) {
  uint64_t n = 0;
  text = parseDigits(text, n);
  if (text == nullptr) return false;
  int shift = 0;
  switch (*text) {
    case 0: break;
    case 'k': case 'K': shift = 10; break;
    case 'm': case 'M': shift = 20; break;
    case 'g': case 'G': shift = 30; break;
    default: return false;
  }
  if (shift != 0 && *++text != 0) return false;
  // Refuses a value whose top bits the shift would lose: with G the largest n is 17179869183. For
  // "512M", 512 << 20 gives 536870912.
  if (n > (UINT64_MAX >> shift)) return false;
  size = n << shift;
  return true;
}
