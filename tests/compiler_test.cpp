// The config compiler: tokens and arguments, the component section, the assembler
// with its control structures, the error messages, and the built-in model configs.
#include "support/velt_test.h"

#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "libvelt/libvelt.h"
#include "libvelt/machine.h"

using namespace libvelt;
using velttest::ErrorTrap;
using velttest::veltErrorOf;

namespace {

using BytesWriter = libvelt::StringWriter;

// Bytes must be separated by whitespace, since each token becomes one char: "0b 00" gives two
// bytes, while "0b00" would be read as one number and cut to its low byte. std::stoi throws on a
// token that does not start with a hex digit.
std::string fromHex(const std::string& hex) {
  std::istringstream in(hex);
  std::string out;
  for (std::string byte; in >> byte;) out += static_cast<char>(std::stoi(byte, nullptr, 16));
  return out;
}

// Masks to the low 8 bits and appends char by char, so zero bytes survive, which they would not in
// a plain C string literal.
std::string bytesOf(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v & 255);
  return s;
}

// The result of compiling one config: both machines and the command text of the pcomp section. A
// pcomp header of size 0 means that the config had no pcomp program.
struct Compiled {
  VeltlMachine hcomp, pcomp;
  BytesWriter command;

  // Goes through writeHeader, because the header array in memory has a gap between compEnd and
  // progStart that the archived form lacks: the empty config has progStart 136 but serialises to 9
  // bytes.
  std::string header() {
    BytesWriter w;
    hcomp.writeHeader(&w, false);
    return w.str;
  }
  // The hcomp or pcomp program bytes, END byte included.
  static std::string program(VeltlMachine& m) {
    // progEnd is exclusive and both bounds index the header array, not the archived bytes.
    return std::string(reinterpret_cast<const char*>(&m.header[static_cast<uint64_t>(m.progStart)]),
                       static_cast<size_t>(m.progEnd - m.progStart));
  }
};

// A null args compiles without arguments, in which case $N counts as 0. The trap is declared first
// so that it covers the whole compileConfig call.
void compile(Compiled& c, const std::string& text, const int* args = nullptr) {
  ErrorTrap trap;
  compileConfig(text.c_str(), args, c.hcomp, c.pcomp, &c.command);
}

// The hcomp program that the instruction text assembles to.
std::string assembled(const std::string& instructions) {
  Compiled c;
  // With zero components the component section is constant, so only the instruction text decides
  // the result. Long jump targets in it count from the first program byte.
  compile(c, "comp 0 0 0 0 0 hcomp " + instructions + " end");
  return Compiled::program(c.hcomp);
}

// Returns the error text, or an empty string when the config compiles. The machines are local and
// no command writer is passed, so only the message can be checked through this helper.
std::string compileErrorOf(const std::string& text, const int* args = nullptr) {
  VeltlMachine h, p;
  return veltErrorOf([&] { compileConfig(text.c_str(), args, h, p, nullptr); });
}

// Mostly used with "a++ ", which assembles to a single byte, so n is also the exact length of the
// padding in program bytes.
std::string repeat(const std::string& s, int n) {
  std::string r;
  for (int i = 0; i < n; ++i) r += s;
  return r;
}

}  // namespace

TEST(CompilerTokens, CommentsSeparatorsAndCase) {
  struct Case {
    const char* what;
    std::string text;
  };
  // Length 11 (low byte first), four zero parameters, one component, cm as 02 05 07, the COMP END
  // 00, then halt (38 hex) and the END byte. The component's own number is not stored.
  const std::string expected = fromHex("0b 00 00 00 00 00 01 02 05 07 00 38 00");
  // Each text must compile to the same bytes as the plain one. The literals with \xa0, \x01 and
  // \xff are split because a hex escape takes in as many hex digits as follow it, so "\xa0"
  // directly before "0" would be one escape.
  const Case cases[] = {
      {"plain", "comp 0 0 0 0 1 0 cm 5 7 hcomp halt end"},
      {"comment right after a token", "comp(x)0 0 0 0 1 0 cm 5 7 hcomp halt end"},
      {"nested comments", "comp (a (b) c) 0 0 0 0 1 0 cm 5 7 hcomp ((halt) x) halt end"},
      {"')' outside a comment is a token character", "comp 0 0 0 0 1 0) cm 5) 7 hcomp halt end"},
      {"case folding", "COMP 0 0 0 0 1 0 Cm 5 7 HComp HALT End"},
      {"high bytes and control characters separate", "comp\xa0" "0\t0\r0\x01" "0 1\n0 cm\xff" "5 7 hcomp halt end"},
      {"text after end is not read", "comp 0 0 0 0 1 0 cm 5 7 hcomp halt end (unclosed"},
      {"numbers stop at the first non-digit", "comp 0x 0 0 0 1 0 cm 5y 7 hcomp halt end"},
      {"';' between instructions", "comp 0 0 0 0 1 0 cm 5 7 hcomp ; halt ; end"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Compiled out;
    compile(out, c.text);
    EXPECT_EQ(out.header(), expected);
  }
}

TEST(CompilerTokens, ArgumentsAreSubstituted) {
  struct Case {
    const char* number;
    bool withArgs;
    int value;
  };
  // $N takes a single digit and may be followed by +M, where M can be negative: with $2 = 7,
  // "$2+10" is 17 and "$2+-3" is 4. "$12" is therefore $1 with a stray digit that is ignored, and
  // "$3+" adds nothing. Without arguments the $N part is 0 but the addend still counts, so "$2+5"
  // is 5.
  const Case cases[] = {
      {"$2+10", true, 17}, {"$2", false, 0}, {"$2+-3", true, 4}, {"$1", true, 1},
      {"$12", true, 1},    {"$9", true, 9},  {"$3+", true, 3},   {"$2+5", false, 5},
      {"-0", true, 0},     {"007", true, 7},
  };
  const int args[9] = {1, 7, 3, 4, 5, 6, 7, 8, 9};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.number);
    Compiled out;
    compile(out, std::string("comp ") + c.number + " 0 0 0 0 hcomp end", c.withArgs ? args : nullptr);
    // Indices 0 and 1 hold the length field, so index 2 is the first number after comp.
    EXPECT_EQ(out.hcomp.header[2], c.value);
  }
}

// Every error of the lexical layer and the sections, with its full text.
TEST(CompilerErrors, MessagesAreExact) {
  struct Case {
    std::string text;
    const char* message;
  };
  const std::string longToken(60, 'x');
  const Case cases[] = {
      // tokens and numbers
      {"", "unexpected end of config"},
      {"comp 1 2", "unexpected end of config"},
      {"comp 0 0 0 0 0 hcomp (never closed end", "unexpected end of config"},
      {"comp 0 0 0 0 0 hcomp halt", "unexpected end of config"},
      {"comp x 0 0 0 0 hcomp end", "Config line 1 at x: expected a number"},
      {"comp $0 0 0 0 0 hcomp end", "Config line 1 at $0: expected a number"},
      {"comp $ 0 0 0 0 hcomp end", "Config line 1 at $: expected a number"},
      {"comp $x 0 0 0 0 hcomp end", "Config line 1 at $x: expected a number"},
      {"comp 256 0 0 0 0 hcomp end", "Config line 1 at 256: number too high"},
      {"comp -1 0 0 0 0 hcomp end", "Config line 1 at -1: number too low"},
      {"comp 99999999999 0 0 0 0 hcomp end", "Config line 1 at 99999999999: number too high"},
      {"comp -99999999999 0 0 0 0 hcomp end", "Config line 1 at -99999999999: number too low"},
      // sections
      {"\n\nhcmp", "Config line 3 at hcmp: expected, expected: comp"},
      {"comp 0 0 0 0 0 hcmp", "Config line 1 at hcmp: expected, expected: hcomp"},
      {"comp 0 0 0 0 0\n\n hcmp", "Config line 3 at hcmp: expected, expected: hcomp"},
      {"comp 0 0 0 0 1 1 cm 20 0 hcomp end", "Config line 1 at 1: number too high"},
      {"comp 0 0 0 0 2 0 cm 20 0 2 cm 1 1 hcomp end", "Config line 1 at 2: number too high"},
      {"comp 0 0 0 0 2 0 cm 20 0 0 cm 1 1 hcomp end", "Config line 1 at 0: number too low"},
      {"comp 0 0 0 0 1 0 cm 20 0 9 hcomp end", "Config line 1 at 9: expected, expected: hcomp"},
      {"comp 0 0 0 0 1 0 foo 1 hcomp end", "Config line 1 at foo: unexpected"},
      {"comp 0 0 0 0 1 0 cm 256 0 hcomp end", "Config line 1 at 256: number too high"},
      {"comp 0 0 0 0 0 hcomp post 1 end", "Config line 1 at 1: number too high"},
      {"comp 0 0 0 0 0 hcomp post 0 halt", "Config line 1 at halt: expected, expected: end"},
      {"comp 0 0 0 0 0 hcomp pcomp ; halt post", "Config line 1 at post: expected END"},
      {"comp 0 0 0 0 0 hcomp pcomp ; halt pcomp", "Config line 1 at pcomp: expected END"},
      {"comp 0 0 0 0 0 hcomp pcomp no semicolon halt end", "unexpected end of config"},
      // instructions
      {"comp 0 0 0 0 0 hcomp a=q end", "Config line 1 at a=q: unexpected"},
      {"comp 0 0 0 0 0 hcomp a= end", "Config line 1 at end: expected a number"},
      {"comp 0 0 0 0 0 hcomp a= 256 end", "Config line 1 at 256: number too high"},
      {"comp 0 0 0 0 0 hcomp jt 128 end", "Config line 1 at 128: number too high"},
      {"comp 0 0 0 0 0 hcomp jf -129 end", "Config line 1 at -129: number too low"},
      {"comp 0 0 0 0 0 hcomp lj 65536 end", "Config line 1 at 65536: number too high"},
      {"comp 0 0 0 0 0 hcomp lj -1 end", "Config line 1 at -1: number too low"},
      {"comp 0 0 0 0 0 hcomp a++ 5 end", "Config line 1 at 5: unexpected"},
      {"comp 0 0 0 0 0 hcomp endif end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp else end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp elsel end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp while end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp until end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp forever end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp do endif end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp if while end", "unmatched IF or DO"},
      {"comp 0 0 0 0 0 hcomp " + repeat("do ", 1001) + "end", "IF or DO nested too deep"},
      {"comp 0 0 0 0 0 hcomp " + repeat("if ", 1001) + "end", "IF or DO nested too deep"},
      // the message is cut so that the part up to the token is at most 40 characters
      {"comp " + longToken, "Config line 1 at xxxxxxxxxxxxxxxxxxxxxxx: expected a number"},
      {"comp 0 0 0 0 0 hcomp a=b\n\n\n\n\n\n\n\n\n\n\nbogus", "Config line 12 at bogus: unexpected"},
      {"comp 0 0 0 0 0 hcomp ((\n)\n)\nbogus", "Config line 4 at bogus: unexpected"},
      {"comp 0 0 0 0 0 hcomp bogus(x) end", "Config line 1 at bogus(x): unexpected"},
  };
  for (const Case& c : cases) {
    // The nesting cases are over 3000 characters long, so the trace shows only their start.
    SCOPED_TRACE(c.text.substr(0, 80));
    EXPECT_EQ(compileErrorOf(c.text), c.message);
  }
}

TEST(CompilerErrors, ArgumentsAreRangeChecked) {
  // The check applies to the sum, not to the argument alone: 300 is too high by itself, but $1+-45
  // is 255, the largest value allowed. The message quotes $1 and not 300. Elements without an
  // initialiser are zero.
  const int args[9] = {300, -1};
  EXPECT_EQ(compileErrorOf("comp $1 0 0 0 0 hcomp end", args), "Config line 1 at $1: number too high");
  EXPECT_EQ(compileErrorOf("comp $2 0 0 0 0 hcomp end", args), "Config line 1 at $2: number too low");
  EXPECT_EQ(compileErrorOf("comp $1+-45 0 0 0 0 hcomp end", args), "");
}

// Checks both forms of a header: the archived bytes, and the array in memory where the program
// starts 128 bytes after compEnd.
TEST(CompilerSections, HeaderLayout) {
  Compiled empty;
  compile(empty, "comp 0 0 0 0 0 hcomp end");
  EXPECT_EQ(empty.header(), fromHex("07 00 00 00 00 00 00 00 00"));
  // Two length bytes, five parameter bytes and the COMP END make 8. The program then starts at 8 +
  // 128 = 136, and the largest program, 65529 bytes, ends at 65665, still inside the 68000 byte
  // array.
  EXPECT_EQ(empty.hcomp.compEnd, 8);
  EXPECT_EQ(empty.hcomp.progStart, 136);
  EXPECT_EQ(empty.hcomp.header.size, 68000u);
  EXPECT_EQ(empty.pcomp.header.size, 0u) << "no pcomp section";

  // One component of each of the nine types with mostly different arguments, so that a swapped
  // type code or a wrong argument count shifts the expected bytes.
  Compiled all;
  compile(all,
          "comp 1 2 3 4 9 0 const 1 1 cm 2 3 2 icm 4 3 match 5 6 4 avg 7 8 9 "
          "5 mix2 1 2 3 4 5 6 mix 6 7 8 9 10 7 isse 11 12 8 sse 13 14 15 16 hcomp halt post 0 end");
  EXPECT_EQ(all.header(), fromHex("2a 00 01 02 03 04 09 01 01 02 02 03 03 04 04 05 06 05 07 08 09 "
                                  "06 01 02 03 04 05 07 06 07 08 09 0a 08 0b 0c 09 0d 0e 0f 10 00 38 00"));
  // The length field counts 42 bytes after itself, which makes 44 in total; taking off the two
  // program bytes leaves compEnd at 42.
  EXPECT_EQ(all.hcomp.compEnd, 42);
}

TEST(CompilerSections, PostAndPcompEndings) {
  for (const char* text : {"comp 0 0 0 0 0 hcomp halt post 0 end", "COMP 0 0 0 0 0 HCOMP HALT POST 0 END"}) {
    Compiled c;
    // "post 0" leaves pcomp as empty as a config without that section does.
    compile(c, text);
    EXPECT_EQ(c.header(), fromHex("08 00 00 00 00 00 00 00 38 00"));
    EXPECT_EQ(c.pcomp.header.size, 0u);
  }

  Compiled sorted;
  compile(sorted, "comp 1 2 3 4 0 hcomp halt pcomp sort -r ; halt end");
  // The command runs from the first non-blank after pcomp up to the semicolon. Blanks before it
  // are dropped, but the one before the semicolon is kept.
  EXPECT_EQ(sorted.command.str, "sort -r ");
  VeltlMachine& p = sorted.pcomp;
  EXPECT_EQ(p.compEnd, 8);
  EXPECT_EQ(p.progStart, 136);
  EXPECT_EQ(Compiled::program(p), bytesOf({56, 0}));
  EXPECT_EQ(le16(&p.header[0]), 8u);
  // The pcomp machine takes over the third and fourth numbers of the comp line; its other
  // parameters and its component count stay 0.
  EXPECT_EQ(p.header[4], 3);
  EXPECT_EQ(p.header[5], 4);
  EXPECT_EQ(p.header[2] | p.header[3] | p.header[6] | p.header[7], 0);

  Compiled skipped;
  // Only what follows the next separator after the semicolon is assembled, so the program here is
  // just the END byte. In the next config a newline after the semicolon is separator enough.
  compile(skipped, "comp 0 0 0 0 0 hcomp pcomp x ;a=b end");
  EXPECT_EQ(skipped.command.str, "x ");
  EXPECT_EQ(Compiled::program(skipped.pcomp), bytesOf({0})) << "'a=b' right after ';' is skipped";

  Compiled raw;
  compile(raw, "comp 0 0 0 0 0 hcomp halt pcomp  cmd (not a\ncomment) x;\nout halt end");
  // Parentheses and newlines are copied verbatim, because comments are not recognised inside the
  // command.
  EXPECT_EQ(raw.command.str, "cmd (not a\ncomment) x");
  EXPECT_EQ(Compiled::program(raw.pcomp), bytesOf({57, 56, 0}));
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp halt pcomp c\n;\nbogus end"),
            "Config line 2 at bogus: unexpected")
      << "the command text does not count lines";
}

// Instruction text and the bytes it assembles to (END byte omitted).
TEST(CompilerAssembler, Vectors) {
  struct Case {
    const char* text;
    std::string code;
  };
  // Short jumps hold a signed offset from the byte after the operand, long jumps (255, low, high)
  // an absolute target. "if" is a jf over the body. "ifl" is a jt with offset 3 that steps over a
  // long jump into the body, so in 39 3 255 6 0 1 the false case goes to index 6. "else" adds a
  // 2-byte jump and "elsel" a 3-byte one, which the opening jump must also clear: "if a++ elsel"
  // has offset 1 + 3 = 4.
  const Case cases[] = {
      {"a= 5 out halt", bytesOf({71, 5, 57, 56})},
      {"A= 5 OUT HALT", bytesOf({71, 5, 57, 56})},
      {"jmp -2", bytesOf({63, 254})},
      {"jt 127 jf -128", bytesOf({39, 127, 47, 128})},
      {"lj 300", bytesOf({255, 44, 1})},
      {"lj 65535", bytesOf({255, 255, 255})},
      {"a=r 3 r=a 255 *d= 7 a>>= 0", bytesOf({7, 3, 55, 255, 119, 7, 215, 0})},
      {"error a<<=*d a&~*b hashd *d<>a", bytesOf({0, 206, 180, 60, 48})},
      {"if a++ endif", bytesOf({47, 1, 1})},
      {"ifnot a++ endif", bytesOf({39, 1, 1})},
      {"if a++ else b++ endif", bytesOf({47, 3, 1, 63, 1, 9})},
      {"ifl a++ endif", bytesOf({39, 3, 255, 6, 0, 1})},
      {"ifnotl a++ endif", bytesOf({47, 3, 255, 6, 0, 1})},
      {"ifl a++ else b++ endif", bytesOf({39, 3, 255, 8, 0, 1, 63, 1, 9})},
      {"if a++ elsel b++ endif", bytesOf({47, 4, 1, 255, 7, 0, 9})},
      {"ifl a++ elsel b++ endif", bytesOf({39, 3, 255, 9, 0, 1, 255, 10, 0, 9})},
      {"do a-- a> 0 while", bytesOf({2, 239, 0, 39, 251})},
      {"do a-- a> 0 until", bytesOf({2, 239, 0, 47, 251})},
      {"do a-- forever", bytesOf({2, 63, 253})},
      {"a++ if", bytesOf({1, 47, 0})},                 // left open: no error
      {"a++ ifl", bytesOf({1, 39, 3, 255, 0, 0})},
      {"do a++", bytesOf({1})},
      {"halt ; ; out", bytesOf({56, 57})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The END byte is appended as a char, since the string "\0" would append nothing.
    EXPECT_EQ(assembled(c.text), c.code + '\0');
  }
}

// Short forms reach 127 bytes; one more needs the long form or fails.
TEST(CompilerAssembler, JumpRangeLimits) {
  // One byte per a++, so this body is exactly as long as the largest positive short offset.
  const std::string body127 = repeat("a++ ", 127);
  EXPECT_EQ(assembled("if " + body127 + "endif").substr(0, 2), bytesOf({47, 127}));
  // The message at endif ends in a newline and the one at else and elsel does not. The comparison
  // is exact, so the difference matters.
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp if " + body127 + "a++ endif end"),
            "Config line 1 at endif: IF too big, try IFL, IFNOTL, ELSEL\n");
  // The opening jump must also clear the jump that else inserts: 125 + 2 = 127 still fits and 126
  // + 2 does not. With elsel the inserted jump has 3 bytes, so 125 is already too many.
  EXPECT_EQ(assembled("if " + repeat("a++ ", 125) + "else a++ endif").substr(0, 2), bytesOf({47, 127}));
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp if " + repeat("a++ ", 126) + "else endif end"),
            "Config line 1 at else: IF too big, try IFL, IFNOTL");
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp if " + repeat("a++ ", 125) + "elsel endif end"),
            "Config line 1 at elsel: IF too big, try IFL, IFNOTL");
  // Here the opening jump is short, and it is the jump made by else that has to cross 128 bytes.
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp if else " + body127 + "a++ endif end"),
            "Config line 1 at endif: IF too big, try IFL, IFNOTL, ELSEL\n");

  // The jump back also crosses its own two bytes: 125 + 2 gives offset -127.
  const std::string loop125 = assembled("do " + repeat("a++ ", 125) + "while");
  EXPECT_EQ(loop125.substr(125), bytesOf({39, 129, 0}));  // offset -127
  const std::string loop126 = assembled("do " + repeat("a++ ", 126) + "while");
  // One byte more would need offset -128, and the compiler already switches to the long form: the
  // condition is inverted (jf for while, jt for until) to step over a long jump to the start of
  // the loop. Unlike an if, a loop needs no other keyword for this.
  EXPECT_EQ(loop126.substr(126), bytesOf({47, 3, 255, 0, 0, 0}));
  const std::string until126 = assembled("a++ do " + repeat("a++ ", 126) + "until");
  // The a++ before do moves the loop start to index 1, which shows that the long target is the
  // loop's own position and not simply 0.
  EXPECT_EQ(until126.substr(127), bytesOf({39, 3, 255, 1, 0, 0}));
  const std::string forever126 = assembled("do " + repeat("a++ ", 126) + "forever");
  EXPECT_EQ(forever126.substr(126), bytesOf({255, 0, 0, 0}));
}

// Probes the limit that comes from the 16-bit length field, from one byte below to just past it,
// with instructions of one and two bytes.
TEST(CompilerAssembler, ProgramSizeLimit) {
  // With no components the header holds 6 fixed bytes, the COMP END and the program.
  const int maxProgram = 65535 - 6;  // program bytes including the END byte
  Compiled fits;
  compile(fits, "comp 0 0 0 0 0 hcomp " + repeat("a++ ", maxProgram - 1) + "end");
  EXPECT_EQ(fits.hcomp.progEnd - fits.hcomp.progStart, maxProgram);
  // Five parameter bytes, the COMP END and 65529 program bytes fill the length field completely.
  EXPECT_EQ(le16(&fits.hcomp.header[0]), 65535u);
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp " + repeat("a++ ", maxProgram) + "end"),
            "Config line 1 at a++: program too big");
  // The cm component takes 3 header bytes away from the program, so a count of instructions that
  // would fit without components is now too large.
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 1 0 cm 1 1 hcomp " + repeat("a++ ", maxProgram - 2) + "end"),
            "Config line 1 at a++: program too big");
  // The opcode of "a= 1" still fits, but its operand would leave no room for the END byte, so the
  // error names the operand.
  EXPECT_EQ(compileErrorOf("comp 0 0 0 0 0 hcomp " + repeat("a++ ", maxProgram - 2) + "a= 1 end"),
            "Config line 1 at 1: program too big");
}

// Near the size limit the program reaches header indices above 65535; open IFs and
// DOs there must still be patched at the right place.
TEST(CompilerAssembler, StructuresBeyondIndex65535) {
  // Puts the first structure at header index 136 + 65400 = 65536, the first one that 16 bits
  // cannot hold, while program offsets stay below 65536.
  const int filler = 65400;
  Compiled c;
  compile(c, "comp 0 0 0 0 0 hcomp " + repeat("a++ ", filler) +
                 "if a++ else b++ endif ifl c++ endif do d++ while do b-- a> 0 jf 3 lj 0 until end");
  const std::string program = Compiled::program(c.hcomp);
  ASSERT_GT(c.hcomp.progStart + filler, 65535);
  // The filler is a run of 1 bytes, so a patch that landed inside it would show up as an earlier
  // mismatch.
  EXPECT_EQ(program.find_first_not_of('\1'), static_cast<size_t>(filler)) << "filler untouched";
  // The if/else takes 6 bytes, the ifl opening 5 and c++ 1. The target 65412 is stored as 132,
  // 255.
  const int afterIfl = filler + 12;  // the long jump's target, past "c++"
  EXPECT_EQ(program.substr(filler),
            bytesOf({47, 3, 1, 63, 1, 9,                               // if/else/endif
                     39, 3, 255, afterIfl & 255, afterIfl >> 8, 17,  // ifl/endif
                     25, 39, 253,                                      // do d++ while
                     10, 239, 0, 47, 3, 255, 0, 0}) +
                  bytesOf({47, 246, 0}));  // until back to "b--" (offset -10), then END
}

// The three built-in models, written as configs, compile to their archived headers.
TEST(CompilerConfigs, BuiltInLevelsMatchTheirHeaders) {
  const char* const headers[] = {
      "1a 00 01 02 00 00 02 03 10 08 13 00 00 60 04 1c 3b 0a 3b 70 19 0a 3b 0a 3b 70 38 00",
      "45 00 03 03 00 00 08 03 05 08 0d 00 08 11 01 08 12 02 08 12 03 08 13 04 04 16 18 07 10 00 "
      "07 18 ff 00 11 68 4a 04 5f 01 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 "
      "3b 0a 3b 70 19 45 cf 08 70 38 00",
      "c4 00 05 09 00 00 16 01 a0 03 05 08 0d 01 08 10 02 08 12 03 08 13 04 08 13 05 08 14 06 04 "
      "16 18 03 11 08 13 09 03 0d 03 0d 03 0d 03 0e 07 10 00 0f 18 ff 07 08 00 10 0a ff 06 00 0f "
      "10 18 00 09 08 11 20 ff 06 08 11 12 10 ff 09 10 13 20 ff 06 00 13 14 10 00 00 11 68 4a 04 "
      "5f 02 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 70 0a 19 3b 0a 3b 70 0a 19 3b 70 "
      "0a 19 45 b7 20 ef 40 2f 0e e7 5b 2f 0a 19 3c 1a 30 86 97 14 70 3f 09 46 df 00 27 03 19 70 "
      "1a 34 19 19 4a 0a 04 3b 70 19 0a 04 3b 70 19 0a 04 3b 70 19 41 8f d4 48 04 3b 70 08 8f d8 "
      "08 44 af 3c 3c 19 45 cf 09 70 19 19 19 19 19 70 38 00",
  };
  for (int level = 1; level <= 3; ++level) {
    SCOPED_TRACE(level);
    const std::string text =
        velttest::readFile(velttest::sourceDir() + "/configs/level" + std::to_string(level) + ".cfg");
    // Stops on an empty text here, where the cause is plain, before it can turn into an
    // "unexpected end of config" error.
    ASSERT_FALSE(text.empty());
    Compiled c;
    compile(c, text);
    EXPECT_EQ(c.header(), fromHex(headers[level - 1]));
    EXPECT_EQ(c.pcomp.header.size, 0u);
  }
}

// The example in the public header's description of the language compiles and does
// what the description says.
TEST(CompilerConfigs, DocumentedExampleWorks) {
  const std::string header = velttest::readFile(velttest::sourceDir() + "/libvelt/libvelt.h");
  // Both markers are checked before substr, which throws on a start position past the end. The 8
  // added to stop is the length of "//   end", so that the end token is part of the text.
  const size_t start = header.find("//   comp ");
  const size_t stop = header.find("//   end", start);
  ASSERT_NE(start, std::string::npos);
  ASSERT_NE(stop, std::string::npos);
  std::string text;
  std::istringstream lines(header.substr(start, stop + 8 - start));
  // Strips the leading "//". substr(2) throws on a shorter line, so blank lines within the example
  // must keep their slashes.
  for (std::string l; std::getline(lines, l);) text += l.substr(2) + "\n";

  const int args[9] = {1};
  Compiled c;
  compile(c, text, args);
  EXPECT_EQ(c.command.str, "add-one ");
  EXPECT_EQ(c.hcomp.header[6], 1);
  BytesWriter out;
  c.pcomp.initPcomp();
  c.pcomp.output = &out;
  // The program lowers each byte by one, so 98, 99, 100 come out as "abc". 0xFFFFFFFF stands for
  // the end of the data and produces no output. The flush must come before out is compared.
  for (uint32_t byte : {98u, 99u, 100u, 0xFFFFFFFFu}) c.pcomp.runInterpreted(byte);
  c.pcomp.flush();
  EXPECT_EQ(out.str, "abc");
}

namespace {

// A random structured program and a direct evaluation of it, to check that the
// assembled jumps (short and long, patched and backward) go where the structure says.
// State: b accumulates a path signature, c counts padding bytes executed.
struct ProgramGenerator {
  std::mt19937 gen;
  // The next free r index. Each loop takes its own, so a nested loop cannot overwrite the counter
  // of the loop around it.
  int loopSlots = 0;
  uint32_t b = 0, c = 0;

  explicit ProgramGenerator(uint32_t seed) : gen(seed) {}
  int pick(int n) { return static_cast<int>(gen() % static_cast<uint32_t>(n)); }

  // Returns the source text and a function that applies its effect to (b, c).
  using Effect = std::function<void(uint32_t&, uint32_t&)>;
  // One to three statements; text and effects are collected in the same order, because the
  // signature in b depends on it. The returned function owns a copy of the effects, as the local
  // vector is gone when it is called.
  std::pair<std::string, Effect> block(int depth) {
    std::string text;
    std::vector<Effect> effects;
    const int count = 1 + pick(3);
    for (int i = 0; i < count; ++i) {
      auto [t, e] = statement(depth);
      text += t;
      effects.push_back(e);
    }
    return {text, [effects](uint32_t& b, uint32_t& c) {
              for (const Effect& e : effects) e(b, c);
            }};
  }

  std::pair<std::string, Effect> statement(int depth) {
    // From depth 3 on only the two flat kinds are chosen, which ends the recursion. Above that
    // pick(6) % 5 makes kind 0 twice as likely as the others; kinds 2 and 3 are both conditionals
    // and kind 4 is a loop.
    const int kind = depth >= 3 ? pick(2) : pick(6) % 5;
    if (kind == 0) {
      const uint32_t k = static_cast<uint32_t>(pick(256));
      // b * 3 + k makes the result depend on which statements ran and in what order. The generated
      // code uses a as scratch, so no statement relies on a left by an earlier one.
      return {"a=b a*= 3 a+= " + std::to_string(k) + " b=a ",
              [k](uint32_t& b, uint32_t&) { b = b * 3 + k; }};
    }
    if (kind == 1) {
      // A third of the paddings are 40 to 129 bytes long, which drives enclosing jumps towards and
      // past the short limit.
      const int n = pick(3) == 0 ? 40 + pick(90) : 1 + pick(5);
      return {repeat("c++ ", n), [n](uint32_t&, uint32_t& c) { c += static_cast<uint32_t>(n); }};
    }
    if (kind <= 3) {
      // r is below m, so the condition b % m == r can go either way. The operands stay small
      // enough for one byte.
      const uint32_t m = 2 + static_cast<uint32_t>(pick(4)), r = static_cast<uint32_t>(pick(static_cast<int>(m)));
      const char* const opens[] = {"if", "ifnot", "ifl", "ifnotl"};
      const int open = pick(4);
      const bool negated = open % 2 == 1;
      const auto [thenText, thenBody] = block(depth + 1);
      // A structured binding cannot be captured by a lambda before C++20, hence the named copy.
      const Effect thenEffect = thenBody;
      std::string text = "a=b a%= " + std::to_string(m) + " a== " + std::to_string(r) + " " +
                         opens[open] + " " + thenText;
      Effect elseEffect = [](uint32_t&, uint32_t&) {};
      if (pick(2) == 0) {
        auto [elseText, e] = block(depth + 1);
        text += (pick(2) == 0 ? "else " : "elsel ") + elseText;
        elseEffect = e;
      }
      text += "endif ";
      return {text, [=](uint32_t& b, uint32_t& c) {
                const bool f = b % m == r;
                // ifnot and ifnotl run the body when the comparison fails: with f false and
                // negated true the two differ, and the then part is executed.
                if (f != negated) {
                  thenEffect(b, c);
                } else {
                  elseEffect(b, c);
                }
              }};
    }
    const int slot = loopSlots++;
    const int times = 1 + pick(3);
    const bool useWhile = pick(2) == 0;
    const auto [bodyText, body] = block(depth + 1);
    const Effect bodyEffect = body;
    const std::string s = std::to_string(slot), n = std::to_string(times);
    // The counter lives in r because the body overwrites a. It is tested after the body, so the
    // body runs at least once, and both endings give exactly n rounds: for n = 2 the counter is 1
    // after the first round, which repeats, and 2 after the second, which stops.
    const std::string text = "a= 0 r=a " + s + " do " + bodyText + "a=r " + s + " a++ r=a " + s +
                             (useWhile ? " a< " + n + " while " : " a== " + n + " until ");
    return {text, [=](uint32_t& b, uint32_t& c) {
              for (int i = 0; i < times; ++i) bodyEffect(b, c);
            }};
  }
};

}  // namespace

// Compares each program that compiles with its direct evaluation, first by stepping the
// interpreter and then, where supported, as generated code.
TEST(CompilerAssembler, RandomStructuresRunAsWritten) {
  int compiled = 0;
  for (uint32_t seed = 1; seed <= 600; ++seed) {
    ProgramGenerator g(seed);
    auto [text, effect] = g.block(0);
    SCOPED_TRACE(testing::Message() << "seed " << seed << ": " << text);
    VeltlMachine h, p;
    const std::string config = "comp 0 0 0 0 0 hcomp " + text + "halt end";
    const std::string message = veltErrorOf([&] { compileConfig(config.c_str(), nullptr, h, p, nullptr); });
    // Expected for random programs: a short if around long padding cannot be encoded. Any other
    // message fails the next check.
    if (message.find("IF too big") != std::string::npos) continue;  // short form chosen too small
    ASSERT_EQ(message, "");
    ++compiled;
    uint32_t b = 0, c = 0;
    effect(b, c);
    h.initHcomp();
    // Stepped with a limit, so that a misplaced jump fails instead of looping forever.
    h.pc = h.progStart;
    // step returns 0 on halt. If the limit is hit instead, steps ends at exactly 10000000 and the
    // check below fails.
    long steps = 0;
    const std::string runError = veltErrorOf([&] {
      while (h.step() != 0 && ++steps < 10000000) {
      }
    });
    ASSERT_EQ(runError, "");
    ASSERT_LT(steps, 10000000) << "does not halt";
    EXPECT_EQ(h.b, b);
    EXPECT_EQ(h.c, c);
    if (jitSupported()) {
      const bool wasEnabled = jitEnabled();
      setJitEnabled(true);
      // The interpreted run left its results in b and c, so the machine is reset before the second
      // run. The previous setting is put back before the checks, so that later tests see it
      // unchanged.
      h.initHcomp();
      ErrorTrap trap;
      h.run(0);
      setJitEnabled(wasEnabled);
      EXPECT_EQ(h.b, b) << "generated code";
      EXPECT_EQ(h.c, c) << "generated code";
    }
  }
  // Makes sure that skipping oversized programs has not left too few real comparisons out of the
  // 600 seeds.
  EXPECT_GT(compiled, 200);
}
