// The commands a and c: compress files into one new block of an archive.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "libvelt/compressor.h"
#include "libvelt/sha1.h"
#include "tool/commands.h"
#include "tool/streams.h"

namespace {

constexpr int kProgressStep = 100000;
const char* const kTempName = "velt.tmp";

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

// Runs the config's preprocessor on the file and reopens input on its output file.
void runPreprocessor(const std::string& command, const char* name, InputFile& input) {
  input.close();
  const std::string line = command + " " + shellQuote(name) + " " + kTempName;
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  const int status = std::system(line.c_str());
  (void)status;  // the preprocessor's exit status is not examined
  if (!input.open(kTempName)) {
    std::perror(kTempName);
    std::exit(1);
  }
}

}  // namespace

void commandCompress(CommandLine& cl) {
  const bool noComment = hasModifier(cl, 'i');
  const bool noName = hasModifier(cl, 'n');
  const bool noDigest = hasModifier(cl, 's');
  const bool noTag = hasModifier(cl, 't');
  const char* archiveName = cl.archiveName.c_str();

  auto archive = std::make_unique<OutputFile>();
  auto command = std::make_unique<StringWriter>();
  if (!archive->open(archiveName, cl.command == 'c' ? "wb" : "ab")) {
    std::perror(archiveName);
    std::exit(1);
  }
  archive->seek(0, SEEK_END);
  const int64_t start = archive->tell();
  std::printf("Appending %s at %1.0f\n", archiveName, static_cast<double>(start));

  auto compressor = std::make_unique<libvelt::Compressor>();
  compressor->attachOutput(archive.get());
  if (!noTag) compressor->writeLocatorTag();
  compressor->beginBlock(cl.configText.c_str(), cl.configArgs, command.get());
  if (!noDigest) compressor->setVerification(true);

  int64_t segmentStart = start;
  int64_t totalInput = 0;
  int errors = 0;
  for (int i = cl.cursor; i < cl.argc; ++i) {
    const char* name = cl.argv[i];
    libvelt::Sha1 fileDigest;
    auto input = std::make_unique<InputFile>();
    if (!input->open(name)) continue;  // reported by open; the file is skipped
    compressor->attachInput(input.get());

    input->seek(0, SEEK_END);
    const int64_t size = input->tell();
    // Summed in unsigned arithmetic: what a stream reports as its size (a directory
    // opened as a file reports the largest offset) must not overflow the total.
    totalInput = static_cast<int64_t>(static_cast<uint64_t>(totalInput) + static_cast<uint64_t>(size));
    input->seek(0, SEEK_SET);

    char comment[32] = {};
    if (size >= 0) std::snprintf(comment, sizeof comment, "%1.0f", static_cast<double>(size));
    compressor->beginSegment(noName ? nullptr : name, noComment ? nullptr : comment);

    if (!noDigest) {
      for (int c; (c = input->get()) >= 0;) fileDigest.put(c);
      input->seek(0, SEEK_SET);
    }
    const char* tempName = "";
    if (!command->str.empty()) {
      runPreprocessor(command->str, name, *input);
      tempName = kTempName;
    }

    while (compressor->compressBytes(kProgressStep)) {
      std::printf("%s %1.0f -> %1.0f \r", name, static_cast<double>(input->tell()),
                  static_cast<double>(archive->tell() - segmentStart));
      std::fflush(stdout);
    }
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
    if (*tempName != 0) std::remove(tempName);
  }

  compressor->finishBlock();
  std::printf("%s %1.0f -> %1.0f (%d errors)\n", archiveName, static_cast<double>(totalInput),
              static_cast<double>(archive->tell() - start), errors);
  memoryReport(compressor->encoder.predictor);
}
