// Exact bytes of the x86-64 emitter's helpers. The expected bytes are what a standard
// assembler produces for the same instruction (written beside each case), except in
// the table of deliberately long forms.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "libvelt/x86/emitter.h"
#include "support/velt_test.h"

using namespace libvelt::x86;

namespace {

// Drives the emitter one instruction at a time into small byte buffers and compares what it wrote
// with expected machine code, spelled as uppercase hex text. Single instructions come as table
// rows: each row's function runs on a fresh emitter, and the bytes up to the emitter's position
// are turned into text and compared. Behaviour that depends on several calls, such as jumps,
// labels, capacity limits and alignment, has tests that build their own emitter and follow its
// position step by step. In those tests the order of calls matters, because each expected offset
// or displacement follows from the length of the instructions before it.
std::string hex(const std::vector<uint8_t>& bytes, int n) {
  std::string s;
  // Room for a space, two digits and the terminating zero; a byte is at most FF, so nothing is cut
  // off.
  char buf[4];
  // n is not checked against the vector's size. The emitter's position goes on counting past its
  // capacity, so a caller may pass it as n only when everything emitted fits in the vector.
  for (int i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

// Gives each case its own emitter, so registers made known by one row cannot change the encoding
// of the next.
std::string emitted(const std::function<void(Emitter&)>& f) {
  // The filler is not zero because displacements and immediates often contain 00: a byte that was
  // counted but not stored shows up as CC in the comparison.
  std::vector<uint8_t> buf(64, 0xCC);
  Emitter e(buf.data(), static_cast<int>(buf.size()));
  f(e);
  return hex(buf, e.pos);
}

// One table row. The assembly text is only a label for failures and nothing parses it, so it has
// to be kept in step with the call by hand.
struct Case {
  const char* assembly;
  // A plain function pointer, which a lambda converts to only if it captures nothing; a row must
  // therefore contain all its operands itself.
  void (*emit)(Emitter&);
  // Compared as text, so it must follow the format of hex(): uppercase digit pairs, one space
  // between them and none at the end.
  const char* bytes;
};

// Carries no state of its own; it only gives the three tables one parameter type, so that a single
// test body serves them all.
class EmitterBytes : public ::testing::TestWithParam<Case> {};

TEST_P(EmitterBytes, MatchAssembler) {
  const Case& c = GetParam();
  // By default the test name holds just the row's index, so the assembly text is added to tell
  // which instruction failed.
  EXPECT_EQ(emitted(c.emit), c.bytes) << c.assembly;
}

// Many rows pin a boundary between encodings. Displacement -128 fits one byte (80), -129 needs
// four (7F FF FF FF). An immediate of 5 takes the sign-extended byte form 83, while 133 exceeds
// 127 and takes 81, or the shorter accumulator opcode with eax. A base of rsp or r12 needs an SIB
// byte (24), and rbp or r13 needs a displacement even when it is zero: [r13+rax*4] ends in 44 85
// 00. Using sil requires a bare 40 prefix, as the same register number without it means dh.
const Case kAssemblerCases[] = {
      {"mov eax, 0x12345678", [](Emitter& e) { e.movImm(eax, 0x12345678); }, "B8 78 56 34 12"},
      {"mov r9d, 7", [](Emitter& e) { e.movImm(r9d, 7); }, "41 B9 07 00 00 00"},
      {"movabs rcx, 0x1122334455667788", [](Emitter& e) { e.movImm(rcx, 0x1122334455667788ull); }, "48 B9 88 77 66 55 44 33 22 11"},
      {"movabs r11, 0x1122334455667788", [](Emitter& e) { e.movImm(r11, 0x1122334455667788ull); }, "49 BB 88 77 66 55 44 33 22 11"},
      {"mov eax, esi", [](Emitter& e) { e.mov(eax, esi); }, "89 F0"},
      {"mov r10, rsp", [](Emitter& e) { e.mov(r10, rsp); }, "49 89 E2"},
      {"mov rdi, rcx", [](Emitter& e) { e.mov(rdi, rcx); }, "48 89 CF"},
      {"mov ecx, dword ptr [r10]", [](Emitter& e) { e.mov(ecx, dwordPtr(r10)); }, "41 8B 0A"},
      {"mov dword ptr [r10], ecx", [](Emitter& e) { e.mov(dwordPtr(r10), ecx); }, "41 89 0A"},
      {"mov byte ptr [rax+rcx], dl", [](Emitter& e) { e.mov(bytePtr(rax, rcx), dl); }, "88 14 08"},
      {"mov byte ptr [rcx], sil", [](Emitter& e) { e.mov(bytePtr(rcx), sil); }, "40 88 31"},
      {"mov word ptr [rsi+rax*2], cx", [](Emitter& e) { e.mov(wordPtr(rsi, rax, 2), cx); }, "66 89 0C 46"},
      {"mov qword ptr [rsp+64], rdi", [](Emitter& e) { e.mov(qwordPtr(rsp, 64), rdi); }, "48 89 7C 24 40"},
      {"mov rcx, qword ptr [rsp+40]", [](Emitter& e) { e.mov(rcx, qwordPtr(rsp, 40)); }, "48 8B 4C 24 28"},
      {"mov eax, dword ptr [r12+rax*4]", [](Emitter& e) { e.mov(eax, dwordPtr(r12, rax, 4)); }, "41 8B 04 84"},
      {"mov eax, dword ptr [r13+rax*4]", [](Emitter& e) { e.mov(eax, dwordPtr(r13, rax, 4)); }, "41 8B 44 85 00"},
      {"mov eax, dword ptr [r13]", [](Emitter& e) { e.mov(eax, dwordPtr(r13)); }, "41 8B 45 00"},
      {"mov eax, dword ptr [rbp]", [](Emitter& e) { e.mov(eax, dwordPtr(rbp)); }, "8B 45 00"},
      {"mov eax, dword ptr [rsp]", [](Emitter& e) { e.mov(eax, dwordPtr(rsp)); }, "8B 04 24"},
      {"mov eax, dword ptr [r12]", [](Emitter& e) { e.mov(eax, dwordPtr(r12)); }, "41 8B 04 24"},
      {"mov eax, dword ptr [r15+r12*8-8]", [](Emitter& e) { e.mov(eax, dwordPtr(r15, r12, 8, -8)); }, "43 8B 44 E7 F8"},
      {"mov edx, dword ptr [r14+0x3fc]", [](Emitter& e) { e.mov(edx, dwordPtr(r14, 0x3fc)); }, "41 8B 96 FC 03 00 00"},
      {"mov rsi, qword ptr [rdi+0x12345]", [](Emitter& e) { e.mov(rsi, qwordPtr(rdi, 0x12345)); }, "48 8B B7 45 23 01 00"},
      {"mov ebx, dword ptr [rdi-128]", [](Emitter& e) { e.mov(ebx, dwordPtr(rdi, -128)); }, "8B 5F 80"},
      {"mov ebx, dword ptr [rdi-129]", [](Emitter& e) { e.mov(ebx, dwordPtr(rdi, -129)); }, "8B 9F 7F FF FF FF"},
      {"mov byte ptr [rcx], 0x85", [](Emitter& e) { e.mov(bytePtr(rcx), 0x85); }, "C6 01 85"},
      {"mov dword ptr [rcx], 0x85", [](Emitter& e) { e.mov(dwordPtr(rcx), 0x85); }, "C7 01 85 00 00 00"},
      {"mov word ptr [rdi+8], 0x1234", [](Emitter& e) { e.mov(wordPtr(rdi, 8), 0x1234); }, "66 C7 47 08 34 12"},
      {"mov al, 5", [](Emitter& e) { e.movImm(al, 5); }, "B0 05"},
      {"movzx eax, byte ptr [r15+rax]", [](Emitter& e) { e.movzx(eax, bytePtr(r15, rax)); }, "41 0F B6 04 07"},
      {"movzx edx, byte ptr [rsi+rax]", [](Emitter& e) { e.movzx(edx, bytePtr(rsi, rax)); }, "0F B6 14 06"},
      {"movzx edx, byte ptr [rax+r9+0x40003040]",
       [](Emitter& e) { e.movzx(edx, ptr(8, rax, r9, 1, 0x40003040)); }, "42 0F B6 94 08 40 30 00 40"},
      {"mov byte ptr [rax+r9+0x40003040], bl",
       [](Emitter& e) { e.mov(ptr(8, rax, r9, 1, 0x40003040), bl); }, "42 88 9C 08 40 30 00 40"},
      {"movzx ebx, byte ptr [rdi+rbx+0x200]", [](Emitter& e) { e.movzx(ebx, bytePtr(rdi, rbx, 1, 0x200)); }, "0F B6 9C 1F 00 02 00 00"},
      {"movzx eax, word ptr [rdi+rax*2+0x40]", [](Emitter& e) { e.movzx(eax, wordPtr(rdi, rax, 2, 0x40)); }, "0F B7 44 47 40"},
      {"movzx ecx, sil", [](Emitter& e) { e.movzx(ecx, sil); }, "40 0F B6 CE"},
      {"movzx r8d, al", [](Emitter& e) { e.movzx(r8d, al); }, "44 0F B6 C0"},
      {"movsx eax, word ptr [rdi+rax*2+0x1000]", [](Emitter& e) { e.movsx(eax, wordPtr(rdi, rax, 2, 0x1000)); }, "0F BF 84 47 00 10 00 00"},
      {"movsx eax, byte ptr [rcx]", [](Emitter& e) { e.movsx(eax, bytePtr(rcx)); }, "0F BE 01"},
      {"movsx rax, dx", [](Emitter& e) { e.movsx(rax, dx); }, "48 0F BF C2"},
      {"bt edx, ecx", [](Emitter& e) { e.bt(edx, ecx); }, "0F A3 CA"},
      {"bt r9d, eax", [](Emitter& e) { e.bt(r9d, eax); }, "41 0F A3 C1"},
      {"movsxd rax, dword ptr [rdi+0x100]", [](Emitter& e) { e.movsxd(rax, dwordPtr(rdi, 0x100)); }, "48 63 87 00 01 00 00"},
      {"movsxd r9, dword ptr [rsi+rcx*4]", [](Emitter& e) { e.movsxd(r9, dwordPtr(rsi, rcx, 4)); }, "4C 63 0C 8E"},
      {"lea rcx, [r15+rcx]", [](Emitter& e) { e.lea(rcx, ptr(0, r15, rcx, 1)); }, "49 8D 0C 0F"},
      {"lea rcx, [r12+rcx*4]", [](Emitter& e) { e.lea(rcx, ptr(0, r12, rcx, 4)); }, "49 8D 0C 8C"},
      {"lea eax, [rax+rdx+512]", [](Emitter& e) { e.lea(eax, ptr(0, rax, rdx, 1, 512)); }, "8D 84 10 00 02 00 00"},
      {"lea ebx, [rbp+rdx*4]", [](Emitter& e) { e.lea(ebx, ptr(0, rbp, rdx, 4)); }, "8D 5C 95 00"},
      {"lea rsi, [rsi+rax*4]", [](Emitter& e) { e.lea(rsi, ptr(0, rsi, rax, 4)); }, "48 8D 34 86"},
      {"lea r8, [r13+8]", [](Emitter& e) { e.lea(r8, ptr(0, r13, 8)); }, "4D 8D 45 08"},
      {"add edx, esi", [](Emitter& e) { e.add(edx, esi); }, "01 F2"},
      {"add edx, 5", [](Emitter& e) { e.add(edx, 5); }, "83 C2 05"},
      {"add edx, 133", [](Emitter& e) { e.add(edx, 133); }, "81 C2 85 00 00 00"},
      {"add eax, 2048", [](Emitter& e) { e.add(eax, 2048); }, "05 00 08 00 00"},
      {"add eax, 4", [](Emitter& e) { e.add(eax, 4); }, "83 C0 04"},
      {"add rsp, 56", [](Emitter& e) { e.add(rsp, 56); }, "48 83 C4 38"},
      {"sub rsp, 72", [](Emitter& e) { e.sub(rsp, 72); }, "48 83 EC 48"},
      {"sub edx, dword ptr [r12+rax*4]", [](Emitter& e) { e.sub(edx, dwordPtr(r12, rax, 4)); }, "41 2B 14 84"},
      {"add dword ptr [rsi], ecx", [](Emitter& e) { e.add(dwordPtr(rsi), ecx); }, "01 0E"},
      {"add r9, r10", [](Emitter& e) { e.add(r9, r10); }, "4D 01 D1"},
      {"and eax, 63", [](Emitter& e) { e.and_(eax, 63); }, "83 E0 3F"},
      {"and eax, 0xffff", [](Emitter& e) { e.and_(eax, 0xffff); }, "25 FF FF 00 00"},
      {"and ecx, 0xffff", [](Emitter& e) { e.and_(ecx, 0xffff); }, "81 E1 FF FF 00 00"},
      {"and edx, 0xfffffffa", [](Emitter& e) { e.and_(edx, -6); }, "83 E2 FA"},
      {"and edx, 0xffffff7a", [](Emitter& e) { e.and_(edx, static_cast<int32_t>(0xffffff7au)); }, "81 E2 7A FF FF FF"},
      {"and ecx, 0xfffffc00", [](Emitter& e) { e.aluImm32(AluOp::And, ecx, 0xfffffc00u); }, "81 E1 00 FC FF FF"},
      {"xor edx, edx", [](Emitter& e) { e.xor_(edx, edx); }, "31 D2"},
      {"xor eax, 48", [](Emitter& e) { e.xor_(eax, 48); }, "83 F0 30"},
      {"xor r10d, r10d", [](Emitter& e) { e.xor_(r10d, r10d); }, "45 31 D2"},
      {"cmp edx, esi", [](Emitter& e) { e.cmp(edx, esi); }, "39 F2"},
      {"cmp ecx, 16384", [](Emitter& e) { e.cmp(ecx, 16384); }, "81 F9 00 40 00 00"},
      {"cmp edx, 4", [](Emitter& e) { e.cmp(edx, 4); }, "83 FA 04"},
      {"cmp eax, 255", [](Emitter& e) { e.cmp(eax, 255); }, "3D FF 00 00 00"},
      {"cmp cl, byte ptr [rsi+rax]", [](Emitter& e) { e.cmp(cl, bytePtr(rsi, rax)); }, "3A 0C 06"},
      {"cmp byte ptr [rsi+rax+1], dl", [](Emitter& e) { e.cmp(bytePtr(rsi, rax, 1, 1), dl); }, "38 54 06 01"},
      {"cmp dword ptr [rdi+0x80], 0", [](Emitter& e) { e.cmp(dwordPtr(rdi, 0x80), 0); }, "83 BF 80 00 00 00 00"},
      {"cmp al, 7", [](Emitter& e) { e.cmp(al, 7); }, "3C 07"},
      {"cmp sil, 7", [](Emitter& e) { e.cmp(sil, 7); }, "40 80 FE 07"},
      {"adc dword ptr [rsi], ecx", [](Emitter& e) { e.adc(dwordPtr(rsi), ecx); }, "11 0E"},
      {"adc eax, 0", [](Emitter& e) { e.adc(eax, 0); }, "83 D0 00"},
      {"sbb ecx, -1", [](Emitter& e) { e.sbb(ecx, -1); }, "83 D9 FF"},
      {"sbb eax, edx", [](Emitter& e) { e.sbb(eax, edx); }, "19 D0"},
      {"test ecx, ecx", [](Emitter& e) { e.test(ecx, ecx); }, "85 C9"},
      {"test bl, bl", [](Emitter& e) { e.test(bl, bl); }, "84 DB"},
      {"test eax, 0x100", [](Emitter& e) { e.test(eax, 0x100u); }, "A9 00 01 00 00"},
      {"test edx, 0x100", [](Emitter& e) { e.test(edx, 0x100u); }, "F7 C2 00 01 00 00"},
      {"inc edx", [](Emitter& e) { e.inc(edx); }, "FF C2"},
      {"inc r9d", [](Emitter& e) { e.inc(r9d); }, "41 FF C1"},
      {"inc byte ptr [rcx]", [](Emitter& e) { e.inc(bytePtr(rcx)); }, "FE 01"},
      {"inc dword ptr [rcx]", [](Emitter& e) { e.inc(dwordPtr(rcx)); }, "FF 01"},
      {"dec ebp", [](Emitter& e) { e.dec(ebp); }, "FF CD"},
      {"dec byte ptr [rcx]", [](Emitter& e) { e.dec(bytePtr(rcx)); }, "FE 09"},
      {"dec dword ptr [rcx]", [](Emitter& e) { e.dec(dwordPtr(rcx)); }, "FF 09"},
      {"not esi", [](Emitter& e) { e.not_(esi); }, "F7 D6"},
      {"not byte ptr [rcx]", [](Emitter& e) { e.not_(bytePtr(rcx)); }, "F6 11"},
      {"not dword ptr [rcx]", [](Emitter& e) { e.not_(dwordPtr(rcx)); }, "F7 11"},
      {"neg eax", [](Emitter& e) { e.neg(eax); }, "F7 D8"},
      {"neg qword ptr [r8]", [](Emitter& e) { e.neg(qwordPtr(r8)); }, "49 F7 18"},
      {"imul edx, esi", [](Emitter& e) { e.imul(edx, esi); }, "0F AF D6"},
      {"imul edx, dword ptr [r12+rax*4]", [](Emitter& e) { e.imul(edx, dwordPtr(r12, rax, 4)); }, "41 0F AF 14 84"},
      {"imul edx, edx, 5", [](Emitter& e) { e.imul(edx, edx, 5); }, "6B D2 05"},
      {"imul edx, edx, 133", [](Emitter& e) { e.imul(edx, edx, 133); }, "69 D2 85 00 00 00"},
      {"imul edx, eax, 773", [](Emitter& e) { e.imul(edx, eax, 773); }, "69 D0 05 03 00 00"},
      {"imul eax, dword ptr [rsi+rdx*8]", [](Emitter& e) { e.imul(eax, dwordPtr(rsi, rdx, 8)); }, "0F AF 04 D6"},
      {"imul eax, dword ptr [rdi+0x10], 20", [](Emitter& e) { e.imul(eax, dwordPtr(rdi, 0x10), 20); }, "6B 47 10 14"},
      {"div ecx", [](Emitter& e) { e.div(ecx); }, "F7 F1"},
      {"div dword ptr [r12+rax*4]", [](Emitter& e) { e.div(dwordPtr(r12, rax, 4)); }, "41 F7 34 84"},
      {"shl edx, cl", [](Emitter& e) { e.shl(edx); }, "D3 E2"},
      {"shr edx, cl", [](Emitter& e) { e.shr(edx); }, "D3 EA"},
      {"sar eax, cl", [](Emitter& e) { e.sar(eax); }, "D3 F8"},
      {"shl edx, 133", [](Emitter& e) { e.shl(edx, 133); }, "C1 E2 85"},
      {"shr edx, 7", [](Emitter& e) { e.shr(edx, 7); }, "C1 EA 07"},
      {"sar eax, 8", [](Emitter& e) { e.sar(eax, 8); }, "C1 F8 08"},
      {"shl rax, 16", [](Emitter& e) { e.shl(rax, 16); }, "48 C1 E0 10"},
      {"shr r9d, 3", [](Emitter& e) { e.shr(r9d, 3); }, "41 C1 E9 03"},
      {"xchg esi, edx", [](Emitter& e) { e.xchg(esi, edx); }, "87 D6"},
      {"xchg ebp, edx", [](Emitter& e) { e.xchg(ebp, edx); }, "87 D5"},
      {"xchg byte ptr [rcx], dl", [](Emitter& e) { e.xchg(bytePtr(rcx), dl); }, "86 11"},
      {"xchg dword ptr [rcx], edx", [](Emitter& e) { e.xchg(dwordPtr(rcx), edx); }, "87 11"},
      {"sete bl", [](Emitter& e) { e.setcc(Cond::E, bl); }, "0F 94 C3"},
      {"setb bl", [](Emitter& e) { e.setcc(Cond::B, bl); }, "0F 92 C3"},
      {"seta bl", [](Emitter& e) { e.setcc(Cond::A, bl); }, "0F 97 C3"},
      {"setne sil", [](Emitter& e) { e.setcc(Cond::NE, sil); }, "40 0F 95 C6"},
      {"setg r10b", [](Emitter& e) { e.setcc(Cond::G, r10b); }, "41 0F 9F C2"},
      {"setae byte ptr [rdi+4]", [](Emitter& e) { e.setcc(Cond::AE, bytePtr(rdi, 4)); }, "0F 93 47 04"},
      {"cmove edx, ecx", [](Emitter& e) { e.cmovcc(Cond::E, edx, ecx); }, "0F 44 D1"},
      {"cmovg eax, ecx", [](Emitter& e) { e.cmovcc(Cond::G, eax, ecx); }, "0F 4F C1"},
      {"cmovl r8d, dword ptr [rsi]", [](Emitter& e) { e.cmovcc(Cond::L, r8d, dwordPtr(rsi)); }, "44 0F 4C 06"},
      {"call r11", [](Emitter& e) { e.call(r11); }, "41 FF D3"},
      {"call rax", [](Emitter& e) { e.call(rax); }, "FF D0"},
      {"push rsi", [](Emitter& e) { e.push(rsi); }, "56"},
      {"push r15", [](Emitter& e) { e.push(r15); }, "41 57"},
      {"pop rbx", [](Emitter& e) { e.pop(rbx); }, "5B"},
      {"pop r12", [](Emitter& e) { e.pop(r12); }, "41 5C"},
      {"ret", [](Emitter& e) { e.ret(); }, "C3"},
};

// ValuesIn takes the array's length from its type, so a row added to the table becomes a test
// without further changes. The first argument keeps the test names of the three tables apart.
INSTANTIATE_TEST_SUITE_P(Instructions, EmitterBytes, ::testing::ValuesIn(kAssemblerCases));

// Forms an assembler would shorten, which the generators ask for explicitly so that
// instruction lengths do not depend on operand values.
const Case kLongForms[] = {
    {"and eax, 0xffffffff (imm32, accumulator form)",
     [](Emitter& e) { e.aluImm32(AluOp::And, eax, 0xffffffffu); }, "25 FF FF FF FF"},
    {"and ebp, 0xffffffff (imm32)", [](Emitter& e) { e.aluImm32(AluOp::And, ebp, 0xffffffffu); },
     "81 E5 FF FF FF FF"},
    {"cmp edx, 5 (imm32)", [](Emitter& e) { e.aluImm32(AluOp::Cmp, edx, 5); },
     "81 FA 05 00 00 00"},
    {"cmp eax, 5 (imm32, accumulator form)", [](Emitter& e) { e.aluImm32(AluOp::Cmp, eax, 5); },
     "3D 05 00 00 00"},
    {"imul eax, eax, 5 (imm32)", [](Emitter& e) { e.imulImm32(eax, eax, 5); },
     "69 C0 05 00 00 00"},
    {"mov edx, [r14+4] (disp32)", [](Emitter& e) { e.mov(edx, dwordPtr(r14, 4).disp32()); },
     "41 8B 96 04 00 00 00"},
    {"mov [r14+0], edx (disp32)", [](Emitter& e) { e.mov(dwordPtr(r14, 0).disp32(), edx); },
     "41 89 96 00 00 00 00"},
    {"shl edx, 1 (C1 form)", [](Emitter& e) { e.shl(edx, 1); }, "C1 E2 01"},
};

// The fixed length is per register, not per instruction: cmp with 5 takes six bytes on edx (81 FA)
// but five on eax (3D), whatever the immediate is. Likewise disp32() turns [r14+4] into a
// four-byte displacement where one byte would do, and shl by 1 keeps its count byte.
INSTANTIATE_TEST_SUITE_P(LongForms, EmitterBytes, ::testing::ValuesIn(kLongForms));

// Operands on a register whose value the emitter knows: no base, the value in the
// displacement, until an instruction writes the register.
const Case kKnownBases[] = {
    {"movzx edx, byte ptr [rax*1+0x40000000]",
     [](Emitter& e) { e.know(rsi, 0x40000000); e.movzx(edx, bytePtr(rsi, rax)); }, "0F B6 14 05 00 00 00 40"},
    {"movzx edx, byte ptr [r9*1+0x40000000]",
     [](Emitter& e) { e.know(rsi, 0x40000000); e.movzx(edx, bytePtr(rsi, r9)); }, "42 0F B6 14 0D 00 00 00 40"},
    {"mov eax, dword ptr ds:[0x40000008] (r13 known)",
     [](Emitter& e) { e.know(r13, 0x40000000); e.mov(eax, dwordPtr(r13, 8)); }, "8B 04 25 08 00 00 40"},
    {"vmovdqu ymm0, [rax*4+0x40000020]",
     [](Emitter& e) { e.know(rsi, 0x40000000); e.vmovdqu(ymm0, ptr(0, rsi, rax, 4, 0x20)); },
     "C5 FE 6F 04 85 20 00 00 40"},
    {"vmovdqu ymm1, [r11*4+0x40000020]",
     [](Emitter& e) { e.know(rsi, 0x40000000); e.vmovdqu(ymm1, ptr(0, rsi, r11, 4, 0x20)); },
     "C4 A1 7E 6F 0C 9D 20 00 00 40"},
    {"mov qword ptr [rdx*8+0x7fe00000], r10",
     [](Emitter& e) { e.know(rsi, 0x7fe00000); e.mov(qwordPtr(rsi, rdx, 8), r10); }, "4C 89 14 D5 00 00 E0 7F"},
    {"lea rsi, [rcx*4+0x40000000]; mov eax, dword ptr [rsi] (lea ends the knowing)",
     [](Emitter& e) {
       // Emits no code; it only tells the emitter what rsi holds at this point. The expected bytes
       // therefore begin with the lea.
       e.know(rsi, 0x40000000);
       // rsi is both source and destination. The address has to be formed while rsi is still
       // known, giving [rcx*4+0x40000000] without a base, and only then may the write end that
       // knowledge.
       e.lea(rsi, qwordPtr(rsi, rcx, 4));
       // rsi now depends on rcx, so this must be a real access through the register (8B 06). Had
       // the old value been kept, the load would read the fixed address 0x40000000 instead.
       e.mov(eax, dwordPtr(rsi));
     },
     "48 8D 34 8D 00 00 00 40 8B 06"},
    {"mov eax, dword ptr [rsi+rcx] after forget",
     [](Emitter& e) { e.know(rsi, 0x40000000); e.forget(rsi); e.mov(eax, dwordPtr(rsi, rcx)); }, "8B 04 0E"},
};

// Dropping the base changes more than the displacement. In [r13+8] the prefix 41 disappears along
// with r13, and the address 0x40000008 is coded through an SIB byte (04 25), because in 64-bit
// mode the form without one is relative to the instruction pointer. An index register stays in
// place with its own prefix bit, as with r9 (42). A scaled operand also adds its own displacement:
// 0x40000000 + 0x20 gives 20 00 00 40.
INSTANTIATE_TEST_SUITE_P(KnownBases, EmitterBytes, ::testing::ValuesIn(kKnownBases));

// A known base is folded into a signed 32-bit displacement, so the sum may be at most 0x7FFFFFFF.
// Exceeding it does not stop the emitter; it sets a flag, which whoever calls know() has to look
// at after emitting.
TEST(EmitterKnownBases, AddressesBeyond31BitsAreFlagged) {
  std::vector<uint8_t> buf(64, 0);
  Emitter e(buf.data(), 64);
  e.know(rsi, 0x7FFFFF00);
  // 0x7FFFFF00 + 0xFC = 0x7FFFFFFC, still in range. The load writes eax and not rsi, so rsi stays
  // known for the next one.
  e.mov(eax, dwordPtr(rsi, 0xFC));
  EXPECT_FALSE(e.knownOutOfRange);
  e.mov(eax, dwordPtr(rsi, 0x100));  // 2^31: sign-extended it would be negative
  EXPECT_TRUE(e.knownOutOfRange);
}

// Each call returns the offset of its displacement field, not of the instruction, which is the
// position a later patch needs. The displacement is stored exactly as given, with no adjustment
// for the instruction's length.
TEST(EmitterJumps, RawDisplacementsAndReturnedPatchOffsets) {
  std::vector<uint8_t> buf(64, 0);
  Emitter e(buf.data(), 64);
  // The opcode EB is at 0, its displacement at 1, and the next instruction starts at 2.
  EXPECT_EQ(e.jmp8(3), 1);
  EXPECT_EQ(e.jcc8(Cond::E, -12), 3);
  // Starts at 4 with a two-byte opcode (0F 82), so the field is at 6; the one-byte opcodes below
  // put theirs just one past the start, 10 + 1 and 15 + 1.
  EXPECT_EQ(e.jcc32(Cond::B, 0x1000), 6);
  EXPECT_EQ(e.jmp32(-5), 11);
  EXPECT_EQ(e.call32(0x100), 16);
  EXPECT_EQ(hex(buf, e.pos),
            "EB 03 74 F4 0F 82 00 10 00 00 E9 FB FF FF FF E8 00 01 00 00");
}

// The To forms take an absolute position and subtract the end of the instruction, since the
// processor adds the displacement to the address of the following one.
TEST(EmitterJumps, TargetFormsMeasureFromTheInstructionEnd) {
  std::vector<uint8_t> buf(64, 0);
  // The third argument is the starting position. It is also the index of the first byte written,
  // so targets and positions count from the start of the buffer and not from where this emitter
  // began.
  Emitter e(buf.data(), 64, 10);
  e.jmp32To(5);            // at 10: 5 - 15
  e.call32To(82);          // at 15: 82 - 20
  e.jmp8To(40);            // at 20: 40 - 22
  // hex() counts from the first element it is given, so the ten skipped bytes are taken off both
  // the buffer and the length. The displacements are -10 (F6), 62 (3E) and 18 (12).
  EXPECT_EQ(hex(std::vector<uint8_t>(buf.begin() + 10, buf.end()), e.pos - 10),
            "E9 F6 FF FF FF E8 3E 00 00 00 EB 12");
}

// A jump to an unbound label leaves its displacement open until bind() supplies the target. One
// label can collect jumps of different widths, and each is measured from its own end.
TEST(EmitterLabels, ForwardJumpsAreFilledInWhenTheLabelIsBound) {
  std::vector<uint8_t> buf(64, 0);
  Emitter e(buf.data(), 64);
  const Label done = e.newLabel();
  e.jcc8(Cond::E, done);   // at 0
  e.jmp32(done);           // at 2
  e.jcc32(Cond::A, done);  // at 7
  e.byte(0x90);  // nop
  // Counts jumps still waiting, not labels: one label is open here, with three uses. A count other
  // than zero when emission is finished means some displacements were never filled in.
  EXPECT_EQ(e.unresolvedJumps(), 3);
  // Binds to the current position, 14. The jumps end at 2, 7 and 13, so they receive 12 (0C), 7
  // and 1.
  e.bind(done);            // at 14
  EXPECT_EQ(e.unresolvedJumps(), 0);
  // Starts at 14 and ends at 16, so reaching the label takes 14 - 16 = -2 (FE), and nothing is
  // left pending.
  e.jmp8(done);            // bound: backwards at once
  EXPECT_EQ(hex(buf, e.pos), "74 0C E9 07 00 00 00 0F 87 01 00 00 00 90 EB FE");
}

// A short jump holds a signed byte and reaches at most 127 bytes forward. The buffer is large
// enough for everything here, so the distance alone causes the error.
TEST(EmitterLabels, ShortJumpOutOfReachFails) {
  std::vector<uint8_t> buf(256, 0);
  Emitter e(buf.data(), 256);
  const Label far = e.newLabel();
  e.jmp8(far);
  // The jump ends at 2 and the label lands at 130, a distance of 128, the first that does not fit;
  // with one no-op fewer the jump would just reach.
  for (int i = 0; i < 128; ++i) e.byte(0x90);  // nop
  // The error comes from bind() and not from jmp8(), because the distance is unknown until the
  // label has a position.
  EXPECT_VELT_ERROR(e.bind(far), "Cannot code x86 short jump");
}

// Filling in a label has to respect the capacity as plain emission does. The vector is longer than
// the capacity given to the emitter, so a write past the limit would show up as a changed CC.
TEST(EmitterLabels, BytesBeyondTheCapacityStayUnwritten) {
  std::vector<uint8_t> buf(8, 0xCC);
  Emitter e(buf.data(), 3);
  const Label l = e.newLabel();
  e.byte(0x90);  // nop
  e.jmp32(l);  // displacement at 2..5, only its first byte stored
  // The position is 6 although just three bytes were stored, and the jump also ends at 6, so its
  // displacement is 0. Of the four bytes, only the one at index 2 lies below the capacity.
  e.bind(l);
  EXPECT_EQ(hex(buf, 8), "90 E9 00 CC CC CC CC CC");
}

// The limit applies to each byte, not to whole instructions: one that crosses it is stored in
// part. The position still grows by the full length, so it tells how much room the code would have
// needed.
TEST(EmitterBuffer, StoresOnlyBelowCapacityButAlwaysAdvances) {
  std::vector<uint8_t> buf(8, 0xCC);
  Emitter e(buf.data(), 4);  // only the first 4 bytes belong to the emitter
  e.movImm(rcx, 0x1122334455667788ull);
  // Two opcode bytes and an eight-byte immediate. That is more than the vector holds, which is why
  // the comparisons below pass 8 and not e.pos.
  EXPECT_EQ(e.pos, 10);
  EXPECT_EQ(hex(buf, 8), "48 B9 88 77 CC CC CC CC");
  // The low bytes come first: DD goes to index 2 and CC to index 3, while BB and AA fall outside.
  // The CC at index 3 is therefore patched data that replaced 77, and only those from index 4 on
  // are filler.
  e.patch32(2, 0xAABBCCDD);  // half of it lies beyond the capacity
  EXPECT_EQ(hex(buf, 8), "48 B9 DD CC CC CC CC CC");
}

// Alignment pads with whole no-op instructions of at most eight bytes, and adds
// nothing where the position is aligned already.
TEST(EmitterBuffer, AlignmentFillsWithWholeNoOps) {
  std::vector<uint8_t> buf(32, 0xCC);
  // Starting at 3 leaves 13 bytes to the next multiple of 16, more than one no-op may cover, so
  // the padding has to be split into 8 + 5.
  Emitter e(buf.data(), 32, 3);
  // Alignment is computed from the position, not from the buffer's address; the code is aligned in
  // memory only if the start of the buffer is aligned as well.
  e.alignTo(16);
  EXPECT_EQ(e.pos, 16);
  EXPECT_EQ(hex(std::vector<uint8_t>(buf.begin() + 3, buf.end()), 13),
            "0F 1F 84 00 00 00 00 00 0F 1F 44 00 00");
  e.alignTo(16);
  EXPECT_EQ(e.pos, 16);
  // Moves the position to 17, so that the next alignment needs 3 bytes and yields a single
  // three-byte no-op.
  e.byte(0x90);
  e.alignTo(4);
  EXPECT_EQ(hex(std::vector<uint8_t>(buf.begin() + 16, buf.end()), 4), "90 0F 1F 00");
}

// With a capacity of zero no byte is stored, so a null buffer is allowed, and the same calls can
// measure code before memory for it exists.
TEST(EmitterBuffer, ZeroCapacityCountsOnly) {
  Emitter e(nullptr, 0);
  e.push(r15);
  e.mov(eax, dwordPtr(r12, rax, 4));
  // A patch obeys the same limit and leaves the position alone: the total stays at 2 bytes for the
  // push and 4 for the load.
  e.patch8(0, 1);
  EXPECT_EQ(e.pos, 6);
}

}  // namespace
