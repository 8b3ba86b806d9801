/*
 * Prints the usage text to standard output from the command and option tables, so a row added to
 * either shows up without a change here. usageExit prints the same text, then ends the process
 * with status 1.
 */
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tool/commands.h"

const char* const versionLine = "vorav v6.23";

void printUsage() {
  std::printf("%s VELT development tool, Mar 25 2013\n", versionLine);
  for (int i = 0; i < commandRowCount; ++i) std::fputs(commandRows[i].usage, stdout);
  std::puts("Options before the command:");
  for (int i = 0; i < optionRowCount; ++i) {
    const OptionRow& row = optionRows[i];
    char name[64] = "";
    if (row.letter != 0) std::snprintf(name, sizeof name, "-%c", row.letter);
    // Each part is appended at the current end of name, giving "-h, --help", "--version" or "-M
    // SIZE".
    if (row.longName != nullptr)
      std::snprintf(name + std::strlen(name), sizeof name - std::strlen(name), "%s--%s",
                    row.letter != 0 ? ", " : "", row.longName);
    if (row.valueName != nullptr)
      std::snprintf(name + std::strlen(name), sizeof name - std::strlen(name), " %s", row.valueName);
    std::printf("  %-12s %s\n", name, row.help);
  }
  std::fputs("Latest version and documentation: see README.md of the libvelt sources\n", stdout);
}

void usageExit() {
  printUsage();
  std::exit(1);
}
