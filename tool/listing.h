// The program and vOR listings of l.
#ifndef VORAV_LISTING_H
#define VORAV_LISTING_H

#include <string>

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
