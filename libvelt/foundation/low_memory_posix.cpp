// Blocks below 2 GB: on Linux x86-64 from mmap with MAP_32BIT (a window of about
// 1 GB); elsewhere there are none and arrays lie anywhere.
#include <atomic>
#include <map>
#include <mutex>

#include "libvelt/foundation.h"

#ifdef __linux__
#include <sys/mman.h>
#endif

namespace libvelt {

namespace {

std::atomic<bool> lowOn{true};
std::mutex lowMutex;

// The blocks given and their lengths. Never destroyed, so that arrays released during
// the program's exit still find their entries.
std::map<char*, size_t>& lowBlocks() {
  static auto* blocks = new std::map<char*, size_t>;
  return *blocks;
}

}  // namespace

bool lowPlacementEnabled() { return lowOn.load(std::memory_order_relaxed); }
void setLowPlacementEnabled(bool on) { lowOn.store(on, std::memory_order_relaxed); }

char* allocateLowBlock(size_t bytes) {
#if defined(__linux__) && defined(__x86_64__) && defined(MAP_32BIT)
  if (!lowPlacementEnabled() || bytes == 0) return nullptr;
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (p == MAP_FAILED) return nullptr;  // the window is full: the caller allocates elsewhere
  char* block = static_cast<char*>(p);
  const std::lock_guard<std::mutex> lock(lowMutex);
  lowBlocks()[block] = bytes;
  return block;
#else
  (void)bytes;
  return nullptr;
#endif
}

bool releaseLowBlock(char* block) {
#if defined(__linux__) && defined(__x86_64__) && defined(MAP_32BIT)
  size_t bytes = 0;
  {
    const std::lock_guard<std::mutex> lock(lowMutex);
    auto it = lowBlocks().find(block);
    if (it == lowBlocks().end()) return false;
    bytes = it->second;
    lowBlocks().erase(it);
  }
  munmap(block, bytes);
  return true;
#else
  (void)block;
  return false;
#endif
}

}  // namespace libvelt
