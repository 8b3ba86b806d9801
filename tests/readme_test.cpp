// The examples of README.md print what the README shows: each command is run, as the
// README says, in a copy of tests/data/vectors with configs/ copied into it.
#include "support/velt_test.h"

#include <filesystem>
#include <sstream>

namespace {

using velttest::runTool;

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    line = line.substr(line.rfind('\r') == std::string::npos ? 0 : line.rfind('\r') + 1);  // progress
    while (!line.empty() && line.back() == ' ') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The indented README block that starts with the line "    " + first, without indent.
std::vector<std::string> readmeBlock(const std::vector<std::string>& readme, const std::string& first) {
  std::vector<std::string> block;
  for (size_t i = 0; i < readme.size(); ++i) {
    if (readme[i] != "    " + first) continue;
    for (size_t j = i; j < readme.size() && readme[j].rfind("    ", 0) == 0; ++j) block.push_back(readme[j].substr(4));
    break;
  }
  return block;
}

// Whether the README shows the command line as an example.
bool showsCommand(const std::vector<std::string>& readme, const std::string& command) {
  for (const std::string& line : readme)
    if (line.rfind("    " + command, 0) == 0 &&
        (line.size() == command.size() + 4 || line[command.size() + 4] == ' '))
      return true;
  return false;
}

}  // namespace

TEST(Readme, ExamplesPrintWhatTheReadmeShows) {
  const std::vector<std::string> readme = linesOf(velttest::readFile(velttest::sourceDir() + "/README.md"));
  velttest::TempDir dir;
  namespace fs = std::filesystem;
  for (const auto& entry : fs::directory_iterator(velttest::testData("vectors")))
    fs::copy(entry.path(), dir.file(entry.path().filename().string()));
  fs::copy(velttest::sourceDir() + "/configs", dir.file("configs"));

  // In README order, as each depends on the archive the earlier ones wrote.
  // The flag: whether the README shows what it prints.
  const std::vector<std::pair<std::vector<std::string>, bool>> commands = {
      {{"s", "text.txt", "code.elf"}, true},
      {{"c", "configs/level2.cfg", "notes", "text.txt", "code.elf"}, true},
      {{"a", "configs/level1.cfg", "notes", "zeros.bin"}, false},
      {{"d", "notes"}, true},
      {{"l", "notes"}, true},
      {{"t", "xor.cfg", "p", "65"}, true},
  };
  for (const auto& [args, shown] : commands) {
    std::string command = "vorav";
    for (const std::string& a : args) command += " " + a;
    EXPECT_TRUE(showsCommand(readme, command)) << command;
    const velttest::ToolResult r = runTool(args, dir.path());
    ASSERT_EQ(r.status, 0) << command << "\n" << r.err;
    if (!shown) continue;
    std::vector<std::string> out = linesOf(r.out);
    while (!out.empty() && out.front().empty()) out.erase(out.begin());
    ASSERT_FALSE(out.empty()) << command;
    const std::vector<std::string> block = readmeBlock(readme, out.front());
    ASSERT_FALSE(block.empty()) << command << ": the README shows no output starting with " << out.front();
    // Every line the README shows, in order; "..." stands for lines left out, and any
    // timing line for the one printed.
    size_t at = 0;
    bool abridged = false;
    for (const std::string& line : block) {
      if (line.find_first_not_of(' ') != std::string::npos && line.substr(line.find_first_not_of(' ')) == "...") {
        abridged = true;
        continue;
      }
      const bool timing = velttest::isTimingLine(line);
      while (at < out.size() && !(out[at] == line || (timing && velttest::isTimingLine(out[at])))) {
        EXPECT_TRUE(abridged) << command << ": the README leaves out \"" << out[at] << "\"";
        ++at;
      }
      EXPECT_LT(at, out.size()) << command << ": the README shows \"" << line << "\", which is not printed";
      ++at;
      abridged = false;
    }
  }
  // r: identity.cfg's pcomp copies its input.
  const velttest::ToolResult r = runTool({"r", "identity.cfg", "p", "text.txt", "copy"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(showsCommand(readme, "vorav r identity.cfg p text.txt copy"));
  EXPECT_EQ(velttest::readFile(dir.file("copy")), velttest::readFile(dir.file("text.txt")));
}
