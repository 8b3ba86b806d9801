// Placeholders for commands not built yet; each owner deletes its stub when the real
// command lands.
#include "tool/commands.h"

void loadConfig(CommandLine&) { usageExit(); }
void commandRun(CommandLine&) { usageExit(); }
void commandTrace(CommandLine&) { usageExit(); }
void memoryReport(const libvelt::Predictor&) {}
