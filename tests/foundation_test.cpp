/*
 * Checks the low-level pieces the rest of libvelt builds on: array allocation, the default and
 * concrete byte streams, 16-bit decoding, the error type and executable memory. Every array test
 * but the masked access and oversized request ones passes its arrays to expectFreshArray, so a
 * change to the allocation guarantees has to be made there. The stream tests use two small doubles
 * that override just the single-byte call, which makes the base class loops run. The memory tests
 * compare the buffer's own fields with what the system reports for the page. The low placement
 * switch outlives an array, so the test that turns it off must turn it on again.
 */
#include "support/velt_test.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "libvelt/libvelt.h"

using namespace libvelt;

namespace {

// Checks what every allocated Array must offer: the requested count, 64-byte
// alignment of data (2 MB from 2 MB on, for huge pages), an offset of 1 up to that
// alignment and zeroed elements including the slack.
template <typename T>
void expectFreshArray(const Array<T>& a, uint64_t count) {
  // A failed ASSERT leaves just this helper; the calling test carries on with its next statement.
  ASSERT_EQ(a.size, count);
  ASSERT_NE(a.data, nullptr);
  // The limit applies to the elements plus 128 bytes. With a count of 3 << 19, bytes take 1.5 MB
  // and need 64-byte alignment, while 16-bit elements take 3 MB and need 2 MB alignment.
  const uint64_t align = count * sizeof(T) + 128 >= (uint64_t{2} << 20) ? uint64_t{2} << 20 : 64;
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data) % align, 0u);
  EXPECT_GE(a.offset, 1);
  EXPECT_LE(static_cast<uint64_t>(a.offset), align);
  // ASSERT stops at the first bad element; EXPECT could print millions of failures for the large
  // cases.
  for (uint64_t i = 0; i < count; ++i) ASSERT_EQ(a[i], T(0)) << "element " << i;
  // The slack lies beyond size, so it is read through a raw pointer: 64 bytes right after the last
  // element must be readable and zero.
  const uint8_t* slack = reinterpret_cast<const uint8_t*>(a.data + count);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(slack[i], 0) << "slack byte " << i;
}

}  // namespace

TEST(Array, ResizeGivesAlignedZeroedElements) {
  struct Case {
    uint64_t n;
    int ex;
    uint64_t count;
  };
  // The count is n doubled ex times, so 3 with 2 gives 12. A negative ex leaves n as it is: 5 with
  // -1 stays 5.
  const Case cases[] = {{1, 0, 1},       {1, 10, 1024},   {3, 2, 12}, {1000, 0, 1000},
                        {5, -1, 5},      {1, 21, 2 << 20}, {3, 19, 3 << 19}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << c.n << " ex=" << c.ex);
    Array<uint8_t> a8(c.n, c.ex);
    expectFreshArray(a8, c.count);
    Array<uint16_t> a16(c.n, c.ex);
    expectFreshArray(a16, c.count);
    // This one is built empty and then resized, so both ways to get an array are covered.
    Array<uint32_t> a32;
    a32.resize(c.n, c.ex);
    expectFreshArray(a32, c.count);
    Array<char> ac(c.n, c.ex);
    expectFreshArray(ac, c.count);
  }
}

TEST(Array, ResizeDiscardsOldContentsAndZeroReleases) {
  Array<uint32_t> a(1, 4);
  // Nonzero filling makes any element that survives the resize from 16 to 32 fail the zero check.
  for (uint64_t i = 0; i < a.size; ++i) a[i] = 0xDEADBEEF;
  a.resize(1, 5);
  expectFreshArray(a, 32);
  a.resize(0);
  EXPECT_EQ(a.size, 0u);
  EXPECT_EQ(a.data, nullptr);
  a.resize(0);  // nothing held: must not free twice
  EXPECT_EQ(a.size, 0u);
  a.resize(7);
  expectFreshArray(a, 7);
}

namespace {

#if defined(__linux__) && defined(__x86_64__)
// Where this is false, the low placement tests still demand the general guarantees but not an
// address below 2 GB.
constexpr bool kLowBlocksExist = true;
#else
constexpr bool kLowBlocksExist = false;
#endif

bool below2GB(const void* p) { return reinterpret_cast<uintptr_t>(p) < (uintptr_t{1} << 31); }

}  // namespace

TEST(Array, LowPlacementKeepsTheGuaranteesAndLiesBelow2GB) {
  // With 4-byte elements these are 4 bytes, 4000 bytes and 12 MB, so both alignment rules apply to
  // low blocks too.
  for (uint64_t count : {uint64_t{1}, uint64_t{1000}, uint64_t{3} << 20}) {
    SCOPED_TRACE(testing::Message() << "count " << count);
    Array<uint32_t> a;
    a.resize(count, 0, Placement::Low);
    expectFreshArray(a, count);
    if (kLowBlocksExist) {
      EXPECT_TRUE(below2GB(a.data));
    }
    // Dirties the block, so that a reused one handed out without clearing would be noticed.
    a[count - 1] = 5;
    a.resize(count, 0, Placement::Low);  // the low block goes back and a fresh one comes
    expectFreshArray(a, count);
  }
  int local = 0;
  EXPECT_FALSE(releaseLowBlock(reinterpret_cast<char*>(&local)));  // not a low block
}

TEST(Array, LowPlacementFallsBackWhenSwitchedOffOrFull) {
  // While the switch is off the low allocator yields null, yet an array that asks for low
  // placement must still get ordinary memory. The switch goes back on before the array is checked.
  setLowPlacementEnabled(false);
  EXPECT_EQ(allocateLowBlock(4096), nullptr);
  Array<uint8_t> off;
  off.resize(4096, 0, Placement::Low);
  setLowPlacementEnabled(true);
  expectFreshArray(off, 4096);
  // The window below 2 GB holds about 1 GB: of six 256 MB arrays (never touched, so
  // nearly free) the first lies in it and the last elsewhere, and all are usable.
  std::vector<Array<uint8_t>> big(6);
  for (Array<uint8_t>& a : big) a.resize(1, 28, Placement::Low);
  if (kLowBlocksExist) {
    EXPECT_TRUE(below2GB(big.front().data));
    EXPECT_FALSE(below2GB(big.back().data));
  }
  for (Array<uint8_t>& a : big) {
    // Writing both ends shows that the whole range is usable, while nearly all pages stay
    // untouched.
    a[0] = 1;
    a[a.size - 1] = 2;
    EXPECT_EQ(a[a.size - 2], 0);
  }
}

TEST(Array, MaskedAccessWrapsAroundPowerOfTwoSize) {
  // The size is 8, so an index keeps its low three bits: 13 and 0xFFFFFFF5 both reach element 5,
  // and 0xFFFFFFFF reaches 7.
  Array<uint32_t> a(1, 3);
  a(8 + 5) = 42;
  EXPECT_EQ(a[5], 42u);
  EXPECT_EQ(a(0xFFFFFFF5u), 42u);
  a(0xFFFFFFFFu) = 7;
  EXPECT_EQ(a[7], 7u);
}

TEST(Array, OversizedRequestsFail) {
  struct Case {
    const char* what;
    std::string (*run)();
    const char* message;
  };
  // The byte count must be checked before it wraps. (2^62 + 100) * 4 wraps to 400, which looks
  // like a modest request, and 2^64 - 100 plus 128 bytes wraps to 28. The last case, 2^60 bytes,
  // fits in 64 bits, so it passes the size check and fails in the allocation itself, hence the
  // other message.
  const Case cases[] = {
      {"doubling past 64 bits", [] { return velttest::veltErrorOf([] { Array<uint8_t> a(1, 64); }); },
       "Array too big"},
      {"doubling a large count", [] { return velttest::veltErrorOf([] { Array<uint8_t> a(3, 63); }); },
       "Array too big"},
      {"count times 4 wraps to 0",
       [] { return velttest::veltErrorOf([] { Array<uint32_t> a(uint64_t(1) << 62); }); },
       "Array too big"},
      {"count times 4 wraps above 128",
       [] { return velttest::veltErrorOf([] { Array<uint32_t> a((uint64_t(1) << 62) + 100); }); },
       "Array too big"},
      {"slack wraps", [] { return velttest::veltErrorOf([] { Array<uint8_t> a(~uint64_t(0) - 99); }); },
       "Array too big"},
      {"count times 2 wraps", [] { return velttest::veltErrorOf([] { Array<uint16_t> a(1, 63); }); },
       "Array too big"},
      {"far more than the machine has",
       [] { return velttest::veltErrorOf([] { Array<uint8_t> a(1, 60); }); }, "Out of memory"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.message) << c.what;
}

TEST(Array, FailedResizeLeavesAnEmptyArray) {
  Array<uint32_t> a(16);
  EXPECT_VELT_ERROR(a.resize(uint64_t(1) << 62), "Array too big");
  EXPECT_EQ(a.size, 0u);
  // 2^58 elements of 4 bytes are 2^60 bytes: no overflow, so this takes the allocation failure
  // path, and the size must be 0 there as well.
  EXPECT_VELT_ERROR(a.resize(1, 58), "Out of memory");
  EXPECT_EQ(a.size, 0u);
  a.resize(4);  // still usable afterwards
  expectFreshArray(a, 4);
}

namespace {

// Yields the bytes of a string, then -1, counting the calls of get.
class CountingReader : public Reader {
public:
  explicit CountingReader(std::string s) : bytes(std::move(s)) {}
  int get() override {
    ++calls;
    // Without the cast a 0xFF byte could come out as -1 and be taken for the end. The position
    // stops at the end, so further calls keep returning -1.
    return next < bytes.size() ? static_cast<uint8_t>(bytes[next++]) : -1;
  }
  std::string bytes;
  size_t next = 0;
  int calls = 0;
};

// Records every value that put receives.
class RecordingWriter : public Writer {
public:
  // Keeps the int exactly as passed, so a sign-extended byte would show up as a negative value.
  void put(int c) override { values.push_back(c); }
  std::vector<int> values;
};

}  // namespace

TEST(Reader, DefaultReadStopsAtTheEnd) {
  struct Case {
    std::string source;
    int n;
    int expected;
    int calls;
  };
  // Reading 5 from "abc" takes three calls for bytes and a fourth that returns -1. Reading 4 of 6
  // must not look ahead, and a count of zero or less must not call get at all.
  const Case cases[] = {
      {"abc", 5, 3, 4},  // exhausted early: the end is seen once
      {"abcdef", 4, 4, 4},
      {"abc", 0, 0, 0},
      {"abc", -3, 0, 0},
      {"", 2, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.source << "\" n=" << c.n);
    CountingReader r(c.source);
    char buf[8];
    // The marker shows that read leaves the buffer alone beyond the count it returns.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(r.read(buf, c.n), c.expected);
    EXPECT_EQ(r.calls, c.calls);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(c.expected)), c.source.substr(0, static_cast<size_t>(c.expected)));
    for (size_t i = static_cast<size_t>(c.expected); i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << i;
  }
}

TEST(Writer, DefaultWritePassesUnsignedBytesInOrder) {
  RecordingWriter w;
  // Where char is signed, the third and fourth bytes are negative; they must arrive as 128 and
  // 255.
  const char data[] = {'\x01', '\x7f', '\x80', '\xff', '\0'};
  w.write(data, 5);
  EXPECT_EQ(w.values, (std::vector<int>{1, 127, 128, 255, 0}));
  w.write(data, 0);
  w.write(data, -1);
  EXPECT_EQ(w.values.size(), 5u);
}

TEST(MemoryReader, ReturnsBytesUnsignedThenTheEnd) {
  const char bytes[] = {'\xff', '\0', 'A', '\x80', 'z'};
  // The length given is 4 of the 5 bytes, so 'z' must never be returned.
  MemoryReader r(bytes, 4);
  EXPECT_EQ(r.get(), 255);
  EXPECT_EQ(r.get(), 0);
  char buf[4] = {'-', '-', '-', '-'};
  EXPECT_EQ(r.read(buf, 4), 2) << "stops at the end";
  EXPECT_EQ(std::string(buf, 4), "A\x80--");
  EXPECT_EQ(r.get(), -1);
  EXPECT_EQ(r.get(), -1);
  EXPECT_EQ(r.read(buf, 4), 0);
  MemoryReader empty(nullptr, 0);
  EXPECT_EQ(empty.get(), -1);
}

TEST(Streams, VectorStringAndFileStreamsKeepEveryByte) {
  const std::string data = velttest::randomBytes(3000, 7) + std::string("\0\xff", 2);
  VectorWriter vector;
  StringWriter string;
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  FileWriter fileWriter(file);
  for (Writer* w : std::initializer_list<Writer*>{&vector, &string, &fileWriter}) {
    // Mixes single bytes and a block to check that both go to the same position in order.
    w->put(data[0]);
    w->write(data.data() + 1, 99);
    for (size_t i = 100; i < data.size(); ++i) w->put(static_cast<uint8_t>(data[i]) + 256);  // low 8 bits
  }
  EXPECT_EQ(std::string(vector.bytes.begin(), vector.bytes.end()), data);
  EXPECT_EQ(string.str, data);
  // C requires repositioning between writing and reading the same stream; this also flushes what
  // was written.
  std::rewind(file);
  FileReader fileReader(file);
  std::string back(1, static_cast<char>(fileReader.get()));
  char buf[5000];
  // 3001 bytes remain and 5000 are asked for, so this is also a short read.
  back.append(buf, static_cast<size_t>(fileReader.read(buf, sizeof buf)));
  EXPECT_EQ(back, data);
  EXPECT_EQ(fileReader.get(), -1);
  std::fclose(file);
}

TEST(Streams, FileWriterReportsAFailedWrite) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without a buffer each write reaches the device at once. With one, the failure would not show
  // until a later flush.
  std::setvbuf(full, nullptr, _IONBF, 0);
  FileWriter w(full);
  EXPECT_VELT_ERROR(w.put('x'), "write failed");
  EXPECT_VELT_ERROR(w.write("abc", 3), "write failed");
  std::fclose(full);
}

TEST(Le16, IsLittleEndian) {
  const uint8_t p[] = {0x34, 0x12, 0xff, 0xff, 0x00, 0x80};
  EXPECT_EQ(le16(p), 0x1234u);
  EXPECT_EQ(le16(p + 2), 0xffffu);
  EXPECT_EQ(le16(p + 4), 0x8000u);
}

TEST(Error, ThrowsTheMessageAsARuntimeError) {
  // Catching the base class by reference proves the inheritance and keeps the real type for the
  // dynamic_cast.
  try {
    error("Out of memory");
    FAIL() << "error returned";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(dynamic_cast<const libvelt::Error*>(&e), nullptr);
    EXPECT_STREQ(e.what(), "Out of memory");
  }
}

namespace {
// Whether the page at p may be read, written or executed, from /proc/self/maps.
std::string protectionOf(const void* p) {
  const std::string maps = velttest::readFile("/proc/self/maps");
  const uintptr_t address = reinterpret_cast<uintptr_t>(p);
  size_t start = 0;
  while (start < maps.size()) {
    size_t end = maps.find('\n', start);
    if (end == std::string::npos) end = maps.size();
    const std::string line = maps.substr(start, end - start);
    uintptr_t low = 0, high = 0;
    char perms[5] = {};
    // The range excludes its upper address. Of four permission characters the last, private or
    // shared, is dropped. An empty result means that no mapping covers the address.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &low, &high, perms) == 3 && address >= low &&
        address < high)
      return std::string(perms, 3);
    start = end + 1;
  }
  return "";
}
}  // namespace

TEST(Allocx, AllocatesWritableThenSwitchesToExecutable) {
  ExecBuffer b;
  allocx(b, 0);  // empty stays empty
  EXPECT_EQ(b.address, nullptr);
  EXPECT_EQ(b.length, 0);

  allocx(b, 100);
  ASSERT_NE(b.address, nullptr);
  EXPECT_EQ(b.length, 100);
  EXPECT_FALSE(b.executable);
  EXPECT_EQ(protectionOf(b.address), "rw-");
  for (int i = 0; i < 100; ++i) b.address[i] = 0xC3;  // writable

  // Filling has to come first, since the page loses write access here and a later store would
  // fault.
  makeExecutable(b);
  EXPECT_TRUE(b.executable);
  EXPECT_EQ(protectionOf(b.address), "r-x");
#ifdef VELT_HAVE_JIT
  reinterpret_cast<void (*)()>(b.address)();  // a lone ret
#endif

  allocx(b, 5000);  // replaces the block with a fresh writable one
  ASSERT_NE(b.address, nullptr);
  EXPECT_EQ(b.length, 5000);
  EXPECT_FALSE(b.executable);
  EXPECT_EQ(protectionOf(b.address), "rw-");

  // Kept just to look the address up after the release; it must not be dereferenced then.
  uint8_t* const held = b.address;
  allocx(b, 0);  // releases
  EXPECT_EQ(b.address, nullptr);
  EXPECT_EQ(b.length, 0);
  EXPECT_FALSE(b.executable);
  EXPECT_EQ(protectionOf(held), "");
}

TEST(Allocx, ResetsALengthWithoutABlock) {
  ExecBuffer b;
  // A length with no block behind it must still be cleared, so a null address is no reason to
  // return early.
  b.length = 77;
  allocx(b, 0);
  EXPECT_EQ(b.length, 0);
  EXPECT_EQ(b.address, nullptr);
}

TEST(Allocx, RefusedRequestFails) {
  // In a child whose address space is capped a little above what it already uses,
  // the system refuses the megabyte asked for. The headroom and the exception thrown
  // once beforehand leave the error's own small allocations (and a sanitizer
  // runtime's) room to succeed.
  EXPECT_EXIT(
      {
        try {
          throw libvelt::Error("warm-up");
        } catch (const libvelt::Error&) {
        }
        unsigned long pages = 0;
        if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
          // The first field is the total size in pages, while the limit is in bytes. With 5000
          // pages of 4096 bytes the cap is 20,480,000 + 262,144, which leaves no room for
          // 1,048,576 more.
          if (std::fscanf(statm, "%lu", &pages) != 1) pages = 0;
          std::fclose(statm);
        }
        rlimit limit{};
        getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) +
                         (256u << 10);
        setrlimit(RLIMIT_AS, &limit);
        ExecBuffer b;
        try {
          allocx(b, 1 << 20);
        } catch (const libvelt::Error& e) {
          // The death test matches the child's standard error, so the message has to go there. If
          // allocx succeeded, the child would not exit with 1 and the test would fail.
          std::fprintf(stderr, "%s\n", e.what());
          std::_Exit(1);
        }
      },
      testing::ExitedWithCode(1), "allocx failed\n");
}
