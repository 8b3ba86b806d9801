// Generated x86-64 code for VELTL programs: exact bytes of the layout and of the
// translations, and agreement with the interpreter on many random programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "libvelt/machine.h"
#include "libvelt/x86/veltl_translation.h"
#include "support/velt_test.h"

using namespace libvelt;
using velttest::ErrorTrap;
using velttest::VeltError;

namespace {

using Bytes = std::vector<uint8_t>;

// Loads a program (without its final END byte) into a machine with H of 2^hbits
// words and M of 2^mbits bytes, through the header reader.
void load(VeltlMachine& m, const Bytes& program, int hbits = 4, int mbits = 4) {
  const int length = 5 + 1 + static_cast<int>(program.size()) + 1;
  std::string h;
  h += static_cast<char>(length & 255);
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(hbits);
  h += static_cast<char>(mbits);
  h += std::string(4, '\0');  // pcomp sizes, no components, COMP END
  h.append(program.begin(), program.end());
  h += '\0';
  MemoryReader in(h.data(), h.size());
  m.readHeader(&in);
  m.initHcomp();
}

std::string hex(const uint8_t* p, int n) {
  std::string s;
  char buf[4];
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}

// Generates the machine's code into a read-write buffer of the given capacity.
struct Generated {
  int size = 0;
  Bytes code;
  std::string at(int offset, int n) const { return hex(code.data() + offset, n); }
  // The translated instructions, from offset 310 to the end.
  std::string instructions() const { return hex(code.data() + 310, size - 310); }
};

// Without a step limit, so that the code has exactly the prescribed layout; the
// counting of steps, with the limit, is tested on its own.
Generated generate(VeltlMachine& m, int capacity = 1 << 16, const StepLimit& limit = {0, 0}) {
  m.setStepLimit(limit);
  allocx(m.machineCode, capacity);
  Generated g;
  g.size = m.generateCode();
  g.code.assign(m.machineCode.address, m.machineCode.address + capacity);
  allocx(m.machineCode, 0);
  return g;
}

std::string le64(const void* p) {
  const uint64_t v = reinterpret_cast<uintptr_t>(p);
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return hex(b, 8);
}

// ---------------------------------------------------------------------------------
// Layout of the generated function.

TEST(VeltlJitLayout, IncrementAndHaltIs322Bytes) {
  VeltlMachine m;
  load(m, {0x01, 0x38});  // a++ halt
  const Generated g = generate(m);
  EXPECT_EQ(g.size, 322);
  EXPECT_EQ(g.at(0, 5), "E9 BD 00 00 00");
  // inc edx; mov eax, 1; jmp to the exit sequence at 5.
  EXPECT_EQ(g.instructions(), "FF C2 B8 01 00 00 00 E9 C3 FE FF FF");
}

TEST(VeltlJitLayout, FixedRegionsReportWhereTheyWereEmitted) {
  std::vector<uint8_t> buffer(512);
  x86::Emitter e(buffer.data(), static_cast<int>(buffer.size()));
  const x86::VeltlRegions r = x86::emitVeltlFixedRegions(e, x86::VeltlAddresses{});
  EXPECT_EQ(r.exit, 5);
  EXPECT_EQ(r.outputRoutine, 82);
  EXPECT_EQ(r.entry, 194);
  EXPECT_EQ(r.end, 310);
  EXPECT_EQ(e.pos, r.end);
  EXPECT_EQ(e.unresolvedJumps(), 0);
}

TEST(VeltlJitLayout, FixedRegionsHoldTheMachineAddresses) {
  VeltlMachine m;
  load(m, {0x38});
  const Generated g = generate(m);
  EXPECT_EQ(g.at(5, 12), "48 B9 " + le64(&m.a) + " 89 11");
  EXPECT_EQ(g.at(17, 12), "48 B9 " + le64(&m.b) + " 89 31");
  EXPECT_EQ(g.at(29, 12), "48 B9 " + le64(&m.c) + " 89 39");
  EXPECT_EQ(g.at(41, 12), "48 B9 " + le64(&m.d) + " 89 29");
  EXPECT_EQ(g.at(53, 12), "48 B9 " + le64(&m.f) + " 89 19");
  EXPECT_EQ(g.at(65, 17), "48 83 C4 38 41 5F 41 5E 41 5D 41 5C 5D 5B 5F 5E C3");
  EXPECT_EQ(g.at(82, 10), "48 B8 " + le64(m.outBuffer.data));
  EXPECT_EQ(g.at(92, 10), "49 BA " + le64(&m.outCount));
  EXPECT_EQ(g.at(102, 20), "41 8B 0A 88 14 08 FF C1 41 89 0A 81 F9 00 40 00 00 74 01 C3");
  EXPECT_EQ(g.at(122, 24),
            "48 83 EC 48 48 89 7C 24 40 48 89 74 24 38 48 89 54 24 30 48 89 4C 24 28");
  EXPECT_EQ(g.at(146, 23), "48 B9 " + le64(&m) + " 49 BB " +
                               le64(reinterpret_cast<const void*>(&flushMachine)) + " 41 FF D3");
  EXPECT_EQ(g.at(169, 25),
            "48 8B 4C 24 28 48 8B 54 24 30 48 8B 74 24 38 48 8B 7C 24 40 48 83 C4 48 C3");
  EXPECT_EQ(g.at(194, 16), "56 57 53 55 41 54 41 55 41 56 41 57 48 83 EC 38");
  EXPECT_EQ(g.at(210, 12), "48 B8 " + le64(&m.a) + " 8B 10");
  EXPECT_EQ(g.at(258, 12), "48 B8 " + le64(&m.f) + " 8B 18");
  EXPECT_EQ(g.at(270, 10), "49 BC " + le64(m.H.data));
  EXPECT_EQ(g.at(280, 10), "49 BD " + le64(m.outBuffer.data));
  EXPECT_EQ(g.at(290, 10), "49 BE " + le64(m.R.data));
  EXPECT_EQ(g.at(300, 10), "49 BF " + le64(m.M.data));
}

TEST(VeltlJitLayout, TooSmallBufferIsMeasuredButNotOverrun) {
  VeltlMachine m;
  load(m, {0x01, 0x38});
  const Generated g = generate(m, 100);
  EXPECT_EQ(g.size, 322);
  EXPECT_EQ(g.at(0, 5), "E9 BD 00 00 00");
}

// ---------------------------------------------------------------------------------
// Comparisons and conditional jumps.

struct JumpCase {
  const char* name;
  Bytes program;
  const char* code;  // bytes from offset 310
};

class VeltlJitJumps : public ::testing::TestWithParam<JumpCase> {};

TEST_P(VeltlJitJumps, EmitsExpectedCode) {
  VeltlMachine m;
  load(m, GetParam().program);
  EXPECT_EQ(generate(m).instructions(), GetParam().code) << GetParam().name;
}

const JumpCase kJumpCases[] = {
    // a==b jt 1 a++ halt: the flag's only later reader is the next run's comparison.
    {"fused without sete", {0xD9, 0x27, 0x01, 0x01, 0x38},
     "39 F2 0F 84 02 00 00 00 FF C2 B8 01 00 00 00 E9 BB FE FF FF"},
    // The jump's target is a second jt, which reads f.
    {"fused keeping sete", {0xD9, 0x27, 0x01, 0x01, 0x27, 0x00, 0x38},
     "39 F2 0F 94 C3 0F 84 02 00 00 00 FF C2 84 DB 0F 85 00 00 00 00 "
     "B8 01 00 00 00 E9 B0 FE FF FF"},
    // a<b jf 0 halt: f dead on both paths.
    {"fused less, jf", {0xE1, 0x2F, 0x00, 0x38}, "39 F2 0F 83 00 00 00 00 B8 01 00 00 00 E9 BD FE FF FF"},
    // a>5 jt 0 halt: immediate comparison, always imm32.
    {"fused greater with operand", {0xEF, 0x05, 0x27, 0x00, 0x38},
     "81 FA 05 00 00 00 0F 87 00 00 00 00 B8 01 00 00 00 E9 B9 FE FF FF"},
    // a==b jt -2: the jt is its own target, so it is never fused.
    {"jump target is not fused", {0xD9, 0x27, 0xFE, 0x38},
     "39 F2 0F 94 C3 84 DB 0F 85 F8 FF FF FF B8 01 00 00 00 E9 B8 FE FF FF"},
    // a= 1 jt -3 halt: the jump lands on the operand byte 01 (a++), which gets its own
    // code followed by a short jump back to the code of the jt.
    {"jump onto an operand byte", {0x47, 0x01, 0x27, 0xFD, 0x38},
     "BA 01 00 00 00 84 DB 0F 85 0A 00 00 00 B8 01 00 00 00 E9 B8 FE FF FF FF C2 EB EA"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VeltlJitJumps, ::testing::ValuesIn(kJumpCases));

// ---------------------------------------------------------------------------------
// Counting steps, where the machine has a step limit: a taken backward jump subtracts
// the bytes from its target up to itself from stepsLeft.

Generated generateCounting(VeltlMachine& m) { return generate(m, 1 << 16, StepLimit{}); }

TEST(VeltlJitSteps, BackwardJumpCountsOnTheWay) {
  VeltlMachine m;
  load(m, {0x3F, 0xFE});  // jmp -2
  // mov rax, &stepsLeft; sub qword [rax], 1; jb to the limit's exit; jmp to itself;
  // the limit's exit: mov eax, 2 and on to the exit sequence.
  EXPECT_EQ(generateCounting(m).instructions(),
            "48 B8 " + le64(&m.stepsLeft) +
                " 48 83 28 01 0F 82 05 00 00 00 E9 E7 FF FF FF B8 02 00 00 00 E9 AC FE FF FF");
}

TEST(VeltlJitSteps, ConditionalBackwardJumpSkipsItsCountWhenNotTaken) {
  VeltlMachine m;
  load(m, {0x01, 0xE7, 0x05, 0x27, 0xFB, 0x38});  // a++ a< 5 jt -5 halt
  // The fused comparison's opposite, jae, skips to the halt; otherwise the jump counts
  // 4 bytes (a++ to jt) and goes back.
  EXPECT_EQ(generateCounting(m).instructions(),
            "FF C2 81 FA 05 00 00 00 73 19 48 B8 " + le64(&m.stepsLeft) +
                " 48 83 28 04 0F 82 0F 00 00 00 E9 DD FF FF FF B8 01 00 00 00 E9 A2 FE FF FF "
                "B8 02 00 00 00 E9 98 FE FF FF");
}

TEST(VeltlJitSteps, ForwardJumpsCountNothing) {
  // jt 2; jmp -128, out of the program; jt -1 onto its own operand byte, which starts
  // an lj to the halt; b--, error; a++ a++ halt. Every jump lands beyond itself.
  const Bytes program{0x27, 0x02, 0x3F, 0x80, 0x27, 0xFF, 0x0A, 0x00, 0x01, 0x01, 0x38};
  VeltlMachine counting, plain;
  load(counting, program);
  load(plain, program);
  EXPECT_EQ(generateCounting(counting).instructions(), generate(plain).instructions());
}

// ---------------------------------------------------------------------------------
// Mask and immediate forms.

struct FormCase {
  const char* name;
  Bytes program;  // one instruction, followed by halt
  int hbits, mbits;
  const char* code;  // the instruction's code, without the halt
};

class VeltlJitForms : public ::testing::TestWithParam<FormCase> {};

TEST_P(VeltlJitForms, EmitsExpectedCode) {
  const FormCase& c = GetParam();
  VeltlMachine m;
  Bytes program = c.program;
  program.push_back(0x38);
  load(m, program, c.hbits, c.mbits);
  const std::string all = generate(m).instructions();
  const std::string code = c.code;
  EXPECT_EQ(all.substr(0, code.size()), code) << c.name;
  // What follows is the halt, unless the instruction never falls through.
  const std::string rest = all.substr(std::min(all.size(), code.size()));
  if (!rest.empty()) {
    EXPECT_EQ(rest.substr(0, 18), " B8 01 00 00 00 E9") << c.name;
  }
}

const FormCase kFormCases[] = {
    {"a=*b, 64-byte M", {0x44}, 0, 6, "89 F0 83 E0 3F 41 0F B6 14 07"},
    {"a=*b, 65536-byte M", {0x44}, 0, 16, "89 F0 25 FF FF 00 00 41 0F B6 14 07"},
    {"*d=a, one-word H", {0x70}, 0, 0, "89 E9 83 E1 00 49 8D 0C 8C 89 11"},
    {"*d=a, 256-word H", {0x70}, 8, 0, "89 E9 81 E1 FF 00 00 00 49 8D 0C 8C 89 11"},
    {"a+= 5", {0x87, 5}, 0, 0, "83 C2 05"},
    {"a+= 133", {0x87, 133}, 0, 0, "81 C2 85 00 00 00"},
    {"a*= 5", {0x97, 5}, 0, 0, "6B D2 05"},
    {"a*= 133", {0x97, 133}, 0, 0, "69 D2 85 00 00 00"},
    {"a&~ 5", {0xB7, 5}, 0, 0, "83 E2 FA"},
    {"a&~ 133", {0xB7, 133}, 0, 0, "81 E2 7A FF FF FF"},
    {"a== 5", {0xDF, 5}, 0, 0, "81 FA 05 00 00 00 0F 94 C3"},
    {"a<<= 133", {0xCF, 133}, 0, 0, "C1 E2 85"},
    {"a>>= 3", {0xD7, 3}, 0, 0, "C1 EA 03"},
    {"a=r 7", {0x07, 7}, 0, 0, "41 8B 96 1C 00 00 00"},
    {"d=r 0", {0x1F, 0}, 0, 0, "41 8B AE 00 00 00 00"},
    {"r=a 255", {0x37, 255}, 0, 0, "41 89 96 FC 03 00 00"},
    {"b<>a", {0x08}, 0, 0, "87 D6"},
    {"*b<>a", {0x20}, 0, 4, "89 F1 83 E1 0F 49 8D 0C 0F 86 11"},
    {"*c=0", {0x2C}, 0, 4, "89 F9 83 E1 0F 49 8D 0C 0F 31 C0 88 01"},
    {"*d--", {0x32}, 2, 0, "89 E9 83 E1 03 49 8D 0C 8C FF 09"},
    {"*b=*b", {0x64}, 0, 4,
     "89 F0 83 E0 0F 41 0F B6 04 07 89 F1 83 E1 0F 49 8D 0C 0F 88 01"},
    {"*c=d", {0x6B}, 0, 4, "89 F9 83 E1 0F 49 8D 0C 0F 89 E8 88 01"},
    {"*d= 200", {0x77, 200}, 0, 0, "89 E9 83 E1 00 49 8D 0C 8C C7 01 C8 00 00 00"},
    {"c=*d", {0x56}, 3, 0, "89 E8 83 E0 07 41 8B 3C 84"},
    {"a/=*b", {0x9C}, 0, 4,
     "89 F0 83 E0 0F 41 0F B6 04 07 89 C1 85 C9 0F 44 D1 74 08 89 D0 31 D2 F7 F1 89 C2"},
    {"a%=c", {0xA2}, 0, 0, "89 F9 85 C9 0F 44 D1 74 06 89 D0 31 D2 F7 F1"},
    {"a/= 7", {0x9F, 7}, 0, 0,
     "B9 07 00 00 00 85 C9 0F 44 D1 74 08 89 D0 31 D2 F7 F1 89 C2"},
    {"a-=*d", {0x8E}, 0, 0, "89 E8 83 E0 00 41 2B 14 84"},
    {"a&~*d", {0xB6}, 0, 0, "89 E8 83 E0 00 41 8B 04 84 F7 D0 21 C2"},
    {"a&~b", {0xB1}, 0, 0, "89 F0 F7 D0 21 C2"},
    {"a<<=*c", {0xCD}, 0, 4, "89 F8 83 E0 0F 41 0F B6 04 07 89 C1 D3 E2"},
    {"hash", {0x3B}, 0, 4, "89 F0 83 E0 0F 41 0F B6 04 07 8D 84 10 00 02 00 00 69 D0 05 03 00 00"},
    {"hashd", {0x3C}, 0, 0,
     "89 E9 83 E1 00 49 8D 0C 8C 8B 01 8D 84 10 00 02 00 00 69 C0 05 03 00 00 89 01"},
    {"out", {0x39}, 0, 0, "E8 17 FF FF FF"},
    {"undefined 5", {0x05}, 0, 0, "31 C0 E9 C8 FE FF FF"},
};

INSTANTIATE_TEST_SUITE_P(Cases, VeltlJitForms, ::testing::ValuesIn(kFormCases));

// ---------------------------------------------------------------------------------
// Running generated code.

class VeltlJitRun : public ::testing::Test {
protected:
  void SetUp() override {
    if (!jitSupported()) GTEST_SKIP() << "no code generator in this build";
    setJitEnabled(true);
  }
};

TEST_F(VeltlJitRun, LongProgramIsRegeneratedAtExactSize) {
  VeltlMachine m;
  Bytes program(1000, 0x9C);  // 1000 times a/=*b, then halt
  program.push_back(0x38);
  load(m, program, 0, 4);
  const int capacity = 4096 * (10 * m.progEnd / 4096 + 1);
  const int needed = generate(m, capacity).size;
  EXPECT_GT(needed, capacity);
  m.M[3] = 2;
  m.b = 3;
  m.run(0x80000000u);
  EXPECT_EQ(m.machineCode.length, needed);
  EXPECT_EQ(m.a, 0u);  // halved 1000 times
  m.run(12345);
  EXPECT_EQ(m.a, 0u);
}

TEST_F(VeltlJitRun, CodeIsExecutableOnlyAfterGeneration) {
  VeltlMachine m;
  load(m, {0x01, 0x38});
  EXPECT_EQ(m.machineCode.address, nullptr);
  m.run(41);
  EXPECT_EQ(m.a, 42u);
  EXPECT_TRUE(m.machineCode.executable);
  EXPECT_EQ(m.machineCode.length, 4096);
}

TEST_F(VeltlJitRun, JumpsOutOfTheProgramFail) {
  for (const Bytes& program : {Bytes{0x3F, 0x80},           // jmp -128 as first instruction
                               Bytes{0xFF, 0x05, 0x00, 0x38},  // lj to progEnd
                               Bytes{0xFF, 0x10, 0x00},        // lj far beyond
                               Bytes{0x01},                    // runs into the END byte
                               Bytes{0x3E}}) {                 // undefined opcode
    VeltlMachine m;
    load(m, program);
    EXPECT_VELT_ERROR(m.run(0), "Bad VELTL opcode") << hex(program.data(), static_cast<int>(program.size()));
  }
}

TEST_F(VeltlJitRun, LongJumpToFirstInstructionAndRegistersPersist) {
  VeltlMachine m;
  // 0: b++  1: a== 3  3: jt +4 (to halt)  5: a++  6: lj 0 0  9: halt
  load(m, {0x09, 0xDF, 0x03, 0x27, 0x04, 0x01, 0xFF, 0x00, 0x00, 0x38});
  m.run(0);
  EXPECT_EQ(m.a, 3u);
  EXPECT_EQ(m.b, 4u);
  m.run(1);  // b carries over from the first run
  EXPECT_EQ(m.a, 3u);
  EXPECT_EQ(m.b, 7u);
}

TEST_F(VeltlJitRun, NewHeaderReleasesCodeAndNextRunUsesNewArrays) {
  VeltlMachine m;
  load(m, {0x60, 0x38}, 0, 2);  // *b=a halt
  m.run(5);
  EXPECT_EQ(m.M[0], 5);
  load(m, {0x60, 0x09, 0x60, 0x38}, 0, 3);  // *b=a b++ *b=a halt, new M
  EXPECT_EQ(m.machineCode.address, nullptr);
  m.run(9);
  EXPECT_EQ(m.M.size, 8u);
  EXPECT_EQ(m.M[0], 9);
  EXPECT_EQ(m.M[1], 9);
}

// Loaders reject a program without its END byte; should one get through, its last
// instruction must end the run with an error, not run off the end of the code.
TEST_F(VeltlJitRun, ProgramWithoutEndByteFailsAtItsEnd) {
  for (const Bytes& program : {Bytes{0x01, 0x47}, Bytes{0x01, 0x09, 0x87}}) {
    VeltlMachine m;
    load(m, {0x38});
    m.progEnd = m.progStart;
    for (uint8_t byte : program) m.header[static_cast<uint64_t>(m.progEnd++)] = byte;
    EXPECT_VELT_ERROR(m.run(0), "Bad VELTL opcode") << hex(program.data(), static_cast<int>(program.size()));
  }
}

TEST_F(VeltlJitRun, InitAfterARunReleasesCodeThatAddressesTheOldArrays) {
  VeltlMachine m;
  load(m, {0x60, 0x70, 0x38}, 2, 2);  // *b=a *d=a halt
  m.run(5);
  m.init(3, 3);  // H and M move; code built for the old ones must not run again
  EXPECT_EQ(m.machineCode.address, nullptr);
  m.run(7);
  EXPECT_EQ(m.M[0], 7);
  EXPECT_EQ(m.H[0], 7u);
}

// A Writer that keeps everything.
struct Collect : Writer {
  std::string bytes;
  void put(int c) override { bytes += static_cast<char>(c); }
};

TEST_F(VeltlJitRun, FullOutputBufferIsFlushedWithRegistersKept) {
  // Outputs a, a + 1, ... d times in one run, so the output routine flushes twice.
  const Bytes program = {
      0x39,        // 0: out
      0x01,        // 1: a++
      0x1A,        // 2: d--
      0x18,        // 3: d<>a
      0xDF, 0x00,  // 4: a== 0
      0x18,        // 6: d<>a
      0x2F, 0xF7,  // 7: jf -9 (to 0)
      0x38,        // 9: halt
  };
  VeltlMachine gen, ref;
  Collect genOut, refOut;
  load(gen, program);
  load(ref, program);
  gen.output = &genOut;
  ref.output = &refOut;
  for (VeltlMachine* m : {&gen, &ref}) {
    m->b = 0x12345678;
    m->c = 0x9ABCDEF0;
    m->d = 40000;
  }
  gen.run(3);
  ref.runInterpreted(3);
  EXPECT_EQ(genOut.bytes.size(), 2u * 16384u);
  EXPECT_EQ(genOut.bytes, refOut.bytes);
  EXPECT_EQ(gen.outCount, 40000 - 2 * 16384);
  EXPECT_EQ(0, std::memcmp(gen.outBuffer.data, ref.outBuffer.data, gen.outCount));
  EXPECT_EQ(gen.a, ref.a);
  EXPECT_EQ(gen.b, 0x12345678u);
  EXPECT_EQ(gen.c, 0x9ABCDEF0u);
  EXPECT_EQ(gen.d, 0u);
  EXPECT_EQ(gen.f, 1);
}

TEST_F(VeltlJitRun, FusedJumpIsNotEnteredFromANeighbouringInstruction) {
  // jt +1 lands on the operand byte D8 of "a= 216", which is "a==a" and falls into
  // the "jt" at 4. That jt is also reached from "a= 216", so it must test f.
  const Bytes program = {0x27, 0x01, 0x47, 0xD8, 0x27, 0x02, 0x01, 0x38, 0x38};
  VeltlMachine gen, ref;
  load(gen, program);
  load(ref, program);
  gen.run(0);
  ref.runInterpreted(0);
  EXPECT_EQ(ref.a, 217u);
  EXPECT_EQ(gen.a, ref.a);
}

// ---------------------------------------------------------------------------------
// Generated code against the interpreter on random programs.

class RandomProgram {
public:
  explicit RandomProgram(uint32_t seed) : rng(seed) {}

  Bytes make() {
    Bytes p;
    const int length = static_cast<int>(pick(1, 120));
    if (pick(0, 9) == 0) {  // pure random bytes: every opcode, any operand
      for (int i = 0; i < length; ++i) p.push_back(static_cast<uint8_t>(pick(0, 255)));
      return p;
    }
    while (static_cast<int>(p.size()) < length) {
      const int roll = static_cast<int>(pick(0, 99));
      if (roll < 10) {  // a comparison followed by jt or jf
        const int cmp = static_cast<int>(pick(216, 239));
        p.push_back(static_cast<uint8_t>(cmp));
        if ((cmp & 7) == 7) p.push_back(operand());
        p.push_back(pick(0, 1) ? 0x27 : 0x2F);
        p.push_back(jumpOffset());
      } else if (roll < 13) {
        // A two-byte instruction whose operand is a comparison, then jt or jf: a jump
        // onto the operand enters the pair from the middle.
        const int ops[4] = {0x47, 0x4F, 0x57, 0x87};
        int cmp;
        do cmp = static_cast<int>(pick(216, 238));
        while ((cmp & 7) == 7);
        p.push_back(static_cast<uint8_t>(ops[pick(0, 3)]));
        p.push_back(static_cast<uint8_t>(cmp));
        p.push_back(pick(0, 1) ? 0x27 : 0x2F);
        p.push_back(jumpOffset());
      } else if (roll < 16) {  // jt, jf or jmp alone
        const int ops[3] = {0x27, 0x2F, 0x3F};
        p.push_back(static_cast<uint8_t>(ops[pick(0, 2)]));
        p.push_back(jumpOffset());
      } else if (roll < 19) {  // long jump, sometimes beyond the program
        const uint32_t t = pick(0, static_cast<uint32_t>(length) + 4);
        p.push_back(0xFF);
        p.push_back(static_cast<uint8_t>(t & 255));
        p.push_back(static_cast<uint8_t>(t >> 8));
      } else if (roll < 25) {
        p.push_back(0x38);  // halt
      } else if (roll < 27) {
        p.push_back(0x39);  // out
      } else if (roll < 28) {
        p.push_back(static_cast<uint8_t>(pick(0, 255)));  // anything, incl. undefined
      } else {
        int op;
        do op = static_cast<int>(pick(1, 254));
        while (veltl::isUndefined(op) || veltl::hasTarget(op));
        p.push_back(static_cast<uint8_t>(op));
        if ((op & 7) == 7) p.push_back(operand());
      }
    }
    return p;
  }

  uint32_t pick(uint32_t lo, uint32_t hi) {
    return std::uniform_int_distribution<uint32_t>(lo, hi)(rng);
  }
  uint32_t value() {
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return pick(0, 255);
      case 2: return 0xFFFFFFFFu - pick(0, 3);
      default: return static_cast<uint32_t>(rng());
    }
  }

private:
  std::mt19937 rng;

  uint8_t operand() {
    switch (pick(0, 3)) {
      case 0: return static_cast<uint8_t>(pick(0, 40));
      case 1: return static_cast<uint8_t>(pick(120, 135));
      default: return static_cast<uint8_t>(pick(0, 255));
    }
  }
  uint8_t jumpOffset() {
    switch (pick(0, 5)) {
      case 0: return static_cast<uint8_t>(pick(0, 255));              // anywhere, also out
      case 1: return static_cast<uint8_t>(-static_cast<int>(pick(1, 12)));  // backwards
      default: return static_cast<uint8_t>(pick(0, 8));               // a little forwards
    }
  }
};

// Whether the generator leaves some comparison's f unstored: f in the machine may
// then differ from the interpreter's, though no instruction can observe it.
bool hasUnstoredFlag(const VeltlMachine& m) {
  const x86::VeltlProgram p{m.header.data, m.header.size, m.progStart, m.progEnd - m.progStart + 1};
  std::vector<int32_t> map(static_cast<size_t>(p.n), 0);
  x86::markReachable(p, map.data());
  return x86::fuseComparisons(p, map.data()) > 0;
}

void randomize(VeltlMachine& m, RandomProgram& r) {
  m.b = r.value();
  m.c = r.value();
  m.d = r.value();
  m.f = static_cast<int>(r.pick(0, 1));
  for (uint64_t i = 0; i < m.M.size; ++i) m.M[i] = static_cast<uint8_t>(r.pick(0, 255));
  for (uint64_t i = 0; i < m.H.size; ++i) m.H[i] = r.value();
  for (uint64_t i = 0; i < m.R.size; ++i) m.R[i] = r.value();
}

void copyState(const VeltlMachine& from, VeltlMachine& to) {
  to.a = from.a;
  to.b = from.b;
  to.c = from.c;
  to.d = from.d;
  to.f = from.f;
  std::memcpy(to.M.data, from.M.data, from.M.size);
  std::memcpy(to.H.data, from.H.data, from.H.size * 4);
  std::memcpy(to.R.data, from.R.data, from.R.size * 4);
}

enum class Outcome { Halted, Failed, TooLong };

// Interprets one run with a step cap.
Outcome interpret(VeltlMachine& m, uint32_t input, int cap) {
  m.a = input;
  m.pc = m.progStart;
  ErrorTrap trap;
  try {
    for (int i = 0; i < cap; ++i)
      if (m.step() == 0) return Outcome::Halted;
  } catch (const VeltError&) {
    return Outcome::Failed;
  }
  return Outcome::TooLong;
}

TEST_F(VeltlJitRun, AgreesWithInterpreterOnRandomPrograms) {
  RandomProgram r(20240611);
  int halted = 0, failed = 0, tooLong = 0, fusedDead = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const Bytes program = r.make();
    const int hbits = static_cast<int>(r.pick(0, 6));
    const int mbits = r.pick(0, 7) == 0 ? 16 : static_cast<int>(r.pick(0, 8));
    VeltlMachine ref, gen;
    Collect refOut, genOut;
    load(ref, program, hbits, mbits);
    load(gen, program, hbits, mbits);
    ref.output = &refOut;
    gen.output = &genOut;
    randomize(ref, r);
    copyState(ref, gen);
    const bool compareFlag = !hasUnstoredFlag(ref);
    if (!compareFlag) ++fusedDead;
    const std::string where = "trial " + std::to_string(trial) + " program " +
                              hex(program.data(), static_cast<int>(program.size()));
    for (int run = 0; run < 5; ++run) {
      const uint32_t input = r.value();
      const Outcome outcome = interpret(ref, input, 5000);
      if (outcome == Outcome::TooLong) {
        ++tooLong;
        break;
      }
      if (outcome == Outcome::Failed) {
        ++failed;
        EXPECT_VELT_ERROR(gen.run(input), "Bad VELTL opcode") << where;
        break;
      }
      ++halted;
      gen.run(input);
      ASSERT_EQ(gen.a, ref.a) << where << " run " << run;
      ASSERT_EQ(gen.b, ref.b) << where;
      ASSERT_EQ(gen.c, ref.c) << where;
      ASSERT_EQ(gen.d, ref.d) << where;
      if (compareFlag) {
        ASSERT_EQ(gen.f, ref.f) << where;
      }
      ASSERT_EQ(0, std::memcmp(gen.M.data, ref.M.data, ref.M.size)) << where;
      ASSERT_EQ(0, std::memcmp(gen.H.data, ref.H.data, ref.H.size * 4)) << where;
      ASSERT_EQ(0, std::memcmp(gen.R.data, ref.R.data, ref.R.size * 4)) << where;
      ASSERT_EQ(gen.outCount, ref.outCount) << where;
      ASSERT_EQ(0, std::memcmp(gen.outBuffer.data, ref.outBuffer.data, ref.outCount)) << where;
      ASSERT_EQ(genOut.bytes, refOut.bytes) << where;
    }
  }
  // The mix of programs must exercise all three outcomes and the fusion.
  EXPECT_GT(halted, 2000);
  EXPECT_GT(failed, 500);
  EXPECT_GT(tooLong, 20);
  EXPECT_GT(fusedDead, 100);
}

// A loop that runs as many times as its input says: a body of instructions that leave
// a alone (some skipped by forward jumps), then a-- a> 0 jt back to the start; halt.
Bytes countdownLoop(RandomProgram& r) {
  static const uint8_t kBody[] = {0x09, 0x12, 0x1B, 0x21, 0x2A, 0x33, 0x49, 0x5C, 0x66, 0x75, 0x3C};
  Bytes p;
  for (int k = static_cast<int>(r.pick(0, 24)); k > 0; --k) {
    if (r.pick(0, 5) == 0) {
      p.push_back(static_cast<uint8_t>(r.pick(0, 1) ? 0x27 : 0x2F));  // jt or jf 1
      p.push_back(0x01);
    }
    p.push_back(kBody[r.pick(0, sizeof kBody - 1)]);
  }
  const int back = -(static_cast<int>(p.size()) + 5);
  for (const int b : {0x02, 0xEF, 0x00, 0x27, back & 255, 0x38}) p.push_back(static_cast<uint8_t>(b));
  return p;
}

// Generated code counts only at backward jumps, each jump the bytes it goes back over;
// between two of them a run moves only forward, so the interpreter never counts more
// than generated code plus the program's length n in one run. Given n more steps per
// run, the interpreter must therefore complete whatever generated code completes, with
// the same results; and generated code must stop every program that would not halt.
TEST_F(VeltlJitRun, StopsNoProgramThatTheInterpreterWouldHaveStopped) {
  RandomProgram r(20261222);
  int completed = 0, stopped = 0, failed = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    const bool loop = trial % 2 == 0;
    const Bytes program = loop ? countdownLoop(r) : r.make();
    VeltlMachine ref, gen;
    Collect refOut, genOut;
    load(ref, program);
    load(gen, program);
    ref.engine = Engine::Interpreted;
    gen.engine = Engine::Generated;
    ref.output = &refOut;
    gen.output = &genOut;
    const uint64_t n = static_cast<uint64_t>(gen.progEnd - gen.progStart + 1);
    const StepLimit limit{static_cast<uint64_t>(r.pick(1, 1500)), r.pick(0, 50)};
    gen.setStepLimit(limit);
    ref.setStepLimit({limit.perRun, limit.perInput + n});
    randomize(ref, r);
    copyState(ref, gen);
    const std::string where = "trial " + std::to_string(trial) + " program " +
                              hex(program.data(), static_cast<int>(program.size()));
    for (int run = 0; run < 5; ++run) {
      const uint32_t input = loop ? r.pick(1, 40) : r.value();
      const std::string genError = velttest::veltErrorOf([&] { gen.run(input); });
      if (genError.rfind("hcomp stopped by the step limit after ", 0) == 0) {
        ++stopped;
        break;
      }
      const std::string refError = velttest::veltErrorOf([&] { ref.run(input); });
      if (!genError.empty()) {
        ++failed;
        EXPECT_EQ(genError, "Bad VELTL opcode") << where;
        EXPECT_EQ(refError, "VELTL execution error") << where;
        break;
      }
      ++completed;
      ASSERT_EQ(refError, "") << where << " run " << run;
      ASSERT_EQ(gen.a, ref.a) << where;
      ASSERT_EQ(gen.b, ref.b) << where;
      ASSERT_EQ(gen.c, ref.c) << where;
      ASSERT_EQ(gen.d, ref.d) << where;
      ASSERT_EQ(0, std::memcmp(gen.M.data, ref.M.data, ref.M.size)) << where;
      ASSERT_EQ(0, std::memcmp(gen.H.data, ref.H.data, ref.H.size * 4)) << where;
      ASSERT_EQ(0, std::memcmp(gen.R.data, ref.R.data, ref.R.size * 4)) << where;
      ASSERT_EQ(genOut.bytes, refOut.bytes) << where;
    }
  }
  EXPECT_GT(completed, 4000);
  EXPECT_GT(stopped, 1000);
  EXPECT_GT(failed, 300);
}

}  // namespace
