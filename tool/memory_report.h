// The memory report of the compress commands.
#ifndef VORAV_MEMORY_REPORT_H
#define VORAV_MEMORY_REPORT_H

#include "libvelt/predictor.h"

// Prints, for each component, how many entries of its tables moved away from their
// initial values.
void memoryReport(const libvelt::Predictor& predictor);

#endif
