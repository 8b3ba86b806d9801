/*
 * Tests the tool's buffered file streams, its standard output writer and its string writer.
 * Besides the bytes that come through, the tests look at the buffer state in pos, fill and handle,
 * because when a buffer is filled or written out is part of the behaviour they fix. Sizes are
 * mostly chosen relative to the buffer size, to land just before, on and after its boundary.
 * Output is checked by reading the file back, sometimes while the stream is still open, and write
 * errors are provoked with /dev/full.
 */
#include "support/velt_test.h"

#include <random>

#include "tool/streams.h"

using velttest::readFile;
using velttest::TempDir;
using velttest::writeFile;

namespace {

constexpr int kBuf = File::bufferSize;

// Opens the file separately, so bytes still waiting in a stream's buffer are not counted. That is
// how the tests tell buffered from written.
std::string sizeOnDisk(const std::string& path) { return std::to_string(readFile(path).size()); }

}  // namespace

TEST(InputFile, YieldsEveryByteThenTheEndAcrossBufferBoundaries) {
  TempDir dir;
  for (size_t size : {size_t(0), size_t(1), size_t(kBuf - 1), size_t(kBuf), size_t(kBuf + 1),
                      size_t(3 * kBuf + 17)}) {
    SCOPED_TRACE(size);
    const std::string path = dir.file("in");
    const std::string data = velttest::randomBytes(size, static_cast<uint32_t>(size));
    writeFile(path, data);
    InputFile in;
    ASSERT_TRUE(in.open(path));
    std::string got;
    // c is an int so that the byte 0xFF, returned as 255, stays distinct from the -1 that marks
    // the end.
    for (int c; (c = in.get()) >= 0;) {
      ASSERT_LE(c, 255);
      got += static_cast<char>(c);
      // Ends the test if get() keeps returning bytes past the end, instead of looping forever.
      ASSERT_LE(got.size(), size);
    }
    EXPECT_EQ(got, data);
    EXPECT_EQ(in.fill, 0);  // the end was found by a read that returned nothing
    EXPECT_EQ(in.get(), -1);
    EXPECT_EQ(in.get(), -1);
    // The failed gets at the end must not move the position.
    EXPECT_EQ(in.tell(), static_cast<int64_t>(size));
  }
}

// read and get in turns return the file in order, whatever the sizes asked for
// against the buffer's; read stops short only at the end.
TEST(InputFile, ReadAndGetInTurnsAcrossBufferBoundaries) {
  TempDir dir;
  const std::string data = velttest::randomBytes(3 * kBuf + 17, 11);
  writeFile(dir.file("in"), data);
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("in")));
  std::string got;
  char buf[3 * kBuf];
  // One get follows each read, so the position after each pair is 1, 3, kBuf + 2, kBuf + 4, 2 *
  // kBuf + 5 and 2 * kBuf + 11. The last read asks for 2 * kBuf but only kBuf + 6 bytes remain,
  // which is the short read at the end.
  for (int n : {0, 1, kBuf - 2, 1, kBuf, 5, 2 * kBuf}) {
    const int k = in.read(buf, n);
    EXPECT_EQ(k, std::min<int>(n, static_cast<int>(data.size() - got.size())));
    got.append(buf, static_cast<size_t>(k));
    const int c = in.get();
    if (c >= 0) got += static_cast<char>(c);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(in.read(buf, 10), 0);
  EXPECT_EQ(in.tell(), static_cast<int64_t>(data.size()));
}

TEST(InputFile, BufferHoldsAWholeBlockAtTheBoundary) {
  TempDir dir;
  writeFile(dir.file("in"), std::string(kBuf, 'x'));
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("in")));
  EXPECT_EQ(in.get(), 'x');
  // The first get reads a whole buffer ahead and hands out one byte of it.
  EXPECT_EQ(in.fill, kBuf);
  EXPECT_EQ(in.pos, 1);
  for (int i = 1; i < kBuf; ++i) ASSERT_EQ(in.get(), 'x');
  // Taking the last byte does not refill the buffer; that waits for the next get, whose empty read
  // then puts pos back to 0.
  EXPECT_EQ(in.pos, kBuf);
  EXPECT_EQ(in.get(), -1);
  EXPECT_EQ(in.pos, 0);
}

TEST(InputFile, TellCountsOnlyTheBytesReturned) {
  TempDir dir;
  const std::string data = velttest::randomBytes(2 * kBuf + 5, 7);
  writeFile(dir.file("in"), data);
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("in")));
  EXPECT_EQ(in.tell(), 0);
  int64_t consumed = 0;
  // The running totals are 1, kBuf - 1, kBuf, kBuf + 1, 2 * kBuf + 1 and 2 * kBuf + 5, the whole
  // file. tell must report these and not the file's own position, which is ahead by whatever is
  // buffered.
  for (int64_t step : {int64_t(1), int64_t(kBuf - 2), int64_t(1), int64_t(1), int64_t(kBuf), int64_t(4)}) {
    // get returns 0 to 255, while a plain char may be negative, hence the cast.
    for (int64_t i = 0; i < step; ++i) ASSERT_EQ(in.get(), static_cast<uint8_t>(data[consumed + i]));
    consumed += step;
    EXPECT_EQ(in.tell(), consumed);
  }
  EXPECT_EQ(in.get(), -1);
}

TEST(InputFile, SeekToEndGivesTheSizeAndSeekToStartRereads) {
  TempDir dir;
  const std::string data = velttest::randomBytes(kBuf + 300, 3);
  writeFile(dir.file("in"), data);
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("in")));
  for (int i = 0; i < 1000; ++i) in.get();
  in.seek(0, SEEK_END);
  // seek discards what was buffered; otherwise the next get would return bytes from the old
  // position.
  EXPECT_EQ(in.pos, 0);
  EXPECT_EQ(in.fill, 0);
  EXPECT_EQ(in.tell(), static_cast<int64_t>(data.size()));
  EXPECT_EQ(in.get(), -1);
  // Having met the end must not keep a seek back from working.
  in.seek(0, SEEK_SET);
  EXPECT_EQ(in.tell(), 0);
  EXPECT_EQ(in.get(), static_cast<uint8_t>(data[0]));
  in.seek(kBuf + 1, SEEK_SET);
  EXPECT_EQ(in.get(), static_cast<uint8_t>(data[kBuf + 1]));
  EXPECT_EQ(in.tell(), kBuf + 2);
}

TEST(InputFile, ReadsAgainAfterTheEnd) {
  TempDir dir;
  const std::string path = dir.file("grow");
  writeFile(path, "ab");
  InputFile in;
  ASSERT_TRUE(in.open(path));
  EXPECT_EQ(in.get(), 'a');
  EXPECT_EQ(in.get(), 'b');
  EXPECT_EQ(in.get(), -1);
  // The file grows through a second handle after the reader has already reported its end.
  std::FILE* f = std::fopen(path.c_str(), "ab");
  std::fputs("cd", f);
  std::fclose(f);
  // The end is not remembered: a get after -1 tries to read again and finds the new bytes.
  EXPECT_EQ(in.get(), 'c');
  EXPECT_EQ(in.get(), 'd');
  EXPECT_EQ(in.get(), -1);
}

TEST(InputFile, DefaultReadAndReopening) {
  TempDir dir;
  writeFile(dir.file("one"), "hello");
  writeFile(dir.file("two"), "XY");
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("one")));
  char buf[10] = {};
  EXPECT_EQ(in.read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "hel");
  // Only 2 of the 5 bytes are left, so a request for 10 returns 2 and not an error.
  EXPECT_EQ(in.read(buf, 10), 2);
  EXPECT_EQ(std::string(buf, 2), "lo");
  in.close();
  EXPECT_EQ(in.handle, nullptr);
  in.close();  // closing twice is harmless
  ASSERT_TRUE(in.open(dir.file("two")));
  // Reopening the same object starts from 0, with nothing left over from the first file.
  EXPECT_EQ(in.tell(), 0);
  EXPECT_EQ(in.get(), 'X');
  EXPECT_EQ(in.get(), 'Y');
  EXPECT_EQ(in.get(), -1);
}

TEST(InputFile, MissingFileIsReportedWithPerror) {
  TempDir dir;
  const std::string path = dir.file("missing");
  InputFile in;
  // Capturing has to begin before open, since the message is printed during the call.
  testing::internal::CaptureStderr();
  EXPECT_FALSE(in.open(path));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": No such file or directory\n");
  EXPECT_EQ(in.handle, nullptr);
  // A stream without an open file acts like one at its end.
  EXPECT_EQ(in.get(), -1);
}

TEST(OutputFile, PutFlushesAFullBufferOnlyOnTheNextPut) {
  TempDir dir;
  const std::string path = dir.file("out");
  OutputFile out;
  ASSERT_TRUE(out.open(path, "wb"));
  for (int i = 0; i < kBuf; ++i) {
    out.put(i);
    if (i == 0 || i == kBuf / 2) {
      EXPECT_EQ(out.tell(), i + 1);
    }
  }
  // The buffer is exactly full, yet nothing has been written: put makes room only when it needs
  // some.
  EXPECT_EQ(out.pos, kBuf);
  EXPECT_EQ(sizeOnDisk(path), "0");
  EXPECT_EQ(out.tell(), kBuf);
  // This put first writes out the full buffer and then stores its own byte at index 0, so pos
  // becomes 1.
  out.put(0x1FF);  // low 8 bits only
  EXPECT_EQ(out.pos, 1);
  EXPECT_EQ(sizeOnDisk(path), std::to_string(kBuf));
  EXPECT_EQ(out.tell(), kBuf + 1);
  out.close();
  const std::string data = readFile(path);
  ASSERT_EQ(data.size(), size_t(kBuf + 1));
  // put(i) keeps i & 255, so this byte is 0xFF because the buffer size is a multiple of 256. The
  // byte after it comes from 0x1FF.
  EXPECT_EQ(static_cast<uint8_t>(data[kBuf - 1]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(data[kBuf]), 0xFF);
  EXPECT_EQ(static_cast<uint8_t>(data[300]), 300 & 255);
}

// Unlike put, write sends a full buffer out before it returns. What stays buffered is the total
// modulo kBuf and the rest is on disk: 1 byte put and kBuf written leave 1 in the buffer and kBuf
// in the file. A count of zero or less adds nothing.
TEST(OutputFile, WriteNeverLeavesAFullBuffer) {
  struct Case {
    int before;   // bytes put first
    int n;        // then written in one call
    int pos;      // bytes left buffered
    int onDisk;   // bytes in the file before close
  };
  const Case cases[] = {
      {0, kBuf, 0, kBuf},
      {0, kBuf - 1, kBuf - 1, 0},
      {1, kBuf - 1, 0, kBuf},
      {1, kBuf, 1, kBuf},
      {100, 3 * kBuf, 100, 3 * kBuf},
      {kBuf, 0, 0, kBuf},  // a full buffer left by put goes out first
      {kBuf, 1, 1, kBuf},
      {5, 0, 5, 0},
      {5, -3, 5, 0},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "before=" << c.before << " n=" << c.n);
    const std::string path = dir.file("out");
    // A negative n counts as 0 here; converted to size_t it would ask for an enormous string.
    const std::string data = velttest::randomBytes(static_cast<size_t>(c.before) + (c.n > 0 ? c.n : 0), 9);
    {
      OutputFile out;
      ASSERT_TRUE(out.open(path, "wb"));
      for (int i = 0; i < c.before; ++i) out.put(static_cast<uint8_t>(data[i]));
      out.write(data.data() + c.before, c.n);
      EXPECT_EQ(out.pos, c.pos);
      EXPECT_EQ(sizeOnDisk(path), std::to_string(c.onDisk));
      // tell covers both the bytes on disk and those in the buffer.
      EXPECT_EQ(out.tell(), static_cast<int64_t>(data.size()));
    }
    // The inner scope has ended, so the destructor has written the remaining bytes without a call
    // to close.
    EXPECT_EQ(readFile(path), data);
  }
}

TEST(OutputFile, RandomPutsAndWritesMatchAPlainString) {
  TempDir dir;
  const std::string path = dir.file("out");
  for (uint32_t seed = 1; seed <= 30; ++seed) {
    SCOPED_TRACE(seed);
    // Each round has its own generator, so the seed shown by the trace is enough to repeat a
    // failing round.
    std::mt19937 gen(seed);
    std::string expected;
    {
      OutputFile out;
      ASSERT_TRUE(out.open(path, "wb"));
      const int steps = 20 + static_cast<int>(gen() % 40);
      for (int s = 0; s < steps; ++s) {
        // Kind 0 puts single bytes, 1 writes fewer than 300, 2 writes kBuf - 3 to kBuf + 3, and 3
        // the same plus another kBuf.
        const uint32_t kind = gen() % 4;
        if (kind == 0) {
          const int n = static_cast<int>(gen() % 5000);
          for (int i = 0; i < n; ++i) {
            const char c = static_cast<char>(gen());
            out.put(static_cast<uint8_t>(c));
            expected += c;
          }
        } else {
          // Sizes clustered around the buffer size hit the boundaries often.
          const int n = kind == 1 ? static_cast<int>(gen() % 300)
                                  : kBuf - 3 + static_cast<int>(gen() % 7) + (kind == 3 ? kBuf : 0);
          const std::string chunk = velttest::randomBytes(static_cast<size_t>(n), gen());
          out.write(chunk.data(), n);
          expected += chunk;
        }
        ASSERT_EQ(out.tell(), static_cast<int64_t>(expected.size()));
        ASSERT_GE(out.pos, 0);
        // pos may equal kBuf, since put can leave a full buffer behind.
        ASSERT_LE(out.pos, kBuf);
      }
    }
    ASSERT_EQ(readFile(path), expected);
  }
}

TEST(OutputFile, AppendModeAndSeek) {
  TempDir dir;
  const std::string path = dir.file("out");
  writeFile(path, "old");
  {
    OutputFile out;
    ASSERT_TRUE(out.open(path, "ab"));
    // C leaves the starting position of an append stream to the implementation, so the test seeks
    // to the end before it relies on tell.
    out.seek(0, SEEK_END);
    EXPECT_EQ(out.tell(), 3);
    out.write("new", 3);
    EXPECT_EQ(out.tell(), 6);
  }
  EXPECT_EQ(readFile(path), "oldnew");
  {
    OutputFile out;
    ASSERT_TRUE(out.open(path, "wb"));
    out.seek(0, SEEK_END);
    EXPECT_EQ(out.tell(), 0);  // truncated
    out.write("hello", 5);
    out.seek(0, SEEK_SET);  // flushes first
    EXPECT_EQ(out.tell(), 0);
    // Overwrites the 'h' in place. The next seek must write this byte at offset 0 before moving;
    // the end is then still 5, and the file reads "Jello".
    out.put('J');
    out.seek(0, SEEK_END);
    EXPECT_EQ(out.tell(), 5);
  }
  EXPECT_EQ(readFile(path), "Jello");
}

TEST(OutputFile, CloseWritesOutAndDestructionDoesNotCloseAgain) {
  TempDir dir;
  const std::string path = dir.file("out");
  {
    OutputFile out;
    ASSERT_TRUE(out.open(path, "wb"));
    out.write("abc", 3);
    EXPECT_EQ(sizeOnDisk(path), "0");
    out.close();
    EXPECT_EQ(out.handle, nullptr);
    EXPECT_EQ(readFile(path), "abc");
    // With no handle left, a second close has nothing to do.
    out.close();
    // Reopening the same object truncates and starts with an empty buffer.
    ASSERT_TRUE(out.open(path, "wb"));
    EXPECT_EQ(out.tell(), 0);
    out.put('z');
    out.close();
  }
  EXPECT_EQ(readFile(path), "z");
}

TEST(OutputFile, OpenFailureIsReportedWithPerror) {
  TempDir dir;
  // Mode "wb" creates a missing file but not missing folders, so open fails even for writing.
  const std::string path = dir.file("no/such/folder");
  OutputFile out;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(out.open(path, "wb"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), path + ": No such file or directory\n");
}

// Each case reaches the point where buffered bytes are written by a different route, and each must
// raise the same error. /dev/full accepts being opened but refuses every write for lack of space,
// so the failure shows only at that point.
TEST(OutputFile, ShortWriteFails) {
  struct Case {
    const char* what;
    void (*run)(OutputFile&);
  };
  const Case cases[] = {
      {"close", [](OutputFile& out) {
         out.put('a');
         out.close();
       }},
      {"flush", [](OutputFile& out) {
         out.write("abc", 3);
         out.flush();
       }},
      {"full buffer by write", [](OutputFile& out) {
         const std::string block(kBuf, 'q');
         // A block of exactly kBuf fails inside write itself, with no later call needed.
         out.write(block.data(), kBuf);
       }},
      {"full buffer by the next put", [](OutputFile& out) {
         // The loop makes kBuf + 1 puts: the first kBuf only fill the buffer, and the last one
         // triggers the failing write.
         for (int i = 0; i <= kBuf; ++i) out.put(i);
       }},
      {"seek", [](OutputFile& out) {
         out.put('a');
         out.seek(0, SEEK_END);
       }},
  };
  for (const Case& c : cases) {
    // A fresh stream for each case keeps one failure from affecting the next.
    OutputFile out;
    ASSERT_TRUE(out.open("/dev/full", "wb"));
    EXPECT_VELT_ERROR(c.run(out), "write failed") << c.what;
  }
}

TEST(OutputFile, ShortWriteOnCloseFailsAfterClosingTheFile) {
  OutputFile out;
  ASSERT_TRUE(out.open("/dev/full", "wb"));
  out.write("abc", 3);
  EXPECT_VELT_ERROR(out.close(), "write failed");
  // The handle is already cleared when the error arrives, so neither a later close nor the
  // destructor can close the file twice.
  EXPECT_EQ(out.handle, nullptr);
  out.close();  // closed once only
}

TEST(OutputFile, DestructionNeverThrowsAndDropsTheBufferWhileAnErrorUnwinds) {
  {
    // An exception leaving a destructor would normally terminate the program, so this failure has
    // to be swallowed. Callers who need to know about it must call close themselves.
    OutputFile out;  // a failing final write has nowhere to go from a destructor
    ASSERT_TRUE(out.open("/dev/full", "wb"));
    out.write("abc", 3);
  }
  velttest::TempDir dir;
  const std::string path = dir.file("partial");
  // The three bytes are still buffered when the error is thrown. While it unwinds, the destructor
  // closes the file without writing them, so the file that open created stays empty.
  EXPECT_VELT_ERROR(
      {
        OutputFile out;
        ASSERT_TRUE(out.open(path, "wb"));
        out.write("abc", 3);
        libvelt::error("archive corrupted");
      },
      "archive corrupted");
  EXPECT_EQ(velttest::readFile(path), "") << "a file is left as far as it was written";
}

TEST(Stdout, PutsEachByte) {
  Stdout out;
  testing::internal::CaptureStdout();
  out.put('o');
  out.put(0x14B);  // low 8 bits: 'K'
  // The length is passed explicitly, so the zero byte is written like the others.
  out.write("\0\xff!", 3);
  // Empties the C library's buffer so that the bytes reach the captured descriptor.
  std::fflush(stdout);
  // The expected string also needs its length, or it would stop at the zero byte.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("oK\0\xff!", 5));
}

TEST(StringWriter, CollectsBytesAndClearsByAssignment) {
  StringWriter s;
  EXPECT_EQ(s.str, "");
  s.put('a');
  s.put('b');
  s.put('c');
  EXPECT_EQ(s.str, "abc");
  EXPECT_STREQ(s.str.c_str(), "abc");
  // The string is the writer's content itself, so assigning to it is enough to start over; the
  // next write begins at the front.
  s.str = "";
  s.write("x\0y", 3);
  // The low byte of 0x17A is 0x7A, 'z'.
  s.put(0x17A);
  EXPECT_EQ(s.str, std::string("x\0yz", 4));
}

TEST(Streams, AreReadersAndWriters) {
  // The library sees the tool's streams only through the abstract interfaces.
  TempDir dir;
  writeFile(dir.file("in"), "ABC");
  InputFile in;
  ASSERT_TRUE(in.open(dir.file("in")));
  libvelt::Reader& r = in;
  StringWriter s;
  libvelt::Writer& w = s;
  // get's int goes straight to put: values 0 to 255 are bytes, and the negative end value stops
  // the loop before it could be written.
  for (int c; (c = r.get()) >= 0;) w.put(c);
  EXPECT_EQ(s.str, "ABC");
}
