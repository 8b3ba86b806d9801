// The command l and the model printer it shares with other callers.
#ifndef VORAV_LIST_H
#define VORAV_LIST_H

#include <cstdint>
#include <string>

// Lists the blocks, models and segments of the archive; a block whose model needs more
// than memoryLimit bytes (0: no limit) ends the listing with an error.
void listArchive(const char* name, uint64_t memoryLimit = 0);
// Prints a model as config text that compiles back to the same model: h is a block
// header in normal form, p a pcomp program in program-only form (empty for none).
// Either may be any bytes: what lies outside them is not read.
void printModel(const std::string& h, const std::string& p);
// One component of a model with its index, as the model printer lists it: "2 isse 13 1".
// entry points at its type byte; of its parameters, only those among the available
// bytes are shown.
std::string componentText(int index, const uint8_t* entry, int64_t available);
// Prints VELTL byte code, without its final END byte, as instruction names, nine to a
// line, with jump targets marked "(offset)".
void printProgram(std::string program);
// Whether a segment's name and comment mark the first segment of a block as a vOR
// segment whose contents are listed.
bool isVorSegment(const std::string& name, const std::string& comment);
// Lists the decoded contents of a vOR segment by the kind in its name; contents
// shorter than their own counts are listed as far as they go.
void listVorContents(const std::string& name, const std::string& contents);

#endif
