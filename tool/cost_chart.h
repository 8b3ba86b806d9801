// The chart of a model's cost along its input, as an SVG document.
#ifndef VORAV_COST_CHART_H
#define VORAV_COST_CHART_H

#include <string>
#include <vector>

#include "tool/model_cost.h"

struct ChartSeries {
  int component;      // whose windows are drawn
  std::string label;  // its legend text
};

// Bits per byte in each window of the cost, one step line per series (two points per
// window: its start and its end), with axes, grid, title and legend.
std::string costChart(const ModelCost& cost, const std::vector<ChartSeries>& series, const std::string& title);

#endif
