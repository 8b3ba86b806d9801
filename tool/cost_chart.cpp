/*
 * Builds the whole chart as one SVG string, appended from top to bottom. A first pass over the
 * windows finds the highest value, which fixes the vertical scale; two lambdas then map offsets
 * and bits per byte to drawing units, and the grid, axes, step lines and legend all go through
 * them or the shared layout constants. Since SVG paints in document order, the order of the
 * appends decides what lies on top. Numbers and fixed markup go through a bounded formatter, while
 * the title and series labels are escaped and appended directly.
 */
#include "tool/cost_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace {

// Drawing area in SVG units: the plot, with room for labels left and below and for
// the legend under the axis title.
constexpr double kWidth = 800, kPlotLeft = 70, kPlotRight = 780, kPlotTop = 40, kPlotBottom = 330;
constexpr double kLegendTop = 386, kLegendRow = 20;
// Indexed modulo 4 together with kStrokes, so both arrays must keep four entries; a fifth series
// looks like the first.
const char* const kColours[] = {"#000000", "#d62728", "#1f77b4", "#2ca02c"};
const char* const kStrokes[] = {"stroke-width=\"3\"", "stroke-width=\"1.5\" stroke-dasharray=\"8 4\"",
                                "stroke-width=\"1.5\" stroke-dasharray=\"4 4\"",
                                "stroke-width=\"1.5\" stroke-dasharray=\"2 3\""};

// Output beyond 511 characters is cut off, because vsnprintf returns the length it wanted rather
// than the length it stored. Text of unbounded length must therefore be appended to the string
// directly.
void appendf(std::string& out, const char* format, ...) {
  char buffer[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  if (n > 0) out.append(buffer, static_cast<size_t>(std::min<int>(n, sizeof buffer - 1)));
}

// The cast to unsigned char lets the bytes of multibyte UTF-8 characters through even where char
// is signed. Line breaks are dropped along with the other control characters.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char ch : text) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default:
        // Control characters are not allowed in XML 1.0 text.
        if (static_cast<unsigned char>(ch) >= 32 || ch == '\t') out += ch;
    }
  }
  return out;
}

// The smallest of 1, 2, 5 times a power of ten that divides range into at most
// eight steps.
double tickStep(double range) {
  // The step is never below 1, as power starts there. For 30, steps 1 and 2 give 30 and 15
  // intervals, so 5 is returned with 6.
  for (double power = 1;; power *= 10)
    for (const double m : {1.0, 2.0, 5.0})
      if (range / (m * power) <= 8) return m * power;
}

// An offset for an axis label: 3500, 12k, 4.5M.
std::string offsetLabel(double v) {
  char buffer[32];
  // The k form holds until just below ten million: 9500000 becomes 9500k, 12000000 becomes 12M.
  if (v < 10000)
    std::snprintf(buffer, sizeof buffer, "%g", v);
  else if (v < 1e7)
    std::snprintf(buffer, sizeof buffer, "%gk", v / 1e3);
  else
    std::snprintf(buffer, sizeof buffer, "%gM", v / 1e6);
  return buffer;
}

}  // namespace

std::string costChart(const ModelCost& cost, const std::vector<ChartSeries>& series, const std::string& title) {
  const size_t windows = cost.windows();
  // At least 1, so that x() does not divide by zero for an empty input.
  const double bytes = std::max<double>(1, static_cast<double>(cost.bytes()));
  // Starting at 1 keeps yTop above zero for y(), even with no series or no windows.
  double highest = 1;
  for (const ChartSeries& s : series)
    for (size_t w = 0; w < windows; ++w) highest = std::max(highest, cost.windowBitsPerByte(w, s.component));
  const double yStep = tickStep(highest);
  // Rounded up to a whole step so that the top grid line closes the plot: a highest value of 9.3
  // gives step 2 and top 10.
  const double yTop = std::ceil(highest / yStep) * yStep;
  const double height = kLegendTop + kLegendRow * static_cast<double>(series.size()) + 10;
  auto x = [&](double offset) { return kPlotLeft + (kPlotRight - kPlotLeft) * offset / bytes; };
  // SVG's y grows downwards, so 0 maps to kPlotBottom and yTop to kPlotTop.
  auto y = [&](double bpb) { return kPlotBottom - (kPlotBottom - kPlotTop) * bpb / yTop; };

  std::string svg;
  appendf(svg, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  appendf(svg,
          "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
          "font-family=\"sans-serif\" font-size=\"12\">\n",
          kWidth, height, kWidth, height);
  appendf(svg, "<rect width=\"100%%\" height=\"100%%\" fill=\"#ffffff\"/>\n");
  svg += "<text x=\"" + std::to_string(static_cast<int>(kPlotLeft)) + "\" y=\"24\" font-size=\"14\">" +
         escaped(title) + "</text>\n";

  // Grid and labels of the bits-per-byte axis.
  svg += "<g stroke=\"#dddddd\">\n";
  const int yTicks = static_cast<int>(std::lround(yTop / yStep));
  // Starts at 1 because the axis path below draws the line at zero.
  for (int t = 1; t <= yTicks; ++t)
    appendf(svg, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\"/>\n", kPlotLeft, y(t * yStep), kPlotRight,
            y(t * yStep));
  svg += "</g>\n<g text-anchor=\"end\">\n";
  for (int t = 0; t <= yTicks; ++t)
    appendf(svg, "<text x=\"%.2f\" y=\"%.2f\">%g</text>\n", kPlotLeft - 6, y(t * yStep) + 4, t * yStep);
  svg += "</g>\n";
  appendf(svg,
          "<text transform=\"translate(18 %.2f) rotate(-90)\" text-anchor=\"middle\">bits per byte</text>\n",
          (kPlotTop + kPlotBottom) / 2);

  // Ticks and labels of the offset axis.
  const double xStep = tickStep(bytes);
  svg += "<g text-anchor=\"middle\">\n";
  // Rounded down, unlike the other axis, so no tick lies past the end of the input. The small
  // addend keeps the last tick if the quotient falls just short of a whole number.
  const int xTicks = static_cast<int>(std::floor(bytes / xStep + 1e-9));
  for (int t = 0; t <= xTicks; ++t) {
    const double v = t * xStep;
    appendf(svg, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#000000\"/><text x=\"%.2f\" y=\"%.2f\">%s</text>\n",
            x(v), kPlotBottom, x(v), kPlotBottom + 5, x(v), kPlotBottom + 19, offsetLabel(v).c_str());
  }
  svg += "</g>\n";
  appendf(svg, "<text x=\"%.2f\" y=\"%.2f\" text-anchor=\"middle\">offset in the input (bytes), windows of %d bytes</text>\n",
          (kPlotLeft + kPlotRight) / 2, kPlotBottom + 40, static_cast<int>(ModelCost::kWindowBytes));
  appendf(svg, "<path d=\"M%.2f %.2f V%.2f H%.2f\" fill=\"none\" stroke=\"#000000\"/>\n", kPlotLeft, kPlotTop,
          kPlotBottom, kPlotRight);

  // One step line per series. The first (the final prediction) is drawn wide and
  // underneath; the others are dashed, so that lines lying on each other stay apart.
  for (size_t k = 0; k < series.size(); ++k) {
    appendf(svg, "<polyline fill=\"none\" stroke=\"%s\" %s points=\"", kColours[k % 4], kStrokes[k % 4]);
    for (size_t w = 0; w < windows; ++w) {
      const double start = static_cast<double>(w * ModelCost::kWindowBytes);
      // The window's own size ends the line, so a shorter window is drawn only as wide as its
      // data.
      const double end = start + static_cast<double>(cost.windowBytes(w));
      const double v = y(cost.windowBitsPerByte(w, series[k].component));
      // Both points share one height; the polyline's link to the next window's start forms the
      // vertical step.
      appendf(svg, "%s%.2f,%.2f %.2f,%.2f", w == 0 ? "" : " ", x(start), v, x(end), v);
    }
    svg += "\"/>\n";
  }

  for (size_t k = 0; k < series.size(); ++k) {
    const double row = kLegendTop + kLegendRow * static_cast<double>(k);
    // The sample sits 4 units above the text baseline, level with the middle of the letters, and
    // repeats the series' colour and dash pattern.
    appendf(svg, "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"%s\" %s/>\n", kPlotLeft,
            row - 4, kPlotLeft + 28, row - 4, kColours[k % 4], kStrokes[k % 4]);
    appendf(svg, "<text x=\"%.2f\" y=\"%.2f\">", kPlotLeft + 36, row);
    svg += escaped(series[k].label) + "</text>\n";
  }
  svg += "</svg>\n";
  return svg;
}
