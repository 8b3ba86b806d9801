#include "tool/streams.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

// 64-bit positions, so files beyond 4 GiB work.
int64_t fileTell(std::FILE* f) {
#ifdef _WIN32
  return _ftelli64(f);
#else
  return static_cast<int64_t>(ftello(f));
#endif
}

void fileSeek(std::FILE* f, int64_t offset, int whence) {
#ifdef _WIN32
  _fseeki64(f, offset, whence);
#else
  fseeko(f, static_cast<off_t>(offset), whence);
#endif
}

// perror may itself change errno (writing to a pipe, for one); callers that report the
// failure a second time must see the reason of the open, not of the report.
void reportOpenFailure(const char* name) {
  const int reason = errno;
  std::perror(name);
  errno = reason;
}

}  // namespace

std::FILE* openForReading(const char* name) {
  std::FILE* f = std::fopen(name, "rb");
  struct stat st;
  if (f != nullptr && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::fclose(f);
    errno = EISDIR;
    return nullptr;
  }
  return f;
}

bool namesOpenFile(const char* name, std::FILE* f) {
  struct stat named, open;
  return f != nullptr && stat(name, &named) == 0 && fstat(fileno(f), &open) == 0 &&
         named.st_dev == open.st_dev && named.st_ino == open.st_ino;
}

bool InputFile::open(const char* name) {
  close();
  handle = openForReading(name);
  if (handle == nullptr) reportOpenFailure(name);
  pos = fill = 0;
  readError = 0;
  return handle != nullptr;
}

void InputFile::adopt(std::FILE* f) {
  close();
  handle = f;
  pos = fill = 0;
  readError = 0;
}

int InputFile::read(char* buf, int n) {
  int got = 0;
  while (got < n) {
    if (pos == fill) {
      const int c = refill();
      if (c < 0) break;
      buf[got++] = static_cast<char>(c);
    }
    const int k = std::min(n - got, fill - pos);
    std::memcpy(buf + got, buffer.data + pos, static_cast<size_t>(k));
    pos += k;
    got += k;
  }
  return got;
}

int InputFile::refill() {
  fill = handle == nullptr
             ? 0
             : static_cast<int32_t>(std::fread(buffer.data, 1, bufferSize, handle));
  pos = 0;
  if (handle != nullptr && std::ferror(handle) && readError == 0) readError = errno != 0 ? errno : EIO;
  if (fill == 0) return -1;
  pos = 1;
  return buffer[0];
}

int64_t InputFile::tell() const {
  if (handle == nullptr) return 0;
  return fileTell(handle) - fill + pos;
}

void InputFile::seek(int64_t offset, int whence) {
  if (handle != nullptr) fileSeek(handle, offset, whence);
  pos = fill = 0;
}

void InputFile::close() {
  if (handle != nullptr) std::fclose(handle);
  handle = nullptr;
}

bool OutputFile::open(const char* name, const char* mode) {
  close();
  pos = 0;
  std::FILE* f = std::fopen(name, mode);
  if (f == nullptr) {
    reportOpenFailure(name);
    return false;
  }
  adopt(f);
  return true;
}

void OutputFile::adopt(std::FILE* f) {
  close();
  pos = 0;
  handle = f;
  // This class buffers already; without a second buffer in stdio every flush reaches
  // the system at once, so a failing write is seen by flush and not lost in fclose.
  std::setvbuf(handle, nullptr, _IONBF, 0);
}

void OutputFile::write(const char* data, int n) {
  if (pos == bufferSize) flush();
  while (n > 0) {
    const int k = n < bufferSize - pos ? n : bufferSize - pos;
    std::memcpy(buffer.data + pos, data, static_cast<size_t>(k));
    pos += k;
    data += k;
    n -= k;
    if (pos == bufferSize) flush();
  }
}

void OutputFile::flush() {
  if (pos <= 0) return;
  const size_t n = static_cast<size_t>(pos);
  // The buffer counts as written either way, so that a trapped error does not make
  // the destructor try the same bytes again.
  pos = 0;
  if (handle == nullptr || std::fwrite(buffer.data, 1, n, handle) != n)
    libvelt::error("write failed");
}

int64_t OutputFile::tell() const {
  if (handle == nullptr) return pos;
  return fileTell(handle) + pos;
}

void OutputFile::seek(int64_t offset, int whence) {
  flush();
  if (handle != nullptr) fileSeek(handle, offset, whence);
}

void OutputFile::close() {
  if (handle == nullptr) return;
  bool written = true;
  try {
    flush();
  } catch (const libvelt::Error&) {
    written = false;  // closed all the same, then reported
  }
  std::FILE* f = handle;
  handle = nullptr;
  if (std::fclose(f) != 0 || !written) libvelt::error("write failed");
}
