/*
 * Appends the archive suffix to a name that lacks it.
 */
#include "tool/archive_name.h"

std::string archiveFileName(const std::string& name) {
  const size_t n = name.size();
  // The length test comes first: on a shorter name n - 5 would wrap around and compare would
  // throw.
  if (n > 4 && name.compare(n - 5, 5, ".velt") == 0) return name;
  return name + ".velt";
}
