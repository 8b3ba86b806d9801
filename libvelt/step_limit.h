// The bound on how long the programs an archive brings may run.
#ifndef LIBVELT_STEP_LIMIT_H
#define LIBVELT_STEP_LIMIT_H

#include <cstdint>

namespace libvelt {

// How long the programs an archive brings may run, so that one that never halts ends
// with an error instead of hanging its caller. A program's steps are counted over a
// segment: it may take up to perRun steps, plus perInput for every run so far, in
// all runs of the segment together. Any one run therefore gets at least perInput
// steps, the first of a segment perRun, and a run at the end of a segment can use
// what the earlier runs left over (a pcomp that transforms a whole segment once it
// has seen all of it). perRun = 0 turns the limit off.
//
// The interpreter counts every instruction. Generated code counts only where a
// program can loop: each taken backward jump costs the number of program bytes it
// jumps back over. Between two backward jumps a run only moves forward, so over a run
// the instructions executed are at most the bytes counted plus the program's length.
// Generated code thus stops every program the interpreter stops, at a step that may
// differ; it may count more than the interpreter where forward jumps skip code.
struct StepLimit {
  uint64_t perRun = kDefaultPerRun;
  uint64_t perInput = kDefaultPerInput;
  bool unlimited() const { return perRun == 0; }

  // Far above what sound programs take (the built-in models' hcomp at most 90 steps a
  // byte, a whole-segment transform of 1 MB at the end about 9.5 million), and low
  // enough that a program which never halts ends within seconds even interpreted.
  static constexpr uint64_t kDefaultPerRun = 200000000;
  static constexpr uint64_t kDefaultPerInput = 5000;
};

}  // namespace libvelt

#endif
