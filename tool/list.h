// The command l.
#ifndef VORAV_LIST_H
#define VORAV_LIST_H

#include <cstdint>

#include "libvelt/machine.h"

// Lists the blocks, models and segments of the archive; a block whose model needs more
// than memoryLimit bytes (0: no limit) ends the listing with an error, as does a
// program that runs past the step limit.
void listArchive(const char* name, uint64_t memoryLimit = 0, const libvelt::StepLimit& steps = {});

#endif
