// The names and entry lengths that the compiler, the header reader, the predictor,
// the trace and the model printer share.
#include "libvelt/machine.h"

namespace libvelt {

const int componentLength[256] = {0, 2, 3, 2, 3, 4, 6, 6, 3, 5};

const char* const componentNames[10] = {"",    "const", "cm",  "icm",  "match",
                                        "avg", "mix2",  "mix", "isse", "sse"};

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
