#include <cstdio>
#include <cstdlib>

#include "tool/commands.h"

void printUsage() {
  std::fputs(
      "vorav v6.23 VELT development tool, Mar 25 2013\n"
      "To compress: veltd {a|c}[i|n|s|t]... config [arg]... archive files...\n"
      "  a - append to existing archive.velt\n"
      "  c - create new archive.velt\n"
      "  i - don't save file sizes in comments\n"
      "  n - don't save file names\n"
      "  s - don't save SHA-1 checksums or test post-processor\n"
      "  t - don't save header locator tag\n"
      "  config.cfg with args $1...$9 - see libvelt\n"
      "To decompress:   veltd d[s] archive [output [block [blocks [segments]]]]\n"
      "  s - don't verify SHA-1 checksums\n"
      "To list:         veltd l archive\n"
      "To run:          veltd r config [arg]... {h|p} [input [output]]\n"
      "To trace:        veltd t config [arg]... {h|p} [N|xN]...\n"
      "To compute SHA1: veltd s files...\n"
      "Latest version and documentation: see README.md of the libvelt sources\n",
      stdout);
}

void usageExit() {
  printUsage();
  std::exit(1);
}
