// The commands a and c: compress files into one new block of an archive.
//
// An archive grows by whole blocks or not at all: the config and the inputs are checked
// before the archive is touched, a is cut back to the archive's old length when it
// fails, and c writes a new archive beside the old one and renames it into place only
// once it is complete (see tool/cleanup.h).
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libvelt/compiler.h"
#include "libvelt/compressor.h"
#include "libvelt/parallel.h"
#include "libvelt/sha1.h"
#include "tool/cleanup.h"
#include "tool/commands.h"
#include "tool/memory_report.h"
#include "tool/streams.h"

extern char** environ;

namespace {

constexpr int kProgressStep = 100000;
const char* const kStandardInput = "-";
// Input bytes per block with -T alone (docs/benchmarks.md has the measurements).
constexpr uint64_t kDefaultBlockSize = uint64_t{4} << 20;

// The text as one word for /bin/sh: in single quotes nothing is interpreted, and an
// embedded single quote becomes '\'' (close, escaped quote, reopen).
std::string shellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char ch : text) {
    if (ch == '\'')
      quoted += "'\\''";
    else
      quoted += ch;
  }
  quoted += '\'';
  return quoted;
}

bool hasModifier(const CommandLine& cl, char letter) {
  return cl.modifiers.find(letter) != std::string::npos;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The command's private folder for temporary files, made on first use in $TMPDIR (or
// /tmp) under a unique name, so that no two commands and no file of the user's meet.
class Scratch {
public:
  ~Scratch() { removeTemporary(slot); }

  // The path of a file called leaf in the folder.
  std::string file(const char* leaf) {
    if (folder.empty()) {
      const char* base = std::getenv("TMPDIR");
      std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/velt-XXXXXX";
      SignalsHeld held;
      if (mkdtemp(pattern.data()) == nullptr) {
        std::perror(pattern.c_str());
        libvelt::error("cannot make a temporary folder");
      }
      folder = pattern;
      slot = addTemporary(folder);
    }
    return folder + "/" + leaf;
  }

private:
  std::string folder;
  int slot = -1;
};

// A temporary file of the scratch folder, removed when this object ends and on
// every failure.
class TemporaryFile {
public:
  TemporaryFile(Scratch& scratch, const char* leaf) : path(scratch.file(leaf)), slot(addTemporary(path)) {}
  ~TemporaryFile() { removeTemporary(slot); }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string path;

private:
  const int slot;
};

// One named input, checked before the archive is touched.
struct Input {
  const char* name;             // as typed; "-" is standard input
  bool skipped = false;         // missing, unreadable, a directory or the archive
  std::FILE* stream = nullptr;  // kept open: a pipe, FIFO or device can be opened once
};

std::FILE* openInput(const char* name) {
  if (std::strcmp(name, kStandardInput) != 0) return openForReading(name);
  const int fd = dup(0);
  std::FILE* f = fd < 0 ? nullptr : fdopen(fd, "rb");
  if (f == nullptr && fd >= 0) close(fd);
  return f;
}

// Opens each input once: what cannot be opened, and the archive itself among its own
// inputs, is reported and skipped. Regular files are closed again and reopened in
// their turn, so that many inputs do not hold many descriptors; streams stay open.
std::vector<Input> checkInputs(const CommandLine& cl, const struct stat* archive) {
  std::vector<Input> inputs;
  for (int i = cl.cursor; i < cl.argc; ++i) {
    Input input{cl.argv[i]};
    std::FILE* f = openInput(input.name);
    struct stat st;
    if (f == nullptr) {
      std::perror(input.name);
      input.skipped = true;
    } else if (fstat(fileno(f), &st) != 0) {
      std::perror(input.name);
      input.skipped = true;
      std::fclose(f);
    } else if (archive != nullptr && sameFile(st, *archive)) {
      std::fprintf(stderr, "%s: Is the archive being written\n", input.name);
      input.skipped = true;
      std::fclose(f);
    } else if (S_ISREG(st.st_mode) && std::strcmp(input.name, kStandardInput) != 0) {
      std::fclose(f);
    } else {
      input.stream = f;
    }
    if (input.skipped) noteSkipped();
    inputs.push_back(input);
  }
  return inputs;
}

// Reports a failed open of the archive twice, as every fatal open failure is.
[[noreturn]] void archiveOpenFailed(const char* name) {
  const int reason = errno;
  std::perror(name);
  errno = reason;
  std::perror(name);
  std::exit(1);
}

// a: appends in place, guarded so that a failure cuts the archive back (and removes
// it again when this command created it). Two appends at once would interleave their
// blocks, so the second waits for the first; an archive that was replaced or removed
// while it waited is opened again. Returns where the new block starts.
int64_t openForAppend(OutputFile& archive, const char* name) {
  for (int attempt = 1;; ++attempt) {
    int fd = open(name, O_WRONLY | O_APPEND | O_CLOEXEC);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
      fd = open(name, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST && attempt < 100) continue;  // made meanwhile
    }
    if (fd < 0) archiveOpenFailed(name);
    flock(fd, LOCK_EX);
    struct stat held, now;
    if (fstat(fd, &held) == 0 && stat(name, &now) == 0 && sameFile(held, now)) {
      std::FILE* f = fdopen(fd, "ab");
      if (f == nullptr) archiveOpenFailed(name);
      archive.adopt(f);
      archive.seek(0, SEEK_END);
      const int64_t start = archive.tell();
      guardAppend(fd, start, created ? name : "");
      return start;
    }
    close(fd);
  }
}

// c, on a name that is no archive yet or a regular file: the new archive is written
// beside the name and replaces it only when complete. Returns where it starts: 0.
int64_t openReplacement(OutputFile& archive, const char* name, const struct stat* existing) {
  // A symbolic link stays a link: the file it points to is replaced.
  std::string target = name;
  char resolved[PATH_MAX];
  struct stat link;
  if (existing != nullptr && lstat(name, &link) == 0 && S_ISLNK(link.st_mode) &&
      realpath(name, resolved) != nullptr)
    target = resolved;
  std::string temp = target + ".XXXXXX";
  SignalsHeld held;
  const int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) archiveOpenFailed(name);
  // The mode the file would get from "wb", or the one it had.
  mode_t mode = 0;
  if (existing != nullptr) {
    mode = existing->st_mode & 07777;
  } else {
    const mode_t mask = umask(0);
    umask(mask);
    mode = 0666 & ~mask;
  }
  std::FILE* f = fchmod(fd, mode) == 0 ? fdopen(fd, "wb") : nullptr;
  if (f == nullptr) {
    const int reason = errno;
    close(fd);
    unlink(temp.c_str());
    errno = reason;
    archiveOpenFailed(name);
  }
  archive.adopt(f);
  guardReplace(fd, temp, target);
  return 0;
}

// Opens the archive for the new block and returns where the block starts. A name that
// is no regular file (a device, a FIFO) is written in place, unguarded.
int64_t openArchive(OutputFile& archive, const char* name, bool append, const struct stat* existing) {
  if (existing != nullptr && !S_ISREG(existing->st_mode)) {
    if (!archive.open(name, append ? "ab" : "wb")) {
      std::perror(name);
      std::exit(1);
    }
    archive.seek(0, SEEK_END);
    return archive.tell();
  }
  return append ? openForAppend(archive, name) : openReplacement(archive, name, existing);
}

// Copies a stream that cannot be sized or read twice into a file. Returns false, with
// errno set, when reading it failed.
bool spool(std::FILE* stream, const std::string& path) {
  OutputFile copy;
  if (!copy.open(path, "wb")) libvelt::error("cannot write a temporary file");
  char buf[File::bufferSize];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, stream)) > 0;) copy.write(buf, static_cast<int>(n));
  const int reason = std::ferror(stream) ? (errno != 0 ? errno : EIO) : 0;
  std::fclose(stream);
  copy.close();
  errno = reason;
  return reason == 0;
}

// Reports an input that could not be read in full, and skips it.
void skipUnreadable(const char* name, int reason) {
  errno = reason;
  std::perror(name);
  noteSkipped();
}

// Runs the config's preprocessor: reads inputPath, writes outputPath. A command that
// cannot be run or does not succeed is an error that names it and its status.
void runPreprocessor(const std::string& command, const std::string& inputPath,
                     const std::string& outputPath) {
  const std::string line = command + " " + shellQuote(inputPath) + " " + shellQuote(outputPath);
  std::printf("%s\n", line.c_str());
  checkStandardOutput();
  char shell[] = "sh", flag[] = "-c";
  char* argv[] = {shell, flag, const_cast<char*>(line.c_str()), nullptr};
  pid_t pid;
  const int spawned = posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ);
  std::string failure;
  if (spawned != 0) {
    failure = std::string("preprocessor could not be started (") + std::strerror(spawned) + "): " + line;
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      failure = "preprocessor failed with exit status " + std::to_string(WEXITSTATUS(status)) + ": " + line;
    else if (WIFSIGNALED(status))
      failure = "preprocessor ended by signal " + std::to_string(WTERMSIG(status)) + ": " + line;
  }
  if (!failure.empty()) libvelt::error(failure.c_str());
}

// Opens an input in its turn: a stream is read once into a temporary file, which can
// be sized and read again. False, with the input reported and skipped, when it cannot
// be opened.
bool openInTurn(const Input& in, Scratch& scratch, InputFile& input,
                std::unique_ptr<TemporaryFile>& spooled) {
  if (in.stream != nullptr) {
    spooled = std::make_unique<TemporaryFile>(scratch, "input");
    if (!spool(in.stream, spooled->path)) {
      skipUnreadable(in.name, errno);
      return false;
    }
    if (!input.open(spooled->path)) libvelt::error("cannot read a temporary file");
    return true;
  }
  if (input.open(in.name)) return true;
  noteSkipped();  // reported by open
  return false;
}

// An input that failed while its segment was being read: too late to skip, so the
// command fails and the block is undone.
void failOnReadError(const InputFile& input, const char* name) {
  if (input.readError == 0) return;
  errno = input.readError;
  std::perror(name);
  libvelt::error("read failed");
}

// The size of an open input, for its comment; the stream is left at its start.
int64_t sizeOf(InputFile& input) {
  input.seek(0, SEEK_END);
  const int64_t size = input.tell();
  input.seek(0, SEEK_SET);
  return size;
}

// -T and -B: the input cut into blocks compressed on several threads (libvelt/parallel.h).
// One line per segment, in input order, once its block is done; a continuation shows
// its comment, the offset in the file where it begins.
void compressInBlocks(const CommandLine& cl, const std::vector<Input>& inputs, OutputFile& archive,
                      int64_t start) {
  const bool noComment = hasModifier(cl, 'i');
  const bool noName = hasModifier(cl, 'n');
  Scratch scratch;
  std::vector<const char*> names;  // as typed, by the index of the input handed out
  std::unique_ptr<InputFile> input;
  std::unique_ptr<TemporaryFile> spooled;
  std::string comment;
  size_t next = 0;

  libvelt::CompressOptions o;
  o.threads = cl.options.threads < 0 ? 1 : cl.options.threads;
  o.blockSize = cl.options.blockSize != 0 ? cl.options.blockSize : kDefaultBlockSize;
  o.locatorTag = !hasModifier(cl, 't');
  o.verify = !hasModifier(cl, 's');
  o.memoryLimit = cl.options.memoryLimit;
  o.stepLimit = cl.options.stepLimit;
  o.nextInput = [&](libvelt::CompressInput& in) {
    if (input != nullptr) failOnReadError(*input, names.back());
    for (; next < inputs.size(); ++next) {
      const Input& candidate = inputs[next];
      if (candidate.skipped) continue;
      spooled.reset();
      input = std::make_unique<InputFile>();
      if (!openInTurn(candidate, scratch, *input, spooled)) continue;
      const int64_t size = sizeOf(*input);
      char text[32] = {};
      if (size >= 0) std::snprintf(text, sizeof text, "%1.0f", static_cast<double>(size));
      comment = text;
      names.push_back(candidate.name);
      in.in = input.get();
      in.name = noName ? nullptr : candidate.name;
      in.comment = noComment ? nullptr : comment.c_str();
      ++next;
      return true;
    }
    return false;
  };
  uint64_t total = 0;
  int errors = 0;
  o.onSegment = [&](const libvelt::CompressedSegment& s) {
    const char* name = names[static_cast<size_t>(s.input)];
    const bool continued = !s.comment.empty() && s.comment[0] == '+';
    std::printf("%s%s%s %1.0f -> %1.0f\n", name, continued ? " " : "", continued ? s.comment.c_str() : "",
                static_cast<double>(s.inputBytes), static_cast<double>(s.outputBytes));
    total += s.inputBytes;
    if (s.mismatch) {
      std::printf("WARNING: %s: post-processor mismatch: %1.0f -> %1.0f\n", name,
                  static_cast<double>(s.inputBytes), static_cast<double>(s.testedBytes));
      ++errors;
    }
  };
  o.onNote = [](const std::string& text) { std::fprintf(stderr, "note: %s\n", text.c_str()); };
  libvelt::BlockModel model;
  model.config = cl.configText.c_str();
  model.args = cl.configArgs;
  libvelt::compressBlocks(model, &archive, o);
  if (input != nullptr) failOnReadError(*input, names.back());
  std::printf("%s %1.0f -> %1.0f (%d errors)\n", cl.archiveName.c_str(), static_cast<double>(total),
              static_cast<double>(archive.tell() - start), errors);
}

}  // namespace

void withPreprocessed(const std::string& command, const char* name,
                      const std::function<void(const std::string& path)>& use) {
  Scratch scratch;
  TemporaryFile preprocessed(scratch, "velt.tmp");
  runPreprocessor(command, name, preprocessed.path);
  use(preprocessed.path);
}

void commandCompress(CommandLine& cl) {
  const bool noComment = hasModifier(cl, 'i');
  const bool noName = hasModifier(cl, 'n');
  const bool noDigest = hasModifier(cl, 's');
  const bool noTag = hasModifier(cl, 't');
  const char* archiveName = cl.archiveName.c_str();

  // Whatever can fail is found before the archive is touched: the config compiles,
  // and every input opens (or is reported and skipped).
  std::string preprocessor;
  {
    libvelt::VeltlMachine hcomp, pcomp;
    StringWriter command;
    libvelt::compileConfig(cl.configText.c_str(), cl.configArgs, hcomp, pcomp, &command);
    preprocessor = command.str;
  }
  // -T or -B: blocks on several threads. A preprocessor's output is not cut: a pcomp
  // program that undoes it sees each block from a fresh start.
  bool inBlocks = cl.options.threads >= 0 || cl.options.blockSize != 0;
  if (inBlocks && !preprocessor.empty()) {
    std::fprintf(stderr, "note: a config with a preprocessor is compressed as one block on one thread\n");
    inBlocks = false;
  }
  struct stat existingArchive;
  const struct stat* existing = stat(archiveName, &existingArchive) == 0 ? &existingArchive : nullptr;
  std::vector<Input> inputs = checkInputs(cl, existing);
  // Reports sent into the archive itself (vorav a ... >> archive) would corrupt it.
  struct stat out;
  if (cl.command == 'a' && existing != nullptr && fstat(1, &out) == 0 && sameFile(out, *existing)) {
    std::fprintf(stderr, "standard output: Is the archive being written\n");
    std::exit(1);
  }

  auto archive = std::make_unique<OutputFile>();
  auto command = std::make_unique<StringWriter>();
  const int64_t start = openArchive(*archive, archiveName, cl.command == 'a', existing);
  // The new block goes after an incomplete one as after any other bytes; say so.
  const int64_t incomplete = cl.command == 'a' ? incompleteLastBlock(archiveName) : -1;
  std::printf("Appending %s at %1.0f\n", archiveName, static_cast<double>(start));
  if (incomplete >= 0)
    std::printf("WARNING: %s: incomplete block at %1.0f\n", archiveName, static_cast<double>(incomplete));

  if (inBlocks) {
    compressInBlocks(cl, inputs, *archive, start);
    archive->close();
    return;
  }

  auto compressor = std::make_unique<libvelt::Compressor>();
  compressor->attachOutput(archive.get());
  compressor->setStepLimit(cl.options.stepLimit);
  if (!noTag) compressor->writeLocatorTag();
  compressor->beginBlock(cl.configText.c_str(), cl.configArgs, command.get());
  if (!noDigest) compressor->setVerification(true);

  Scratch scratch;
  int64_t segmentStart = start;
  int64_t totalInput = 0;
  int errors = 0;
  for (const Input& in : inputs) {
    if (in.skipped) continue;
    const char* name = in.name;
    libvelt::Sha1 fileDigest;
    auto input = std::make_unique<InputFile>();
    std::unique_ptr<TemporaryFile> spooled;
    if (!openInTurn(in, scratch, *input, spooled)) continue;
    const int64_t size = sizeOf(*input);
    // Read for its digest before its segment begins, so that a file that cannot be
    // read in full is still skipped like one that cannot be opened.
    if (!noDigest) {
      char chunk[16384];
      for (int n; (n = input->read(chunk, sizeof chunk)) > 0;)
        fileDigest.write(reinterpret_cast<const uint8_t*>(chunk), static_cast<size_t>(n));
      input->seek(0, SEEK_SET);
      if (input->readError != 0) {
        skipUnreadable(name, input->readError);
        continue;
      }
    }
    // Summed in unsigned arithmetic: what a stream reports as its size must not
    // overflow the total.
    totalInput = static_cast<int64_t>(static_cast<uint64_t>(totalInput) + static_cast<uint64_t>(size));
    compressor->attachInput(input.get());

    char comment[32] = {};
    if (size >= 0) std::snprintf(comment, sizeof comment, "%1.0f", static_cast<double>(size));
    compressor->beginSegment(noName ? nullptr : name, noComment ? nullptr : comment);
    std::unique_ptr<TemporaryFile> preprocessed;
    if (!command->str.empty()) {
      input->close();
      preprocessed = std::make_unique<TemporaryFile>(scratch, "velt.tmp");
      runPreprocessor(command->str, spooled ? spooled->path : std::string(name), preprocessed->path);
      if (!input->open(preprocessed->path)) {
        std::perror(preprocessed->path.c_str());
        std::exit(1);
      }
    }

    while (compressor->compressBytes(kProgressStep)) {
      std::printf("%s %1.0f -> %1.0f \r", name, static_cast<double>(input->tell()),
                  static_cast<double>(archive->tell() - segmentStart));
      std::fflush(stdout);
    }
    failOnReadError(*input, name);  // the segment has begun: failing undoes the block
    int64_t testedSize = -1;
    const uint8_t* digest = compressor->finishSegment(&testedSize);
    std::printf("%s %1.0f -> %1.0f\n", name, static_cast<double>(input->tell()),
                static_cast<double>(archive->tell() - segmentStart));
    input->close();
    segmentStart = archive->tell();

    if (!noDigest && std::memcmp(fileDigest.result(), digest, 20) != 0) {
      std::printf("WARNING: %s: post-processor mismatch: %1.0f -> %1.0f\n", name,
                  static_cast<double>(size), static_cast<double>(testedSize));
      ++errors;
    }
  }

  compressor->finishBlock();
  const int64_t end = archive->tell();
  archive->close();
  std::printf("%s %1.0f -> %1.0f (%d errors)\n", archiveName, static_cast<double>(totalInput),
              static_cast<double>(end - start), errors);
  memoryReport(compressor->predictor());
  // Written out and closed here, where a failure still undoes the block; main's
  // finishCommand then makes it permanent.
  archive->close();
}
