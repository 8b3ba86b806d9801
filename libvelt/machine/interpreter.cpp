// The reference VELTL interpreter: one instruction per step, dispatched on the opcode
// byte with its operand decoded in place.
#include "libvelt/machine.h"
#include "libvelt/machine/opcodes.h"

namespace libvelt {

using namespace veltl;

namespace {
[[noreturn]] void executionError() { error("VELTL execution error"); }

// *b<>a and *c<>a: only the low byte of a takes part in the exchange.
void exchangeLowByte(uint32_t& a, uint8_t& m) {
  const uint8_t t = m;
  m = static_cast<uint8_t>(a);
  a = (a & 0xFFFFFF00u) | t;
}
}  // namespace

void VeltlMachine::run(uint32_t input) {
  if (runsGeneratedCode(engine) && runGenerated(input)) return;
  runInterpreted(input);
}

void VeltlMachine::runInterpreted(uint32_t input) {
  beginRun();
  pc = progStart;
  a = input;
  // A local count stays in a register: the stores of step() could alias the field.
  uint64_t left = stepsLeft;
  do {
    if (left == 0) {
      stepsLeft = 0;
      stepLimitReached();
    }
    --left;
  } while (step() != 0);
  stepsLeft = left;
}

// One case per source s (a, b, c, d, *b, *c, *d, N) of an opcode row starting at
// base; STMT uses the source value v.
#define VELT_SOURCES(base, STMT)                               \
  case (base) + 0: { const uint32_t v = a; STMT; } break;      \
  case (base) + 1: { const uint32_t v = b; STMT; } break;      \
  case (base) + 2: { const uint32_t v = c; STMT; } break;      \
  case (base) + 3: { const uint32_t v = d; STMT; } break;      \
  case (base) + 4: { const uint32_t v = M(b); STMT; } break;   \
  case (base) + 5: { const uint32_t v = M(c); STMT; } break;   \
  case (base) + 6: { const uint32_t v = H(d); STMT; } break;   \
  case (base) + 7: { const uint32_t v = header[pc++]; STMT; } break;

// Increment, decrement, not and zero of a 32-bit or byte target X (row base).
#define VELT_UNARY(base, X, T)                       \
  case (base) + 1: X = static_cast<T>(X + 1); break; \
  case (base) + 2: X = static_cast<T>(X - 1); break; \
  case (base) + 3: X = static_cast<T>(~X); break;    \
  case (base) + 4: X = 0; break;

int VeltlMachine::step() {
  const uint8_t op = header[pc++];
  switch (op) {
    // 0..63: exchanges with a, unary operations, R access, jumps and specials.
    VELT_UNARY(0, a, uint32_t)
    case 7: a = R[header[pc++]]; break;
    case 8: { const uint32_t t = b; b = a; a = t; } break;
    VELT_UNARY(8, b, uint32_t)
    case 15: b = R[header[pc++]]; break;
    case 16: { const uint32_t t = c; c = a; a = t; } break;
    VELT_UNARY(16, c, uint32_t)
    case 23: c = R[header[pc++]]; break;
    case 24: { const uint32_t t = d; d = a; a = t; } break;
    VELT_UNARY(24, d, uint32_t)
    case 31: d = R[header[pc++]]; break;
    case 32: exchangeLowByte(a, M(b)); break;
    VELT_UNARY(32, M(b), uint8_t)
    case kJt: {
      const uint8_t n = header[pc++];
      if (f != 0) pc = relativeTarget(pc - 2, n);
    } break;
    case 40: exchangeLowByte(a, M(c)); break;
    VELT_UNARY(40, M(c), uint8_t)
    case kJf: {
      const uint8_t n = header[pc++];
      if (f == 0) pc = relativeTarget(pc - 2, n);
    } break;
    case 48: { const uint32_t t = H(d); H(d) = a; a = t; } break;
    VELT_UNARY(48, H(d), uint32_t)
    case 55: R[header[pc++]] = a; break;
    case kHalt: return 0;
    case kOut: outputByte(static_cast<int>(a & 255)); break;
    case kHash: a = (a + M(b) + 512) * 773; break;
    case kHashd: H(d) = (H(d) + a + 512) * 773; break;
    case kJmp: {
      const uint8_t n = header[pc++];
      pc = relativeTarget(pc - 2, n);
    } break;

    // 64..119: assignments; byte targets keep the low 8 bits.
    VELT_SOURCES(64, a = v)
    VELT_SOURCES(72, b = v)
    VELT_SOURCES(80, c = v)
    VELT_SOURCES(88, d = v)
    VELT_SOURCES(96, M(b) = static_cast<uint8_t>(v))
    VELT_SOURCES(104, M(c) = static_cast<uint8_t>(v))
    VELT_SOURCES(112, H(d) = v)

    // 128..239: operations on a; comparisons are unsigned, shifts use 5 bits.
    VELT_SOURCES(128, a += v)
    VELT_SOURCES(136, a -= v)
    VELT_SOURCES(144, a *= v)
    VELT_SOURCES(152, a = v != 0 ? a / v : 0)
    VELT_SOURCES(160, a = v != 0 ? a % v : 0)
    VELT_SOURCES(168, a &= v)
    VELT_SOURCES(176, a &= ~v)
    VELT_SOURCES(184, a |= v)
    VELT_SOURCES(192, a ^= v)
    VELT_SOURCES(200, a <<= (v & 31))
    VELT_SOURCES(208, a >>= (v & 31))
    VELT_SOURCES(216, f = a == v)
    VELT_SOURCES(224, f = a < v)
    VELT_SOURCES(232, f = a > v)

    case kLj: {
      pc = progStart + longTarget(header[pc], header[pc + 1]);
      if (pc >= progEnd) executionError();
    } break;

    default: executionError();  // opcode 0 and every undefined opcode
  }
  return 1;
}

#undef VELT_SOURCES
#undef VELT_UNARY

}  // namespace libvelt
