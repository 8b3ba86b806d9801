// vorav: entry point, command dispatch and the timing line.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "tool/archive_name.h"
#include "tool/commands.h"

int main(int argc, char** argv) {
  const clock_t start = clock();
  if (argc <= 2) usageExit();
  const char command = argv[1][0];
  if (command == 0 || std::strchr("acldrts", command) == nullptr) usageExit();

  CommandLine cl;
  cl.command = command;
  cl.modifiers = argv[1] + 1;
  cl.cursor = 2;
  cl.argc = argc;
  cl.argv = argv;

  if (std::strchr("acrt", command) != nullptr) loadConfig(cl);
  if (std::strchr("acdl", command) != nullptr) {
    if (cl.cursor >= argc) usageExit();
    cl.archiveName = archiveFileName(argv[cl.cursor++]);
  }

  switch (command) {
    case 'a':
    case 'c': commandCompress(cl); break;
    case 'd': commandDecompress(cl); break;
    case 'l': commandList(cl); break;
    case 'r': commandRun(cl); break;
    case 't': commandTrace(cl); break;
    case 's': commandHash(cl); break;
  }
  std::printf("%1.2f seconds\n", static_cast<double>(clock() - start) / CLOCKS_PER_SEC);
  return 0;
}
