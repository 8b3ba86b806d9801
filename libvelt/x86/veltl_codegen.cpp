// Generated x86-64 code for a machine's VELTL program: the whole program becomes one
// function that keeps the VELTL registers in machine registers for the whole run.
#include <string>
#include <utility>
#include <vector>

#include "libvelt/machine.h"
#include "libvelt/x86/executable.h"
#include "libvelt/x86/perf_map.h"
#include "libvelt/x86/veltl_translation.h"

namespace libvelt {

namespace {
uint64_t addressOf(const void* p) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(p)); }
}  // namespace

int VeltlMachine::generateCode() {
  using namespace x86;
  const x86::VeltlProgram program{header.data, header.size, progStart, progEnd - progStart + 1};
  // Code already switched to read-execute cannot be written again; such a call only
  // measures. run() generates into fresh read-write memory.
  const int capacity = machineCode.executable ? 0 : machineCode.length;
  Emitter e(machineCode.address, capacity);

  Array<int32_t> codeMap(program.n > 0 ? static_cast<uint64_t>(program.n) : 0);
  const VeltlAddresses addresses{addressOf(&a),        addressOf(&b),      addressOf(&c),
                                 addressOf(&d),        addressOf(&f),      addressOf(&outCount),
                                 addressOf(this),      reinterpret_cast<uintptr_t>(&flushMachine),
                                 addressOf(H.data),    addressOf(R.data),  addressOf(M.data),
                                 addressOf(outBuffer.data), static_cast<uint32_t>(outBuffer.size)};
  const VeltlRegions regions = emitVeltlFixedRegions(e, addresses);

  if (program.n >= 1) {
    int32_t* map = codeMap.data;
    markReachable(program, map);
    fuseComparisons(program, map);
    // One label per instruction start: a VELTL jump names its target's.
    std::vector<Label> labels(static_cast<size_t>(program.n));
    for (Label& label : labels) label = e.newLabel();
    bool counted = false;
    const VeltlStepCount steps{stepLimit.unlimited() ? 0 : addressOf(&stepsLeft), e.newLabel(),
                               &counted};
    const VeltlContext context{
        {static_cast<uint32_t>(M.size - 1), static_cast<uint32_t>(H.size - 1)}, regions,
        labels.data(), steps};
    // Reached instructions in program order; each chain falls through from one
    // instruction to the next until it meets code already emitted, which happens when
    // a jump entered the middle of an earlier instruction.
    for (int i = 0; i < program.n; ++i) {
      if (map[i] < 1 || map[i] > kMaxAnalysisEntry) continue;
      for (int k = i;;) {
        const int entry = map[k];
        map[k] = e.pos;
        e.bind(labels[static_cast<size_t>(k)]);
        emitVeltlInstruction(e, program, k, entry, context);
        const int next = k + veltl::instructionLength(program.at(k));
        if (next >= program.n) {
          // Only a program without its final END byte runs past its own end; stop
          // there as the interpreter does, instead of running off the code.
          if (veltl::fallsThrough(program.at(k))) emitVeltlFail(e, regions);
          break;
        }
        if (map[next] == 0) break;
        if (map[next] <= kMaxAnalysisEntry) {
          k = next;
          continue;
        }
        // Code already emitted lies behind: the short jump while well in reach.
        const int distance = map[next] - e.pos;
        if (distance >= -119 && distance <= 119)
          e.jmp8To(map[next]);
        else
          e.jmp32To(map[next]);
        break;
      }
    }
    emitVeltlStepLimitExit(e, context);
  }
  if (e.unresolvedJumps() != 0) error("run JIT failed");
  return e.pos;
}

#if defined(VELT_HAVE_JIT) && defined(__x86_64__)

void VeltlMachine::buildMachineCode() {
  if (machineCode.address != nullptr) return;
  int size = 0;
  x86::buildExecutable(machineCode, 4096 * (10 * progEnd / 4096 + 1), 9,
                       [this, &size] { return size = generateCode(); });
  // Profiles name the program's code as a whole ("velt hcomp", "velt pcomp").
  if (x86::perfMapEnabled()) x86::writePerfMap(machineCode.address, {{0, size, std::string("velt ") + programName}});
}

VELT_MS_ABI int32_t runMachineCode(VeltlMachine* machine, uint32_t input) {
  typedef int(VELT_MS_ABI * Function)();
  machine->beginRun();
  machine->a = input;
  const int result = reinterpret_cast<Function>(machine->machineCode.address)();
  // An output error waiting counts as a stop: finishGeneratedRun throws it.
  return machine->pendingError ? x86::kVeltlFailed : result;
}

void VeltlMachine::finishGeneratedRun(int result) {
  if (pendingError) std::rethrow_exception(std::exchange(pendingError, nullptr));
  if (result == x86::kVeltlStepLimitReached) {
    stepsLeft = 0;  // the subtraction that ran out wrapped the count
    stepLimitReached();
  }
  if (result == x86::kVeltlFailed) error("Bad VELTL opcode");
}

bool VeltlMachine::runGenerated(uint32_t input) {
  buildMachineCode();
  const int result = runMachineCode(this, input);
  if (result != x86::kVeltlHalted) finishGeneratedRun(result);
  return true;
}

#else

bool VeltlMachine::runGenerated(uint32_t) { return false; }
void VeltlMachine::buildMachineCode() { error("run JIT failed"); }
void VeltlMachine::finishGeneratedRun(int) {}
VELT_MS_ABI int32_t runMachineCode(VeltlMachine*, uint32_t) { return 0; }

#endif

}  // namespace libvelt
