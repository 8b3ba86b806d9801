// Exact bytes of the emitter's SSE2 and AVX2 instructions, as a standard assembler encodes
// each (written beside each case); the REX cases check that the mandatory prefix comes first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libvelt/x86/emitter.h"

using namespace libvelt::x86;

namespace {

// One instruction under test. Both suites share this type, so a legacy SSE2 case and a VEX-coded
// one run through the same path: emit writes the instruction, emitted() renders it as hex, and the
// text is compared with bytes.
struct Case {
  // Shown only when a case fails, and never parsed, so it may carry a remark such as "(disp32)"
  // that no assembler would accept.
  const char* assembly;
  // A plain function pointer: the lambdas in the tables convert to it only because they capture
  // nothing, so operands have to be written inside each lambda.
  void (*emit)(Emitter&);
  // Compared character by character, so it must follow the format emitted() produces: two
  // uppercase digits per byte, one space between bytes, none at either end.
  const char* bytes;
};

// Runs emit on a fresh emitter and returns the bytes before its final position as hex text. Since
// the length comes from e.pos, a missing or surplus byte fails the comparison just as a wrong one
// does.
std::string emitted(void (*emit)(Emitter&)) {
  // Larger than the 15 bytes an x86 instruction may have. The 0xCC fill makes a position that was
  // advanced over but not written show up as CC instead of a plausible 00.
  std::vector<uint8_t> buf(32, 0xCC);
  Emitter e(buf.data(), static_cast<int>(buf.size()));
  emit(e);
  std::string s;
  // Exactly a space, two digits and the terminating null; a uint8_t never needs a third digit, so
  // snprintf cannot cut the text short.
  char text[4];
  for (int i = 0; i < e.pos; ++i) {
    std::snprintf(text, sizeof text, i ? " %02X" : "%02X", buf[static_cast<size_t>(i)]);
    s += text;
  }
  return s;
}

// Its own fixture type ties the SSE2 table to its test: an instantiation feeds its values to every
// TEST_P of the named fixture, so sharing one class with AVX2 would run each table twice.
class SseBytes : public ::testing::TestWithParam<Case> {};

TEST_P(SseBytes, MatchAssembler) {
  // The left side is a std::string, so this compares contents, not pointers. The assembly text is
  // streamed in because gtest has no readable way to print a Case.
  EXPECT_EQ(emitted(GetParam().emit), GetParam().bytes) << GetParam().assembly;
}

// The cases vary one encoding choice at a time. A displacement of 16 fits one byte (56 10), 0x100
// takes four (9F 00 01 00 00), and disp32() forces four even for 8. For xmm8 the REX byte 44 sits
// between F3 and 0F; ahead of F3 the processor would ignore it. Shifts by a constant keep the
// register in the low ModRM bits, because the middle ones extend the opcode: E1 is 11 100 001,
// that is /4 on xmm1, so xmm12 needs REX 41, not 44.
const Case kCases[] = {
    {"movdqu xmm1, [rsi]", [](Emitter& e) { e.movdqu(xmm1, ptr(0, rsi)); }, "F3 0F 6F 0E"},
    {"movdqu xmm2, [rsi+16]", [](Emitter& e) { e.movdqu(xmm2, ptr(0, rsi, 16)); }, "F3 0F 6F 56 10"},
    {"movdqu xmm3, [rdi+0x100]", [](Emitter& e) { e.movdqu(xmm3, ptr(0, rdi, 0x100)); },
     "F3 0F 6F 9F 00 01 00 00"},
    {"movdqu xmm4, [rdi+8] (disp32)", [](Emitter& e) { e.movdqu(xmm4, ptr(0, rdi, 8).disp32()); },
     "F3 0F 6F A7 08 00 00 00"},
    {"movdqu xmm0, xmm1", [](Emitter& e) { e.movdqu(xmm0, xmm1); }, "F3 0F 6F C1"},
    {"movdqu xmm8, [rax]", [](Emitter& e) { e.movdqu(xmm8, ptr(0, rax)); }, "F3 44 0F 6F 00"},
    {"movdqu xmm1, [r9+rcx*4]", [](Emitter& e) { e.movdqu(xmm1, ptr(0, r9, rcx, 4)); },
     "F3 41 0F 6F 0C 89"},
    {"movdqu [rsi], xmm1", [](Emitter& e) { e.movdqu(ptr(0, rsi), xmm1); }, "F3 0F 7F 0E"},
    {"movd eax, xmm0", [](Emitter& e) { e.movd(eax, xmm0); }, "66 0F 7E C0"},
    {"movd r8d, xmm1", [](Emitter& e) { e.movd(r8d, xmm1); }, "66 41 0F 7E C8"},
    {"movd xmm0, eax", [](Emitter& e) { e.movd(xmm0, eax); }, "66 0F 6E C0"},
    {"packssdw xmm1, xmm2", [](Emitter& e) { e.packssdw(xmm1, xmm2); }, "66 0F 6B CA"},
    {"packssdw xmm3, [rsi]", [](Emitter& e) { e.packssdw(xmm3, ptr(0, rsi)); }, "66 0F 6B 1E"},
    {"pcmpeqd xmm5, xmm5", [](Emitter& e) { e.pcmpeqd(xmm5, xmm5); }, "66 0F 76 ED"},
    {"pand xmm1, xmm5", [](Emitter& e) { e.pand(xmm1, xmm5); }, "66 0F DB CD"},
    {"pmaddwd xmm0, xmm3", [](Emitter& e) { e.pmaddwd(xmm0, xmm3); }, "66 0F F5 C3"},
    {"pmaddwd xmm2, [rdi]", [](Emitter& e) { e.pmaddwd(xmm2, ptr(0, rdi)); }, "66 0F F5 17"},
    {"paddd xmm0, xmm2", [](Emitter& e) { e.paddd(xmm0, xmm2); }, "66 0F FE C2"},
    {"paddd xmm9, xmm10", [](Emitter& e) { e.paddd(xmm9, xmm10); }, "66 45 0F FE CA"},
    {"psrad xmm1, 8", [](Emitter& e) { e.psrad(xmm1, 8); }, "66 0F 72 E1 08"},
    {"psrad xmm12, 3", [](Emitter& e) { e.psrad(xmm12, 3); }, "66 41 0F 72 E4 03"},
    {"psrldq xmm5, 14", [](Emitter& e) { e.psrldq(xmm5, 14); }, "66 0F 73 DD 0E"},
    {"psrldq xmm1, 4", [](Emitter& e) { e.psrldq(xmm1, 4); }, "66 0F 73 D9 04"},
};

// The tests are numbered by table position (Sse2/SseBytes.MatchAssembler/0 is the first), so a
// case inserted in the middle renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Sse2, SseBytes, ::testing::ValuesIn(kCases));

// The AVX2 forms, as the GNU assembler encodes them: the 2-byte VEX prefix where it
// suffices, the 3-byte one for the 0F38 and 0F3A maps and for extended base or index
// registers.
class Avx2Bytes : public ::testing::TestWithParam<Case> {};

TEST_P(Avx2Bytes, MatchAssembler) {
  EXPECT_EQ(emitted(GetParam().emit), GetParam().bytes) << GetParam().assembly;
}

// VEX stores the first source register inverted. In C5 F5 for "vpaddd ymm0, ymm1, [rsi+32]", F5 is
// 1 1110 1 01: 1110 inverted is register 1, the next bit selects 256 bits, and 01 stands for the
// 66 prefix. The xmm form has F9, with that length bit clear. An extended register in the ModRM
// reg field still fits the 2-byte prefix (C5 7A for xmm8), while one in the rm field does not (C4
// C2). The first argument of ptr is 0 for vector operands and the width in bits where a single
// element is in memory.
const Case kAvx2Cases[] = {
    {"vmovdqu ymm1, [rsi]", [](Emitter& e) { e.vmovdqu(ymm1, ptr(0, rsi)); }, "C5 FE 6F 0E"},
    {"vmovdqu ymm2, [rdi+0x100]", [](Emitter& e) { e.vmovdqu(ymm2, ptr(0, rdi, 0x100)); },
     "C5 FE 6F 97 00 01 00 00"},
    {"vmovdqu ymm0, [r9+rcx*4+32]", [](Emitter& e) { e.vmovdqu(ymm0, ptr(0, r9, rcx, 4, 32)); },
     "C4 C1 7E 6F 44 89 20"},
    {"vmovdqu [rsi+32], ymm1", [](Emitter& e) { e.vmovdqu(ptr(0, rsi, 32), ymm1); }, "C5 FE 7F 4E 20"},
    {"vpaddd ymm0, ymm0, ymm1", [](Emitter& e) { e.vpaddd(ymm0, ymm0, ymm1); }, "C5 FD FE C1"},
    {"vpaddd ymm0, ymm1, [rsi+32]", [](Emitter& e) { e.vpaddd(ymm0, ymm1, ptr(0, rsi, 32)); },
     "C5 F5 FE 46 20"},
    {"vpaddd xmm0, xmm0, xmm1", [](Emitter& e) { e.vpaddd(xmm0, xmm0, xmm1); }, "C5 F9 FE C1"},
    {"vpand ymm1, ymm1, [rdi+0x200]", [](Emitter& e) { e.vpand(ymm1, ymm1, ptr(0, rdi, 0x200)); },
     "C5 F5 DB 8F 00 02 00 00"},
    {"vpmulld ymm0, ymm5, ymm1", [](Emitter& e) { e.vpmulld(ymm0, ymm5, ymm1); }, "C4 E2 55 40 C1"},
    {"vpmulld ymm0, ymm5, [rdi+0x100]", [](Emitter& e) { e.vpmulld(ymm0, ymm5, ptr(0, rdi, 0x100)); },
     "C4 E2 55 40 87 00 01 00 00"},
    {"vpminsd ymm0, ymm0, ymm3", [](Emitter& e) { e.vpminsd(ymm0, ymm0, ymm3); }, "C4 E2 7D 39 C3"},
    {"vpmaxsd ymm0, ymm0, ymm2", [](Emitter& e) { e.vpmaxsd(ymm0, ymm0, ymm2); }, "C4 E2 7D 3D C2"},
    {"vpsrad ymm1, ymm1, 8", [](Emitter& e) { e.vpsrad(ymm1, ymm1, 8); }, "C5 F5 72 E1 08"},
    {"vpblendd ymm0, ymm1, ymm0, 0x7f", [](Emitter& e) { e.vpblendd(ymm0, ymm1, ymm0, 0x7F); },
     "C4 E3 75 02 C0 7F"},
    {"vpbroadcastd ymm4, [rdi+0x40]", [](Emitter& e) { e.vpbroadcastd(ymm4, ptr(32, rdi, 0x40)); },
     "C4 E2 7D 58 67 40"},
    {"vpbroadcastd ymm5, xmm5", [](Emitter& e) { e.vpbroadcastd(ymm5, xmm5); }, "C4 E2 7D 58 ED"},
    {"vmovd xmm5, ecx", [](Emitter& e) { e.vmovd(xmm5, ecx); }, "C5 F9 6E E9"},
    {"vmovd eax, xmm0", [](Emitter& e) { e.vmovd(eax, xmm0); }, "C5 F9 7E C0"},
    {"vextracti128 xmm1, ymm0, 1", [](Emitter& e) { e.vextracti128(xmm1, ymm0, 1); }, "C4 E3 7D 39 C1 01"},
    {"vpshufd xmm1, xmm0, 0x4e", [](Emitter& e) { e.vpshufd(xmm1, xmm0, 0x4E); }, "C5 F9 70 C8 4E"},
    {"vmovd xmm1, [rdi+0x10]", [](Emitter& e) { e.vmovd(xmm1, ptr(32, rdi, 0x10)); }, "C5 F9 6E 4F 10"},
    {"vpinsrd xmm1, xmm1, [rdi+0x14], 1", [](Emitter& e) { e.vpinsrd(xmm1, xmm1, ptr(32, rdi, 0x14), 1); },
     "C4 E3 71 22 4F 14 01"},
    {"vpinsrd xmm2, xmm2, eax, 3", [](Emitter& e) { e.vpinsrd(xmm2, xmm2, eax, 3); }, "C4 E3 69 22 D0 03"},
    {"vpinsrd xmm1, xmm1, r9d, 2", [](Emitter& e) { e.vpinsrd(xmm1, xmm1, r9d, 2); }, "C4 C3 71 22 C9 02"},
    {"vinserti128 ymm2, ymm2, xmm1, 1", [](Emitter& e) { e.vinserti128(ymm2, ymm2, xmm1, 1); },
     "C4 E3 6D 38 D1 01"},
    {"vpxor xmm1, xmm1, xmm1", [](Emitter& e) { e.vpxor(xmm1, xmm1, xmm1); }, "C5 F1 EF C9"},
    {"vpblendd ymm0, ymm0, [rdi+0x100], 0x85", [](Emitter& e) { e.vpblendd(ymm0, ymm0, ptr(0, rdi, 0x100), 0x85); },
     "C4 E3 7D 02 87 00 01 00 00 85"},
    {"vmovq xmm1, [rsi+rdx*8]", [](Emitter& e) { e.vmovq(xmm1, ptr(64, rsi, rdx, 8)); }, "C5 FA 7E 0C D6"},
    {"vmovq [rsi+rdx*8], xmm0", [](Emitter& e) { e.vmovq(ptr(64, rsi, rdx, 8), xmm0); }, "C5 F9 D6 04 D6"},
    {"vmovq xmm0, [r9+8]", [](Emitter& e) { e.vmovq(xmm0, ptr(64, r9, 8)); }, "C4 C1 7A 7E 41 08"},
    {"vpsrad xmm0, xmm0, 13", [](Emitter& e) { e.vpsrad(xmm0, xmm0, 13); }, "C5 F9 72 E0 0D"},
    {"vpminsd xmm0, xmm0, xmm3", [](Emitter& e) { e.vpminsd(xmm0, xmm0, xmm3); }, "C4 E2 79 39 C3"},
    {"vpmaxsd xmm0, xmm0, xmm2", [](Emitter& e) { e.vpmaxsd(xmm0, xmm0, xmm2); }, "C4 E2 79 3D C2"},
    {"vpackusdw xmm0, xmm0, xmm0", [](Emitter& e) { e.vpackusdw(xmm0, xmm0, xmm0); }, "C4 E2 79 2B C0"},
    {"vpextrw [rsi+rdx*2], xmm0, 0", [](Emitter& e) { e.vpextrw(ptr(16, rsi, rdx, 2), xmm0, 0); },
     "C4 E3 79 15 04 56 00"},
    // The ISSEs' training side by side: quadword lanes (VEX.W1, so the 3-byte prefix
    // even where the 2-byte one would fit), the inputs widened, the errors doubled.
    {"vpinsrq xmm0, xmm0, [rsi+rdx*8], 1", [](Emitter& e) { e.vpinsrq(xmm0, xmm0, ptr(64, rsi, rdx, 8), 1); },
     "C4 E3 F9 22 04 D6 01"},
    {"vpextrq [rsi+rdx*8], xmm0, 1", [](Emitter& e) { e.vpextrq(ptr(64, rsi, rdx, 8), xmm0, 1); },
     "C4 E3 F9 16 04 D6 01"},
    {"vpextrq [r9+8], xmm1, 1", [](Emitter& e) { e.vpextrq(ptr(64, r9, 8), xmm1, 1); }, "C4 C3 F9 16 49 08 01"},
    {"vpmovzxdq ymm5, xmm5", [](Emitter& e) { e.vpmovzxdq(ymm5, xmm5); }, "C4 E2 7D 35 ED"},
    {"vpmovzxdq ymm1, [rdi+0x10]", [](Emitter& e) { e.vpmovzxdq(ymm1, ptr(0, rdi, 0x10)); }, "C4 E2 7D 35 4F 10"},
    {"vpshufd ymm5, ymm5, 0xa0", [](Emitter& e) { e.vpshufd(ymm5, ymm5, 0xA0); }, "C5 FD 70 ED A0"},
    {"vpsubd ymm5, ymm1, ymm5", [](Emitter& e) { e.vpsubd(ymm5, ymm1, ymm5); }, "C5 F5 FA ED"},
    {"vzeroupper", [](Emitter& e) { e.vzeroupper(); }, "C5 F8 77"},
    // The byte functions keep the training constants in ymm6..8 and save the caller's
    // xmm6..8 in their frame.
    {"vmovdqu [rsp+0x40], xmm6", [](Emitter& e) { e.vmovdqu(ptr(0, rsp, 0x40), xmm6); }, "C5 FA 7F 74 24 40"},
    {"vmovdqu [rsp+0x60], xmm8", [](Emitter& e) { e.vmovdqu(ptr(0, rsp, 0x60), xmm8); }, "C5 7A 7F 44 24 60"},
    {"vmovdqu xmm8, [rsp+0x60]", [](Emitter& e) { e.vmovdqu(xmm8, ptr(0, rsp, 0x60)); }, "C5 7A 6F 44 24 60"},
    {"vpbroadcastd ymm8, [rdi+0x40]", [](Emitter& e) { e.vpbroadcastd(ymm8, ptr(32, rdi, 0x40)); },
     "C4 62 7D 58 47 40"},
    {"vpaddd xmm0, xmm0, xmm6", [](Emitter& e) { e.vpaddd(xmm0, xmm0, xmm6); }, "C5 F9 FE C6"},
    {"vpmaxsd xmm0, xmm0, xmm8", [](Emitter& e) { e.vpmaxsd(xmm0, xmm0, xmm8); }, "C4 C2 79 3D C0"},
    {"vpmaxsd ymm0, ymm0, ymm8", [](Emitter& e) { e.vpmaxsd(ymm0, ymm0, ymm8); }, "C4 C2 7D 3D C0"},
};

// Without this line the table would be compiled but none of its cases run.
INSTANTIATE_TEST_SUITE_P(Emitter, Avx2Bytes, ::testing::ValuesIn(kAvx2Cases));

}  // namespace
