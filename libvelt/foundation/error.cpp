/*
 * Turns a message into a thrown Error, which copies the text.
 */
#include "libvelt/error.h"

namespace libvelt {

void error(const char* msg) { throw Error(msg); }

}  // namespace libvelt
