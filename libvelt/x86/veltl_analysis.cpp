// The two analyses that run before VELTL code is emitted: which instruction starts
// are reached, and which comparisons can hand their result to the following
// conditional jump through the x86 flags.
#include "libvelt/x86/veltl_translation.h"

namespace libvelt::x86 {

using namespace veltl;

namespace {
// Comparison kind K of a fused pair: 1 for ==, 2 for <, 3 for >.
int comparisonKind(int op) { return (op - kFirstComparison) / 8 + 1; }

enum class FlagUse { Read, Dead };

// Follows execution from start and tells whether a "jt" or "jf" can read f before a
// comparison stores it again. "halt" continues into the next run, which keeps f.
FlagUse flagUseFrom(const VeltlProgram& p, int start) {
  int i = start;
  for (int steps = 0; steps < p.n; ++steps) {
    if (i < 0 || i >= p.n) return FlagUse::Dead;
    const int op = p.at(i);
    if (isConditionalJump(op)) return FlagUse::Read;
    if (isComparison(op) || isUndefined(op)) return FlagUse::Dead;
    if (op == kJmp || op == kLj || op == kHalt)
      i = veltlRawTarget(p, i);
    else
      i += instructionLength(op);
  }
  return FlagUse::Dead;
}
}  // namespace

int veltlRawTarget(const VeltlProgram& p, int i) {
  const int op = p.at(i);
  if (op == kLj)
    return longTarget(static_cast<uint8_t>(p.at(i + 1)), static_cast<uint8_t>(p.at(i + 2)));
  if (op == kHalt) return 0;
  return relativeTarget(i, static_cast<uint8_t>(p.at(i + 1)));
}

int veltlTarget(const VeltlProgram& p, int i) {
  const int t = veltlRawTarget(p, i);
  return t < 0 || t >= p.n ? p.n - 1 : t;
}

void markReachable(const VeltlProgram& p, int32_t* codeMap) {
  if (p.n < 1) return;
  codeMap[0] = kReachedByJump;  // the start of every run
  // Sweeps until nothing changes; a jump backwards may reach earlier starts.
  for (bool changed = true; changed;) {
    changed = false;
    for (int i = 0; i < p.n; ++i) {
      if (codeMap[i] == 0) continue;
      const int op = p.at(i);
      const int next = i + instructionLength(op);
      if (fallsThrough(op) && next < p.n && (codeMap[next] & kReachedByFallThrough) == 0) {
        codeMap[next] |= kReachedByFallThrough;
        changed = true;
      }
      if (hasTarget(op)) {
        const int t = veltlTarget(p, i);
        if ((codeMap[t] & kReachedByJump) == 0) {
          codeMap[t] |= kReachedByJump;
          changed = true;
        }
      }
    }
  }
}

int fuseComparisons(const VeltlProgram& p, int32_t* codeMap) {
  int deadFlags = 0;
  for (int i = 0; i < p.n; ++i) {
    const int op = p.at(i);
    if (codeMap[i] == 0 || !isComparison(op)) continue;
    const int length = instructionLength(op);
    const int k = i + length;
    if (k >= p.n || !isConditionalJump(p.at(k))) continue;
    // The jump must be entered only from this comparison, never by a jump ...
    if (codeMap[k] != kReachedByFallThrough) continue;
    // ... nor by a jump onto the comparison's operand byte ...
    if (length == 2 && codeMap[i + 1] != 0) continue;
    // ... nor by falling through from a two-byte instruction at i - 1 whose operand is
    // this comparison's opcode: that path arrives with unrelated x86 flags.
    if (length == 1 && i > 0 && codeMap[i - 1] != 0 && instructionLength(p.at(i - 1)) == 2 &&
        fallsThrough(p.at(i - 1)))
      continue;
    const int kind = comparisonKind(op);
    codeMap[k] = 4 * kind + kReachedByFallThrough;
    const int afterJump = k + 2;
    const int jumpTarget = veltlRawTarget(p, k);
    if (flagUseFrom(p, afterJump) == FlagUse::Dead && flagUseFrom(p, jumpTarget) == FlagUse::Dead) {
      codeMap[i] += 4 * kind;
      ++deadFlags;
    }
  }
  return deadFlags;
}

}  // namespace libvelt::x86
