// The library's errors.
#ifndef LIBVELT_ERROR_H
#define LIBVELT_ERROR_H

#include <stdexcept>

namespace libvelt {

// Every failure of the library throws an Error whose what() is a fixed message such
// as "archive corrupted" or "Out of memory".
class Error : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Throws Error(msg).
[[noreturn]] void error(const char* msg);

}  // namespace libvelt

#endif
