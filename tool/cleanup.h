// What a failing or interrupted command must undo before the process ends, so that
// nothing the user had is lost: an archive being appended to is cut back to its old
// length, a new archive that was not yet renamed into place and every temporary file
// are removed. The undo runs on every way out except success: a library error or any
// other exit(), std::terminate, and the signals SIGINT, SIGTERM, SIGHUP and SIGPIPE
// (after which the process ends by that same signal).
#ifndef VORAV_CLEANUP_H
#define VORAV_CLEANUP_H

#include <signal.h>

#include <cstdint>
#include <string>

// While alive, the handled signals wait: a file that is made and then registered
// below is made and registered as one step, so no signal finds it unregistered.
class SignalsHeld {
public:
  SignalsHeld();
  ~SignalsHeld();
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
  sigset_t old;
};

// Installs the signal handlers, the exit and the terminate hooks. Called once, first
// thing in main, on the thread that makes and removes the files. A signal that was
// ignored when the tool started stays ignored.
void installCleanup();

// Undoes everything still registered. Async-signal-safe; what it undid is forgotten,
// so a second call does nothing. The failure paths call it; installCleanup arranges
// it for exit() and the signals.
void undoPending();

// The archive open on descriptor fd is appended to from length on: a failure cuts
// it back to length, and removes it when createdName (the name this command created
// it under) is not empty. The registration keeps its own duplicate of fd.
void guardAppend(int fd, int64_t length, const std::string& createdName);
// A new archive is written on descriptor fd under tempPath: a failure removes it,
// finishCommand syncs it and renames it to finalPath.
void guardReplace(int fd, const std::string& tempPath, const std::string& finalPath);

// A temporary file or folder, removed on failure; returns its slot. Folders are
// removed with rmdir, so register a folder before the files in it.
int addTemporary(const std::string& path);
// Removes the temporary of that slot now and forgets it (a slot of -1 is ignored).
void removeTemporary(int slot);

// A named input was skipped: the command goes on, but ends with exit status 1.
void noteSkipped();

// The end of a command that ran to its end: flushes and closes standard output and
// checks every write to it ("write failed" and exit status 1 if one failed; nothing
// may be printed on standard output afterwards), then syncs the
// guarded archive and renames a new one into place. Returns the exit status: 1 when
// an input was skipped, else 0.
int finishCommand();

// Ends the process with "write failed" unless standard output took everything
// written to it so far.
void checkStandardOutput();

#endif
