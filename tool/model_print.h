// The model printer, shared by l and other callers.
#ifndef VORAV_MODEL_PRINT_H
#define VORAV_MODEL_PRINT_H

#include <cstdint>
#include <string>

// Prints a model as config text that compiles back to the same model: h is a block
// header in normal form, p a pcomp program in program-only form (empty for none).
// Either may be any bytes: what lies outside them is not read.
void printModel(const std::string& h, const std::string& p);
// One component of a model with its index, as the model printer lists it: "2 isse 13 1".
// entry points at its type byte; of its parameters, only those among the available
// bytes are shown.
std::string componentText(int index, const uint8_t* entry, int64_t available);

#endif
