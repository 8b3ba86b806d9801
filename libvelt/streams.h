// The byte streams the library reads and writes through, and ready-made ones over
// memory, vectors, strings and C streams.
#ifndef LIBVELT_STREAMS_H
#define LIBVELT_STREAMS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

namespace libvelt {

// Abstract byte source.
class Reader {
public:
  virtual int get() = 0;                 // next byte 0..255, or -1 at the end
  virtual int read(char* buf, int n);    // up to n bytes; returns how many were stored
  virtual ~Reader() = default;
};

// Abstract byte sink.
class Writer {
public:
  virtual void put(int c) = 0;           // writes the low 8 bits of c
  virtual void write(const char* buf, int n);
  virtual ~Writer() = default;
};

// Reader over caller-owned bytes; -1 once they are used up.
class MemoryReader : public Reader {
public:
  MemoryReader(const void* data, size_t size)
      : cursor(static_cast<const uint8_t*>(data)), end(cursor + size) {}
  explicit MemoryReader(std::span<const uint8_t> bytes) : MemoryReader(bytes.data(), bytes.size()) {}
  int get() override { return cursor < end ? *cursor++ : -1; }
  int read(char* buf, int n) override;
  size_t remaining() const { return static_cast<size_t>(end - cursor); }

private:
  const uint8_t* cursor;
  const uint8_t* end;
};

// Collects what is written in a growing vector.
class VectorWriter : public Writer {
public:
  void put(int c) override { bytes.push_back(static_cast<uint8_t>(c)); }
  void write(const char* buf, int n) override;
  std::vector<uint8_t> bytes;
};

// Collects what is written in a growing string (names, comments, commands).
class StringWriter : public Writer {
public:
  void put(int c) override { str += static_cast<char>(c & 255); }
  void write(const char* buf, int n) override;
  std::string str;
};

// Reader over a C stream opened for reading; a read error counts as the end. The
// stream stays the caller's to close.
class FileReader : public Reader {
public:
  explicit FileReader(std::FILE* file) : file(file) {}
  int get() override;
  int read(char* buf, int n) override;

private:
  std::FILE* file;
};

// Writer into a C stream opened for writing; a failed write throws "write failed".
// The stream stays the caller's to flush and close.
class FileWriter : public Writer {
public:
  explicit FileWriter(std::FILE* file) : file(file) {}
  void put(int c) override;
  void write(const char* buf, int n) override;

private:
  std::FILE* file;
};

}  // namespace libvelt

#endif
