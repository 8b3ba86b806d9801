/*
 * Runs a program as a child process with its standard streams tied to files in a temporary folder,
 * and supplies the file, path and text helpers that go with that. A tool run puts the binary's
 * path before the arguments, writes the input file, forks, waits, and reads both output files back
 * before the folder is removed. Tests can then strip the timing line, which varies between runs,
 * and compare the rest exactly. The binary, data and source paths are macros that the build must
 * define.
 */
#include "velt_test.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

// Test binaries run directly (not through make asan) get the same sanitizer setting:
// huge allocations must fail with the library's "Out of memory" instead of aborting.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELT_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELT_TEST_ASAN)
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }
#endif

namespace velttest {

// A file that can't be opened yields "", the same as an empty one.
std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::string testData(const std::string& name) { return std::string(VELT_TESTDATA) + "/" + name; }
std::string voravPath() { return VORAV_PATH; }
std::string sourceDir() { return VELT_SOURCE_DIR; }

bool isTimingLine(const std::string& line) {
  const size_t dot = line.find('.');
  // The size test must come before substr, which throws when its start lies past the end. For
  // "0.05 seconds" the dot is at 1, so " seconds" must start at 4 and positions 0, 2 and 3 must be
  // digits.
  if (dot == 0 || dot == std::string::npos || line.size() < dot + 3 || line.substr(dot + 3) != " seconds")
    return false;
  for (size_t i = 0; i < dot + 3; ++i)
    if (i != dot && (line[i] < '0' || line[i] > '9')) return false;
  return true;
}

std::string withoutTimingLine(const std::string& out) {
  // The search starts before the final newline, so it finds the one that ends the previous line.
  // For "A\n0.05 seconds\n" (15 characters) it starts at 13, finds 1 and gives start 2.
  const size_t start = out.size() < 2 ? 0 : out.rfind('\n', out.size() - 2) + 1;  // npos + 1 = 0
  if (out.empty() || out.back() != '\n' || !isTimingLine(out.substr(start, out.size() - 1 - start))) {
    ADD_FAILURE() << "no timing line at the end of:\n" << out;
    return out;
  }
  return out.substr(0, start);
}

std::string randomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& ch : s) ch = static_cast<char>(gen() & 255);
  return s;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "velt-test-XXXXXX").string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = buf.data();
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

ToolResult runProgram(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& input, int timeoutSeconds) {
  TempDir io;
  const std::string inPath = io.file("stdin"), outPath = io.file("stdout"), errPath = io.file("stderr");
  writeFile(inPath, input);
  ToolResult result;
  pid_t pid = fork();
  if (pid == 0) {
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // The change of folder precedes execv, so a relative argv[0] is resolved against cwd.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A pending alarm survives execv. Unless the program handles SIGALRM, it dies of it, giving
    // 128 + 14 = 142 on Linux.
    alarm(static_cast<unsigned>(timeoutSeconds));
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the exit handlers and stdio buffers inherited from the
    // test process.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status))
    result.status = WEXITSTATUS(status);
  else if (WIFSIGNALED(status))
    result.status = 128 + WTERMSIG(status);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

ToolResult runTool(const std::vector<std::string>& args, const std::string& cwd,
                   const std::string& input, int timeoutSeconds) {
  std::vector<std::string> argv{voravPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, cwd, input, timeoutSeconds);
}

}  // namespace velttest
