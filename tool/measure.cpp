// The command m: measures a config's model on a file. It compresses the file in memory
// exactly as c would, with an observer on the predictor that prices every component's
// prediction, and prints the total, one line per component and the costliest windows
// of the input; with a second name it also writes a chart of the cost along the input.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "libvelt/compressor.h"
#include "tool/commands.h"
#include "tool/cost_chart.h"
#include "tool/model_cost.h"
#include "tool/model_print.h"
#include "tool/streams.h"

namespace {

constexpr size_t kCostliestWindows = 10;
// Bytes that end every segment after its coded data: four zeros, 0xFD and a digest.
constexpr int64_t kSegmentTrailer = 4 + 1 + 20;

// Counts the bytes of an archive nobody keeps.
class ByteCounter : public libvelt::Writer {
public:
  void put(int) override { ++count; }
  void write(const char*, int n) override { count += n; }
  int64_t count = 0;
};

std::vector<std::string> componentTexts(const libvelt::VeltlMachine& hcomp, int n) {
  std::vector<std::string> texts;
  const int64_t size = static_cast<int64_t>(hcomp.header.size);
  int64_t at = 7;
  for (int i = 0; i < n && at < size; ++i) {
    texts.push_back(componentText(i, &hcomp.header[static_cast<uint64_t>(at)], size - at));
    at += libvelt::componentLength[hcomp.header[static_cast<uint64_t>(at)]];
  }
  return texts;
}

void printComponents(const ModelCost& cost, const std::vector<std::string>& texts) {
  std::printf("component                   bits/byte  beats best input\n");
  for (int i = 0; i < cost.components(); ++i) {
    std::printf("  %-24s %10.4f", texts[static_cast<size_t>(i)].c_str(), cost.bitsPerByte(i));
    if (cost.hasInputs(i)) std::printf(" %16.2f%%", 100 * cost.beatShare(i));
    std::printf("\n");
  }
}

void printCostliestWindows(const ModelCost& cost) {
  const int last = cost.components() - 1;
  std::vector<size_t> order(cost.windows());
  for (size_t w = 0; w < order.size(); ++w) order[w] = w;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return cost.windowBitsPerByte(a, last) > cost.windowBitsPerByte(b, last);
  });
  order.resize(std::min(order.size(), kCostliestWindows));
  std::printf("costliest 4 KiB windows        offset  bits/byte\n");
  for (const size_t w : order)
    std::printf("  %34.0f %10.4f\n", static_cast<double>(w * ModelCost::kWindowBytes), cost.windowBitsPerByte(w, last));
}

void writeChart(const char* chartName, const char* inputName, const ModelCost& cost,
                const std::vector<std::string>& texts) {
  std::vector<ChartSeries> series;
  for (const int i : chartedComponents(cost)) {
    char figure[32];
    std::snprintf(figure, sizeof figure, "%.4f", cost.bitsPerByte(i));
    const std::string role = i == cost.components() - 1 ? "final prediction: " : "";
    series.push_back({i, role + texts[static_cast<size_t>(i)] + " (" + figure + " bits/byte)"});
  }
  const std::string svg = costChart(cost, series, std::string("bits per byte along ") + inputName);
  OutputFile chart;
  if (!chart.open(chartName, "wb")) std::exit(1);  // reported by open
  chart.write(svg.data(), static_cast<int>(svg.size()));
  chart.close();
}

}  // namespace

void commandMeasure(CommandLine& cl) {
  if (cl.cursor >= cl.argc) usageExit();
  const char* name = cl.argv[cl.cursor++];
  const char* chartName = cl.cursor < cl.argc ? cl.argv[cl.cursor++] : nullptr;

  auto input = std::make_unique<InputFile>();
  if (!input->open(name)) std::exit(1);  // reported by open
  input->seek(0, SEEK_END);
  const int64_t size = input->tell();
  input->seek(0, SEEK_SET);
  char comment[32] = {};
  if (size >= 0) std::snprintf(comment, sizeof comment, "%1.0f", static_cast<double>(size));

  // The archive c would write: locator tag, block, one segment named as typed with
  // its size as comment and a digest.
  const clock_t start = clock();
  ByteCounter archive;
  StringWriter command;
  auto compressor = std::make_unique<libvelt::Compressor>();
  compressor->attachOutput(&archive);
  compressor->setStepLimit(cl.options.stepLimit);
  compressor->writeLocatorTag();
  compressor->beginBlock(cl.configText.c_str(), cl.configArgs, &command);
  compressor->setVerification(true);
  compressor->beginSegment(name, comment);
  const int64_t dataStart = archive.count;

  libvelt::Predictor& predictor = compressor->predictor();
  std::unique_ptr<ModelCost> cost;
  int64_t inputBytes = 0;
  auto compress = [&](InputFile& source) {
    compressor->attachInput(&source);
    // The post-processor selection comes first and is not part of the input: only
    // the input's bits are observed.
    compressor->compressBytes(0);
    cost = std::make_unique<ModelCost>(predictor);
    predictor.observer = cost.get();
    compressor->compressBytes(-1);
    predictor.observer = nullptr;
    // A pipe cannot tell its offset: then the bytes the model saw are the count.
    inputBytes = source.tell();
    if (inputBytes < 0) inputBytes = static_cast<int64_t>(cost->bytes());
    compressor->finishSegment();
  };
  if (command.str.empty()) {
    compress(*input);
  } else {
    input->close();
    withPreprocessed(command.str, name, [&](const std::string& path) {
      InputFile preprocessed;
      if (!preprocessed.open(path)) std::exit(1);  // reported by open
      compress(preprocessed);
    });
  }
  const int64_t coded = archive.count - dataStart - kSegmentTrailer;
  compressor->finishBlock();
  const double seconds = static_cast<double>(clock() - start) / CLOCKS_PER_SEC;

  const double bitsPerByte = inputBytes == 0 ? 0.0 : 8.0 * static_cast<double>(coded) / static_cast<double>(inputBytes);
  std::printf("%s %1.0f -> %1.0f bytes, %1.4f bits/byte, %1.2f seconds\n", name, static_cast<double>(inputBytes),
              static_cast<double>(coded), bitsPerByte, seconds);
  std::printf("framing %1.0f bytes, archive %1.0f bytes\n", static_cast<double>(archive.count - coded),
              static_cast<double>(archive.count));
  const std::vector<std::string> texts = componentTexts(compressor->hcompMachine(), cost->components());
  if (cost->components() > 0) {
    printComponents(*cost, texts);
    printCostliestWindows(*cost);
  }
  if (chartName != nullptr) writeChart(chartName, name, *cost, texts);
}
