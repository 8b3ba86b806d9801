// The reference predictor: predict and train every component by walking the header's
// component list. Generated code must reproduce these results bit for bit.
#include <cstring>

#include "libvelt/predictor.h"

namespace libvelt {

// Every component type needs its case below; a new row in the type table stops the
// build here until it has one.
static_assert(kComponentTypeCount == 10);

namespace {

// 32-bit two's-complement arithmetic as the machine does it: products and sums that
// may leave the signed range wrap instead of overflowing.
inline int32_t mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
inline int32_t add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// The slot search runs at the start of each nibble.
inline bool nibbleStart(int32_t partialByte) {
  // True before bits 1 and 5 of a byte: partialByte is 1 at its start and 16..31 once four bits
  // are in.
  return partialByte == 1 || (partialByte & 0xF0) == 0x10;
}

}  // namespace

// Returns the start of the slot for cx. Byte 0 of a slot is the check value, bytes 1 to 15 hold
// the bit-history states of one nibble, indexed by the low four bits of nibbleSlot.
uint32_t Predictor::findSlot(Array<uint8_t>& table, int shift, uint32_t cx) {
  // x86 shifts count modulo 32; only an ISSE of 2^31 or more slots reaches 32.
  const uint32_t check = (cx >> (shift & 31)) & 255;
  // The mask keeps the index on a slot boundary and needs a table size that is a power of two. The
  // XORs then pick two neighbours in the same 64 bytes: cx = 5 gives 80, 64 and 112 in a table of
  // 128 bytes or more.
  const uint32_t h0 = static_cast<uint32_t>((cx * 16u) & (table.size - 16));
  const uint32_t h1 = h0 ^ 16;
  const uint32_t h2 = h0 ^ 32;
  if (table[h0] == check) return h0;
  if (table[h1] == check) return h1;
  if (table[h2] == check) return h2;
  uint32_t victim;
  // Byte 1, the state of the nibble's first bit, serves as the measure of use. Ties matter for
  // identical results: equal values in all three evict h0, while 5, 2, 2 evicts h2.
  if (table[h0 + 1] <= table[h1 + 1] && table[h0 + 1] <= table[h2 + 1])
    victim = h0;
  else if (table[h1 + 1] < table[h2 + 1])
    victim = h1;
  else
    victim = h2;
  // The new context must start without the old one's history. The check value goes in afterwards
  // because this clears it too.
  std::memset(&table[victim], 0, 16);
  table[victim] = static_cast<uint8_t>(check);
  return victim;
}

// Evaluates components in list order, since later ones read earlier outputs. It leaves selected,
// aux and outputs behind for updateInterpreted, so the two must alternate bit by bit. The list
// must not be empty.
int Predictor::predictInterpreted() {
  const int n = machine->header[6];
  const uint8_t* cp = &machine->header[7];
  int32_t* p = outputs;
  const uint32_t* h = contexts;
  for (int i = 0; i < n; ++i) {
    Component& r = components[i];
    const int type = cp[0];
    switch (type) {
      case kConst:
        break;
      case kCm:
        // nibbleSlot differs for each bit prefix of the byte: after the first nibble 1010 it is
        // 0x1A1.
        r.selected = h[i] ^ static_cast<uint32_t>(nibbleSlot);
        p[i] = logit(static_cast<int>(r.counters(r.selected) >> 17));
        break;
      case kIcm:
        // The slot found here serves four bits. Adding 16 * partialByte gives the second nibble a
        // slot that depends on the first nibble's value.
        if (nibbleStart(partialByte))
          r.aux = findSlot(r.bytes, cp[1] + 2, h[i] + 16u * static_cast<uint32_t>(partialByte));
        r.selected = r.bytes[r.aux + (nibbleSlot & 15)];
        p[i] = logit(static_cast<int>(r.counters[r.selected] >> 8));
        break;
      case kMatch:
        if (r.matchLength == 0) {
          p[i] = 0;
        } else {
          const int bit = (r.bytes(r.limit - r.matchOffset) >> (7 - r.selected)) & 1;
          r.aux = static_cast<uint64_t>(bit);
          // Strength 1000 gives probability 1000 for an expected 0 and, through the mask, 32768 -
          // 1000 = 31768 for an expected 1.
          p[i] = logit((matchStrengthTable[r.matchLength] * (1 - 2 * bit)) & 32767);
        }
        break;
      case kAvg: {
        const int weight = cp[3];
        p[i] = (p[cp[1]] * weight + p[cp[2]] * (256 - weight)) >> 8;
        break;
      }
      case kMix2: {
        // cp[5] masks which bits of the partial byte join the context; with 0 the same weight is
        // used for the whole byte.
        const uint32_t cx = h[i] + (cp[5] & static_cast<uint32_t>(partialByte));
        r.selected = cx % r.aux;
        const int32_t w = r.weights16[r.selected];
        p[i] = (w * p[cp[2]] + (65536 - w) * p[cp[3]]) >> 16;
        break;
      }
      case kMix: {
        const int m = cp[3];
        const uint32_t cx = h[i] + (cp[5] & static_cast<uint32_t>(partialByte));
        r.selected = (cx % r.aux) * static_cast<uint64_t>(m);
        const uint32_t* w = &r.counters[r.selected];
        const int32_t* in = &p[cp[2]];
        int32_t sum = 0;
        // The two shifts by 8 together remove the weights' 16 fraction bits. With two initial
        // weights of 32768, inputs 100 and 300 give 128 * 400 >> 8 = 200.
        for (int t = 0; t < m; ++t)
          sum = add32(sum, mul32(static_cast<int32_t>(w[t]) >> 8, in[t]));
        p[i] = clampOutput(sum >> 8);
        break;
      }
      case kIsse: {
        if (nibbleStart(partialByte))
          r.aux = findSlot(r.bytes, cp[1] + 2, h[i] + 16u * static_cast<uint32_t>(partialByte));
        r.selected = r.bytes[r.aux + (nibbleSlot & 15)];
        const int32_t w0 = static_cast<int32_t>(r.counters[2 * r.selected]);
        const int32_t w1 = static_cast<int32_t>(r.counters[2 * r.selected + 1]);
        // The second input is the constant 64, so w1 acts as a bias per state: input 200, w0 =
        // 32768 and w1 = 10240 give 100 + 10 = 110.
        p[i] = clampOutput(add32(mul32(w0, p[cp[2]]), mul32(w1, 64)) >> 16);
        break;
      }
      case kSse: {
        const uint32_t base = (h[i] + static_cast<uint32_t>(partialByte)) * 32u;
        // Maps the input to points 64 apart: 40 becomes 1032, which is index 16 and weight 8. The
        // upper clamp stops at index 30 so that index + 1 stays within the context's 32 counters.
        const int32_t q = p[cp[2]] + 992;
        uint32_t index, weight;
        if (q < 0) {
          index = 0;
          weight = 0;
        } else if (q > 1983) {
          index = 30;
          weight = 63;
        } else {
          index = static_cast<uint32_t>(q) >> 6;
          weight = static_cast<uint32_t>(q) & 63;
        }
        const uint32_t lo = r.counters(base + index);
        const uint32_t hi = r.counters(base + index + 1);
        p[i] = logit(static_cast<int>(((hi >> 10) * weight + (lo >> 10) * (64 - weight)) >> 13));
        // Training goes to the nearer of the two points; weight 32, the midpoint, counts as the
        // upper one.
        r.selected = base + index + (weight >= 32 ? 1 : 0);
        break;
      }
      default:
        error("component predict not implemented");
    }
    cp += componentLength[type];
  }
  return logistic(p[n - 1]);
}

// Trains what the preceding predictInterpreted selected, using the outputs it left.
void Predictor::updateInterpreted(int bit) {
  const int n = machine->header[6];
  const uint8_t* cp = &machine->header[7];
  const int32_t* p = outputs;
  const uint32_t* h = contexts;
  const int32_t target = bit * 32767;
  for (int i = 0; i < n; ++i) {
    Component& r = components[i];
    const int type = cp[0];
    switch (type) {
      case kCm:
      case kSse: {
        uint32_t& e = r.counters(r.selected);
        const uint32_t count = e & 1023;
        const int32_t err = target - static_cast<int32_t>(e >> 17);
        // Clearing the low ten bits keeps the step out of the count. The limit is at most 255 * 4
        // = 1020, so the count cannot carry into the probability either.
        const uint32_t step = static_cast<uint32_t>(mul32(err, rateTable[count])) & 0xFFFFFC00u;
        e += step + (count < r.limit ? 1u : 0u);
        break;
      }
      case kIcm: {
        uint8_t& state = r.bytes[r.aux + (nibbleSlot & 15)];
        state = static_cast<uint8_t>(stateTable.nextState(state, bit));
        // Trains the probability of the state that made the prediction, kept in selected, not of
        // the successor just stored. From 4194304 a 1 bit gives err 16383 and adds 4095.
        uint32_t& e = r.counters[r.selected & 255];
        const int32_t err = target - static_cast<int32_t>(e >> 8);
        e = static_cast<uint32_t>(add32(static_cast<int32_t>(e), err >> 2));
        break;
      }
      case kMatch: {
        if (static_cast<uint64_t>(bit) != r.aux) r.matchLength = 0;
        uint8_t& b = r.bytes(r.limit);
        b = static_cast<uint8_t>(b * 2 + bit);
        if (++r.selected < 8) break;
        // A byte is complete.
        r.selected = 0;
        const uint64_t bufferMask = r.bytes.size - 1;
        r.limit = (r.limit + 1) & bufferMask;
        // contexts still holds the hash used for the byte just finished, because advanceContext
        // has not run yet.
        uint32_t& position = r.counters(h[i]);
        if (r.matchLength == 0) {
          r.matchOffset = r.limit - position;
          // Distance 0 would compare the buffer with itself and report a full match.
          if ((r.matchOffset & bufferMask) != 0) {
            // Counts equal bytes backwards from the write position, so an index entry left by an
            // unrelated context normally yields length 0.
            while (r.matchLength < 255 &&
                   r.bytes(r.limit - r.matchLength - 1) ==
                       r.bytes(r.limit - r.matchLength - r.matchOffset - 1))
              ++r.matchLength;
          }
        } else if (r.matchLength < 255) {
          ++r.matchLength;
        }
        // Stored only after the lookup above has used the earlier position.
        position = static_cast<uint32_t>(r.limit);
        break;
      }
      case kMix2: {
        const int32_t err = mul32(target - logistic(p[i]), cp[4]) >> 5;
        const int32_t delta = add32(mul32(p[cp[2]] - p[cp[3]], err), 4096) >> 13;
        int32_t w = r.weights16[r.selected] + delta;
        // The weight is stored in 16 bits, so it saturates here instead of wrapping.
        if (w < 0) w = 0;
        if (w > 65535) w = 65535;
        r.weights16[r.selected] = static_cast<uint16_t>(w);
        break;
      }
      case kMix: {
        const int m = cp[3];
        const int32_t err = mul32(target - logistic(p[i]), cp[4]) >> 4;
        uint32_t* w = &r.counters[r.selected];
        const int32_t* in = &p[cp[2]];
        for (int t = 0; t < m; ++t) {
          // Adding 4096 rounds the shift by 13 to nearest: input 200 and err 1000 give 204096 >>
          // 13 = 24.
          const int32_t delta = add32(mul32(in[t], err), 4096) >> 13;
          w[t] = static_cast<uint32_t>(clampWeight(add32(static_cast<int32_t>(w[t]), delta)));
        }
        break;
      }
      case kIsse: {
        const int32_t err = target - logistic(p[i]);
        uint32_t* w = &r.counters[2 * r.selected];
        const int32_t delta0 = add32(mul32(p[cp[2]], err), 4096) >> 13;
        w[0] = static_cast<uint32_t>(clampWeight(add32(static_cast<int32_t>(w[0]), delta0)));
        w[1] = static_cast<uint32_t>(clampWeight(add32(static_cast<int32_t>(w[1]), (err + 16) >> 5)));
        r.bytes[r.aux + (nibbleSlot & 15)] =
            static_cast<uint8_t>(stateTable.nextState(static_cast<int>(r.selected), bit));
        break;
      }
      default:  // CONST and AVG learn nothing
        break;
    }
    cp += componentLength[type];
  }
  // Must come last: it changes nibbleSlot and, at the end of a byte, the contexts, which the cases
  // above still need.
  advanceContext(bit);
}

}  // namespace libvelt
