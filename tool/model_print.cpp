// The model printer: a block's model as config text that compiles back to it.
#include "tool/model_print.h"

#include <cstdint>
#include <cstdio>

#include "libvelt/machine.h"
#include "tool/listing.h"

std::string componentText(int index, const uint8_t* entry, int64_t available) {
  const int type = entry[0];
  char piece[16];
  std::snprintf(piece, sizeof piece, "%d ", index);
  std::string text = piece;
  text += libvelt::componentName(type);
  const int length = libvelt::componentLength[type];
  for (int j = 1; j < length && j < available; ++j) {
    std::snprintf(piece, sizeof piece, " %d", entry[j]);
    text += piece;
  }
  return text;
}

void printModel(const std::string& hs, const std::string& ps) {
  const uint8_t* h = reinterpret_cast<const uint8_t*>(hs.data());
  const int64_t size = static_cast<int64_t>(hs.size());
  if (size > 6) {
    const int n = h[6];
    std::printf("\ncomp %d %d %d %d %d\n", h[2], h[3], h[4], h[5], n);
    int64_t i = 7;
    for (int k = 0; k < n && i < size; ++k) {
      std::printf("  %s\n", componentText(k, h + i, size - i).c_str());
      i += libvelt::componentLength[h[i]];
    }
    std::printf("hcomp\n");
    // i stands on the COMP END byte; the program follows, its END byte left out.
    if (i < size - 2) printProgram(hs.substr(static_cast<size_t>(i + 1), static_cast<size_t>(size - i - 2)));
  }
  if (ps.size() > 2) {
    std::printf("pcomp ;\n");
    printProgram(ps.substr(2, ps.size() - 3));
    std::printf("end\n");
  } else {
    std::printf("post 0 end\n");
  }
}
