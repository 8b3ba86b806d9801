// Nothing is lost when a command of vorav fails, is interrupted or is given a mistake:
// one table of cases, each run in a folder that holds an archive of one block. After
// each case the archive is either byte for byte what it was or grew by whole blocks;
// another block is then appended and the whole archive decoded and compared with the
// inputs. No temporary file may be left behind, and no other file of the folder (a
// velt.tmp of the user's among them) may change.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;

const char* const kModel = "comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt end\n";
const std::string kOld = "the first block's file\n";
const std::string kLater = "appended after the case\n";
const std::string kUserTemp = "the user's own velt.tmp\n";

// How the tool is started and what happens while it runs.
enum class Launch {
  Plain,         // standard output captured
  Piped,         // standard input a pipe that delivers the case's input
  FullOutput,    // standard output is /dev/full
  ClosedOutput,  // standard output is a pipe whose reader has gone
  FileLimit,     // files cannot grow past 70,000 bytes: a full disk
  Signal,        // signalled once the archive has grown (the last input is a silent FIFO)
  IntoArchive,   // standard output appended to the archive itself
  Twice,         // two of the same command at once, the second on another archive
  TwiceSameArchive,  // two of the same command at once
};

// What the case does to arc.velt.
enum class Effect { Unchanged, Appended, Replaced };

struct SafetyCase {
  friend void PrintTo(const SafetyCase& sc, std::ostream* os) { *os << sc.label; }
  const char* label;
  std::vector<std::string> args;
  Launch launch = Launch::Plain;
  int status = 0;
  const char* err = "";  // a piece of standard error
  Effect effect = Effect::Unchanged;
  std::vector<std::string> stored = {};  // for Appended and Replaced: the inputs of the new block
  int signal = 0;
  const char* input = "";  // standard input for Piped
};

class Folder {
public:
  Folder() {
    fixtures = {"m.cfg", "bad.cfg", "badpcomp.cfg", "pp.cfg", "pp.sh", "fail.cfg", "missing.cfg", "silent.cfg",
                "a.txt", "b.txt", "old.txt", "later.txt", "velt.tmp", "big"};
    writeFile(file("m.cfg"), kModel);
    writeFile(file("bad.cfg"), "comp 0 0 0 0 1 0 nosuch 3 hcomp halt end\n");
    writeFile(file("badpcomp.cfg"), std::string("comp 1 0 0 0 1 0 icm 10 hcomp halt pcomp ; nosuch end\n"));
    const std::string ppHead = "comp 1 0 0 0 1 0 icm 10 hcomp a<<= 8 *d=a halt pcomp ";
    writeFile(file("pp.cfg"), ppHead + "sh pp.sh ; " + kIdentityPcomp + " end\n");
    writeFile(file("pp.sh"), "cat -- \"$1\" > \"$2\"\n");
    writeFile(file("fail.cfg"), ppHead + "sh -c 'exit 3' ; " + kIdentityPcomp + " end\n");
    writeFile(file("missing.cfg"), ppHead + "./no-such-preprocessor ; " + kIdentityPcomp + " end\n");
    writeFile(file("silent.cfg"), ppHead + "true ; " + kIdentityPcomp + " end\n");
    writeFile(file("a.txt"), "alpha alpha alpha\n");
    writeFile(file("b.txt"), "bravo\n");
    writeFile(file("old.txt"), kOld);
    writeFile(file("later.txt"), kLater);
    writeFile(file("velt.tmp"), kUserTemp);
    writeFile(file("big"), randomBytes(300000, 13));
    std::filesystem::create_directory(file("tmp"));
    const ToolResult made = runTool({"c", "m", "arc", "old.txt"}, dir.path());
    EXPECT_EQ(made.status, 0) << made.err;
    old = readFile(file("arc.velt"));
    for (const std::string& name : fixtures) contents.push_back(readFile(file(name)));
    link(file("arc.velt").c_str(), file("hard.velt").c_str());
  }
  std::string file(const std::string& name) const { return dir.file(name); }
  const std::string& path() const { return dir.path(); }
  std::string old;  // the archive before the case
  std::vector<std::string> fixtures, contents;  // the other files, which no case may change

private:
  TempDir dir;
};

struct Child {
  pid_t pid = -1;
  std::string outPath, errPath;
};

// Starts the tool in the folder. A signal-free start: the signals under test have
// their default action whatever the test runner inherited.
Child start(const Folder& folder, const SafetyCase& sc, int index) {
  Child child;
  child.outPath = folder.file("stdout" + std::to_string(index));
  child.errPath = folder.file("stderr" + std::to_string(index));
  int inPipe[2] = {-1, -1}, outPipe[2] = {-1, -1};
  if (sc.launch == Launch::Piped && pipe(inPipe) != 0) ADD_FAILURE() << "pipe";
  if (sc.launch == Launch::ClosedOutput && pipe(outPipe) != 0) ADD_FAILURE() << "pipe";
  const std::string tmp = folder.file("tmp");
  child.pid = fork();
  if (child.pid == 0) {
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
    setenv("TMPDIR", tmp.c_str(), 1);
    if (chdir(folder.path().c_str()) != 0) _exit(127);
    int in = sc.launch == Launch::Piped ? inPipe[0] : open("/dev/null", O_RDONLY);
    int out = open(child.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (sc.launch == Launch::FullOutput) out = open("/dev/full", O_WRONLY);
    if (sc.launch == Launch::ClosedOutput) out = outPipe[1];
    if (sc.launch == Launch::IntoArchive) out = open("arc.velt", O_WRONLY | O_APPEND);
    int err = open(child.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (inPipe[1] >= 0) close(inPipe[1]);
    if (outPipe[0] >= 0) close(outPipe[0]);
    if (sc.launch == Launch::FileLimit) {
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails instead of killing
      const rlimit limit{70000, 70000};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::vector<std::string> argv{voravPath()};
    argv.insert(argv.end(), sc.args.begin(), sc.args.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    alarm(120);
    execv(args[0], args.data());
    _exit(127);
  }
  if (sc.launch == Launch::Piped) {
    close(inPipe[0]);
    const std::string input = sc.input;
    EXPECT_EQ(write(inPipe[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(inPipe[1]);
  }
  if (sc.launch == Launch::ClosedOutput) {
    close(outPipe[0]);
    close(outPipe[1]);
  }
  return child;
}

ToolResult finish(const Child& child) {
  ToolResult result;
  int status = 0;
  waitpid(child.pid, &status, 0);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.out = readFile(child.outPath);
  result.err = readFile(child.errPath);
  return result;
}

// Waits until the archive is longer than it was, then sends the signal.
void signalWhenGrown(const Folder& folder, const Child& child, int sig) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  struct stat st;
  while (stat(folder.file("arc.velt").c_str(), &st) == 0 &&
         static_cast<size_t>(st.st_size) <= folder.old.size()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the archive never grew";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  kill(child.pid, sig);
}

ToolResult runCase(const Folder& folder, const SafetyCase& sc) {
  if (sc.launch == Launch::Twice) {
    // The second command writes another archive, which must hold the same inputs.
    SafetyCase other = sc;
    for (std::string& arg : other.args)
      if (arg == "arc") arg = "other";
    const Child one = start(folder, sc, 1), two = start(folder, other, 2);
    const ToolResult first = finish(one), second = finish(two);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.out.find("WARNING"), std::string::npos) << second.out;
    const ToolResult d = runTool({"d", "other", "out"}, folder.path());
    EXPECT_EQ(d.status, 0) << d.err;
    std::string expected;
    for (const std::string& name : sc.stored) expected += readFile(folder.file(name));
    EXPECT_TRUE(readFile(folder.file("out")) == expected) << d.out;
    return first;
  }
  if (sc.launch == Launch::TwiceSameArchive) {
    const Child one = start(folder, sc, 1), two = start(folder, sc, 2);
    const ToolResult first = finish(one), second = finish(two);
    EXPECT_EQ(second.status, first.status) << second.err;
    return first;
  }
  int fifo = -1;
  if (sc.launch == Launch::Signal) {
    // Opened for reading and writing, so neither side waits; nothing is ever written.
    EXPECT_EQ(mkfifo(folder.file("fifo").c_str(), 0600), 0);
    fifo = open(folder.file("fifo").c_str(), O_RDWR);
  }
  const Child child = start(folder, sc, 0);
  if (sc.launch == Launch::Signal) signalWhenGrown(folder, child, sc.signal);
  const ToolResult result = finish(child);
  if (fifo >= 0) close(fifo);
  return result;
}

// What an input of the case holds: standard input for "-" and /dev/stdin.
std::string contentOf(const Folder& folder, const SafetyCase& sc, const std::string& name) {
  return name == "-" || name == "/dev/stdin" ? std::string(sc.input) : readFile(folder.file(name));
}

class FailureSafety : public ::testing::TestWithParam<SafetyCase> {};

TEST_P(FailureSafety, LosesNothing) {
  const SafetyCase& sc = GetParam();
  Folder folder;
  const ToolResult r = runCase(folder, sc);
  EXPECT_EQ(r.status, sc.status) << r.out << r.err;
  EXPECT_NE(r.err.find(sc.err), std::string::npos) << r.err;
  EXPECT_EQ(r.out.find("WARNING"), std::string::npos) << r.out;

  const std::string now = readFile(folder.file("arc.velt"));
  std::string expected = kOld;
  if (sc.effect == Effect::Unchanged) {
    EXPECT_EQ(now.size(), folder.old.size());
    EXPECT_TRUE(now == folder.old) << "the archive changed";
  } else {
    if (sc.effect == Effect::Appended) {
      EXPECT_TRUE(now.compare(0, folder.old.size(), folder.old) == 0);
    }
    if (sc.effect == Effect::Replaced) expected.clear();
    for (const std::string& name : sc.stored) expected += contentOf(folder, sc, name);
  }
  // Nothing left behind: no temporaries, no half-made archive; the user's file intact.
  EXPECT_TRUE(std::filesystem::is_empty(folder.file("tmp")));
  for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name.rfind("arc.velt.", 0) == std::string::npos && name.rfind("fresh", 0) == std::string::npos)
        << name;
  }
  for (size_t i = 0; i < folder.fixtures.size(); ++i)
    EXPECT_TRUE(readFile(folder.file(folder.fixtures[i])) == folder.contents[i]) << folder.fixtures[i];

  // A later block goes after whatever the case left, and everything decodes.
  const ToolResult later = runTool({"a", "m", "arc", "later.txt"}, folder.path());
  ASSERT_EQ(later.status, 0) << later.err;
  expected += kLater;
  const ToolResult d = runTool({"d", "arc", "out"}, folder.path());
  ASSERT_EQ(d.status, 0) << d.err;
  const std::string summary = "\n0 errors in " + std::to_string(readFile(folder.file("arc.velt")).size());
  EXPECT_NE(d.out.find(summary), std::string::npos) << d.out;
  EXPECT_TRUE(readFile(folder.file("out")) == expected) << d.out;
  // Each stored input carries its true size as comment.
  for (const std::string& name : sc.stored) {
    const size_t size = contentOf(folder, sc, name).size();
    EXPECT_NE(d.out.find(" " + name + " " + std::to_string(size) + " "), std::string::npos) << d.out;
  }
}

const SafetyCase kCases[] = {
    // An append that is interrupted or fails leaves the archive as it was.
    {.label = "SigintMidAppend", .args = {"a", "m", "arc", "big", "fifo"},
     .launch = Launch::Signal, .status = 128 + SIGINT, .signal = SIGINT},
    {.label = "SigtermMidAppend", .args = {"a", "m", "arc", "big", "fifo"},
     .launch = Launch::Signal, .status = 128 + SIGTERM, .signal = SIGTERM},
    {.label = "SighupMidAppend", .args = {"a", "m", "arc", "big", "fifo"},
     .launch = Launch::Signal, .status = 128 + SIGHUP, .signal = SIGHUP},
    {.label = "SigintMidParallelAppend", .args = {"-T2", "-B", "100000", "a", "m", "arc", "big", "fifo"},
     .launch = Launch::Signal, .status = 128 + SIGINT, .signal = SIGINT},
    {.label = "SigpipeMidAppend", .args = {"a", "m", "arc", "big"},
     .launch = Launch::ClosedOutput, .status = 128 + SIGPIPE},
    {.label = "DiskFullMidAppend", .args = {"a", "m", "arc", "big"},
     .launch = Launch::FileLimit, .status = 1, .err = "write failed"},
    {.label = "DiskFullMidCreate", .args = {"c", "m", "arc", "big"},
     .launch = Launch::FileLimit, .status = 1, .err = "write failed"},
    {.label = "PreprocessorFails", .args = {"a", "fail", "arc", "a.txt"},
     .status = 1, .err = "exit status 3: sh -c 'exit 3'"},
    {.label = "PreprocessorMissing", .args = {"c", "missing", "arc", "a.txt"},
     .status = 1, .err = "exit status 127: ./no-such-preprocessor"},
    {.label = "PreprocessorFailsOnANewArchive", .args = {"a", "fail", "fresh", "a.txt"},
     .status = 1, .err = "exit status 3: "},
    {.label = "PreprocessorWritesNothing", .args = {"a", "silent", "arc", "a.txt"},
     .status = 1, .err = "velt.tmp: "},
    // The archive among its own inputs.
    {.label = "AppendArchiveToItself", .args = {"a", "m", "arc", "a.txt", "arc.velt", "b.txt"},
     .status = 1, .err = "arc.velt: Is the archive being written",
     .effect = Effect::Appended, .stored = {"a.txt", "b.txt"}},
    {.label = "AppendArchiveByAnotherName", .args = {"a", "m", "arc", "hard.velt", "-"},
     .launch = Launch::Piped, .status = 1, .err = "hard.velt: Is the archive being written",
     .effect = Effect::Appended, .stored = {"-"}, .input = "from the pipe"},
    {.label = "CreateFromTheOldArchive", .args = {"c", "m", "arc", "./arc.velt", "b.txt"},
     .status = 1, .err = "./arc.velt: Is the archive being written",
     .effect = Effect::Replaced, .stored = {"b.txt"}},
    // The archive as its own output.
    {.label = "DecodeOntoTheArchive", .args = {"d", "arc", "arc.velt"},
     .status = 1, .err = "arc.velt: Is the archive being read"},
    {.label = "DecodeOntoAHardLink", .args = {"d", "arc", "hard.velt"},
     .status = 1, .err = "hard.velt: Is the archive being read"},
    // Config errors are found before the archive is touched.
    {.label = "CreateWithBadConfig", .args = {"c", "bad", "arc", "a.txt"},
     .status = 1, .err = "velt error: "},
    {.label = "CreateWithBadPcomp", .args = {"c", "badpcomp", "arc", "a.txt"},
     .status = 1, .err = "velt error: "},
    {.label = "AppendWithBadConfig", .args = {"a", "bad", "arc", "a.txt"},
     .status = 1, .err = "velt error: "},
    // Output that cannot be written is a failure, and undoes the block.
    {.label = "HashToFullDevice", .args = {"s", "a.txt"},
     .launch = Launch::FullOutput, .status = 1, .err = "write failed"},
    {.label = "ListToFullDevice", .args = {"l", "arc"},
     .launch = Launch::FullOutput, .status = 1, .err = "write failed"},
    {.label = "RunToFullDevice", .args = {"r", "m", "h", "a.txt"},
     .launch = Launch::FullOutput, .status = 1, .err = "write failed"},
    {.label = "DecodeToFullDevice", .args = {"d", "arc", "/dev/full"}, .status = 1, .err = "write failed"},
    {.label = "AppendReportToFullDevice", .args = {"a", "m", "arc", "a.txt"},
     .launch = Launch::FullOutput, .status = 1, .err = "write failed"},
    {.label = "CreateReportToFullDevice", .args = {"c", "m", "arc", "a.txt"},
     .launch = Launch::FullOutput, .status = 1, .err = "write failed"},
    {.label = "ListIntoClosedPipe", .args = {"l", "arc"},
     .launch = Launch::ClosedOutput, .status = 128 + SIGPIPE},
    // Inputs that cannot be sized are stored exactly.
    {.label = "AppendFromDevStdin", .args = {"a", "m", "arc", "/dev/stdin"},
     .launch = Launch::Piped,
     .effect = Effect::Appended, .stored = {"/dev/stdin"}, .input = "piped data, read once\n"},
    {.label = "AppendFromDash", .args = {"a", "m", "arc", "-", "a.txt"},
     .launch = Launch::Piped,
     .effect = Effect::Appended, .stored = {"-", "a.txt"}, .input = "piped data, read once\n"},
    {.label = "AppendFromPipeWithPreprocessor", .args = {"a", "pp", "arc", "-"},
     .launch = Launch::Piped,
     .effect = Effect::Appended, .stored = {"-"}, .input = "through the preprocessor\n"},
    // A missing input is skipped, the rest is stored, and the status says so.
    {.label = "AppendWithMissingInput", .args = {"a", "m", "arc", "a.txt", "missing.txt", "b.txt"},
     .status = 1, .err = "missing.txt: No such file or directory",
     .effect = Effect::Appended, .stored = {"a.txt", "b.txt"}},
    // Reading the start of a process's own memory file fails: a file that opens but
    // cannot be read. Found before its segment begins it is skipped; later (no digest
    // pass with s) the block is undone.
    {.label = "AppendWithUnreadableInput", .args = {"a", "m", "arc", "a.txt", "/proc/self/mem", "b.txt"},
     .status = 1, .err = "/proc/self/mem: Input/output error", .effect = Effect::Appended,
     .stored = {"a.txt", "b.txt"}},
    {.label = "AppendWithoutDigestsUnreadableInput", .args = {"as", "m", "arc", "a.txt", "/proc/self/mem"},
     .status = 1, .err = "read failed"},
    {.label = "HashUnreadableInput", .args = {"s", "/proc/self/mem", "a.txt"},
     .status = 1, .err = "/proc/self/mem: Input/output error"},
    {.label = "RunOverUnreadableInput", .args = {"r", "m", "h", "/proc/self/mem"},
     .status = 1, .err = "read failed"},
    {.label = "RunOntoItsInput", .args = {"r", "m", "h", "a.txt", "a.txt"},
     .status = 1, .err = "a.txt: Is the input being read"},
    {.label = "HashWithMissingInput", .args = {"s", "a.txt", "missing.txt"},
     .status = 1, .err = "missing.txt: No such file"},
    // Preprocessor temporaries: private to each command, and never the user's velt.tmp.
    {.label = "PreprocessorTwiceAtOnce", .args = {"a", "pp", "arc", "big", "a.txt"},
     .launch = Launch::Twice, .effect = Effect::Appended, .stored = {"big", "a.txt"}},
    // Two appends at once: one after the other, two whole blocks.
    {.label = "AppendTwiceAtOnce", .args = {"a", "m", "arc", "big", "a.txt"},
     .launch = Launch::TwiceSameArchive, .effect = Effect::Appended, .stored = {"big", "a.txt", "big", "a.txt"}},
    // Reports sent into the archive would corrupt it.
    {.label = "AppendReportIntoTheArchive", .args = {"a", "m", "arc", "a.txt"}, .launch = Launch::IntoArchive,
     .status = 1, .err = "standard output: Is the archive being written"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FailureSafety, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
