#include "tool/cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "libvelt/foundation.h"

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};
constexpr int kSlots = 8;
constexpr size_t kPathCapacity = 4096;

// Read by the signal handler: plain memory written before its flag is set, so the
// handler never sees a half-made entry and never allocates.
struct Pending {
  volatile sig_atomic_t archiveFd = -1;  // our duplicate of the archive's descriptor
  volatile sig_atomic_t appending = 0;   // cut back to length (else: a new file)
  off_t length = 0;
  volatile sig_atomic_t used[kSlots] = {};
  char paths[kSlots][kPathCapacity] = {};
};
Pending pending;

// The archive's final name while it is written under a temporary one.
std::string finalName;
int replaceSlot = -1;
// An archive that a created, removed again on failure.
int createdSlot = -1;
bool skipped = false;

void publish() { std::atomic_signal_fence(std::memory_order_seq_cst); }

int duplicate(int fd) {
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) libvelt::error("cannot guard the archive");
  return copy;
}

// The thread that makes and removes the files: the undo runs there, so that it never
// races with that thread's own work.
pthread_t mainThread;

void onSignal(int sig) {
  if (!pthread_equal(pthread_self(), mainThread)) {
    pthread_kill(mainThread, sig);  // a worker thread caught it
    return;
  }
  undoPending();
  signal(sig, SIG_DFL);
  raise(sig);  // delivered with the default action as soon as this handler returns
}

void onExit() {
  SignalsHeld held;
  undoPending();
}

[[noreturn]] void onTerminate() {
  onExit();
  std::abort();
}

void forgetArchive() {
  const int fd = pending.archiveFd;
  pending.archiveFd = -1;
  publish();
  if (fd >= 0) close(fd);
}

}  // namespace

// The main program's own undo or commit is not interrupted halfway by a handler that
// would do it a second time.
SignalsHeld::SignalsHeld() {
  sigset_t set;
  sigemptyset(&set);
  for (const int sig : kSignals) sigaddset(&set, sig);
  pthread_sigmask(SIG_BLOCK, &set, &old);
}

SignalsHeld::~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &old, nullptr); }

void installCleanup() {
  mainThread = pthread_self();
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onSignal;
  sigfillset(&action.sa_mask);  // nothing interrupts an undo in progress
  for (const int sig : kSignals) {
    struct sigaction old;
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &action, nullptr);
  }
  std::atexit(onExit);
  std::set_terminate(onTerminate);
}

void undoPending() {
  const int fd = pending.archiveFd;
  if (fd >= 0) {
    pending.archiveFd = -1;
    if (pending.appending) {
      if (ftruncate(fd, pending.length) != 0) {
        // Nothing more can be done here; the message says what is left behind.
        static const char msg[] = "vorav: the archive could not be cut back to its old length\n";
        const ssize_t written = write(2, msg, sizeof msg - 1);
        static_cast<void>(written);
      }
    }
    close(fd);
  }
  for (int i = kSlots - 1; i >= 0; --i) {
    if (!pending.used[i]) continue;
    pending.used[i] = 0;
    if (unlink(pending.paths[i]) != 0) rmdir(pending.paths[i]);
  }
}

void guardAppend(int fd, int64_t length, const std::string& createdName) {
  if (!createdName.empty()) createdSlot = addTemporary(createdName);
  pending.length = static_cast<off_t>(length);
  pending.appending = 1;
  publish();
  pending.archiveFd = duplicate(fd);
}

void guardReplace(int fd, const std::string& tempPath, const std::string& finalPath) {
  replaceSlot = addTemporary(tempPath);
  finalName = finalPath;
  pending.appending = 0;
  publish();
  pending.archiveFd = duplicate(fd);
}

int addTemporary(const std::string& path) {
  if (path.size() >= kPathCapacity) libvelt::error("temporary file name too long");
  for (int i = 0; i < kSlots; ++i) {
    if (pending.used[i]) continue;
    std::memcpy(pending.paths[i], path.c_str(), path.size() + 1);
    publish();
    pending.used[i] = 1;
    return i;
  }
  libvelt::error("too many temporary files");
}

void removeTemporary(int slot) {
  if (slot < 0 || slot >= kSlots || !pending.used[slot]) return;
  SignalsHeld held;
  pending.used[slot] = 0;
  publish();
  if (unlink(pending.paths[slot]) != 0) rmdir(pending.paths[slot]);
}

void noteSkipped() { skipped = true; }

void checkStandardOutput() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) libvelt::error("write failed");
}

int finishCommand() {
  checkStandardOutput();
  // A failing close is the last report of a write that did not reach its file.
  if (std::fclose(stdout) != 0) libvelt::error("write failed");
  if (pending.archiveFd >= 0) {
    if (fsync(pending.archiveFd) != 0 && errno != EINVAL && errno != EROFS)
      libvelt::error("write failed");
    if (!pending.appending) {
      SignalsHeld held;
      if (std::rename(pending.paths[replaceSlot], finalName.c_str()) != 0) {
        std::perror(finalName.c_str());
        libvelt::error("write failed");
      }
      pending.used[replaceSlot] = 0;
      publish();
    }
    if (createdSlot >= 0) pending.used[createdSlot] = 0;
    publish();
    forgetArchive();
  }
  return skipped ? 1 : 0;
}
