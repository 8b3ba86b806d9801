// Placeholder until the VELTL code generator lands.
#include "libvelt/machine.h"

namespace libvelt {

int VeltlMachine::generateCode() { return 0; }
bool VeltlMachine::runGenerated(uint32_t) { return false; }

}  // namespace libvelt
