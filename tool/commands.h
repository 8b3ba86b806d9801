// The commands of the vorav tool and what main hands to them.
#ifndef VORAV_COMMANDS_H
#define VORAV_COMMANDS_H

#include <string>

namespace libvelt {
class Predictor;
}

// State that main keeps for one command and passes to it.
struct CommandLine {
  char command = 0;          // the command letter
  std::string modifiers;     // characters of argv[1] after the letter
  int cursor = 2;            // next argument not yet consumed
  int argc = 0;
  char** argv = nullptr;
  std::string configText;    // a, c, r, t
  int configArgs[9] = {};    // $1..$9
  std::string archiveName;   // a, c, d, l (".velt" appended)
};

// Prints the usage text on standard output.
void printUsage();
// Prints the usage text and exits with status 1.
[[noreturn]] void usageExit();

// Reads the config named at argv[2] and its numeric arguments (commands a, c, r, t).
void loadConfig(CommandLine& cl);

void commandHash(CommandLine& cl);        // s
void commandRun(CommandLine& cl);         // r
void commandTrace(CommandLine& cl);       // t
void commandCompress(CommandLine& cl);    // a, c
void commandDecompress(CommandLine& cl);  // d
void commandList(CommandLine& cl);        // l

// The memory report printed after compression.
void memoryReport(const libvelt::Predictor& predictor);

#endif
