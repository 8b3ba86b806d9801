// The trace command t, which single-steps hcomp or pcomp with dumps of the machine.
#include <cctype>
#include <cstdint>
#include <cstdio>

#include "libvelt/machine.h"
#include "libvelt/machine/opcodes.h"
#include "tool/commands.h"
#include "tool/config.h"

using libvelt::VeltlMachine;

namespace {

// The value of a trace argument: decimal, or hexadecimal after an 'x'; a '-' before
// any digit negates it. The first character that fits neither ends the number.
uint32_t traceValue(const char* s) {
  uint32_t v = 0, base = 10;
  bool negative = false;
  for (; *s != 0; ++s) {
    const int ch = std::tolower(static_cast<unsigned char>(*s));
    if (ch == 'x' && v == 0) {
      base = 16;
    } else if (ch == '-' && v == 0) {
      negative = true;
    } else if (ch >= '0' && ch <= '9') {
      v = v * base + static_cast<uint32_t>(ch - '0');
    } else if (base == 16 && ch >= 'a' && ch <= 'f') {
      v = v * 16 + static_cast<uint32_t>(ch - 'a' + 10);
    } else {
      break;
    }
  }
  return negative ? 0u - v : v;
}

// f, a, b, *b, c, *c, d, *d: the state columns after the opcode column.
void printState(const VeltlMachine& m, bool hex) {
  const char* format = hex ? " %d   %08X   %08X  %02X   %08X  %02X   %08X   %08X\n"
                           : " %d %10u %10u %3u %10u %3u %10u %10u\n";
  std::printf(format, m.f, m.a, m.b, static_cast<unsigned>(m.M(m.b)), m.c,
              static_cast<unsigned>(m.M(m.c)), m.d, m.H(m.d));
}

// The instruction at pc as the trace shows it: its name and any operand in decimal.
void printInstruction(const VeltlMachine& m) {
  const uint64_t pc = static_cast<uint64_t>(m.pc);
  const int op = m.header[pc];
  const char* name = libvelt::opcodeNames[op];
  char text[32];
  if (op == libvelt::veltl::kLj)
    std::snprintf(text, sizeof text, "%s %d", name,
                  libvelt::veltl::longTarget(m.header[pc + 1], m.header[pc + 2]));
  else if (libvelt::veltl::instructionLength(op) == 2)
    std::snprintf(text, sizeof text, "%s %d", name, m.header[pc + 1]);
  else
    std::snprintf(text, sizeof text, "%s", name);
  std::printf("%-8s", text);
}

// Rows of four words, skipping rows that are all 0; indices wrap around small arrays.
void dumpWords(const char* lead, char name, const libvelt::Array<uint32_t>& a, bool hex) {
  std::printf("%s%c (size %1.0f) = (rows of all 0 omitted)\n", lead, name,
              static_cast<double>(a.size));
  for (uint64_t i = 0; i < a.size; i += 4) {
    const uint32_t w[4] = {a(i), a(i + 1), a(i + 2), a(i + 3)};
    if ((w[0] | w[1] | w[2] | w[3]) == 0) continue;
    std::printf(hex ? "%8X: %08X %08X %08X %08X\n" : "%10u: %10u %10u %10u %10u\n",
                static_cast<unsigned>(i), w[0], w[1], w[2], w[3]);
  }
}

void dumpBytes(const libvelt::Array<uint8_t>& a, bool hex) {
  std::printf("\nM (size %1.0f) = (rows of all 0 omitted)\n", static_cast<double>(a.size));
  for (uint64_t o = 0; o < a.size; o += 16) {
    bool any = false;
    for (uint64_t k = 0; k < 16; ++k) any = any || a(o + k) != 0;
    if (!any) continue;
    std::printf(hex ? "%8X:" : "%10u:", static_cast<unsigned>(o));
    for (uint64_t k = 0; k < 16; ++k) {
      std::printf(hex ? " %02X" : " %3d", a(o + k));
      if (k % 4 == 3) std::printf(" ");
    }
    std::printf("\n");
  }
}

// One run of the machine on input, printing the state after every instruction.
void trace(VeltlMachine& m, uint32_t input, bool hex) {
  m.beginRun();
  m.a = input;
  m.pc = m.progStart;
  std::puts(
      "\n  pc   opcode  f      a          b      *b      c      *c      d         *d\n"
      "----- -------- - ---------- ---------- --- ---------- --- ---------- ----------");
  // Fifteen blanks under the pc and opcode columns: the state's own leading blank
  // is the fifteenth.
  std::printf("%14s", "");
  printState(m, hex);
  for (;;) {
    std::printf("%5d ", m.pc - m.progStart);
    printInstruction(m);
    m.countStep();
    if (m.step() == 0) break;
    printState(m, hex);
  }
  dumpWords("\n\n", 'R', m.R, hex);  // the first newline ends the "halt" line
  dumpWords("\n", 'H', m.H, hex);
  dumpBytes(m.M, hex);
  std::puts("\n");
}

}  // namespace

void commandTrace(CommandLine& cl) {
  VeltlMachine hcomp, pcomp;
  VeltlMachine& selected = compileAndSelect(cl, hcomp, pcomp);
  for (int k = cl.cursor + 1; k < cl.argc; ++k) {
    const char* arg = cl.argv[k];
    const bool hex = std::tolower(static_cast<unsigned char>(arg[0])) == 'x';
    trace(selected, traceValue(arg), hex);
  }
}
