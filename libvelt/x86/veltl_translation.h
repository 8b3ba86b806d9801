// Translation of VELTL byte code into x86-64: instruction facts, the reachability
// and fusion analyses over the code map, and the code of one instruction.
//
// Register assignment inside the generated function: a, b, c, d in edx, esi, edi,
// ebp; f in bl (ebx); H, outBuffer, R and M based at r12, r13, r14 and r15; eax and
// ecx (rcx as an element address) are scratch.
#ifndef LIBVELT_X86_VELTL_TRANSLATION_H
#define LIBVELT_X86_VELTL_TRANSLATION_H

#include <cstdint>

#include "libvelt/machine/opcodes.h"
#include "libvelt/x86/emitter.h"

namespace libvelt::x86 {

// Code map entries during the analyses. Emission overwrites translated entries with
// code offsets, which lie beyond the fixed regions, so 1..15 means "reached, not yet
// translated".
constexpr int kReachedByFallThrough = 1;
constexpr int kReachedByJump = 2;
constexpr int kMaxAnalysisEntry = 15;

// Read-only view of a program: byte i is header[start + i], for i = 0 .. n - 1, where
// n - 1 is the zero byte just past the program's END. Bytes outside the header read
// as 0 (an "error" opcode).
struct VeltlProgram {
  const uint8_t* header;
  uint64_t headerSize;
  int start;
  int n;
  int at(int i) const {
    if (i < 0) return 0;
    const uint64_t p = static_cast<uint64_t>(start) + static_cast<uint64_t>(i);
    return p < headerSize ? header[p] : 0;
  }
};

// The target of the jump at i, not range-adjusted (may lie outside 0 .. n - 1).
int veltlRawTarget(const VeltlProgram& p, int i);
// The target with anything outside 0 .. n - 1 replaced by n - 1, the zero byte.
int veltlTarget(const VeltlProgram& p, int i);

// Marks every instruction start that execution can reach (codeMap zeroed, n entries).
void markReachable(const VeltlProgram& p, int32_t* codeMap);
// Marks comparisons whose following "jt"/"jf" can test the x86 flags directly, and
// among them those whose flag no later instruction reads. Returns the number of
// comparisons that no longer store f.
int fuseComparisons(const VeltlProgram& p, int32_t* codeMap);

// Array masks built into the code: size - 1 of M and of H.
struct VeltlMasks {
  uint32_t m;
  uint32_t h;
};

// Addresses built into the fixed regions.
struct VeltlAddresses {
  uint64_t a, b, c, d, f;
  uint64_t outCount;
  uint64_t machine;
  uint64_t flushEntry;
  uint64_t H, R, M, outBuffer;
  uint32_t outBufferSize;
};

// Offsets of the fixed regions at the start of a generated VELTL function, as
// emitted: the jump at 0 to the entry, then the exit (stores a, b, c, d, f; returns
// eax), the output routine (stores the low byte of a, flushes when full) and the entry
// (saves registers, loads state and bases). The instructions follow from end.
struct VeltlRegions {
  int exit;
  int outputRoutine;
  int entry;
  int end;
};

// Emits the fixed regions from offset 0.
VeltlRegions emitVeltlFixedRegions(Emitter& e, const VeltlAddresses& addresses);

// What the generated function returns: 1 after "halt", 0 after "error", an undefined
// opcode or a jump out of the program, and 2 when the step count ran out.
constexpr int kVeltlHalted = 1;
constexpr int kVeltlFailed = 0;
constexpr int kVeltlStepLimitReached = 2;

// Step counting, where the machine has a limit: every taken backward jump subtracts
// from the 64-bit count at stepsLeft the program bytes it jumps back over (the target
// up to and including the jump's opcode), and returns kVeltlStepLimitReached when the
// count would go below zero. Forward jumps, fall-through and "halt" count nothing:
// between two backward jumps a run only moves forward through the program. A
// conditional jump that counts skips the count and its jump when not taken.
struct VeltlStepCount {
  uint64_t stepsLeft;  // address of the count; 0 when the machine has no limit
  Label limitReached;  // returns kVeltlStepLimitReached through the exit
  bool* counted;       // set once a jump counts: the exit for limitReached is needed
};

// What the code of an instruction builds in or jumps to: the masks, the fixed
// regions, one label per instruction start, bound where its code begins, and the step
// count.
struct VeltlContext {
  VeltlMasks masks;
  VeltlRegions regions;
  const Label* labels;
  VeltlStepCount steps;
};

// Emits the code of the instruction at i, whose code map entry (before it was
// overwritten with the code offset) is entry.
void emitVeltlInstruction(Emitter& e, const VeltlProgram& p, int i, int entry,
                          const VeltlContext& context);
// The error exit: returns 0 ("Bad VELTL opcode") through the exit sequence.
void emitVeltlFail(Emitter& e, const VeltlRegions& regions);
// After the instructions: the exit for a step count that ran out, where a jump counts.
void emitVeltlStepLimitExit(Emitter& e, const VeltlContext& context);

}  // namespace libvelt::x86

#endif
