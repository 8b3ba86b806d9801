// The predictor code generator's predict side: every component type's prediction, and
// the AVX2 tier's two passes.
#include "libvelt/predictor.h"

#ifdef VELT_HAVE_JIT

#include "libvelt/x86/predictor_codegen.h"

namespace libvelt::x86::predictor_code {

// ---- Predict ----------------------------------------------------------------------

void PredictorCodeGenerator::predictCm(int i, const uint8_t* cp) {
  e.mov(eax, h(i));
  e.xor_(eax, nibbleSlot());
  e.aluImm32(AluOp::And, eax, sizeMask(cp[1]));
  e.mov(record(i, Layout::selected), eax);
  loadArrayAddress(rsi, i, Layout::counters);
  e.mov(eax, dwordPtr(rsi, rax, 4));
  e.shr(eax, 17);
  storeLogit(i);
}

void PredictorCodeGenerator::slot(int i, int sizeBits) {
  const uint8_t shift = static_cast<uint8_t>(sizeBits + 2);
  // 64 * 2^sizeBits - 16, truncated to 32 bits like the index it masks.
  const uint32_t slotMask = static_cast<uint32_t>((uint64_t{64} << sizeBits) - 16);

  Label known;
  if (avx2) {
    // The gather pass comes in two forms, one for a nibble's start and one within it.
    if (!slotSearch) {
      e.mov(eax, record(i, Layout::aux));
      return;
    }
    e.mov(ecx, partialByte());
  } else {
    e.mov(eax, partialByte());
    e.mov(ecx, eax);
    e.cmp(eax, 1);
    const Label atStart = jcc(Cond::E);
    e.and_(eax, 0xF0);
    e.cmp(eax, 0x10);
    const Label atSecondNibble = jcc(Cond::E);
    e.mov(eax, record(i, Layout::aux));
    known = jmp();
    bind(atStart);
    bind(atSecondNibble);
  }
  // ecx = context + 16 * partialByte; check = its bits above the index.
  e.shl(ecx, 4);
  e.add(ecx, h(i));
  e.mov(eax, ecx);
  e.shr(ecx, shift);
  e.aluImm32(AluOp::And, ecx, 255);
  e.shl(eax, 4);
  e.aluImm32(AluOp::And, eax, slotMask);
  // A slot whose check byte matches: h0, h1 = h0 ^ 16, h2 = h0 ^ 32.
  e.cmp(cl, bytePtr(rsi, rax));
  const Label found0 = jcc(Cond::E);
  e.xor_(eax, 16);
  e.cmp(cl, bytePtr(rsi, rax));
  const Label found1 = jcc(Cond::E);
  e.xor_(eax, 48);
  e.cmp(cl, bytePtr(rsi, rax));
  const Label found2 = jcc(Cond::E);

  // None matches: replace the one whose first-bit state is lowest (h0 on ties, then h1).
  e.xor_(eax, 32);                               // h0
  e.movzx(edx, bytePtr(rsi, rax, 1, 1));         // its first-bit state
  e.xor_(eax, 16);                               // h1
  e.cmp(dl, bytePtr(rsi, rax, 1, 1));
  const Label h0AboveH1 = jcc(Cond::A);
  e.xor_(eax, 48);                               // h2
  e.cmp(dl, bytePtr(rsi, rax, 1, 1));
  const Label h0AboveH2 = jcc(Cond::A);
  e.xor_(eax, 32);                               // h0 wins
  const Label replace0 = jmp();
  bind(h0AboveH2);
  e.xor_(eax, 48);                               // back to h1
  bind(h0AboveH1);
  e.movzx(edx, bytePtr(rsi, rax, 1, 1));         // h1's state
  e.xor_(eax, 48);                               // h2
  e.cmp(dl, bytePtr(rsi, rax, 1, 1));
  const Label h2Wins = jcc(Cond::AE);
  e.xor_(eax, 48);                               // h1 is below h2
  bind(h2Wins);
  bind(replace0);
  // The check value with three zero bytes, then twelve more zeros: a fresh slot.
  e.mov(dwordPtr(rsi, rax), ecx);
  e.mov(dwordPtr(rsi, rax, 1, 4), 0);
  e.mov(dwordPtr(rsi, rax, 1, 8), 0);
  e.mov(dwordPtr(rsi, rax, 1, 12), 0);
  bind(found0);
  bind(found1);
  bind(found2);
  e.mov(record(i, Layout::aux), eax);
  if (!avx2) bind(known);
}

void PredictorCodeGenerator::readState(int i) {
  if (avx2) {
    e.movzx(edx, slotStateByte(i));  // r9d = nibbleSlot mod 16
    e.mov(record(i, Layout::selected), edx);
    return;
  }
  e.mov(edx, nibbleSlot());
  e.and_(edx, 15);
  e.add(eax, edx);
  e.movzx(edx, bytePtr(rsi, rax));
  e.mov(record(i, Layout::selected), edx);
}

void PredictorCodeGenerator::slotState(int i, int sizeBits) {
  loadArrayAddress(rsi, i, Layout::bytes);
  slot(i, sizeBits);
  readState(i);
  loadArrayAddress(rsi, i, Layout::counters);
}

void PredictorCodeGenerator::predictIcm(int i, const uint8_t* cp) {
  slotState(i, cp[1]);
  e.mov(eax, dwordPtr(rsi, rdx, 4));
  e.shr(eax, 8);
  storeLogit(i);
}

void PredictorCodeGenerator::predictMatch(int i, const uint8_t* cp) {
  loadArrayAddress(rsi, i, Layout::bytes);
  e.cmp(record(i, Layout::matchLength), 0);
  const Label matching = jcc(Cond::NE);
  e.mov(p(i), 0);
  const Label done = jmp();

  bind(matching);
  // The predicted bit: bit 7 - selected of the byte matchOffset back.
  e.movImm(ecx, 7);
  e.sub(ecx, record(i, Layout::selected));
  e.mov(eax, record(i, Layout::limit));
  e.sub(eax, record(i, Layout::matchOffset));
  e.aluImm32(AluOp::And, eax, sizeMask(cp[2]));
  e.movzx(eax, bytePtr(rsi, rax));
  e.shr(eax);
  e.and_(eax, 1);
  e.mov(record(i, Layout::aux), eax);
  e.mov(edx, eax);
  e.mov(ecx, record(i, Layout::matchLength));
  e.mov(eax, table(32, Layout::matchStrengthTable, rcx, 4));
  e.test(edx, edx);
  const Label predictsZero = jcc(Cond::E);
  e.neg(eax);
  bind(predictsZero);
  e.and_(eax, 0x7FFF);
  storeLogit(i);
  bind(done);
}

void PredictorCodeGenerator::predictAvg(int i, const uint8_t* cp) {
  // (p[j] * w + p[k] * (256 - w)) >> 8 as ((p[j] - p[k]) * w >> 8) + p[k].
  e.mov(eax, p(cp[1]));
  e.sub(eax, p(cp[2]));
  e.imul(eax, eax, cp[3]);
  e.sar(eax, 8);
  e.add(eax, p(cp[2]));
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::mix2Weight(int i, const uint8_t* cp, Reg to) {
  if (singleWeight(cp)) {
    // Index 0 always, as selected already holds.
    loadArrayAddress(rsi, i, Layout::weights16);
    e.movzx(to, wordPtr(rsi));
    return;
  }
  e.mov(eax, partialByte());
  e.and_(eax, cp[5]);
  e.add(eax, h(i));
  e.aluImm32(AluOp::And, eax, sizeMask(cp[1]));
  e.mov(record(i, Layout::selected), eax);
  loadArrayAddress(rsi, i, Layout::weights16);
  e.movzx(to, wordPtr(rsi, rax, 2));
}

// (w * p[j] + (65536 - w) * p[k]) >> 16 as ((p[j] - p[k]) * w + (p[k] << 16)) >> 16,
// with p[j] in ecx and p[k] in edx; the result in ecx.
template <typename Weight>
void PredictorCodeGenerator::mix2Blend(int i, Weight weight) {
  e.sub(ecx, edx);
  e.imul(ecx, weight);
  e.shl(edx, 16);
  e.add(ecx, edx);
  e.sar(ecx, 16);
  e.mov(p(i), ecx);
}

void PredictorCodeGenerator::predictMix2(int i, const uint8_t* cp) {
  mix2Weight(i, cp);
  e.mov(ecx, p(cp[2]));
  e.mov(edx, p(cp[3]));
  mix2Blend(i, eax);
}

void PredictorCodeGenerator::mixSelect(int i, const uint8_t* cp) {
  e.mov(eax, partialByte());
  e.and_(eax, cp[5]);
  e.add(eax, h(i));
  e.aluImm32(AluOp::And, eax, sizeMask(cp[1]));
  e.imul(eax, eax, cp[3]);
  e.mov(record(i, Layout::selected), eax);
}

// p[i] = the dot product in eax >> 8, clamped.
void PredictorCodeGenerator::mixOutput(int i) {
  shiftClamp(eax, ecx, 8);
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::predictMix(int i, const uint8_t* cp) {
  mixSelect(i, cp);
  loadArrayAddress(rsi, i, Layout::counters);
  e.lea(rsi, qwordPtr(rsi, rax, 4));
  dotProduct(cp[2], cp[3]);
  mixOutput(i);
}

// eax = sum over t < m of (W[t] >> 8) * p[j + t], W at rsi, eight terms at a time:
// weights and inputs both fit 16 bits, so pmaddwd forms the products exactly.
void PredictorCodeGenerator::dotProduct(int j, int m) {
  for (int g = 0; 8 * g < m; ++g) {
    const int r = m - 8 * g < 8 ? m - 8 * g : 8;
    e.movdqu(xmm1, ptr(0, rsi, 32 * g));
    if (r > 3) e.movdqu(xmm2, ptr(0, rsi, 32 * g + 16));
    e.psrad(xmm1, 8);
    if (r > 3) e.psrad(xmm2, 8);
    e.packssdw(xmm1, xmm2);
    e.movdqu(xmm3, p(j + 8 * g));
    if (r > 3) e.movdqu(xmm4, p(j + 8 * g + 4));
    e.packssdw(xmm3, xmm4);
    if (r < 8) {
      // Keep the first r weights; whatever the other words hold then counts for nothing.
      e.pcmpeqd(xmm5, xmm5);
      e.psrldq(xmm5, static_cast<uint8_t>(16 - 2 * r));
      e.pand(xmm1, xmm5);
    }
    if (g == 0) {
      e.movdqu(xmm0, xmm1);
      e.pmaddwd(xmm0, xmm3);
    } else {
      e.movdqu(xmm2, xmm1);
      e.pmaddwd(xmm2, xmm3);
      e.paddd(xmm0, xmm2);
    }
  }
  e.movdqu(xmm1, xmm0);
  e.psrldq(xmm1, 8);
  e.paddd(xmm0, xmm1);
  e.movdqu(xmm1, xmm0);
  e.psrldq(xmm1, 4);
  e.paddd(xmm0, xmm1);
  e.movd(eax, xmm0);
}

void PredictorCodeGenerator::predictIsse(int i, const uint8_t* cp) {
  slotState(i, cp[1]);
  // (w0 * p[j] + w1 * 64) >> 16 with the weight pair of the state.
  e.mov(eax, p(cp[2]));
  e.imul(eax, dwordPtr(rsi, rdx, 8));
  e.mov(ecx, dwordPtr(rsi, rdx, 8, 4));
  e.shl(ecx, 6);
  e.add(eax, ecx);
  e.sar(eax, 16);
  clampSymmetric(eax, ecx, 2047);
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::sseRow(int i, const uint8_t* cp) {
  e.mov(ecx, h(i));
  e.add(ecx, partialByte());
  e.aluImm32(AluOp::And, ecx, sizeMask(cp[1]));
  e.shl(ecx, 5);
}

void PredictorCodeGenerator::sseInputInRange() {
  e.aluImm32(AluOp::Add, eax, 992);
  clampUnsigned(eax, edx, 1983);
}

void PredictorCodeGenerator::predictSse(int i, const uint8_t* cp) {
  sseRow(i, cp);
  e.mov(eax, p(cp[2]));
  sseInputInRange();
  sseInterpolate(i);
}

void PredictorCodeGenerator::sseInterpolate(int i) {
  // The AVX2 tier addresses the row's first counter apart from the input's part, and
  // forms the two products apart: both keep steps off the chain from the input.
  if (avx2) {
    loadArrayAddress(rsi, i, Layout::counters);
    e.lea(rsi, qwordPtr(rsi, rcx, 4));
  }
  e.mov(edx, eax);
  e.and_(edx, 63);
  e.shr(eax, 6);
  e.add(ecx, eax);
  if (avx2) {
    e.mov(ebx, dwordPtr(rsi, rax, 4, 4));
    e.mov(eax, dwordPtr(rsi, rax, 4));
  } else {
    loadArrayAddress(rsi, i, Layout::counters);
    e.mov(eax, dwordPtr(rsi, rcx, 4));
    e.mov(ebx, dwordPtr(rsi, rcx, 4, 4));
  }
  // The nearer of the two counters is the one trained.
  e.cmp(edx, 32);
  e.sbb(ecx, -1);
  e.mov(record(i, Layout::selected), ecx);
  // (hi * w + lo * (64 - w)) >> 13 on the 22-bit probabilities.
  e.shr(eax, 10);
  e.shr(ebx, 10);
  if (avx2) {
    e.imul(ebx, edx);
    e.neg(edx);
    e.add(edx, 64);
    e.imul(eax, edx);
  } else {
    e.sub(ebx, eax);
    e.imul(ebx, edx);
    e.shl(eax, 6);
  }
  e.add(eax, ebx);
  e.shr(eax, 13);
  storeLogit(i);
}

// ---- The AVX2 tier's predict in two passes -----------------------------------------

// The component types whose output the combine pass computes from other outputs.
static bool takesOutputs(int type) {
  return type == kAvg || type == kMix2 || type == kMix || type == kIsse || type == kSse;
}

int PredictorCodeGenerator::gatherThenCombine(const char* pass) {
  // The first combine's input: where that is a CM or ICM, its output stays in ebp
  // (no gather uses it), as the combine starts with a wait for it otherwise.
  int firstInput = -1;
  bool firstFound = false;
  eachComponent([&](int, const uint8_t* cp) {
    const int type = cp[0];
    if (firstFound || !takesOutputs(type)) return;
    firstFound = true;
    if (type == kMix2 || type == kIsse || type == kSse) firstInput = cp[2];
  });
  int inEbp = -1;
  // Gather: each component's own work. CM, ICM and MATCH are complete here.
  const auto gather = [&] {
    pairAtHand = -1;
    eachComponent([&](int i, const uint8_t* cp) {
      const int begin = e.pos;
      if (cp[0] != kConst && cp[0] != kAvg) pairAtHand = -1;
      switch (cp[0]) {
        case kConst:
        case kAvg: break;
        case kCm: predictCm(i, cp); break;
        case kIcm: predictIcm(i, cp); break;
        case kMatch: predictMatch(i, cp); break;
        case kMix2: gatherMix2(i, cp); break;
        case kMix:
          if (!selectAhead) gatherMix(i, cp);
          break;
        case kIsse: gatherIsse(i, cp); pairAtHand = i; break;
        case kSse:
          if (!selectAhead) gatherSse(i, cp);
          break;
      }
      if (i == firstInput && (cp[0] == kCm || cp[0] == kIcm)) {
        e.mov(ebp, eax);
        inEbp = i;
      }
      span(begin, pass, i, cp[0], slotSearch ? " nibble start" : "");
    });
  };
  // Models with slots (ICM, ISSE) get the pass twice: r8d, set at a nibble's start,
  // chooses the form with the slot searches once, instead of a test and a jump over
  // the search in every such component. Both forms end in the same registers.
  bool slots = false;
  eachComponent([&](int, const uint8_t* cp) { slots = slots || cp[0] == kIcm || cp[0] == kIsse; });
  if (slots) {
    const Emitter::Known before = e.known();
    e.test(r8d, r8d);
    const Label searching = jcc(Cond::NE);
    slotSearch = false;
    gather();
    const Label gathered = jmp();
    slotSearch = true;
    e.setKnown(before);
    bind(searching);
    gather();
    bind(gathered);
  } else {
    slotSearch = false;  // nothing searches: the spans keep their plain names
    gather();
    slotSearch = true;
  }
  // Combine: in order, as each needs the outputs before it. Every output is stored;
  // the latest two are read from registers, as their stores may still be on the way.
  std::vector<std::pair<int, const uint8_t*>> order;
  eachComponent([&](int i, const uint8_t* cp) {
    if (takesOutputs(cp[0])) order.emplace_back(i, cp);
  });
  // Whether the combine of component cp reads p[j].
  const auto reads = [](const uint8_t* cp, int j) {
    if (j < 0) return false;
    switch (cp[0]) {
      case kMix: return j >= cp[2] && j < cp[2] + cp[3];
      case kAvg: return j == cp[1] || j == cp[2];
      case kMix2: return j == cp[2] || j == cp[3];
      default: return j == cp[2];
    }
  };
  // The byte functions' training takes its ISSEs' logistics from the lanes this pass
  // fills: the same groups as there, where the last component trains alone.
  if (logisticsHeld) planIsseGroups(true);
  latest = inEbp;
  latestReg = ebp;
  beforeLatest = inEax = -1;
  slotIndexLeftInR9 = true;
  for (PackedInputs& group : packed) group = PackedInputs{};
  nextPacked = 0;
  Reg latestCopy = latestReg;  // where the latest output stays once eax is written
  for (size_t n = 0; n < order.size(); ++n) {
    const auto [i, cp] = order[n];
    const int type = cp[0];
    const int begin = e.pos;
    if (inEax >= 0) {
      beforeLatest = latest;
      beforeLatestReg = latestCopy;
      latest = inEax;
      latestReg = latestCopy = eax;
    }
    // An output that the next combine reads as well is copied out of eax, into the
    // register that this combine does not read from. r9d is free once the slots are
    // found; unless it is needed here, it keeps the slot index for the update.
    if (latestReg.id == eax.id && n + 1 < order.size() && reads(order[n + 1].second, latest)) {
      latestCopy = reads(cp, beforeLatest) && beforeLatestReg.id == ebp.id ? r9d : ebp;
      e.mov(latestCopy, eax);
      if (latestCopy.id == r9d.id) slotIndexLeftInR9 = false;
    }
    switch (type) {
      case kAvg: combineAvg(i, cp); break;
      case kMix2: combineMix2(i, cp); break;
      case kMix: combineMix(i, cp); break;
      case kIsse: combineIsse(i, cp); break;
      case kSse: combineSse(i, cp); break;
    }
    inEax = i;
    pairAtHand = -1;
    span(begin, pass, i, type, " combine");
  }
  return inEax;
}

void PredictorCodeGenerator::gatherIsse(int i, const uint8_t* cp) {
  slotState(i, cp[1]);
  // The weights themselves are read where they are used: the last bit's training has
  // often just written them (the state repeats from bit to bit), and a copy here
  // would put a second store and load between that training and this prediction.
  // The combine finds the pair by the state that readState stored, or where the table
  // lies anywhere, by the pair's address stored here.
  if (arrayFoldable(i, Layout::counters)) return;
  e.lea(rcx, qwordPtr(rsi, rdx, 8));
  e.mov(gatheredAddress(i), rcx);
}

void PredictorCodeGenerator::combineIsse(int i, const uint8_t* cp) {
  // (w0 * p[j] + w1 * 64) >> 16, clamped.
  input(eax, cp[2]);
  Mem w0 = dwordPtr(rdx), w1 = dwordPtr(rdx, 4);
  if (arrayFoldable(i, Layout::counters)) {
    if (i != pairAtHand) e.mov(edx, record(i, Layout::selected));
    loadArrayAddress(rsi, i, Layout::counters);  // no code: the table's address is known
    w0 = dwordPtr(rsi, rdx, 8);
    w1 = dwordPtr(rsi, rdx, 8, 4);
  } else if (i == pairAtHand) {
    w0 = dwordPtr(rcx);
    w1 = dwordPtr(rcx, 4);
  } else {
    e.mov(rdx, gatheredAddress(i));
  }
  e.imul(eax, w0);
  e.mov(ecx, w1);
  e.shl(ecx, 6);
  e.add(eax, ecx);
  shiftClamp(eax, ecx, 16);
  e.mov(p(i), eax);
  Xmm held{};
  if (heldLogistic(i, held)) {
    // The training's logistic(p[i]), into the lane its group's training reads.
    e.lea(ecx, ptr(0, rax, 2048));
    e.movzx(ecx, table(16, Layout::logisticTable, rcx, 2));
    insertLane(held, ecx, isseGroupLane[i]);
  }
}

// The weight of one chosen by the context; a single weight the combine reads itself.
void PredictorCodeGenerator::gatherMix2(int i, const uint8_t* cp) {
  if (singleWeight(cp)) return;
  mix2Weight(i, cp);
  e.mov(gathered(i, 0), eax);
}

void PredictorCodeGenerator::combineMix2(int i, const uint8_t* cp) {
  // (w * p[j] + (65536 - w) * p[k]) >> 16 as written: the two products do not wait
  // for each other, where the difference form waits for both inputs before its
  // product. The sums are equal in 32 bits, so the results are. 65536 - w is formed
  // from the weight, which is known before either input.
  // A single weight is read here, into ebx (free in the combine pass): eax may
  // still hold an input.
  const bool weightHere = singleWeight(cp);
  if (weightHere) mix2Weight(i, cp, ebx);
  input(ecx, cp[2]);
  e.movImm(edx, 65536);
  if (weightHere) {
    e.imul(ecx, ebx);
    e.sub(edx, ebx);
  } else {
    e.imul(ecx, gathered(i, 0));
    e.sub(edx, gathered(i, 0));
  }
  withInput(cp[3], [&](const auto& value) { e.imul(edx, value); });
  e.lea(eax, qwordPtr(rcx, rdx));
  e.sar(eax, 16);
  e.mov(p(i), eax);
}

void PredictorCodeGenerator::gatherMix(int i, const uint8_t* cp) { mixSelect(i, cp); }

void PredictorCodeGenerator::combineMix(int i, const uint8_t* cp) {
  loadArrayAddress(rsi, i, Layout::counters);
  e.mov(ecx, record(i, Layout::selected));
  e.lea(rsi, qwordPtr(rsi, rcx, 4));
  dotProductPacked(cp[2], cp[3]);
  mixOutput(i);
}

Ymm PredictorCodeGenerator::packInputs(int first, uint8_t lanes) {
  int k = 0;
  while (k < 4 && packed[k].first != first) ++k;
  if (k == 4) {
    k = nextPacked;
    nextPacked = (nextPacked + 1) % 4;
    packed[k] = PackedInputs{first, 0};
  }
  const Ymm y{static_cast<uint8_t>(2 + k)};
  const uint8_t have = packed[k].lanes;
  const uint8_t missing = lanes & ~have;
  for (int half = 0; half < 2; ++half) {
    const int want = (missing >> (4 * half)) & 15;
    if (want == 0) continue;
    const bool kept = ((have >> (4 * half)) & 15) != 0;
    // A 128-bit write clears the upper half: the lower half is built in place only
    // while the upper holds nothing; otherwise, like the upper, in xmm1 (free until
    // the product is loaded), then put in place. A fresh half starts from zero, which
    // also breaks any wait on the register's last use.
    const bool inPlace = half == 0 && (have & 0xF0) == 0;
    const Xmm x{inPlace ? y.id : uint8_t{1}};
    // A fresh half whose first lane is wanted starts with it: vmovd zeroes the rest.
    const bool startsWithLane0 = !kept && (want & 1) != 0;
    if (!kept && !startsWithLane0)
      e.vpxor(x, x, x);
    else if (kept && !inPlace)
      e.vextracti128(x, y, static_cast<uint8_t>(half));
    for (int t = 0; t < 4; ++t) {
      if ((want >> t & 1) == 0) continue;
      const int j = first + 4 * half + t;
      withInput(j, [&](const auto& value) {
        if (t == 0 && startsWithLane0)
          e.vmovd(x, value);
        else
          e.vpinsrd(x, x, value, static_cast<uint8_t>(t));
      });
    }
    if (!inPlace) e.vinserti128(y, y, x, static_cast<uint8_t>(half));
  }
  packed[k].lanes = have | missing;
  return y;
}

// The AVX2 dot product over packed inputs: eax = sum over t < m of (W[t] >> 8) * p[j + t],
// W at rsi, each product exact in 32 bits as the interpreter forms it. The latest two
// outputs, just computed, enter as scalar terms added at the end, so the vector part
// need not wait for them; their lanes, and those past the m-th, are set to zero after
// the multiplication.
void PredictorCodeGenerator::dotProductPacked(int j, int m) {
  std::vector<int> late;
  // The latest output's term last: it is the one the chain of components waits for.
  for (int t : {beforeLatest, latest})
    if (t >= j && t < j + m && m > 1) late.push_back(t);
  // The late terms in ecx and edx, formed before eax (which may hold an input) takes
  // the sum.
  const Reg term[2] = {ecx, edx};
  for (size_t k = 0; k < late.size(); ++k) {
    e.mov(term[k], dwordPtr(rsi, 4 * (late[k] - j)));
    e.sar(term[k], 8);
    withInput(late[k], [&](const auto& value) { e.imul(term[k], value); });
  }
  for (int g = 0; 8 * g < m; ++g) {
    const int r = m - 8 * g < 8 ? m - 8 * g : 8;
    uint8_t lanes = static_cast<uint8_t>((1u << r) - 1);
    for (int t : late)
      if (t >= j + 8 * g && t < j + 8 * g + 8) lanes &= static_cast<uint8_t>(~(1u << (t - j - 8 * g)));
    const Ymm product = g == 0 ? ymm0 : ymm1;
    if (lanes == 0) {
      // Nothing but late inputs here: the group adds nothing to the vector part.
      if (g == 0) e.vpxor(xmm0, xmm0, xmm0);
      continue;
    }
    const Ymm inputs = packInputs(j + 8 * g, lanes);
    e.vmovdqu(product, ptr(0, rsi, 32 * g));
    e.vpsrad(product, product, 8);
    e.vpmulld(product, product, inputs);
    if (lanes != 0xFF) e.vpblendd(product, product, tierConstant(16), static_cast<uint8_t>(~lanes));
    if (g > 0) e.vpaddd(ymm0, ymm0, ymm1);
  }
  e.vextracti128(xmm1, ymm0, 1);
  e.vpaddd(xmm0, xmm0, xmm1);
  e.vpshufd(xmm1, xmm0, 0x4E);
  e.vpaddd(xmm0, xmm0, xmm1);
  e.vpshufd(xmm1, xmm0, 0xB1);
  e.vpaddd(xmm0, xmm0, xmm1);
  e.vmovd(eax, xmm0);
  for (size_t k = 0; k < late.size(); ++k) e.add(eax, term[k]);
}

void PredictorCodeGenerator::gatherSse(int i, const uint8_t* cp) {
  sseRow(i, cp);
  e.mov(gathered(i, 0), ecx);
}

void PredictorCodeGenerator::combineSse(int i, const uint8_t* cp) {
  // eax = p[j] + 992 clamped to 0..1983, the bounds tested on p[j] itself: the sum
  // is formed alongside the comparisons instead of before them.
  input(edx, cp[2]);
  e.lea(eax, ptr(0, rdx, 992));
  e.movImm(ebx, 1983);
  e.xor_(ecx, ecx);
  e.cmp(edx, 991);
  e.cmovcc(Cond::G, eax, ebx);
  e.cmp(edx, -992);
  e.cmovcc(Cond::L, eax, ecx);
  if (Reg held{}; rowHeld(i, held))
    e.mov(ecx, held);
  else
    e.mov(ecx, gathered(i, 0));
  sseInterpolate(i);
}

void PredictorCodeGenerator::combineAvg(int i, const uint8_t* cp) {
  // ((p[j] - p[k]) * w >> 8) + p[k].
  input(ecx, cp[2]);
  input(eax, cp[1]);
  e.sub(eax, ecx);
  e.imul(eax, eax, cp[3]);
  e.sar(eax, 8);
  e.add(eax, ecx);
  e.mov(p(i), eax);
}

}  // namespace libvelt::x86::predictor_code

#endif
