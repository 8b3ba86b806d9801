// Differential fuzz target for VELTL: the interpreter against generated code.
//
// Input: H size bits, M size bits, a count k of runs, k input codes, then the program
// bytes (an END byte is appended). Two identical machines run the program once per
// input, under the step limit. Generated code counts steps only at backward jumps, so
// in one run the interpreter counts at most the program's length more; given that much
// more per run, it must complete every run that generated code completes. After every
// run registers, memories, R and the output must be identical, and a program that
// fails must fail in both. The flag f is not compared: generated code may leave it
// unstored where no later jump can read it.
#include <cstring>
#include <string>

#include "harness.h"
#include "libvelt/machine.h"
#include "libvelt/postprocessor.h"

namespace {

using veltfuzz::check;
using veltfuzz::StringSink;
using veltfuzz::Failure;

// Steps of generated code over all runs of one input together.
constexpr uint64_t kSteps = 200000;

// Input codes from 0xF0 up stand for values a byte cannot hold.
uint32_t inputValue(uint8_t code) {
  static const uint32_t kSpecial[16] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x100u,
                                        0xFFFFu,     0x10000u,    0xFFFFFF00u, 0x12345678u,
                                        240,         241,         242,         243,
                                        244,         245,         246,         247};
  return code < 0xF0 ? code : kSpecial[code - 0xF0];
}

void load(libvelt::VeltlMachine& m, const uint8_t* program, size_t n, int hbits, int mbits) {
  libvelt::startPcompHeader(m, static_cast<int>(n) + 1, hbits, mbits);
  for (size_t i = 0; i < n; ++i) m.header[static_cast<uint64_t>(m.progEnd++)] = program[i];
  m.header[static_cast<uint64_t>(m.progEnd++)] = 0;
  libvelt::finishPcompHeader(m);
  m.initPcomp();
}


void compare(const libvelt::VeltlMachine& x, const StringSink& xOut,
             const libvelt::VeltlMachine& y, const StringSink& yOut, const std::string& when) {
  check(x.a == y.a && x.b == y.b && x.c == y.c && x.d == y.d, "registers differ " + when);
  check(veltfuzz::sameArray(x.M, y.M), "M differs " + when);
  check(veltfuzz::sameArray(x.H, y.H), "H differs " + when);
  check(veltfuzz::sameArray(x.R, y.R), "R differs " + when);
  check(x.outCount == y.outCount && std::memcmp(x.outBuffer.data, y.outBuffer.data,
                                                static_cast<size_t>(x.outCount)) == 0,
        "output buffers differ " + when);
  check(xOut.str == yOut.str, "flushed output differs " + when);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || !libvelt::jitSupported()) return 0;
  const int hbits = data[0] % 17, mbits = data[1] % 17;
  const size_t runs = data[2] % 32 + 1;
  if (size < 3 + runs) return 0;
  const uint8_t* inputs = data + 3;
  const uint8_t* program = inputs + runs;
  const size_t length = size - 3 - runs;
  if (length + 1 > 65535 - 6) return 0;

  libvelt::VeltlMachine interpreted, generated;
  StringSink interpretedOut, generatedOut;
  load(interpreted, program, length, hbits, mbits);
  load(generated, program, length, hbits, mbits);
  interpreted.output = &interpretedOut;
  generated.output = &generatedOut;

  const uint64_t n = static_cast<uint64_t>(generated.progEnd - generated.progStart + 1);
  generated.setStepLimit({kSteps, 0});
  interpreted.setStepLimit({kSteps, n});
  for (size_t i = 0; i < runs; ++i) {
    const uint32_t input = inputValue(inputs[i]);
    const std::string when = "after run " + std::to_string(i + 1);
    std::string interpretedError, generatedError;
    try {
      generated.runGenerated(input);
    } catch (const Failure& e) {
      generatedError = e.what();
    }
    if (veltfuzz::isStepLimit(generatedError)) return 0;
    try {
      interpreted.runInterpreted(input);
    } catch (const Failure& e) {
      interpretedError = e.what();
    }
    check(!veltfuzz::isStepLimit(interpretedError),
          "the interpreter stops where generated code did not: \"" + interpretedError + "\" " + when);
    if (interpretedError.empty()) {
      check(generatedError.empty(), "generated code fails with \"" + generatedError + "\" " + when);
    } else {
      check(generatedError == "Bad VELTL opcode",
            "interpreter fails, generated code gives \"" + generatedError + "\" " + when);
    }
    compare(interpreted, interpretedOut, generated, generatedOut, when);
    if (!interpretedError.empty()) return 0;
  }
  interpreted.flush();
  generated.flush();
  compare(interpreted, interpretedOut, generated, generatedOut, "at the end");
  return 0;
}
