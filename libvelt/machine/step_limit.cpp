// The step limit of a machine: how many steps each run may take, and the error that
// ends a run which takes more.
#include <cinttypes>
#include <cstdio>

#include "libvelt/machine.h"

namespace libvelt {

void VeltlMachine::setStepLimit(const StepLimit& limit) {
  if (limit.unlimited() != stepLimit.unlimited()) allocx(machineCode, 0);
  stepLimit = limit;
  startSegment();
}

void VeltlMachine::stepLimitReached() {
  char message[160];
  std::snprintf(message, sizeof message,
                "%s stopped by the step limit after %" PRIu64 " steps in one run (limit %" PRIu64
                " per run and %" PRIu64 " per input)",
                programName, runGrant, stepLimit.perRun, stepLimit.perInput);
  error(message);
}

}  // namespace libvelt
