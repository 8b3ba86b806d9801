// libvelt: compression library for the VELT archive format.
//
// A VELT block carries its whole model: a list of context-mixing components and a
// VELTL program (hcomp) that computes their contexts after every byte, plus an
// optional post-processing program (pcomp). Models are written as config files and
// compiled with compileConfig; the vorav tool takes them with "a", "c", "r" and "t".
//
// THE CONFIG LANGUAGE
//
// Text is cut into tokens at spaces, control characters and bytes 128..255. "(" starts
// a comment anywhere, also right after a token; comments nest and end at the matching
// ")". A ")" outside a comment is an ordinary character. Keywords and instruction
// names ignore the case of A..Z. Text after the final END is not read.
//
//   config     := COMP hh hm ph pm n  component*  HCOMP code  ending
//   component  := index type parameter*      (index runs 0, 1, ... n-1)
//   ending     := END
//              |  POST 0 END                 (no post-processing)
//              |  PCOMP command ; code END   (post-processing program)
//
// hh and hm give the hcomp machine an H array of 2^hh 32-bit words and an M array of
// 2^hm bytes; ph and pm do the same for pcomp. n (0..255) components follow. Every
// number is 0..255 unless said otherwise.
//
// Numbers are decimal, optionally negative; reading stops at the first other character
// ("12x" is 12). $k (k = 1..9) is the k-th numeric argument given after the config name
// on the command line (0 if not given); $k+m adds m to it. Example: "$1+20" is 20 plus
// the first argument.
//
// Components (i is the component's own index; j, k name earlier components whose
// predictions are inputs; sizes are powers of two given as bit counts). The context of
// component i is H[i] as hcomp leaves it after each byte.
//
//   const c               fixed prediction c (a bias input for mixers)
//   cm s limit            direct context model: 2^s counters indexed by the context;
//                         limit (x4) bounds the adaptation count
//   icm s                 indirect model: the context maps to a bit history in a hash
//                         table of 2^(s+6) bytes, the history to a probability
//   match s b             predicts the bit that followed the last occurrence of the
//                         context: 2^s pointers into a 2^b-byte history
//   avg j k w             weighted average of j and k, w/256 on j
//   mix2 s j k rate mask  two-input mixer over j and k; 2^s weight sets selected by
//                         the context plus (mask AND the partial byte)
//   mix s j m rate mask   mixer over the m components j .. j+m-1, weights as mix2
//   isse s j              refines j's prediction by a bit history of its own context
//   sse s j start limit   secondary estimation: maps j's prediction and the context
//                         to a refined probability; start is the initial count
//
// The last component's prediction codes the bit. A config with no components stores
// the data uncompressed.
//
// PROGRAMS (hcomp and pcomp, in VELTL)
//
// The machine has 32-bit registers a, b, c, d, a flag f, 256 words R, the byte array
// M and the word array H. *b and *c are the bytes M[b] and M[c], *d the word H[d]
// (indices wrap at the array size). hcomp runs once per byte with the byte in a;
// pcomp runs once per decoded byte and once more with a = 2^32-1 at the end, and
// writes its output with "out". All arithmetic wraps at 2^32. A program that runs too
// long, as one that never halts, is stopped by the step limit (StepLimit, step_limit.h).
//
//   X<>a  X++  X--  X!  X=0     swap with a, increment, decrement, not, zero;
//                               X is a b c d *b *c *d (no "a<>a"; *b and *c wrap
//                               as bytes; *b<>a swaps only the low byte of a)
//   a=r N  b=r N  c=r N  d=r N  load R[N];  r=a N stores a in R[N]
//   X=Y  X=N                    assign, X as above, Y is a b c d *b *c *d
//   a+= a-= a*= a/= a%=         arithmetic on a with Y or N; /0 and %0 give 0
//   a&= a&~ a|= a^= a<<= a>>=   bitwise; shifts use the low 5 bits of the count
//   a== a< a>                   set f by an unsigned comparison of a with Y or N
//   hash                        a = (a + *b + 512) * 773
//   hashd                       *d = (*d + a + 512) * 773
//   out                         output the low byte of a
//   halt                        end this run; error stops with an error
//   jt N  jf N  jmp N           jump N bytes (-128..127) from the next instruction
//                               if f is set, if f is clear, always
//   lj N                        jump to byte N (0..65535) of the program
//   ;                           ignored (a separator for readability)
//
// Structured control assembles into jumps; structures nest up to 1000 deep:
//
//   if ... endif               run the body when f is set (ifnot: when clear)
//   if ... else ... endif      with an else part
//   do ... while               repeat while f is set after the body;
//   do ... until               until f is set;  do ... forever  always
//   ifl  ifnotl  elsel         long forms of if, ifnot and else, for bodies over
//                              127 bytes (loops choose their long form themselves)
//
// A program is at most 65535 bytes less the component list. In a pcomp section, the
// text between PCOMP and ";" is the command of an external preprocessor whose effect
// the program undoes; compressing runs it on each input file.
//
// EXAMPLE: an order-1 model whose hcomp puts the last byte, shifted to leave room for
// the partial byte, into H[0]; and a pcomp that subtracts $1 from every byte (to
// undo a preprocessor that added it):
//
//   comp 0 0 0 0 1
//     0 icm 12            (order 1)
//   hcomp
//     a<<= 8 *d=a halt
//   pcomp add-one ;
//     a> 255 ifnot a-= $1 out endif halt
//   end
// ERRORS
//
// Every failure throws libvelt::Error (a std::runtime_error) whose what() is a fixed
// message such as "archive corrupted"; std::bad_alloc is never thrown for the large
// tables, which fail with "Out of memory". After an error every library object may be
// destroyed, and may be used again once its block is started afresh (Compressor's
// beginBlock, Decompressor's locateBlock after attachInput): nothing leaks and
// nothing of the failed block carries over. Objects are not shared between threads;
// separate objects may be used on separate threads at once.
//
// THE SIMPLE CASE
//
//   std::vector<uint8_t> packed = libvelt::compress(data, 2);
//   std::vector<uint8_t> data2 = libvelt::decompress(packed);
//
// For several files, names and comments, or archives larger than memory, drive a
// Compressor or Decompressor with the streams of libvelt/streams.h.
#ifndef LIBVELT_LIBVELT_H
#define LIBVELT_LIBVELT_H

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>


#include "libvelt/error.h"
#include "libvelt/streams.h"
#include "libvelt/sha1.h"
#include "libvelt/step_limit.h"
#include "libvelt/compiler.h"
#include "libvelt/compressor.h"
#include "libvelt/decompressor.h"
#include "libvelt/parallel.h"

namespace libvelt {

// The memory limit decompress applies unless told otherwise: 1 GiB, four times what the
// largest built-in level needs.
inline constexpr uint64_t kDefaultMemoryLimit = uint64_t{1} << 30;

// One block with the built-in model of level 1, 2 or 3 (faster to better), holding
// data as one segment with its SHA-1 digest.
std::vector<uint8_t> compress(std::span<const uint8_t> data, int level);
// The same with the model of a config (see above) and the values of $1..$9 (at most
// nine; missing ones are 0). A config whose pcomp undoes an external preprocessor is
// refused ("post-processor does not restore the input"): compress does not run it.
std::vector<uint8_t> compress(std::span<const uint8_t> data, std::string_view config,
                              std::span<const int> args = {});
// The data of every segment of every block, in order, each checked against its
// stored digest ("checksum error"). A block whose model needs more than memoryLimit
// bytes (0: no limit) fails before its tables are allocated ("model needs more memory
// than the limit"); input with no block fails with "no VELT block found", a damaged
// or cut one with the reader's message.
std::vector<uint8_t> decompress(std::span<const uint8_t> archive,
                                uint64_t memoryLimit = kDefaultMemoryLimit);

// The same on several threads (libvelt/parallel.h): compress cuts data into blocks of
// blockSize bytes, each a complete block with the model, compressed by up to threads
// threads (0: one per core) and written in order, the same bytes for any thread count
// (data of at most blockSize bytes gives what the one-thread form gives); decompress
// decodes the blocks on up to threads threads. The memory limit also bounds all
// blocks in flight: fewer threads run where they would not fit.
struct Parallelism {
  int threads = 0;
  uint64_t blockSize = uint64_t{4} << 20;
};
std::vector<uint8_t> compress(std::span<const uint8_t> data, int level, const Parallelism& parallelism);
std::vector<uint8_t> compress(std::span<const uint8_t> data, std::string_view config,
                              std::span<const int> args, const Parallelism& parallelism);
// (decompress takes only the thread count of parallelism.)
std::vector<uint8_t> decompress(std::span<const uint8_t> archive, uint64_t memoryLimit,
                                const Parallelism& parallelism);

}  // namespace libvelt

#endif
