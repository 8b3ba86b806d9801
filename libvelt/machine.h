// The VELTL virtual machine: header format, state, interpreter and generated code.
#ifndef LIBVELT_MACHINE_H
#define LIBVELT_MACHINE_H

#include <cstdint>
#include <exception>

#include "libvelt/foundation.h"
#include "libvelt/machine/components.h"
#include "libvelt/sha1.h"
#include "libvelt/step_limit.h"

namespace libvelt {

// Assembler names of the 256 opcodes; the empty name for an undefined opcode.
// The trace, the list command and the assembler share this table.
extern const char* const opcodeNames[256];

class VeltlMachine {
public:
  VeltlMachine();
  ~VeltlMachine();
  VeltlMachine(const VeltlMachine&) = delete;
  VeltlMachine& operator=(const VeltlMachine&) = delete;

  void clear();
  // Reads one header; returns the number of bytes read (headerLength + 2).
  int readHeader(Reader* in);
  // Writes the header, or with programOnly the 2-byte length and the program.
  // Returns false, writing nothing, when fewer than 7 header bytes are held.
  bool writeHeader(Writer* out, bool programOnly) const;
  void init(int hbits, int mbits);
  void initHcomp();
  void initPcomp();

  // Runs the program once with a = input: through generated code where enabled,
  // else through the interpreter.
  void run(uint32_t input);

  // Sets the step limit and starts a segment's count. Switching the limit on or off
  // drops generated code, which counts steps only where a limit applies.
  void setStepLimit(const StepLimit& limit);
  // Starts counting a new segment: the steps the runs so far took or left no longer
  // count.
  void startSegment() { stepsLeft = stepLimit.unlimited() ? UINT64_MAX : stepLimit.perRun; }
  // Starts a run: it adds its share to what the segment's runs have left, and may take
  // all of that.
  void beginRun() {
    const uint64_t sum = stepsLeft + stepLimit.perInput;
    stepsLeft = sum < stepsLeft ? UINT64_MAX : sum;
    runGrant = stepsLeft;
  }
  // One interpreted step against the count (the trace's single steps).
  void countStep() {
    if (stepsLeft == 0) stepLimitReached();
    --stepsLeft;
  }
  [[noreturn]] void stepLimitReached();
  void runInterpreted(uint32_t input);
  // Executes the instruction at pc; returns 0 after "halt", 1 otherwise.
  int step();
  // Hands the bytes waiting in outBuffer to output and sha1.
  void flush();
  // Appends one output byte, flushing a full buffer (the "out" instruction).
  void outputByte(int c) {
    outBuffer[outCount++] = static_cast<uint8_t>(c);
    if (outCount == kOutBufferSize) flush();
  }
  // Translates the program into machineCode as far as its capacity allows;
  // returns the number of bytes the whole translation needs.
  int generateCode();
  // Runs the program once through generated code, generating it on first use.
  // Returns false where this build has no code generator (the caller interprets).
  bool runGenerated(uint32_t input);
  // The parts of runGenerated for callers that run the code themselves (the byte
  // coding functions, through runMachineCode): the code made if it is not yet, and
  // the errors of a run that did not halt (it throws them).
  void buildMachineCode();
  void finishGeneratedRun(int result);

  // Writes header bytes 0..1, the length field, from compEnd, progStart and progEnd;
  // returns the length.
  int storeHeaderLength() {
    const int length = compEnd - 2 + (progEnd - progStart);
    header[0] = static_cast<uint8_t>(length & 255);
    header[1] = static_cast<uint8_t>((length >> 8) & 255);
    return length;
  }

  static constexpr int kOutBufferSize = 16384;
  // Zero bytes between the component list and the program: as far as the longest
  // backward relative jump reaches, so such a jump always lands on an "error" byte.
  static constexpr int kZeroGap = 128;
  // Zero bytes allocated beyond the header length (gap, END byte and the reach of a
  // forward jump past the program).
  static constexpr int kHeaderSlack = 300;
  // A machine holding a pcomp program has no components: its program follows the
  // 8 fixed bytes and the gap.
  static constexpr int kPcompCompEnd = 8;

  Writer* output = nullptr;
  Sha1* sha1 = nullptr;
  Array<uint8_t> header;
  int compEnd = 0;
  int progStart = 0;
  int progEnd = 0;
  Array<uint8_t> M;
  Array<uint32_t> H;
  Array<uint32_t> R;
  Array<uint8_t> outBuffer;
  int outCount = 0;
  uint32_t a = 0, b = 0, c = 0, d = 0;
  int f = 0;
  int pc = 0;
  ExecBuffer machineCode;
  Engine engine = Engine::Default;  // also decides for the predictor built on this machine
  // An error of the output raised while generated code ran, thrown when it returns.
  std::exception_ptr pendingError;

  // "hcomp" or "pcomp", as initHcomp or initPcomp last made it; errors name it.
  const char* programName = "VELTL";
  StepLimit stepLimit;
  // The steps the segment's runs may still take, counted down by the running program
  // (generated code too), and how many the current run was given.
  uint64_t stepsLeft = StepLimit::kDefaultPerRun;
  uint64_t runGrant = 0;
};

// The flush entry that generated code calls: a plain function taking the machine.
#if defined(__x86_64__) && !defined(_WIN32)
#define VELT_MS_ABI __attribute__((ms_abi))
#else
#define VELT_MS_ABI
#endif
VELT_MS_ABI void flushMachine(VeltlMachine* machine);
// One run of the machine's generated code (built before) on input: 1 where it halted
// with no output error waiting, else what finishGeneratedRun must see.
VELT_MS_ABI int32_t runMachineCode(VeltlMachine* machine, uint32_t input);

}  // namespace libvelt

#endif
