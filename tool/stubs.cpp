// Placeholders for commands not built yet; each owner deletes its stub when the real
// command lands.
#include "tool/commands.h"

