// Foundation of the library: the byte-stream interfaces,
// aligned zero-filled arrays and memory for generated code.
#ifndef LIBVELT_FOUNDATION_H
#define LIBVELT_FOUNDATION_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libvelt/error.h"
#include "libvelt/streams.h"

namespace libvelt {

// Little-endian 16-bit value of the two bytes at p.
inline unsigned le16(const uint8_t* p) { return p[0] + 256u * p[1]; }

// Asks the system to back a large zeroed block with huge pages where it can: the
// predictor's hash tables are read at random, and with small pages nearly every access
// also misses the TLB. Only a hint; nothing changes where it is not honoured.
void adviseHugePages(void* block, size_t bytes);

// Where an array's block may lie. Low asks for memory below 2 GB where the system has
// it, so that generated code can name the array by a 32-bit displacement instead of
// loading its 64-bit address; otherwise the block lies anywhere.
enum class Placement : uint8_t { Anywhere, Low };

// A zeroed block below 2 GB, or nullptr where the system gives none (or low placement
// is off). releaseLowBlock frees a block it gave and returns false for any other.
char* allocateLowBlock(size_t bytes);
bool releaseLowBlock(char* block);
// Low placement for the whole process, on by default. Tests switch it off to run the
// generated code that loads every table address.
bool lowPlacementEnabled();
void setLowPlacementEnabled(bool on);

// Owning, zero-filled, 64-byte-aligned array of a plain element type. The block is
// followed by at least 64 zero bytes of slack, which vector loads may read.
// Layout matters: generated code loads `data` from a fixed offset.
template <typename T>
class Array {
public:
  T* data = nullptr;    // element 0, 64-byte aligned
  uint64_t size = 0;    // element count; 0 means nothing is allocated
  int offset = 0;       // distance from the raw block to data (1..64; up to 2 MB if large)

  explicit Array(uint64_t n = 0, int ex = 0) {
    if (n != 0) resize(n, ex);
  }
  ~Array() { release(); }
  Array(const Array&) = delete;
  Array& operator=(const Array&) = delete;

  // Replaces the contents with n * 2^ex zeroed elements.
  void resize(uint64_t n, int ex = 0, Placement where = Placement::Anywhere) {
    while (ex > 0) {
      if (n + n < n) error("Array too big");
      n += n;
      --ex;
    }
    release();
    size = n;
    if (n == 0) return;
    const uint64_t bytes = n * sizeof(T) + 128;
    if (bytes <= 128 || (bytes - 128) / sizeof(T) != n) {
      size = 0;
      error("Array too big");
    }
    if (bytes > SIZE_MAX) {
      size = 0;
      error("Array too big");
    }
    // A large array starts on a 2 MB boundary and its block reaches the next one after
    // its end, so that huge pages can back all of it.
    constexpr uint64_t kHuge = uint64_t{2} << 20;
    const bool huge = bytes >= kHuge;
    const uint64_t total = huge ? ((bytes + kHuge - 1) & ~(kHuge - 1)) + kHuge : bytes;
    if (total < bytes || total > SIZE_MAX) {
      size = 0;
      error("Array too big");
    }
    char* block = where == Placement::Low ? allocateLowBlock(static_cast<size_t>(total)) : nullptr;
    if (block == nullptr) block = static_cast<char*>(std::calloc(static_cast<size_t>(total), 1));
    if (block == nullptr) {
      size = 0;
      error("Out of memory");
    }
    const uintptr_t align = huge ? kHuge : 64;
    offset = static_cast<int>(align - (reinterpret_cast<uintptr_t>(block) & (align - 1)));
    data = reinterpret_cast<T*>(block + offset);
    if (huge) adviseHugePages(data, static_cast<size_t>(total - static_cast<uint64_t>(offset)) & ~(kHuge - 1));
  }

  T& operator[](uint64_t i) { return data[i]; }
  const T& operator[](uint64_t i) const { return data[i]; }
  // Masked access: element i AND (size - 1); sizes used this way are powers of two.
  T& operator()(uint64_t i) { return data[i & (size - 1)]; }
  const T& operator()(uint64_t i) const { return data[i & (size - 1)]; }

private:
  void release() {
    if (size != 0 && data != nullptr) {
      char* block = reinterpret_cast<char*>(data) - offset;
      if (!releaseLowBlock(block)) std::free(block);
    }
    data = nullptr;
    size = 0;
    offset = 0;
  }
};

// Memory for generated code. It is allocated read-write; makeExecutable switches a
// finished buffer to read-execute before it is first called, so a block is never
// writable and executable at once.
struct ExecBuffer {
  uint8_t* address = nullptr;
  int length = 0;
  bool executable = false;
};

// Releases the block held by buffer, if any, then when n > 0 obtains n bytes of
// read-write memory for code. A request the system refuses ends with "allocx failed".
void allocx(ExecBuffer& buffer, int n);
// Switches a filled buffer to read-execute ("allocx failed" if the system refuses).
void makeExecutable(ExecBuffer& buffer);

// Whether this build can run generated x86-64 code, and the process-wide default that
// selects generated code (where supported) or the interpreters. Tests and benchmarks
// flip it to run both engines side by side in one process; it is atomic, so reading it
// while another thread sets it is no data race.
bool jitSupported();
bool jitEnabled();
void setJitEnabled(bool on);

// The engine one machine (and the predictor built on it) runs: the process-wide
// default, or a choice fixed for that object. Work spread over threads fixes the
// engine of every object it makes, so flipping the default meanwhile changes nothing.
enum class Engine : uint8_t { Default = 0, Generated = 1, Interpreted = 2 };
// Whether an object set to engine runs generated code now.
inline bool runsGeneratedCode(Engine engine) {
  return engine == Engine::Default ? jitEnabled() : engine == Engine::Generated && jitSupported();
}
// The engine the default selects at this moment, as a fixed choice.
inline Engine currentEngine() { return jitEnabled() ? Engine::Generated : Engine::Interpreted; }

}  // namespace libvelt

#endif
