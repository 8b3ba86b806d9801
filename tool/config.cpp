// Reading the config file with its numeric arguments (commands a, c, r and t), and
// compiling it and selecting a program for r and t.
#include "tool/config.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "libvelt/compiler.h"
#include "tool/streams.h"

namespace {
bool looksNumeric(const char* arg) { return (arg[0] >= '0' && arg[0] <= '9') || arg[0] == '-'; }

// atoi without its undefined overflow: the value truncated to 32 bits.
int toInt(const char* arg) {
  return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long>(std::strtol(arg, nullptr, 10))));
}
}  // namespace

void loadConfig(CommandLine& cl) {
  std::string name = cl.argv[2];
  const size_t n = name.size();
  if (!(n > 3 && name.compare(n - 4, 4, ".cfg") == 0)) name += ".cfg";

  std::FILE* file = openForReading(name.c_str());
  if (file == nullptr && errno == ENOENT && name.find('/') == std::string::npos) {
    const int reason = errno;
    const std::string dirs = VELT_CONFIG_DIRS;
    for (size_t at = 0; file == nullptr && at <= dirs.size();) {
      const size_t colon = std::min(dirs.find(':', at), dirs.size());
      file = openForReading((dirs.substr(at, colon - at) + "/" + name).c_str());
      at = colon + 1;
    }
    errno = reason;  // reported under the name as given
  }
  if (file == nullptr) {
    std::perror(name.c_str());
    std::exit(1);
  }
  // A NUL byte ends the text for the compiler, which reads it as a C string.
  for (int c; (c = std::getc(file)) != EOF;) cl.configText += static_cast<char>(c);
  std::fclose(file);

  cl.cursor = 3;
  for (int k = 0; k < 9 && cl.cursor < cl.argc && looksNumeric(cl.argv[cl.cursor]); ++k)
    cl.configArgs[k] = toInt(cl.argv[cl.cursor++]);
}

libvelt::VeltlMachine& compileAndSelect(CommandLine& cl, libvelt::VeltlMachine& hcomp,
                                        libvelt::VeltlMachine& pcomp, char* selector) {
  StringWriter command;  // the preprocessor command is of no use to r and t
  hcomp.setStepLimit(cl.options.stepLimit);
  pcomp.setStepLimit(cl.options.stepLimit);
  libvelt::compileConfig(cl.configText.c_str(), cl.configArgs, hcomp, pcomp, &command);

  if (cl.cursor >= cl.argc) usageExit();
  const char choice = cl.argv[cl.cursor][0];
  if (selector != nullptr) *selector = choice;
  if (choice == 'h') {
    hcomp.initHcomp();
    return hcomp;
  }
  if (choice != 'p') usageExit();
  if (pcomp.header.size == 0) libvelt::error("no PCOMP section");
  pcomp.initPcomp();
  return pcomp;
}
