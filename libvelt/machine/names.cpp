// The opcode names and the component tables' sizes that the compiler, the header
// reader, the predictor, the trace and the model printer share.
#include <cmath>

#include "libvelt/machine.h"

namespace libvelt {

// Evaluates count * cp[countFrom] * 2^cp[bitsFrom], leaving out a factor whose selector is 0.
// cp[0] holds the type byte, so index 0 can never name a parameter and is free to mean "no
// factor". The entry must be complete, as its parameter bytes are read without a length test.
double tableElements(const TableSize& size, const uint8_t* cp) {
  // An array the type does not have is a default row {0, 0, 0}: it yields 0 and reads no
  // parameter.
  double n = size.count;
  if (size.countFrom != 0) n *= cp[size.countFrom];
  // The exponent is a raw header byte, up to 255, where an integer shift would overflow; 2^255 is
  // still finite and exact in a double. For mix with s = 8 and m = 4, the row {1, 3, 1} gives 1 *
  // 4 * 2^8 = 1024.
  if (size.bitsFrom != 0) n = std::ldexp(n, cp[size.bitsFrom]);
  return n;
}

double componentMemory(const uint8_t* cp) {
  const ComponentTypeInfo* info = componentType(cp[0]);
  // Type 0 and numbers past the table have no row to read sizes from, so they count as no memory
  // instead of an error.
  if (info == nullptr) return 0;
  // The factors are bytes per element: 4 for counters, 1 for bytes, 2 for weights16. For icm with
  // s = 12 this is 4 * 256 + 64 * 4096 = 263168.
  return 4 * tableElements(info->counters, cp) + tableElements(info->bytes, cp) +
         2 * tableElements(info->weights16, cp);
}

// Opcode 8t+k for t < 7 acts on a, b, c, d, *b, *c, *d; 64 + 8t + s assigns source s
// to target t; 128 + 8g + s applies group g to a. "" marks an undefined opcode.
const char* const opcodeNames[256] = {
    "error", "a++",   "a--",   "a!",    "a=0",   "",      "",      "a=r",
    "b<>a",  "b++",   "b--",   "b!",    "b=0",   "",      "",      "b=r",
    "c<>a",  "c++",   "c--",   "c!",    "c=0",   "",      "",      "c=r",
    "d<>a",  "d++",   "d--",   "d!",    "d=0",   "",      "",      "d=r",
    "*b<>a", "*b++",  "*b--",  "*b!",   "*b=0",  "",      "",      "jt",
    "*c<>a", "*c++",  "*c--",  "*c!",   "*c=0",  "",      "",      "jf",
    "*d<>a", "*d++",  "*d--",  "*d!",   "*d=0",  "",      "",      "r=a",
    "halt",  "out",   "",      "hash",  "hashd", "",      "",      "jmp",
    "a=a",   "a=b",   "a=c",   "a=d",   "a=*b",  "a=*c",  "a=*d",  "a=",
    "b=a",   "b=b",   "b=c",   "b=d",   "b=*b",  "b=*c",  "b=*d",  "b=",
    "c=a",   "c=b",   "c=c",   "c=d",   "c=*b",  "c=*c",  "c=*d",  "c=",
    "d=a",   "d=b",   "d=c",   "d=d",   "d=*b",  "d=*c",  "d=*d",  "d=",
    "*b=a",  "*b=b",  "*b=c",  "*b=d",  "*b=*b", "*b=*c", "*b=*d", "*b=",
    "*c=a",  "*c=b",  "*c=c",  "*c=d",  "*c=*b", "*c=*c", "*c=*d", "*c=",
    "*d=a",  "*d=b",  "*d=c",  "*d=d",  "*d=*b", "*d=*c", "*d=*d", "*d=",
    "",      "",      "",      "",      "",      "",      "",      "",
    "a+=a",  "a+=b",  "a+=c",  "a+=d",  "a+=*b", "a+=*c", "a+=*d", "a+=",
    "a-=a",  "a-=b",  "a-=c",  "a-=d",  "a-=*b", "a-=*c", "a-=*d", "a-=",
    "a*=a",  "a*=b",  "a*=c",  "a*=d",  "a*=*b", "a*=*c", "a*=*d", "a*=",
    "a/=a",  "a/=b",  "a/=c",  "a/=d",  "a/=*b", "a/=*c", "a/=*d", "a/=",
    "a%=a",  "a%=b",  "a%=c",  "a%=d",  "a%=*b", "a%=*c", "a%=*d", "a%=",
    "a&=a",  "a&=b",  "a&=c",  "a&=d",  "a&=*b", "a&=*c", "a&=*d", "a&=",
    "a&~a",  "a&~b",  "a&~c",  "a&~d",  "a&~*b", "a&~*c", "a&~*d", "a&~",
    "a|=a",  "a|=b",  "a|=c",  "a|=d",  "a|=*b", "a|=*c", "a|=*d", "a|=",
    "a^=a",  "a^=b",  "a^=c",  "a^=d",  "a^=*b", "a^=*c", "a^=*d", "a^=",
    "a<<=a", "a<<=b", "a<<=c", "a<<=d", "a<<=*b", "a<<=*c", "a<<=*d", "a<<=",
    "a>>=a", "a>>=b", "a>>=c", "a>>=d", "a>>=*b", "a>>=*c", "a>>=*d", "a>>=",
    "a==a",  "a==b",  "a==c",  "a==d",  "a==*b", "a==*c", "a==*d", "a==",
    "a<a",   "a<b",   "a<c",   "a<d",   "a<*b",  "a<*c",  "a<*d",  "a<",
    "a>a",   "a>b",   "a>c",   "a>d",   "a>*b",  "a>*c",  "a>*d",  "a>",
    "",      "",      "",      "",      "",      "",      "",      "",
    "",      "",      "",      "",      "",      "",      "",      "lj",
};

}  // namespace libvelt
