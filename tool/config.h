// Compiling a config and choosing its hcomp or pcomp program: shared by the run (r)
// and trace (t) commands.
#ifndef VORAV_CONFIG_H
#define VORAV_CONFIG_H

#include "libvelt/machine.h"
#include "tool/commands.h"

// Compiles cl.configText with cl.configArgs into hcomp (header and hcomp program) and
// pcomp (pcomp program, if any), then reads the selector at cl.cursor: 'h' initialises
// and returns hcomp, 'p' pcomp ("no PCOMP section" if the config has none). A missing
// or other selector prints the usage text and exits. cl.cursor is left on the
// selector; when selector is not null it receives 'h' or 'p'.
libvelt::VeltlMachine& compileAndSelect(CommandLine& cl, libvelt::VeltlMachine& hcomp,
                                        libvelt::VeltlMachine& pcomp, char* selector = nullptr);

#endif
