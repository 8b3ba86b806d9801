#include <cstdio>
#include <cstdlib>

#include "libvelt/foundation.h"

namespace libvelt {

namespace {
ErrorHandler currentHandler = nullptr;
}

ErrorHandler setErrorHandler(ErrorHandler handler) {
  ErrorHandler previous = currentHandler;
  currentHandler = handler;
  return previous;
}

void error(const char* msg) {
  if (currentHandler != nullptr) currentHandler(msg);
  std::fprintf(stderr, "velt error: %s\n", msg);
  std::exit(1);
}

}  // namespace libvelt
