// Hostile input for the reader: every truncation of a small archive of each model, and
// truncations of the test vectors, must end the commands d and l either normally or
// with one "velt error: ..." line and status 1: never a crash, a sanitizer report or a
// hang.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "coding_fixtures.h"

namespace {

using namespace velttest;
namespace fs = std::filesystem;

// The command's outcome is acceptable: success without error output, or status 1 with
// exactly one library error line.
::testing::AssertionResult endsCleanly(const ToolResult& r) {
  if (r.status == 0 && r.err.empty()) return ::testing::AssertionSuccess();
  const bool oneLine = r.err.find('\n') == r.err.size() - 1;
  if (r.status == 1 && r.err.rfind("velt error: ", 0) == 0 && oneLine) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << r.status << ", stderr: " << r.err;
}

class Truncation : public ::testing::Test {
protected:
  // Runs d and l on the first n bytes of archive.
  void checkPrefix(const std::string& archive, size_t n, const std::string& label) {
    writeFile(dir.file("cut.velt"), archive.substr(0, n));
    for (const char* command : {"d", "l"}) {
      const ToolResult r = runTool({command, "cut", "out"}, dir.path(), "", 60);
      EXPECT_TRUE(endsCleanly(r)) << label << ": " << command << " on " << n << " of " << archive.size()
                                  << " bytes";
    }
  }
  TempDir dir;
};

TEST_F(Truncation, EveryCutOfASmallArchiveOfEachModel) {
  const std::string tools = fs::path(voravPath()).parent_path().string();
  const char* path = std::getenv("PATH");
  setenv("PATH", (tools + ":" + (path ? path : "")).c_str(), 1);  // preprocessors built beside vorav

  std::vector<std::string> models;
  for (const auto& entry : fs::directory_iterator(sourceDir() + "/configs"))
    if (entry.path().extension() == ".cfg") models.push_back(entry.path().string());
  std::sort(models.begin(), models.end());
  writeFile(dir.file("stored.cfg"), "comp 0 0 0 0 0 hcomp post 0 end\n");
  models.push_back(dir.file("stored.cfg"));
  models.push_back(testData("vectors/xor.cfg"));
  writeFile(dir.file("a"), patternedBytes(120, 1));
  writeFile(dir.file("b"), randomBytes(30, 2));

  for (const std::string& model : models) {
    const ToolResult made = runTool({"c", model, "arc", "a", "b"}, dir.path());
    if (made.status != 0 && made.err.find("not found") != std::string::npos) {
      std::printf("note: %s left out: %s", model.c_str(), made.err.c_str());
      continue;
    }
    ASSERT_EQ(made.status, 0) << model << made.err;
    const std::string archive = readFile(dir.file("arc.velt"));
    for (size_t n = 0; n <= archive.size(); ++n) checkPrefix(archive, n, model);
  }
}

TEST_F(Truncation, CutsOfTheVectors) {
  for (const auto& entry : fs::directory_iterator(testData("vectors"))) {
    if (entry.path().extension() != ".velt") continue;
    const std::string archive = readFile(entry.path().string());
    for (size_t n = 0; n < archive.size(); n += 53) checkPrefix(archive, n, entry.path().filename().string());
  }
}

}  // namespace
