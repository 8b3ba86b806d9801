// The VELTL assembler: instruction names with their operands, and the structured
// control keywords turned into short or long jumps.
#include "libvelt/compiler.h"

#include "libvelt/foundation.h"
#include "libvelt/machine.h"
#include "libvelt/machine/opcodes.h"

namespace libvelt {

using namespace veltl;

namespace {
constexpr int kMaxHeaderLength = 65535;

// The opcode names at their codes, then the keywords, then the terminating null.
// Built once, on first use, by the thread-safe initialisation of a local static;
// read-only afterwards, so compilers on several threads share it.
struct AssemblerWords {
  const char* words[Compiler::kWordCount + 1] = {};
  AssemblerWords() {
    for (int i = 0; i < 256; ++i) words[i] = opcodeNames[i];
    const char* const keywords[] = {"post",  "pcomp", "end",     "if",  "ifnot",
                                    "else",  "endif", "do",      "while", "until",
                                    "forever", "ifl", "ifnotl", "elsel", ";"};
    for (int i = 0; i < Compiler::kWordCount - 256; ++i) words[256 + i] = keywords[i];
  }
};

const char* const* assemblerWords() {
  static const AssemblerWords table;
  return table.words;
}
}  // namespace

void Compiler::push(JumpStack& stack, int index) {
  if (stack.count >= kStackDepth) error("IF or DO nested too deep");
  stack.entries[stack.count++] = static_cast<uint32_t>(index);
}

int Compiler::pop(JumpStack& stack) {
  if (stack.count <= 0) error("unmatched IF or DO");
  return static_cast<int>(stack.entries[--stack.count]);
}

int Compiler::compileCommands(VeltlMachine& m) {
  const char* const* words = assemblerWords();
  const int begin = m.progEnd;
  auto emit = [&](int byte) { m.header[static_cast<uint64_t>(m.progEnd++)] = static_cast<uint8_t>(byte); };
  // A long jump's target, relative to the program start, low byte first.
  auto emitTarget = [&](int target) {
    emit(target & 255);
    emit((target >> 8) & 255);
  };
  auto patchTarget = [&](int x, int target) {
    m.header[static_cast<uint64_t>(x)] = static_cast<uint8_t>(target & 255);
    m.header[static_cast<uint64_t>(x) + 1] = static_cast<uint8_t>((target >> 8) & 255);
  };
  auto isLong = [&](int x) { return m.header[static_cast<uint64_t>(x) - 1] == kLj; };

  for (;;) {
    const int op = readKeyword(words);
    switch (op) {
      case kPost:
      case kPcomp:
      case kEnd:
        emit(0);
        return op;
      case kIf:
      case kIfNot:
        push(ifStack, m.progEnd + 1);
        emit(op == kIf ? kJf : kJt);
        emit(0);
        break;
      case kIfL:
      case kIfNotL:
        // The short jump skips the 3-byte long jump when the condition holds.
        emit(op == kIfL ? kJt : kJf);
        emit(3);
        push(ifStack, m.progEnd + 1);
        emit(kLj);
        emitTarget(0);
        break;
      case kElse:
      case kElseL: {
        const int x = pop(ifStack);
        const int w = op == kElseL ? 1 : 0;  // the longer jump emitted below
        if (isLong(x)) {
          patchTarget(x, m.progEnd - begin + 2 + w);
        } else {
          const int t = m.progEnd - x + 1 + w;
          if (t > 127) configError("IF too big, try IFL, IFNOTL");
          m.header[static_cast<uint64_t>(x)] = static_cast<uint8_t>(t);
        }
        push(ifStack, m.progEnd + 1);
        if (op == kElse) {
          emit(kJmp);
          emit(0);
        } else {
          emit(kLj);
          emitTarget(0);
        }
      } break;
      case kEndIf: {
        const int x = pop(ifStack);
        if (isLong(x)) {
          patchTarget(x, m.progEnd - begin);
        } else {
          const int t = m.progEnd - x - 1;
          if (t > 127) configError("IF too big, try IFL, IFNOTL, ELSEL\n");
          m.header[static_cast<uint64_t>(x)] = static_cast<uint8_t>(t);
        }
      } break;
      case kDo:
        push(doStack, m.progEnd);
        break;
      case kWhile:
      case kUntil:
      case kForever: {
        const int s = pop(doStack);
        const int t = s - m.progEnd - 2;  // offset of a 2-byte jump placed here
        if (t >= -127) {
          emit(op == kWhile ? kJt : op == kUntil ? kJf : kJmp);
          emit(t & 255);
        } else {
          if (op == kWhile) {
            emit(kJf);
            emit(3);
          } else if (op == kUntil) {
            emit(kJt);
            emit(3);
          }
          emit(kLj);
          emitTarget(s - begin);
        }
      } break;
      case kSemicolon:
        break;
      default:
        emit(op);
        if (instructionLength(op) > 1) {
          if (op == kLj) {
            emitTarget(readNumber(65535));
          } else if (isRelativeJump(op)) {
            emit(readNumber(-128, 127) & 255);
          } else {
            emit(readNumber(255));
          }
        }
    }
    // The header after its length field, including the END byte still to come.
    if (m.compEnd - 2 + (m.progEnd - m.progStart) + 1 > kMaxHeaderLength)
      configError("program too big");
  }
}

}  // namespace libvelt
