// VeltlMachine: header reading and writing, initialisation, output buffering and the
// interpreter's instruction semantics.
#include "support/velt_test.h"

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libvelt/libvelt.h"
#include "libvelt/machine.h"
#include "libvelt/machine/opcodes.h"

using namespace libvelt;
using velttest::ErrorTrap;
using velttest::veltErrorOf;

namespace {

// A Reader that owns the byte string it reads and reports its end.
class BytesReader : public Reader {
public:
  explicit BytesReader(std::string s) : bytes(std::move(s)) {}
  // The cast matters where plain char is signed: byte 0xFF has to come back as 255, not as the -1
  // that marks the end. At the end pos stays put, so tests can read it as the number of bytes
  // consumed.
  int get() override { return pos < bytes.size() ? static_cast<uint8_t>(bytes[pos++]) : -1; }
  std::string bytes;
  size_t pos = 0;
};

// Collects written bytes and counts the write calls.
class RecordingWriter : public Writer {
public:
  // Leaves writes unchanged, so a test can tell one block write from many single bytes.
  void put(int c) override { bytes += static_cast<char>(c & 255); }
  void write(const char* buf, int n) override {
    ++writes;
    bytes.append(buf, static_cast<size_t>(n));
  }
  std::string bytes;
  int writes = 0;
};

// Tokens are separated by whitespace, and an empty string gives an empty result. A token that does
// not start with a hex number makes std::stoi throw.
std::string fromHex(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  for (std::string byte; in >> byte;) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// Byte code from space-separated opcode names and operand numbers (negative numbers
// become their two's-complement byte).
std::string assemble(const std::string& text) {
  std::istringstream in(text);
  std::string code;
  for (std::string word; in >> word;) {
    // A minus sign starts a number only when a digit follows it. Names such as a-- begin with a
    // letter and go to the table search below. The casts are needed because std::isdigit is
    // undefined for negative char values.
    if (std::isdigit(static_cast<unsigned char>(word[0])) || (word[0] == '-' && word.size() > 1 &&
                                                              std::isdigit(static_cast<unsigned char>(word[1])))) {
      // The mask turns -5 into 251 and leaves 200 as it is. Larger values would lose their high
      // bits, so the target of lj is written as two operands, low byte first.
      code += static_cast<char>(std::stoi(word) & 255);
      continue;
    }
    // Undefined opcodes have an empty name in the table. They cannot match here, since the
    // extraction above yields no empty word.
    int op = 0;
    while (op < 256 && word != opcodeNames[op]) ++op;
    if (op == 256) throw std::runtime_error("unknown opcode " + word);
    code += static_cast<char>(op);
  }
  return code;
}

// A header with no components around the given byte code (END byte appended).
std::string headerFor(const std::string& code, int hbits = 4, int mbits = 4) {
  const std::string program = code + '\0';
  // The 6 covers the bytes between the length field and the program: four size bytes, the
  // component count and COMP END. The length field does not count itself: for "halt" the program
  // is 2 bytes with its END, the length is 8 and the whole header takes 10 bytes.
  const size_t length = 6 + program.size();
  std::string h;
  h += static_cast<char>(length & 255);
  h += static_cast<char>(length >> 8);
  h += static_cast<char>(hbits);
  h += static_cast<char>(mbits);
  // The first pair of sizes belongs to initHcomp() and this second pair to initPcomp(), so a
  // program gets the same memory sizes in either role.
  h += static_cast<char>(hbits);
  h += static_cast<char>(mbits);
  h += '\0';  // no components
  h += '\0';  // COMP END
  return h + program;
}

// Loads the program into m and initialises it as an hcomp machine.
void load(VeltlMachine& m, const std::string& code, int hbits = 4, int mbits = 4) {
  // May be called again on a machine already in use: the new program replaces the old one, which
  // StepReportsHaltAndPositions relies on.
  BytesReader in(headerFor(code, hbits, mbits));
  m.readHeader(&in);
  m.initHcomp();
}

std::string written(VeltlMachine& m, bool programOnly) {
  RecordingWriter w;
  // A machine without a header fails the calling test here, so tests that expect false call
  // writeHeader() directly.
  EXPECT_TRUE(m.writeHeader(&w, programOnly));
  return w.bytes;
}

// The three built-in model headers, as stored in archives.
const char* const kLevelHeaders[] = {
    "1a 00 01 02 00 00 02 03 10 08 13 00 00 60 04 1c 3b 0a 3b 70 19 0a 3b 0a 3b 70 38 00",
    "45 00 03 03 00 00 08 03 05 08 0d 00 08 11 01 08 12 02 08 12 03 08 13 04 04 16 18 07 10 00 "
    "07 18 ff 00 11 68 4a 04 5f 01 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 "
    "3b 0a 3b 70 19 45 cf 08 70 38 00",
};

}  // namespace

TEST(MachineHeader, MinimalHeaderReadsAndWritesBack) {
  VeltlMachine m;
  const std::string bytes = fromHex("07 00 03 04 05 06 00 00 00");
  BytesReader in(bytes);
  // The result counts the two length bytes as well: 7 + 2 = 9.
  EXPECT_EQ(m.readHeader(&in), 9);
  EXPECT_EQ(m.compEnd, 8);
  // In memory the program is moved 128 bytes behind the component list, so 8 + 128 = 136. The
  // buffer is 300 bytes larger than the length field says, which leaves room for this gap and a
  // tail.
  EXPECT_EQ(m.progStart, 136);
  EXPECT_EQ(m.progEnd, 137);
  EXPECT_EQ(m.header.size, 7u + 300u);
  EXPECT_EQ(written(m, false), bytes);
  // With programOnly the output is a two-byte length, low byte first, and then the program with
  // its END byte, here a single 0.
  EXPECT_EQ(written(m, true), fromHex("01 00 00"));
}

TEST(MachineHeader, ModelHeadersRoundTripAndKeepTheGapZero) {
  for (const char* hex : kLevelHeaders) {
    const std::string bytes = fromHex(hex);
    VeltlMachine m;
    // The extra bytes would show up in pos if the reader ran past the end of the header.
    BytesReader in(bytes + "trailing");
    ASSERT_EQ(m.readHeader(&in), static_cast<int>(bytes.size()));
    EXPECT_EQ(in.pos, bytes.size()) << "reads exactly the header";
    EXPECT_EQ(written(m, false), bytes);
    // For the first header the list ends at 7 + 2 + 3 + 1 = 13: seven leading bytes, components of
    // 2 and 3 bytes, and COMP END. Its program of 15 bytes then starts at 141.
    EXPECT_EQ(m.progStart, m.compEnd + 128);
    for (int i = m.compEnd; i < m.progStart; ++i) ASSERT_EQ(m.header[i], 0) << i;
    // Zeros in the gap and in the tail matter to the interpreter: a jump that lands there meets
    // byte 0 and ends in an execution error.
    for (uint64_t i = m.progEnd; i < m.header.size; ++i) ASSERT_EQ(m.header[i], 0) << i;
    const std::string program = written(m, true);
    // compEnd can index the file bytes too, because the gap is inserted after it. Skipping two
    // bytes drops the length that programOnly writes first.
    EXPECT_EQ(program.substr(2), bytes.substr(m.compEnd));
    EXPECT_EQ(static_cast<uint8_t>(program[0]) + 256 * static_cast<uint8_t>(program[1]),
              m.progEnd - m.progStart);
  }
}

TEST(MachineHeader, EmptyMachineWritesNothing) {
  VeltlMachine m;
  // One writer serves all three calls, so the check for empty bytes also shows that a refused
  // write leaves no partial output.
  RecordingWriter w;
  EXPECT_FALSE(m.writeHeader(&w, false));
  EXPECT_FALSE(m.writeHeader(&w, true));
  load(m, assemble("halt"));
  m.clear();
  EXPECT_FALSE(m.writeHeader(&w, false));
  EXPECT_EQ(w.bytes, "");
  EXPECT_EQ(m.progStart, 0);
  EXPECT_EQ(m.H.size, 0u);
}

TEST(MachineHeader, MalformedHeadersAreRejected) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  };
  // Each input has one defect and expects one exact message. In the last case the length 7
  // promises 9 bytes, but one 3-byte component and COMP END already reach offset 11.
  const Case cases[] = {
      {"nonzero COMP END", fromHex("07 00 00 00 00 00 00 05 00"), "missing COMP END"},
      {"nonzero last program byte", fromHex("08 00 00 00 00 00 00 00 38 01"), "missing HCOMP END"},
      {"type 0", fromHex("09 00 00 00 00 00 01 00 00 00 00"), "Invalid component type"},
      {"type 10 with room", fromHex("0c 00 00 00 00 00 01 0a 00 00 00 00 00 00"),
       "Invalid component type"},
      {"end at a type byte", fromHex("0a 00 00 00 00 00 02 01 05"), "unexpected end of file"},
      {"end inside the program", fromHex("0a 00 00 00 00 00 00 00 38"), "unexpected end of file"},
      {"empty input", "", "unexpected end of file"},
      {"list past the buffer", fromHex("07 00 00 00 00 00 ff") + std::string(255 * 6, '\7'),
       "COMP list too big"},
      {"list longer than the length field", fromHex("07 00 00 00 00 00 01 02 10 00 00 00"),
       "COMP list longer than header length"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VeltlMachine m;
    BytesReader in(c.bytes);
    EXPECT_VELT_ERROR(m.readHeader(&in), c.message);
  }
}

// Lists whose entries fit the buffer but leave no room for the gap and the END byte
// after them must be stopped before anything is stored beyond the buffer.
TEST(MachineHeader, ListFillingTheBufferIsRejectedForEveryLength) {
  // The buffer holds length + 300 bytes, so 300 to 699 here, while 7 leading bytes and 255 entries
  // of 3 need 772. The list therefore overruns at every length. As 7 leaves remainder 1 when
  // divided by 3, the steps move the buffer end through all positions within an entry.
  for (int length = 0; length < 400; length += 7) {
    std::string bytes = {static_cast<char>(length & 255), static_cast<char>(length >> 8), 0, 0, 0, 0,
                         static_cast<char>(255)};
    for (int i = 0; i < 255; ++i) bytes += fromHex("02 10 00");
    VeltlMachine m;
    BytesReader in(bytes);
    const std::string message = veltErrorOf([&] { m.readHeader(&in); });
    EXPECT_TRUE(message == "COMP list too big" || message == "missing COMP END" ||
                message == "COMP list longer than header length")
        << length << ": " << message;
  }
}

// Every prefix and many random corruptions of a real header end in one of the
// header messages or in success, never in a crash (the sanitizer build checks the
// accesses).
TEST(MachineHeader, TruncatedAndCorruptedHeadersEndCleanly) {
  // The empty string stands for success, as veltErrorOf() is expected to return it when nothing
  // was thrown.
  const std::vector<std::string> allowed = {
      "", "unexpected end of file", "Invalid component type", "COMP list too big",
      "missing COMP END", "missing HCOMP END", "COMP list longer than header length"};
  auto check = [&](const std::string& bytes) {
    VeltlMachine m;
    BytesReader in(bytes);
    const std::string message = veltErrorOf([&] { m.readHeader(&in); });
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), message), allowed.end()) << message;
    // A corruption may still give a valid header, for example by changing an operand. Such a
    // header must be written back as exactly the bytes that were consumed.
    if (message.empty()) {
      EXPECT_EQ(written(m, false), bytes.substr(0, in.pos));
    }
  };
  for (const char* hex : kLevelHeaders) {
    const std::string bytes = fromHex(hex);
    // The full length is left out, so success is not an accepted result for any of these prefixes.
    for (size_t n = 0; n < bytes.size(); ++n) {
      SCOPED_TRACE(n);
      VeltlMachine m;
      BytesReader in(bytes.substr(0, n));
      const std::string message = veltErrorOf([&] { m.readHeader(&in); });
      EXPECT_TRUE(message == "unexpected end of file" || message == "missing COMP END" ||
                  message == "missing HCOMP END")
          << message;
    }
    // Fixed seeds repeat the same sequence in each run, so a failing trial can be reproduced.
    std::mt19937 gen(17);
    for (int trial = 0; trial < 3000; ++trial) {
      std::string corrupt = bytes;
      const int flips = 1 + static_cast<int>(gen() % 4);
      // Positions may repeat and the new byte may equal the old one, so a trial can leave the
      // header unchanged. check() accepts that as success.
      for (int i = 0; i < flips; ++i) corrupt[gen() % corrupt.size()] = static_cast<char>(gen());
      check(corrupt);
    }
  }
  std::mt19937 gen(5);
  for (int trial = 0; trial < 2000; ++trial) check(velttest::randomBytes(gen() % 2000, gen()));
}

TEST(MachineInit, SizesComeFromTheHeader) {
  VeltlMachine m;
  // The size bytes are exponents: 0 and 0 give one element each for hcomp, while 5 and 3 give 32
  // and 8 for pcomp. R has 256 elements whatever the header says.
  BytesReader in(fromHex("07 00 00 00 05 03 00 00 00"));
  m.readHeader(&in);
  m.initHcomp();
  EXPECT_EQ(m.H.size, 1u);
  EXPECT_EQ(m.M.size, 1u);
  EXPECT_EQ(m.R.size, 256u);
  m.initPcomp();
  EXPECT_EQ(m.H.size, 32u);
  EXPECT_EQ(m.M.size, 8u);
  // Byte 2 holds the exponent for H in the hcomp role. Changing it in the loaded buffer reaches
  // the size check without reading another header.
  m.header[2] = 64;
  EXPECT_VELT_ERROR(m.initHcomp(), "Array too big");
}

TEST(MachineInit, ClearsRegistersAndMemories) {
  VeltlMachine m;
  // After the run with input 1, each place checked below is nonzero: M[3] is 6, H[5] is 7, R[9] is
  // 1 and a==a has set f. A register or memory that initHcomp() forgot would therefore show.
  load(m, assemble("b= 3 c= 4 d= 5 *b= 6 *d= 7 r=a 9 a==a halt"));
  m.runInterpreted(1);
  m.initHcomp();
  EXPECT_EQ(m.a | m.b | m.c | m.d, 0u);
  EXPECT_EQ(m.f, 0);
  EXPECT_EQ(m.M[3], 0);
  EXPECT_EQ(m.H[5], 0u);
  EXPECT_EQ(m.R[9], 0u);
}

TEST(MachineOutput, FlushDeliversToWriterAndDigest) {
  VeltlMachine m;
  load(m, assemble("out halt"));
  RecordingWriter w;
  Sha1 digest;
  m.output = &w;
  m.sha1 = &digest;
  // Each run puts its input into a, and out appends the low byte of a to the buffer.
  for (uint32_t c : {'a', 'b', 'c'}) m.runInterpreted(c);
  EXPECT_EQ(w.bytes, "") << "output stays buffered until flushed";
  m.flush();
  EXPECT_EQ(w.bytes, "abc");
  EXPECT_EQ(m.outCount, 0);
  Sha1 expected;
  for (char c : std::string("abc")) expected.put(c);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(digest.result()), 20),
            std::string(reinterpret_cast<const char*>(expected.result()), 20));
}

TEST(MachineOutput, FullBufferLeavesAsOneBlock) {
  VeltlMachine m;
  load(m, assemble("out halt"));
  RecordingWriter w;
  m.output = &w;
  // The last of these runs fills the buffer, which must then be delivered without a call to
  // flush(). Inputs above 255 are cut to their low byte, so position 300 holds 44.
  for (int i = 0; i < VeltlMachine::kOutBufferSize; ++i) m.runInterpreted(static_cast<uint32_t>(i));
  EXPECT_EQ(w.writes, 1);
  ASSERT_EQ(w.bytes.size(), 16384u);
  EXPECT_EQ(static_cast<uint8_t>(w.bytes[300]), 300 & 255);
  EXPECT_EQ(m.outCount, 0);
  m.runInterpreted(1);
  EXPECT_EQ(m.outCount, 1);
}

TEST(MachineOutput, FlushWithoutSinksEmptiesTheBuffer) {
  VeltlMachine m;
  load(m, assemble("out out halt"));
  // Neither output nor sha1 is set, so the two buffered bytes have nowhere to go, yet outCount
  // must still return to 0.
  m.runInterpreted(9);
  EXPECT_EQ(m.outCount, 2);
  flushMachine(&m);
  EXPECT_EQ(m.outCount, 0);
}

// Straight-line programs with their expected a and f after one run.
TEST(Interpreter, InstructionResults) {
  struct Case {
    const char* program;
    uint32_t input;
    uint32_t a;
    int f;
  };
  // Each program starts with the input in a and with b, c, d, f and the memories at 0. Relative
  // jumps count from the byte after the jump: in the last case jt -5 ends at offset 7 and so
  // returns to offset 2, the a--.
  const Case cases[] = {
      {"a= 7 a/=b halt", 0, 0, 0},                        // division by zero gives 0
      {"a= 7 a%=b halt", 0, 0, 0},
      {"a/=*b halt", 9, 0, 0},
      {"b= 2 a/=b halt", 0xFFFFFFFF, 0x7FFFFFFF, 0},      // unsigned division
      {"b= 10 a%=b halt", 0xFFFFFFFF, 5, 0},
      {"a/=a halt", 5, 1, 0},
      {"a/=a halt", 0, 0, 0},
      {"a= 1 b= 33 a<<=b halt", 0, 2, 0},                 // shift counts are masked to 5 bits
      {"a>>= 32 halt", 0x80000000, 0x80000000, 0},
      {"a>>= 31 halt", 0x80000000, 1, 0},                 // logical, not arithmetic
      {"*b= 35 a<<=*b halt", 1, 8, 0},
      {"b=0 b! a<b halt", 1, 1, 1},                       // comparisons are unsigned
      {"b= 1 a>b halt", 0xFFFFFFFF, 0xFFFFFFFF, 1},
      {"a< 0 halt", 0, 0, 0},
      {"a== 200 halt", 200, 200, 1},
      {"a==a halt", 3, 3, 1},
      {"a<a halt", 3, 3, 0},
      {"a*=a halt", 0x10000, 0, 0},                       // products wrap
      {"a-= 1 halt", 0, 0xFFFFFFFF, 0},
      {"a+=a halt", 0x80000001, 2, 0},
      {"a&~ 15 halt", 0xFF, 0xF0, 0},
      {"a^=a halt", 77, 0, 0},
      {"a|= 129 a&= 240 halt", 6, 128, 0},
      {"a! halt", 0, 0xFFFFFFFF, 0},
      {"a-- *b=a a=*b halt", 0, 255, 0},                  // byte stores keep 8 bits, loads zero-extend
      {"*b-- a=*b halt", 0, 255, 0},
      {"*b= 255 *b++ a=*b halt", 0, 0, 0},
      {"*b! a=*b halt", 0, 255, 0},
      {"*d-- a=*d halt", 0, 0xFFFFFFFF, 0},
      {"a-- *d=a *d++ a=*d halt", 0, 0, 0},
      {"hash halt", 0, 395776, 0},
      {"*b= 3 hash halt", 1, (1 + 3 + 512) * 773, 0},
      {"d= 2 hashd a=*d halt", 4, (4 + 512) * 773, 0},
      {"c=a a= 7 *b=a a=c *b<>a halt", 0x1FF, 0x107, 0},   // only the low byte is exchanged
      {"c=a a= 7 *b=a a=c *b<>a a=*b halt", 0x1FF, 0xFF, 0},
      {"c=a a= 7 *c=a a=c *c<>a halt", 0xABCDEF01, 0xABCDEF07, 0},
      {"*d=a a= 9 *d<>a halt", 0x12345678, 0x12345678, 0},
      {"b=a a= 9 b<>a halt", 5, 5, 0},
      {"c=a a= 9 c<>a a-=c halt", 5, 0xFFFFFFFC, 0},
      {"d= 4 a=0 d<>a halt", 1, 4, 0},
      {"r=a 200 a=0 d=r 200 a=d halt", 42, 42, 0},
      {"r=a 0 a=0 a=r 0 halt", 42, 42, 0},
      {"b= 13 a= 9 *b=a b= 5 a=*b halt", 0, 9, 0},        // b beyond M wraps: 13 & 7 = 5
      {"d= 18 *d= 9 d= 2 a=*d halt", 0, 9, 0},            // 18 & 15 = 2
      {"a== 0 jt 2 a= 5 halt", 0, 0, 1},
      {"a== 1 jt 2 a= 5 halt", 0, 5, 0},
      {"a== 1 jf 2 a= 5 halt", 0, 0, 0},
      {"jmp 1 halt a= 3 halt", 0, 3, 0},
      {"lj 6 0 halt a= 3 halt", 1, 1, 0},
      {"lj 4 0 a++ a++ a++ halt", 0, 2, 0},              // lj counts from the program start
      {"a= 2 a-- a> 0 jt -5 halt", 0, 0, 0},             // a loop through a backward jump
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    // A new machine for each case keeps registers and memories from leaking into the next one.
    VeltlMachine m;
    // These sizes give H 16 elements and M 8, which the cases with wrapping indices depend on.
    load(m, assemble(c.program), 4, 3);
    m.runInterpreted(c.input);
    EXPECT_EQ(m.a, c.a);
    EXPECT_EQ(m.f, c.f);
  }
}

TEST(Interpreter, ExecutionErrors) {
  struct Case {
    const char* what;
    std::string code;
  };
  // Byte 0 fails as an opcode, which covers END, the gap and the tail. For example, jmp -128 goes
  // to 2 - 128 = -126 from the program start, still inside the 128 zeros.
  std::vector<Case> cases = {
      {"error opcode", assemble("error")},
      {"running into the END byte", assemble("a++")},
      {"jmp -128 into the zero gap", assemble("jmp -128")},
      {"jump past the END byte", assemble("jmp 5")},
      {"lj to progEnd", assemble("lj 2 0")},
      {"lj far beyond", assemble("lj 255 255")},
      {"jump into the middle of an instruction", assemble("jmp -1 a= 0")},
  };
  // Unnamed opcodes cannot be written through assemble(), so their bytes are added directly.
  for (int op = 0; op < 256; ++op)
    if (opcodeNames[op][0] == '\0') cases.push_back({"undefined opcode", std::string(1, static_cast<char>(op))});
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.what << " " << static_cast<int>(static_cast<uint8_t>(c.code[0])));
    VeltlMachine m;
    load(m, c.code);
    EXPECT_VELT_ERROR(m.runInterpreted(0), "VELTL execution error");
  }
}

// The shared instruction-set rules describe what the interpreter does: which opcodes
// fail and how far each instruction that continues moves pc.
TEST(Interpreter, AgreesWithTheInstructionSetRules) {
  for (int op = 0; op < 256; ++op) {
    SCOPED_TRACE(op);
    VeltlMachine m;
    // The braces build a string of three chars, so the zero operand is kept. Every opcode gets
    // enough operand bytes, and lj reads 1 and 0 as target 1, inside the program.
    load(m, std::string{static_cast<char>(op), 1, 0});
    // step() executes the instruction at pc, so a test that calls it directly has to place pc
    // first.
    m.pc = m.progStart;
    if (veltl::isUndefined(op)) {
      EXPECT_VELT_ERROR(m.step(), "VELTL execution error");
      continue;
    }
    const int result = m.step();
    EXPECT_EQ(result == 0, op == veltl::kHalt);
    // f is 0 after load(), so jt falls through and moves by its own length, while jf would add its
    // operand 1 and end at offset 3 instead of 2.
    if (veltl::fallsThrough(op) && op != veltl::kJf) {  // jf jumps while f is 0
      EXPECT_EQ(m.pc - m.progStart, veltl::instructionLength(op));
    }
  }
}

TEST(Interpreter, StepReportsHaltAndPositions) {
  VeltlMachine m;
  // The jump takes two bytes, so pc is 2 after reading it and -2 leads back to 0.
  load(m, assemble("jmp -2"));
  m.pc = m.progStart;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(m.step(), 1);
    EXPECT_EQ(m.pc, m.progStart) << "jmp -2 jumps to itself";
  }
  load(m, assemble("a++ lj 0 0"));
  m.pc = m.progStart;
  m.step();
  m.step();
  EXPECT_EQ(m.pc, m.progStart) << "lj 0 0 targets the first instruction";
  load(m, assemble("a++ halt"));
  m.pc = m.progStart;
  EXPECT_EQ(m.step(), 1);
  // A result of 0 reports the halt, and 1 means that execution can go on.
  EXPECT_EQ(m.step(), 0);
  EXPECT_EQ(m.pc, m.progStart + 2) << "pc points past the halt";
}

TEST(Interpreter, StateCarriesBetweenRuns) {
  VeltlMachine m;
  // The order d=r 3 before r=a 3 makes d receive what the previous run stored: 0 in the first run,
  // then 5. As b grows by one per run, the inputs land in M[1] and M[2].
  load(m, assemble("b++ c=a *b=a a> 6 d=r 3 r=a 3 a=b halt"));
  m.runInterpreted(5);
  EXPECT_EQ(m.a, 1u);
  EXPECT_EQ(m.f, 0);
  m.runInterpreted(7);
  EXPECT_EQ(m.a, 2u) << "b continues from the first run";
  EXPECT_EQ(m.c, 7u);
  EXPECT_EQ(m.d, 5u) << "R keeps the first run's value";
  EXPECT_EQ(m.f, 1);
  EXPECT_EQ(m.M[1], 5);
  EXPECT_EQ(m.M[2], 7);
}
