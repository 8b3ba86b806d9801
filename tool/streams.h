// The tool's concrete streams: buffered file input and output, unbuffered standard
// output and an in-memory text sink.
#ifndef VORAV_STREAMS_H
#define VORAV_STREAMS_H

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>

#include "libvelt/foundation.h"

// Owns a C stream and a 64 KiB buffer; the base of InputFile and OutputFile.
// Destroying a File releases the buffer only: the derived classes close the stream.
class File {
public:
  static constexpr int32_t bufferSize = 65536;

  File() : buffer(bufferSize) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int32_t pos = 0;  // InputFile: index of the next byte; OutputFile: bytes waiting
  libvelt::Array<uint8_t> buffer;
  std::FILE* handle = nullptr;
};

// Opens a file for reading ("rb"). A directory is refused with errno EISDIR: the C
// library opens one on some systems, and its "size" and contents are meaningless.
std::FILE* openForReading(const char* name);

// Whether name (followed through links) is the file open as f, by device and inode:
// opening it for writing ("wb") would empty what is being read.
bool namesOpenFile(const char* name, std::FILE* f);

// Buffered reading of a file opened "rb"; one fread per 65,536 bytes.
class InputFile : public File, public libvelt::Reader {
public:
  ~InputFile() override { close(); }

  // Opens name for reading; reports a failure with perror(name).
  bool open(const char* name);
  bool open(const std::string& name) { return open(name.c_str()); }
  // Takes over a stream that is already open for reading.
  void adopt(std::FILE* f);
  // Next byte 0..255, or -1 at end of file (a read error counts as the end).
  int get() override {
    if (pos < fill) return buffer[static_cast<uint32_t>(pos++)];
    return refill();
  }
  // As many bytes as get would return one by one, up to n.
  int read(char* buf, int n) override;
  // Offset in the file of the byte that the next get returns.
  int64_t tell() const;
  // Moves the file position (SEEK_SET or SEEK_END) and empties the buffer.
  void seek(int64_t offset, int whence);
  void close();

  int32_t fill = 0;  // valid bytes in buffer
  // The errno of the first failed read since open, or 0. get reports such a failure
  // as the end of the file; callers that must not take a part for the whole check it.
  int readError = 0;

private:
  int refill();
};

// Buffered writing of a file opened "wb" or "ab"; a full buffer is written out by the
// next put, and at once by write.
class OutputFile : public File, public libvelt::Writer {
public:
  // Commands close their files themselves, so that a failing write is reported; one
  // that fails here has nowhere to go. While an error unwinds the buffer is dropped: a
  // file is left as far as it was written when the error came.
  ~OutputFile() override {
    if (std::uncaught_exceptions() > 0) pos = 0;
    try {
      close();
    } catch (const libvelt::Error&) {
    }
  }

  // Opens name with mode "wb" or "ab"; reports a failure with perror(name).
  bool open(const char* name, const char* mode);
  bool open(const std::string& name, const char* mode) { return open(name.c_str(), mode); }
  // Takes over a stream that is already open for writing.
  void adopt(std::FILE* f);
  void put(int c) override {
    if (pos >= bufferSize) flush();
    buffer[static_cast<uint32_t>(pos++)] = static_cast<uint8_t>(c);
  }
  void write(const char* data, int n) override;
  // Writes the buffered bytes; a short write ends the process with "write failed".
  void flush();
  // File position including the bytes still in the buffer.
  int64_t tell() const;
  // flush, then moves the file position (SEEK_SET or SEEK_END).
  void seek(int64_t offset, int whence);
  // flush, then closes the stream; a failing close ends the process with "write failed".
  void close();
};

// Standard output, one putchar per byte; stdio does the buffering.
class Stdout : public libvelt::Writer {
public:
  void put(int c) override { std::putchar(c & 255); }
};

// Collects bytes into a string (names, comments, the preprocessor command).
using StringWriter = libvelt::StringWriter;

#endif
