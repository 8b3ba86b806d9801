// Options that come before the command letter, e.g. "vorav -M 512M d arc". Each option
// is one row of the table in options.cpp; its value lands in Options.
#ifndef VORAV_OPTIONS_H
#define VORAV_OPTIONS_H

#include <cstdint>

#include "libvelt/machine.h"

// The values of the options. A field's default is what the tool does without the option.
struct Options {
  uint64_t memoryLimit = 0;  // -M: largest model d and l accept, in bytes; 0 = unlimited
  int threads = -1;          // -T: worker threads, 0 = one per core; -1 = not given
  uint64_t blockSize = 0;    // -B: input bytes per block for c and a; 0 = not given
  // -S sets perRun: the steps a program's run may take; 0 = unlimited.
  libvelt::StepLimit stepLimit;
  bool help = false;         // -h, --help
  bool version = false;      // --version
};

// One option. An option with a value takes it as "-X VALUE" or "-XVALUE"; a long name
// is given as "--name" and takes no value.
struct OptionRow {
  char letter;            // 0 for an option known only by its long name
  const char* longName;   // nullptr for none
  const char* valueName;  // shown in the usage text; nullptr for an option without value
  // Stores the value (nullptr for an option without one); false when it is not valid.
  bool (*apply)(Options& options, const char* value);
  const char* help;       // the option's line in the usage text, without indent
};

extern const OptionRow optionRows[];
extern const int optionRowCount;

// Reads the options from argv[1] on, up to the first argument that is not one (a lone
// "-" is not one; "--" ends the options and is consumed). Returns the index of the
// first argument after them, or -1 for an unknown option, a missing or invalid value.
int parseOptions(int argc, char** argv, Options& options);

// A byte count: decimal digits with an optional suffix k, M or G (K, m, g too) for
// 1024, 1024^2, 1024^3. False for anything else, and for a value beyond 64 bits.
bool parseSize(const char* text, uint64_t& size);
// A count: decimal digits only. False for anything else, and for a value beyond 64 bits.
bool parseCount(const char* text, uint64_t& count);

#endif
