// The commands of the vorav tool and what main hands to them.
#ifndef VORAV_COMMANDS_H
#define VORAV_COMMANDS_H

#include <cstdint>
#include <functional>
#include <string>

#include "tool/options.h"

// State that main keeps for one command and passes to it. argv holds the program name
// and then the arguments from the command word on: options before the command are
// removed, so every command finds its arguments at the same positions with or without.
struct CommandLine {
  char command = 0;          // the command letter
  std::string modifiers;     // characters of argv[1] after the letter
  int cursor = 2;            // next argument not yet consumed
  int argc = 0;
  char** argv = nullptr;
  Options options;           // from the options before the command
  std::string configText;    // a, c, r, t
  int configArgs[9] = {};    // $1..$9
  std::string archiveName;   // a, c, d, l (".velt" appended)
  int status = 0;            // the exit status once the command has run
};

// One command: its letter, what main prepares for it, and its lines of the usage text.
struct CommandRow {
  char letter;
  bool loadsConfig;    // main reads the config and its arguments first
  bool takesArchive;   // main takes the archive name, ".velt" appended
  void (*run)(CommandLine& cl);
  // Its lines in the usage text, each ending in a newline; "" where the lines of an
  // earlier row describe it too.
  const char* usage;
};

// The commands, in the order of the usage text.
extern const CommandRow commandRows[];
extern const int commandRowCount;
// The row of a command letter, or nullptr.
const CommandRow* findCommand(char letter);

// The line that --version prints, without newline.
extern const char* const versionLine;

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
void commandMeasure(CommandLine& cl);     // m

// Runs a config's preprocessor command on the named file, as c does, into a private
// temporary file, and calls use with that file's path; the file is removed afterwards,
// also when use fails.
void withPreprocessed(const std::string& command, const char* name,
                      const std::function<void(const std::string& path)>& use);

// Where an archive's last block begins when it breaks off at the end of the file (its
// writer was stopped), else -1; quietly -1 for a file that does not exist.
int64_t incompleteLastBlock(const char* archiveName);

#endif
