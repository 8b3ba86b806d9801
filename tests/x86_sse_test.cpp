// Exact bytes of the emitter's SSE2 instructions, as a standard assembler encodes
// each (written beside each case); the REX cases check that the mandatory prefix comes first.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "libvelt/x86/emitter.h"

using namespace libvelt::x86;

namespace {

struct Case {
  const char* assembly;
  void (*emit)(Emitter&);
  const char* bytes;
};

std::string emitted(void (*emit)(Emitter&)) {
  std::vector<uint8_t> buf(32, 0xCC);
  Emitter e(buf.data(), static_cast<int>(buf.size()));
  emit(e);
  std::string s;
  char text[4];
  for (int i = 0; i < e.pos; ++i) {
    std::snprintf(text, sizeof text, i ? " %02X" : "%02X", buf[static_cast<size_t>(i)]);
    s += text;
  }
  return s;
}

class SseBytes : public ::testing::TestWithParam<Case> {};

TEST_P(SseBytes, MatchAssembler) {
  EXPECT_EQ(emitted(GetParam().emit), GetParam().bytes) << GetParam().assembly;
}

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

INSTANTIATE_TEST_SUITE_P(Sse2, SseBytes, ::testing::ValuesIn(kCases));

}  // namespace
