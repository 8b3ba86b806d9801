// The component types: one row per type with everything that is the same for every
// component of the type. The compiler's keywords, the header reader, the memory
// estimate, the predictor's tables and the tool's listings all read these rows; a new
// type adds a row here and its arithmetic to the interpreter and the generator.
#ifndef LIBVELT_MACHINE_COMPONENTS_H
#define LIBVELT_MACHINE_COMPONENTS_H

#include <array>
#include <cstdint>

namespace libvelt {

// Type numbers as stored in the header.
enum ComponentType : int {
  kNone = 0, kConst = 1, kCm = 2, kIcm = 3, kMatch = 4, kAvg = 5,
  kMix2 = 6, kMix = 7, kIsse = 8, kSse = 9
};
// Type numbers run from 0 (kNone, no component) to kComponentTypeCount - 1.
constexpr int kComponentTypeCount = 10;

// The size of one of a component's arrays, in elements: count, times the parameter
// countFrom when nonzero, times 2 to the power of the parameter bitsFrom when
// nonzero. Parameters are numbered from 1, the byte after the type byte.
struct TableSize {
  int count = 0;
  int countFrom = 0;
  int bitsFrom = 0;
};

// What the memory report shows for a component: entries of which array differ from
// their initial values, or for MATCH the buffer filled and the index entries used.
enum class TableUse { None, Counters, Weights, Bytes, MatchBuffer };

struct ComponentTypeInfo {
  const char* name;  // the config keyword; "" for kNone
  int parameters;    // bytes after the type byte
  // The arrays of the component record (Component::counters, bytes, weights16).
  TableSize counters;
  TableSize bytes;
  TableSize weights16;
  TableUse use;
};

// Parameters of each type, in header order:
//   const c; cm s limit; icm s; match s b; avg j k w; mix2 s j k rate mask;
//   mix s j m rate mask; isse s j; sse s j start limit
// where s (b) is the log2 size of the context (buffer) table.
inline constexpr ComponentTypeInfo componentTypes[kComponentTypeCount] = {
    {"", 0, {}, {}, {}, TableUse::None},
    {"const", 1, {}, {}, {}, TableUse::None},
    {"cm", 2, {1, 0, 1}, {}, {}, TableUse::Counters},
    {"icm", 1, {256, 0, 0}, {64, 0, 1}, {}, TableUse::Bytes},
    {"match", 2, {1, 0, 1}, {1, 0, 2}, {}, TableUse::MatchBuffer},
    {"avg", 3, {}, {}, {}, TableUse::None},
    {"mix2", 5, {}, {}, {1, 0, 1}, TableUse::Weights},
    {"mix", 5, {1, 3, 1}, {}, {}, TableUse::Counters},
    {"isse", 2, {512, 0, 0}, {64, 0, 1}, {}, TableUse::Bytes},
    {"sse", 4, {32, 0, 1}, {}, {}, TableUse::Counters},
};

// Byte length of a component entry by type (type byte included); 0 = invalid type.
inline constexpr std::array<int, 256> componentLength = [] {
  std::array<int, 256> lengths{};
  for (int t = kNone + 1; t < kComponentTypeCount; ++t)
    lengths[t] = 1 + componentTypes[t].parameters;
  return lengths;
}();

// The row for a type byte, or nullptr where it names no component.
inline const ComponentTypeInfo* componentType(int type) {
  return type > kNone && type < kComponentTypeCount ? &componentTypes[type] : nullptr;
}
// The name of a type byte, "" where it names no component.
inline const char* componentName(int type) {
  const ComponentTypeInfo* info = componentType(type);
  return info != nullptr ? info->name : "";
}

// Elements of one array for the component entry at cp (cp[0] is the type byte), as a
// double: a size read from a header may exceed every integer type.
double tableElements(const TableSize& size, const uint8_t* cp);
// Bytes the arrays of the component entry at cp need.
double componentMemory(const uint8_t* cp);

}  // namespace libvelt

#endif
