// How the tool turns the archive argument into a file name.
#ifndef VORAV_ARCHIVE_NAME_H
#define VORAV_ARCHIVE_NAME_H

#include <string>

// The name with ".velt" appended, unless it is longer than four characters and
// already ends in exactly ".velt" (case matters: "x.VELT" becomes "x.VELT.velt").
std::string archiveFileName(const std::string& name);

#endif
