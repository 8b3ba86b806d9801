// The table of commands: main dispatches through it and the usage text lists it.
#include "tool/commands.h"

// Row order is the order of the usage text. The two flags are loadsConfig, then takesArchive; s
// sets neither, as it takes plain files. Both a and c run commandCompress, which tells them apart
// by cl.command, and c has an empty usage because the lines of a cover it.
const CommandRow commandRows[] = {
    {'a', true, true, commandCompress,
     "To compress: veltd {a|c}[i|n|s|t]... config [arg]... archive files...\n"
     "  a - append to existing archive.velt\n"
     "  c - create new archive.velt\n"
     "  i - don't save file sizes in comments\n"
     "  n - don't save file names\n"
     "  s - don't save SHA-1 checksums or test post-processor\n"
     "  t - don't save header locator tag\n"
     "  config.cfg with args $1...$9 - see libvelt\n"},
    {'c', true, true, commandCompress, ""},
    {'d', false, true, commandDecompress,
     "To decompress:   veltd d[s] archive [output [block [blocks [segments]]]]\n"
     "  s - don't verify SHA-1 checksums\n"},
    {'l', false, true, commandList, "To list:         veltd l archive\n"},
    {'r', true, false, commandRun, "To run:          veltd r config [arg]... {h|p} [input [output]]\n"},
    {'t', true, false, commandTrace, "To trace:        veltd t config [arg]... {h|p} [N|xN]...\n"},
    {'s', false, false, commandHash, "To compute SHA1: veltd s files...\n"},
    {'m', true, false, commandMeasure,
     "To measure:      veltd m config [arg]... input [chart.svg]\n"
     "  prints input -> coded bytes, bits/byte, seconds; framing and archive bytes;\n"
     "  per component: bits/byte alone, % of bits beating its inputs (mixers, SSE);\n"
     "  the 10 costliest 4 KiB windows; chart.svg: windows of final + 3 cheapest\n"},
};
// Computed here because the header declares the array without a bound, so sizeof cannot be applied
// to it elsewhere.
const int commandRowCount = sizeof commandRows / sizeof commandRows[0];

// Returns the first row with exactly this letter, so letters must stay unique and uppercase ones
// are not found. The pointer refers to the static table.
const CommandRow* findCommand(char letter) {
  for (int i = 0; i < commandRowCount; ++i)
    if (commandRows[i].letter == letter) return &commandRows[i];
  return nullptr;
}
