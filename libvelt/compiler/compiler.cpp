// The config's sections: machine sizes, the component list, hcomp, and the optional
// post or pcomp ending.
#include "libvelt/compiler.h"

#include "libvelt/foundation.h"
#include "libvelt/machine.h"

namespace libvelt {

void compileConfig(const char* text, const int* args, VeltlMachine& hcompTarget,
                   VeltlMachine& pcompTarget, Writer* pcompCommand) {
  Compiler compiler(text, args, hcompTarget, pcompTarget, pcompCommand);
}

Compiler::Compiler(const char* text, const int* args, VeltlMachine& hcompTarget,
                   VeltlMachine& pcompTarget, Writer* pcompCommand)
    : in(text), args(args), hcompTarget(hcompTarget), pcompTarget(pcompTarget),
      pcompCommand(pcompCommand) {
  compileSections();
}

void Compiler::compileSections() {
  VeltlMachine& h = hcompTarget;
  h.clear();
  pcompTarget.clear();
  h.header.resize(kHeaderCapacity);

  expect("comp");
  for (int i = 2; i < 6; ++i) h.header[i] = static_cast<uint8_t>(readNumber(255));
  const int n = readNumber(255);
  h.header[6] = static_cast<uint8_t>(n);
  h.compEnd = 7;
  // The keywords at their type numbers; kNone's empty name never matches a word.
  const char* componentWords[kComponentTypeCount + 1] = {};
  for (int t = 0; t < kComponentTypeCount; ++t) componentWords[t] = componentTypes[t].name;
  for (int i = 0; i < n; ++i) {
    readNumber(i, i);  // each line starts with its own index
    const int type = readKeyword(componentWords);
    h.header[h.compEnd++] = static_cast<uint8_t>(type);
    for (int j = 1; j < componentLength[type]; ++j)
      h.header[h.compEnd++] = static_cast<uint8_t>(readNumber(255));
  }
  ++h.compEnd;  // COMP END, already 0
  h.progStart = h.progEnd = h.compEnd + VeltlMachine::kZeroGap;

  expect("hcomp");
  const int op = compileCommands(h);
  h.storeHeaderLength();

  if (op == kPost) {
    readNumber(0, 0);
    expect("end");
  } else if (op == kPcomp) {
    VeltlMachine& p = pcompTarget;
    p.header.resize(kHeaderCapacity);
    p.header[4] = h.header[4];
    p.header[5] = h.header[5];
    p.compEnd = VeltlMachine::kPcompCompEnd;
    p.progStart = p.progEnd = VeltlMachine::kPcompCompEnd + VeltlMachine::kZeroGap;

    // The preprocessor command: raw text up to the first ';', comments included.
    nextToken();
    for (; *in != 0 && *in != ';'; ++in)
      if (pcompCommand != nullptr) pcompCommand->put(*in);
    if (*in == ';') ++in;

    const int op2 = compileCommands(p);
    p.storeHeaderLength();
    if (op2 != kEnd) configError("expected END");
  }
}

}  // namespace libvelt
