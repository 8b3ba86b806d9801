// The command m: its totals against the archives c writes, the costs its observer adds
// up for models whose costs are known beforehand, its output and its chart.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "libvelt/compiler.h"
#include "libvelt/predictor.h"
#include "predictor_headers.h"
#include "support/velt_test.h"
#include "tool/model_cost.h"

namespace {

using namespace velttest;

struct Totals {
  double input = -1, coded = -1, framing = -1, archive = -1;
};

// The figures of the first two lines of m's output.
Totals totalsOf(const std::string& out) {
  Totals t;
  const size_t arrow = out.find(" -> ");
  const size_t space = out.rfind(' ', arrow - 1);
  if (arrow == std::string::npos || space == std::string::npos) return t;
  std::sscanf(out.c_str() + space, " %lf -> %lf bytes", &t.input, &t.coded);
  const size_t second = out.find("\nframing ");
  if (second != std::string::npos)
    std::sscanf(out.c_str() + second, "\nframing %lf bytes, archive %lf bytes", &t.framing, &t.archive);
  return t;
}

// What c writes around the coded data of one segment: the locator tag, "vLT", level,
// type, the header with its length, the segment's start (name and comment, each with
// a 0, and the reserved byte), then four zeros, 0xFD and the digest, and 0xFF.
double framingOf(const std::string& archive, const std::string& name, const std::string& comment) {
  const double header = static_cast<unsigned char>(archive[18]) + 256.0 * static_cast<unsigned char>(archive[19]);
  return 13 + 5 + 2 + header + (1 + name.size() + 1 + comment.size() + 1 + 1) + 4 + 21 + 1;
}

TEST(MeasureCommand, TotalsEqualWhatCompressWrites) {
  struct Case {
    std::string config;  // path of the config
    std::vector<std::string> files;
  };
  const std::string levels = sourceDir() + "/configs/";
  // A preprocessor that copies: m must run it and code its output, as c does.
  TempDir configs;
  writeFile(configs.file("copy.cfg"), "comp 1 0 0 3 1 0 icm 12 hcomp a<<= 8 *d=a halt pcomp cp ; a> 255 ifnot out endif halt end");
  const std::vector<std::string> samples = {"text.txt", "code.elf", "source.h", "zeros.bin", "one.txt", "empty.bin"};
  const std::vector<Case> cases = {
      {levels + "level1.cfg", samples},
      {levels + "level2.cfg", samples},
      {levels + "level3.cfg", samples},
      {testData("vectors/allcomp.cfg"), {"text.txt", "empty.bin"}},
      {testData("vectors/identity.cfg"), {"code.elf"}},  // a pcomp program is coded too
      {testData("vectors/stored.cfg"), {"random.bin", "empty.bin"}},  // no components
      {configs.file("copy.cfg"), {"source.h"}},
  };
  for (const Case& c : cases) {
    for (const std::string& file : c.files) {
      SCOPED_TRACE(c.config + " " + file);
      TempDir dir;
      const std::string data = readFile(testData("vectors/" + file));
      writeFile(dir.file(file), data);
      const ToolResult measured = runTool({"m", c.config, file}, dir.path());
      ASSERT_EQ(measured.status, 0) << measured.err;
      const ToolResult compressed = runTool({"c", c.config, "arc", file}, dir.path());
      ASSERT_EQ(compressed.status, 0) << compressed.err;
      const std::string archive = readFile(dir.file("arc.velt"));

      const Totals t = totalsOf(measured.out);
      EXPECT_EQ(t.input, static_cast<double>(data.size())) << measured.out;
      EXPECT_EQ(t.archive, static_cast<double>(archive.size())) << measured.out;
      const double framing = framingOf(archive, file, std::to_string(data.size()));
      EXPECT_EQ(t.framing, framing) << measured.out;
      EXPECT_EQ(t.coded, static_cast<double>(archive.size()) - framing) << measured.out;
    }
  }
}

// Bits a coder spends on a bit given the 15-bit probability p of a 1.
double coderCost(int p, int bit) {
  const double p16 = 2.0 * p + 1;
  return -std::log2((bit ? p16 : 65536 - p16) / 65536);
}

int onesIn(const std::string& data, size_t from, size_t to) {
  int ones = 0;
  for (size_t k = from; k < to; ++k) ones += __builtin_popcount(static_cast<unsigned char>(data[k]));
  return ones;
}

TEST(MeasureCost, ConstantsCostWhatTheirProbabilitiesGive) {
  // const 153 predicts logistic(100) = 27089, const 103 logistic(-100) = 5678.
  libvelt::VeltlMachine hcomp, pcomp;
  libvelt::compileConfig("comp 0 0 0 0 2 0 const 153 1 const 103 hcomp halt end", nullptr, hcomp, pcomp, nullptr);
  libvelt::Predictor predictor(&hcomp);
  predictor.init();
  ModelCost cost(predictor);
  predictor.observer = &cost;
  const std::string data = randomBytes(5000, 7);  // two windows: 4096 bytes and 904
  for (unsigned char c : data)
    for (int k = 7; k >= 0; --k) {
      predictor.predict();
      predictor.update((c >> k) & 1);
    }

  ASSERT_EQ(cost.components(), 2);
  ASSERT_EQ(cost.bytes(), 5000u);
  ASSERT_EQ(cost.windows(), 2u);
  EXPECT_EQ(cost.windowBytes(1), 904u);
  const size_t bounds[] = {0, 4096, 5000};
  const int probability[] = {27089, 5678};
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(cost.hasInputs(i));
    double total = 0;
    for (size_t w = 0; w < 2; ++w) {
      const int ones = onesIn(data, bounds[w], bounds[w + 1]);
      const int zeros = static_cast<int>(8 * (bounds[w + 1] - bounds[w])) - ones;
      const double bits = ones * coderCost(probability[i], 1) + zeros * coderCost(probability[i], 0);
      EXPECT_NEAR(cost.windowBitsPerByte(w, i), bits / static_cast<double>(bounds[w + 1] - bounds[w]), 1e-9);
      total += bits;
    }
    EXPECT_NEAR(cost.bits(i), total, 1e-6);
    EXPECT_NEAR(cost.bitsPerByte(i), total / 5000, 1e-9);
  }
}

TEST(MeasureCost, BeatingTheBestInputIsStrictlyBetterThanEveryInput) {
  // A mixer over two constants; its output is set by hand for each case.
  libvelt::VeltlMachine machine;
  placeHeader(machine, {libvelt::kConst, 153, libvelt::kConst, 103, libvelt::kMix2, 0, 0, 1, 16, 0}, 3);
  libvelt::Predictor predictor(&machine);
  predictor.init();
  struct Case {
    int mixed, bit;
    bool beats;
  };
  // The inputs are 100 and -100 (probabilities 27089 and 5678 of a 1).
  const Case cases[] = {
      {200, 1, true},  {100, 1, false},  // as good as the better input is no win
      {50, 1, false},  {-150, 0, true},  {-100, 0, false}, {200, 0, false}, {-2048, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mixed);
    ModelCost cost(predictor);
    predictor.outputs[2] = c.mixed;
    cost.observeBit(predictor, c.bit);
    EXPECT_TRUE(cost.hasInputs(2));
    EXPECT_EQ(cost.beatShare(2), c.beats ? 1.0 : 0.0);
    EXPECT_NEAR(cost.bits(2), coderCost(predictor.logistic(c.mixed), c.bit), 1e-12);
  }
}

TEST(MeasureCommand, ListsComponentsAsTheModelPrinterAndTheCostliestWindows) {
  TempDir dir;
  std::mt19937 rng(3);
  std::string data = readFile(testData("vectors/text.txt")) + readFile(testData("vectors/code.elf"));
  while (data.size() < 12 * 4096) data += static_cast<char>(rng() % 4 ? 'a' : rng());
  writeFile(dir.file("in"), data);
  const ToolResult r = runTool({"m", testData("vectors/allcomp.cfg"), "in"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string out = withoutTimingLine(r.out);
  std::vector<std::string> lines;
  for (size_t at = 0, end; at < out.size(); at = end + 1) {
    end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
  }
  ASSERT_EQ(lines.size(), 2u + 1 + 10 + 1 + 10);
  EXPECT_EQ(lines[2], "component                   bits/byte  beats best input");
  const char* const components[] = {"0 const 160", "1 cm 16 4",       "2 icm 12",           "3 isse 14 2",
                                    "4 match 16 18", "5 avg 1 3 128", "6 mix2 8 4 5 16 255", "7 mix 10 0 7 12 255",
                                    "8 sse 8 7 32 255", "9 mix2 0 7 8 20 0"};
  for (int i = 0; i < 10; ++i) {
    const std::string& line = lines[3 + static_cast<size_t>(i)];
    EXPECT_EQ(line.substr(0, 2 + std::string(components[i]).size() + 1), "  " + std::string(components[i]) + " ");
    // Only components with inputs show how often they beat them.
    EXPECT_EQ(line.back() == '%', i >= 3 && i != 4) << line;
  }
  EXPECT_EQ(lines[13], "costliest 4 KiB windows        offset  bits/byte");
  // Twelve windows, the ten costliest listed, costliest first.
  double previous = 1e9;
  std::vector<bool> listed(12);
  for (size_t k = 14; k < 24; ++k) {
    double offset = -1, bits = -1;
    ASSERT_EQ(std::sscanf(lines[k].c_str(), "%lf %lf", &offset, &bits), 2) << lines[k];
    EXPECT_LE(bits, previous);
    previous = bits;
    ASSERT_EQ(std::fmod(offset, 4096), 0) << lines[k];
    ASSERT_LT(offset, 12 * 4096);
    EXPECT_FALSE(listed[static_cast<size_t>(offset / 4096)]);
    listed[static_cast<size_t>(offset / 4096)] = true;
  }
  // The runs of 'a' and noise cost less than the text at the start.
  EXPECT_TRUE(listed[0]);
}

// Parses an SVG file with a plain XML parser and prints, per polyline, its point count.
const char* const kChartCheck = R"(
import sys, xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
ns = '{http://www.w3.org/2000/svg}'
assert root.tag == ns + 'svg', root.tag
counts = []
for line in root.iter(ns + 'polyline'):
    points = line.get('points').split()
    for p in points:
        x, y = p.split(',')
        float(x), float(y)
    counts.append(str(len(points)))
print(' '.join(counts))
)";

TEST(MeasureCommand, ChartIsSvgWithTwoPointsPerWindowAndSeries) {
  struct Case {
    std::string config;
    size_t bytes;
    std::string counts;  // points per polyline
  };
  const Case cases[] = {
      {sourceDir() + "/configs/level2.cfg", 3 * 4096 + 1, "8 8 8 8"},  // final and three more
      {sourceDir() + "/configs/level1.cfg", 4096, "2 2"},              // only two components
      {sourceDir() + "/configs/level1.cfg", 0, "0 0"},                 // no windows at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config + " " + std::to_string(c.bytes));
    TempDir dir;
    writeFile(dir.file("in&<name>"), randomBytes(c.bytes, 11));
    const ToolResult r = runTool({"m", c.config, "in&<name>", "chart.svg"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const ToolResult parsed = runProgram({"/bin/sh", "-c", "exec python3 -c \"$1\" \"$2\"", "sh", kChartCheck,
                                          dir.file("chart.svg")});
    if (parsed.status == 127) GTEST_SKIP() << "no python3";
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    EXPECT_EQ(parsed.out, c.counts + "\n");
  }
}

TEST(MeasureCommand, MissingNamesAndUnreadableFiles) {
  TempDir dir;
  const std::string config = sourceDir() + "/configs/level1.cfg";
  const ToolResult noInput = runTool({"m", config}, dir.path());
  EXPECT_EQ(noInput.status, 1);
  EXPECT_EQ(noInput.out.rfind("vorav v6.23", 0), 0u) << noInput.out;
  const ToolResult missing = runTool({"m", config, "absent"}, dir.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("absent"), std::string::npos);
  writeFile(dir.file("in"), "abc");
  const ToolResult badChart = runTool({"m", config, "in", dir.file("no/such/folder.svg")}, dir.path());
  EXPECT_EQ(badChart.status, 1);
  EXPECT_NE(badChart.err.find("folder.svg"), std::string::npos);
}

TEST(MeasureCommand, CountsTheBytesOfAPipe) {
  TempDir dir;
  const std::string command = "head -c 3000 /dev/zero | '" + voravPath() + "' m '" + sourceDir() +
                              "/configs/level1.cfg' /dev/stdin > '" + dir.file("out") + "'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string out = readFile(dir.file("out"));
  EXPECT_EQ(totalsOf(out).input, 3000.0) << out;
}

}  // namespace
