// Helpers shared by the tests: catching library errors, running the vorav tool,
// temporary folders and files.
#ifndef VELT_TEST_SUPPORT_H
#define VELT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "libvelt/foundation.h"

namespace velttest {

// Library errors throw libvelt::Error.
using VeltError = libvelt::Error;

// Marks a scope that expects library errors. They are exceptions by default now, so
// it changes nothing; the tests written when errors ended the process keep it.
class ErrorTrap {
public:
  ErrorTrap() {}  // user-provided: a marker variable is not reported as unused
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;
};

// The message of the library error that running f raises, or "" when none.
template <typename F>
std::string veltErrorOf(F&& f) {
  try {
    f();
  } catch (const VeltError& e) {
    return e.what();
  }
  return "";
}
#define EXPECT_VELT_ERROR(statement, message) \
  EXPECT_EQ(::velttest::veltErrorOf([&] { statement; }), std::string(message))

struct ToolResult {
  int status = -1;  // exit status; 128 + signal number when killed by a signal
  std::string out;
  std::string err;
};

// Runs the vorav binary with the arguments in the folder cwd (or the current one),
// with the given standard input. The process is killed after timeoutSeconds.
ToolResult runTool(const std::vector<std::string>& args, const std::string& cwd = "",
                   const std::string& input = "", int timeoutSeconds = 300);
// Runs any program (argv[0] is looked up as a path) the same way.
ToolResult runProgram(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::string& input = "", int timeoutSeconds = 300);

// A fresh temporary folder, removed with its contents on destruction.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return dir; }
  std::string file(const std::string& name) const { return dir + "/" + name; }

private:
  std::string dir;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& data);
bool fileExists(const std::string& path);
// Path of a file under tests/data, e.g. testData("vectors/text.txt").
std::string testData(const std::string& name);
// Path of the vorav binary and of the source tree.
std::string voravPath();
std::string sourceDir();
// Whether line is the tool's timing line, e.g. "0.05 seconds" (without newline).
bool isTimingLine(const std::string& line);
// The tool's standard output without its final timing line; adds a test failure and
// returns the text unchanged when the output does not end with one.
std::string withoutTimingLine(const std::string& out);
// Deterministic pseudo-random bytes.
std::string randomBytes(size_t n, uint32_t seed);

}  // namespace velttest

#endif
