// vorav: entry point, options, command dispatch and the timing line.
#include <chrono>
#include <cstdio>
#include <new>
#include <vector>

#include "libvelt/error.h"
#include "tool/archive_name.h"
#include "tool/cleanup.h"
#include "tool/commands.h"

namespace {

// The one way a command fails after a library error: undo what it left half done,
// then the message and exit status 1.
int failure(const char* message) {
  undoPending();
  std::fflush(stdout);
  std::fprintf(stderr, "velt error: %s\n", message);
  return 1;
}

int run(int argc, char** argv, std::chrono::steady_clock::time_point start) {
  Options options;
  const int first = parseOptions(argc, argv, options);
  if (first < 0) usageExit();
  if (options.help) {
    printUsage();
    return finishCommand();
  }
  if (options.version) {
    std::puts(versionLine);
    return finishCommand();
  }
  // The program name, then the command word and what follows it.
  std::vector<char*> args{argv[0]};
  args.insert(args.end(), argv + first, argv + argc);
  args.push_back(nullptr);
  const int count = static_cast<int>(args.size()) - 1;

  if (count <= 2) usageExit();
  const CommandRow* row = findCommand(args[1][0]);
  if (row == nullptr) usageExit();  // also for an empty command word

  CommandLine cl;
  cl.command = row->letter;
  cl.modifiers = args[1] + 1;
  cl.cursor = 2;
  cl.argc = count;
  cl.argv = args.data();
  cl.options = options;

  if (row->loadsConfig) loadConfig(cl);
  if (row->takesArchive) {
    if (cl.cursor >= cl.argc) usageExit();
    cl.archiveName = archiveFileName(cl.argv[cl.cursor++]);
  }
  row->run(cl);
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%1.2f seconds\n", elapsed.count());
  const int status = finishCommand();
  return status != 0 ? status : cl.status;
}

}  // namespace

int main(int argc, char** argv) {
  // Elapsed real time: with -T, processor time would add up the threads' time.
  const auto start = std::chrono::steady_clock::now();
  installCleanup();
  try {
    return run(argc, argv, start);
  } catch (const libvelt::Error& e) {
    return failure(e.what());
  } catch (const std::bad_alloc&) {
    return failure("Out of memory");
  }
}
