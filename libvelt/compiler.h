// The config compiler: config text to a block header, hcomp and pcomp byte code.
#ifndef LIBVELT_COMPILER_H
#define LIBVELT_COMPILER_H

#include "libvelt/foundation.h"
#include "libvelt/machine.h"

namespace libvelt {

// Compiles a whole config. hcompTarget receives the header and the hcomp program,
// pcompTarget the pcomp program (if the config has one) and pcompCommand, when not
// null, the preprocessor command text. args points to the nine values of $1..$9 or is
// null. Every error ends through error(), so a return means success.
void compileConfig(const char* text, const int* args, VeltlMachine& hcompTarget,
                   VeltlMachine& pcompTarget, Writer* pcompCommand);

}  // namespace libvelt

#endif
