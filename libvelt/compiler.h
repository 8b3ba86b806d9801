// The config compiler: config text to a block header, hcomp and pcomp byte code.
#ifndef LIBVELT_COMPILER_H
#define LIBVELT_COMPILER_H

#include <cstdint>

#include "libvelt/streams.h"

namespace libvelt {

class VeltlMachine;  // libvelt/machine.h

// Compiles a whole config. hcompTarget receives the header and the hcomp program,
// pcompTarget the pcomp program (if the config has one) and pcompCommand, when not
// null, the preprocessor command text. args points to the nine values of $1..$9 or is
// null. Every error ends through error(), so a return means success.
void compileConfig(const char* text, const int* args, VeltlMachine& hcompTarget,
                   VeltlMachine& pcompTarget, Writer* pcompCommand);

// One compilation: the constructor compiles the whole config, after which the object
// is discarded. Exposed for tests of the lexical layer; callers use compileConfig.
class Compiler {
public:
  Compiler(const char* text, const int* args, VeltlMachine& hcompTarget,
           VeltlMachine& pcompTarget, Writer* pcompCommand);

  // Keyword codes that follow the 256 opcodes in the assembler's word list.
  enum Keyword : int {
    kPost = 256, kPcomp, kEnd, kIf, kIfNot, kElse, kEndIf, kDo, kWhile, kUntil,
    kForever, kIfL, kIfNotL, kElseL, kSemicolon, kWordCount
  };

  // Lexical layer. Reading operations leave `in` on the token just read (state -1).
  const char* nextToken();
  bool tokenIs(const char* word) const;
  int readKeyword(const char* const* list);  // list ends with a null entry
  void expect(const char* word);
  int readNumber(int low, int high);
  int readNumber(int high) { return readNumber(0, high); }
  [[noreturn]] void configError(const char* msg, const char* expected = nullptr) const;

  // Assembles instructions into machine from its progEnd on until "post", "pcomp" or
  // "end" (whose code it returns), appending the END byte.
  int compileCommands(VeltlMachine& machine);

  // Size during compilation of each target's header.
  static constexpr int kHeaderCapacity = 68000;
  static constexpr int kStackDepth = 1000;

  const char* in;
  const int* args;
  int line = 1;
  int state = 0;  // -1 in a token, 0 between tokens, k > 0 in k nested comments
  VeltlMachine& hcompTarget;
  VeltlMachine& pcompTarget;
  Writer* pcompCommand;

private:
  // Header indices: programs near the size limit reach indices above 65535.
  struct JumpStack {
    uint32_t entries[kStackDepth];
    int count = 0;
  };
  void push(JumpStack& stack, int index);
  int pop(JumpStack& stack);
  void compileSections();

  JumpStack ifStack;  // jump operands awaiting their ELSE or ENDIF
  JumpStack doStack;  // where open DO loops start
};

}  // namespace libvelt

#endif
