// The predictor code generator's update side: every component type's training, and the
// AVX2 tier's prefetches.
#include "libvelt/predictor.h"

#ifdef VELT_HAVE_JIT

#include "libvelt/x86/predictor_codegen.h"

namespace libvelt::x86::predictor_code {

// ---- Update -----------------------------------------------------------------------

// CM and SSE: the selected counter moves toward the bit by its count's rate, and the
// count grows while below the limit (the carry of the compare adds the 1).
void PredictorCodeGenerator::trainCounter(int i, uint32_t mask, int32_t limit) {
  if (avx2) {
    // The counter addressed by index each time and the rate multiplied from the table.
    loadArrayAddress(rsi, i, Layout::counters);
    e.mov(ebx, record(i, Layout::selected));
    e.aluImm32(AluOp::And, ebx, mask);
    e.mov(eax, dwordPtr(rsi, rbx, 4));
    e.mov(edx, eax);
    e.shr(eax, 17);
    e.mov(ecx, r8d);
    e.sub(ecx, eax);
    e.aluImm32(AluOp::And, edx, 0x3FF);
    e.imul(ecx, table(32, Layout::rateTable, rdx, 4));
    e.aluImm32(AluOp::And, ecx, 0xFFFFFC00u);
    e.cmp(edx, limit);
    e.adc(dwordPtr(rsi, rbx, 4), ecx);
    return;
  }
  loadArrayAddress(rsi, i, Layout::counters);
  e.mov(eax, record(i, Layout::selected));
  e.aluImm32(AluOp::And, eax, mask);
  e.lea(rsi, qwordPtr(rsi, rax, 4));
  e.mov(eax, dwordPtr(rsi));
  e.mov(edx, eax);
  e.shr(eax, 17);
  targetMinus(eax);
  e.aluImm32(AluOp::And, edx, 0x3FF);
  e.mov(eax, table(32, Layout::rateTable, rdx, 4));
  e.imul(ecx, eax);
  e.aluImm32(AluOp::And, ecx, 0xFFFFFC00u);
  e.cmp(edx, limit);
  e.adc(dwordPtr(rsi), ecx);
}

void PredictorCodeGenerator::advanceState(int i) {
  if (avx2) {
    // The state byte is the one predict read into selected: the next state's lookup
    // need not wait for the table's address and the byte's load.
    e.mov(edx, record(i, Layout::selected));
    e.movzx(ebx, bytePtr(r10, rdx, 4));
    e.mov(eax, record(i, Layout::aux));
    loadArrayAddress(rsi, i, Layout::bytes);
    e.mov(slotStateByte(i), bl);  // r9d = nibbleSlot mod 16
    return;
  }
  e.mov(eax, nibbleSlot());
  e.and_(eax, 15);
  e.add(eax, record(i, Layout::aux));
  loadArrayAddress(rsi, i, Layout::bytes);
  e.movzx(edx, bytePtr(rsi, rax));
  e.lea(ebx, ptr(0, rbp, rdx, 4));
  e.movzx(ebx, table(8, Layout::stateTable, rbx, 1));
  e.mov(bytePtr(rsi, rax), bl);
}

void PredictorCodeGenerator::updateIcm(int i) {
  advanceState(i);
  loadArrayAddress(rsi, i, Layout::counters);
  if (avx2) {
    e.mov(eax, dwordPtr(rsi, rdx, 4));
    e.shr(eax, 8);
    e.mov(ecx, r8d);
    e.sub(ecx, eax);
    e.sar(ecx, 2);
    e.add(dwordPtr(rsi, rdx, 4), ecx);
    return;
  }
  e.lea(rsi, qwordPtr(rsi, rdx, 4));
  e.mov(eax, dwordPtr(rsi));
  e.shr(eax, 8);
  targetMinus(eax);
  e.sar(ecx, 2);
  e.add(dwordPtr(rsi), ecx);
}

// MATCH: the bit of a byte after which the history line the byte's end will compare
// is prefetched; four bits leave the pointer's own prefetch time to arrive (measured
// on the built-in levels).
constexpr int kMatchHistoryBit = 5;

void PredictorCodeGenerator::updateMatch(int i, const uint8_t* cp) {
  const uint32_t indexMask = sizeMask(cp[1]);
  const uint32_t bufferMask = sizeMask(cp[2]);
  loadArrayAddress(rsi, i, Layout::bytes);
  // The AVX2 tier needs the pointer table only once a byte is complete, and sets its
  // address there.
  if (!avx2) loadArrayAddress(rbx, i, Layout::counters);
  // A mispredicted bit ends the match.
  e.cmp(record(i, Layout::aux), ebp);
  const Label predicted = jcc(Cond::E);
  e.mov(record(i, Layout::matchLength), 0);
  bind(predicted);
  // The current byte is assembled in place at the write position.
  e.mov(eax, record(i, Layout::limit));
  e.movzx(edx, bytePtr(rsi, rax));
  e.lea(edx, ptr(0, rbp, rdx, 2));
  e.mov(bytePtr(rsi, rax), dl);
  e.mov(ecx, record(i, Layout::selected));
  e.inc(ecx);
  e.and_(ecx, 7);
  e.mov(record(i, Layout::selected), ecx);
  Label midByte;
  if (avx2) {
    // What the byte's end will read, from tables too large for the caches: after the
    // first bit the pointer for this byte's context (known from here on), and once
    // that has had time to arrive the line of history it points into. A load any
    // earlier would wait for memory itself.
    e.movImm(edx, 1u | 1u << 1 | 1u << kMatchHistoryBit);
    e.bt(edx, ecx);
    midByte = jcc(Cond::AE);
    loadArrayAddress(rbx, i, Layout::counters);
    e.mov(edx, h(i));
    e.aluImm32(AluOp::And, edx, indexMask);
    e.cmp(ecx, 1);
    const Label firstBit = jcc(Cond::E);
    const Label complete = jcc(Cond::B);
    e.mov(edx, dwordPtr(rbx, rdx, 4));
    e.dec(edx);
    e.aluImm32(AluOp::And, edx, bufferMask);
    e.prefetcht0(bytePtr(rsi, rdx));
    e.jmp32(midByte);
    bind(firstBit);
    e.prefetcht0(bytePtr(rbx, rdx, 4));
    e.jmp32(midByte);
    bind(complete);
  } else {
    midByte = jcc(Cond::NE);
  }

  // A byte is complete: advance the write position.
  e.inc(eax);
  e.aluImm32(AluOp::And, eax, bufferMask);
  e.mov(record(i, Layout::limit), eax);
  e.cmp(record(i, Layout::matchLength), 0);
  const Label inProgress = jcc(Cond::NE);

  // Look for a new match where this context was last seen.
  e.mov(ecx, h(i));
  e.aluImm32(AluOp::And, ecx, indexMask);
  e.mov(edx, eax);
  e.sub(edx, dwordPtr(rbx, rcx, 4));
  e.mov(record(i, Layout::matchOffset), edx);
  e.test(edx, bufferMask);
  const Label noMatch = jcc(Cond::E);
  e.push(rbx);
  e.mov(ebx, eax);
  e.sub(ebx, edx);  // ebx walks the matched data, edx the recent data
  e.mov(edx, eax);
  e.xor_(ecx, ecx);
  const int loop = e.pos;
  e.aluImm32(AluOp::Cmp, ecx, 255);
  const Label longest = jcc(Cond::E);
  e.dec(edx);
  e.aluImm32(AluOp::And, edx, bufferMask);
  e.dec(ebx);
  e.aluImm32(AluOp::And, ebx, bufferMask);
  e.mov(al, bytePtr(rsi, rdx));
  e.cmp(al, bytePtr(rsi, rbx));
  const Label differs = jcc(Cond::NE);
  e.inc(ecx);
  e.jmp32To(loop);
  bind(longest);
  bind(differs);
  e.pop(rbx);
  e.mov(record(i, Layout::matchLength), ecx);
  const Label searched = jmp();

  bind(inProgress);
  e.mov(eax, record(i, Layout::matchLength));
  e.aluImm32(AluOp::Cmp, eax, 255);
  e.adc(eax, 0);
  e.mov(record(i, Layout::matchLength), eax);

  bind(searched);
  bind(noMatch);
  // Remember where this context's byte ended.
  e.mov(ecx, h(i));
  e.aluImm32(AluOp::And, ecx, indexMask);
  e.mov(eax, record(i, Layout::limit));
  e.mov(dwordPtr(rbx, rcx, 4), eax);
  bind(midByte);
}

void PredictorCodeGenerator::updateMix2(int i, const uint8_t* cp) {
  logisticError(i);
  e.imul(ecx, ecx, cp[4]);
  e.sar(ecx, 5);
  e.mov(eax, p(cp[2]));
  e.sub(eax, p(cp[3]));
  e.imul(eax, ecx);
  e.aluImm32(AluOp::Add, eax, 4096);
  e.sar(eax, 13);
  loadArrayAddress(rsi, i, Layout::weights16);
  const bool single = singleWeight(cp);
  const Mem weight = single ? wordPtr(rsi) : wordPtr(rsi, rdx, 2);
  if (!single) e.mov(edx, record(i, Layout::selected));
  e.movzx(ecx, weight);
  e.add(eax, ecx);
  if (avx2) {
    // Unsigned saturation of the signed dword is the clamp to 0..65535.
    e.vmovd(xmm0, eax);
    e.vpackusdw(xmm0, xmm0, xmm0);
    e.vpextrw(weight, xmm0, 0);
    return;
  }
  clampUnsigned(eax, ecx, 65535);
  e.mov(wordPtr(rsi, rdx, 2), ax);
}

void PredictorCodeGenerator::updateMix(int i, const uint8_t* cp) {
  const int j = cp[2], m = cp[3];
  logisticError(i);
  e.imul(ecx, ecx, cp[4]);
  e.sar(ecx, 4);
  loadArrayAddress(rsi, i, Layout::counters);
  e.mov(eax, record(i, Layout::selected));
  if (avx2) {
    trainMixAvx2(j, m);
    return;
  }
  e.lea(rsi, qwordPtr(rsi, rax, 4));
  for (int t = 0; t < m; ++t) {
    if (t > 0) e.add(rsi, 4);
    e.mov(eax, p(j + t));
    e.imul(eax, ecx);
    e.aluImm32(AluOp::Add, eax, 4096);
    e.sar(eax, 13);
    e.add(eax, dwordPtr(rsi));
    clampSymmetric(eax, edx, 524287);
    e.mov(dwordPtr(rsi), eax);
  }
}

void PredictorCodeGenerator::loadTrainingConstants() {
  if (trainingConstantsLoaded) return;
  broadcastTrainingConstants();
  trainingConstantsLoaded = true;
}

void PredictorCodeGenerator::broadcastTrainingConstants() {
  e.vpbroadcastd(roundingReg, tierConstant(0));
  e.vpbroadcastd(highReg, tierConstant(1));
  e.vpbroadcastd(lowReg, tierConstant(2));
}

// The AVX2 tier's training, eight weights at a time with the scalar steps lane by
// lane: the 32-bit product with the error in ecx, + 4096, arithmetic shift by 13, the
// weight added, then the clamp to -524288..524287. The weights lie at rsi + 4 * rax.
// In a last partial group the lanes past the m-th keep the values just read, so
// writing all eight changes nothing there (the spare bytes after every array's end
// cover the overhang).
void PredictorCodeGenerator::trainMixAvx2(int j, int m) {
  loadTrainingConstants();
  e.vmovd(xmm5, ecx);
  e.vpbroadcastd(ymm5, xmm5);
  for (int g = 0; 8 * g < m; ++g) {
    const int r = m - 8 * g < 8 ? m - 8 * g : 8;
    const Mem weights = ptr(0, rsi, rax, 4, 32 * g);
    e.vpmulld(ymm0, ymm5, p(j + 8 * g));
    e.vpaddd(ymm0, ymm0, roundingReg);
    e.vpsrad(ymm0, ymm0, 13);
    if (r < 8) {
      e.vmovdqu(ymm1, weights);
      e.vpaddd(ymm0, ymm0, ymm1);
    } else {
      e.vpaddd(ymm0, ymm0, weights);
    }
    e.vpminsd(ymm0, ymm0, highReg);
    e.vpmaxsd(ymm0, ymm0, lowReg);
    if (r < 8) e.vpblendd(ymm0, ymm1, ymm0, static_cast<uint8_t>((1 << r) - 1));
    e.vmovdqu(weights, ymm0);
  }
}

// Prefetches only read, so they change no result; they let the misses of all the
// components overlap instead of waiting one after another.

// ICM and ISSE tables of 2^this slots and more (4 MB) miss the caches.
constexpr int kPrefetchAheadBits = 16;

// A nibble's slot line lies at (h + 16 * partial byte) * 16. With term = 16 * q << u,
// where q is the partial byte's known part and u bits of it are still to come, the
// line is one of the 2^u = count lines from (h + term) * 16 on, 256 bytes apart.
void PredictorCodeGenerator::prefetchSlotLines(int i, int sizeBits, Reg term, int count) {
  const uint32_t slotMask = static_cast<uint32_t>((uint64_t{64} << sizeBits) - 16);
  e.mov(ecx, contextOf(i));
  e.add(ecx, term);
  e.shl(ecx, 4);
  loadArrayAddress(rsi, i, Layout::bytes);
  for (int k = 0; k < count; ++k) {
    if (k == 0)
      e.mov(edx, ecx);
    else
      e.lea(edx, ptr(0, rcx, 256 * k));
    e.aluImm32(AluOp::And, edx, slotMask);
    e.prefetcht0(bytePtr(rsi, rdx));
  }
}

void PredictorCodeGenerator::prefetchNibbleLines() {
  eachComponent([&](int i, const uint8_t* cp) {
    if (cp[0] == kIcm || cp[0] == kIsse) prefetchSlotLines(i, cp[1], eax, 1);
  });
}

void PredictorCodeGenerator::prefetchRows(bool select) {
  eachComponent([&](int i, const uint8_t* cp) {
    if (cp[0] == kSse) {
      e.mov(ecx, contextOf(i));
      e.add(ecx, eax);
      e.aluImm32(AluOp::And, ecx, sizeMask(cp[1]));
      e.shl(ecx, 5);
      if (Reg held{}; select && rowHeld(i, held))
        e.mov(held, ecx);
      else if (select)
        e.mov(gathered(i, 0), ecx);
      loadArrayAddress(rsi, i, Layout::counters);
      e.prefetcht0(bytePtr(rsi, rcx, 4));
      e.prefetcht0(bytePtr(rsi, rcx, 4, 64));
    } else if (cp[0] == kMix) {
      const int m = cp[3];
      e.mov(ecx, eax);
      e.and_(ecx, cp[5]);
      e.add(ecx, contextOf(i));
      e.aluImm32(AluOp::And, ecx, sizeMask(cp[1]));
      e.imul(ecx, ecx, m);
      if (select) e.mov(record(i, Layout::selected), ecx);
      loadArrayAddress(rsi, i, Layout::counters);
      e.prefetcht0(bytePtr(rsi, rcx, 4));
      // Arrays are 64-byte aligned: a set of 2, 4, 8 or 16 weights lies in one line.
      if (64 % (4 * m) != 0) e.prefetcht0(bytePtr(rsi, rcx, 4, 4 * (m - 1)));
    }
  });
}

bool PredictorCodeGenerator::rowHeld(int i, Reg& reg) {
  if (!selectAhead) return false;
  int before = 0;
  eachComponent([&](int j, const uint8_t* cp) { before += j < i && cp[0] == kSse; });
  if (before >= 2) return false;
  reg = before == 0 ? r10d : r11d;
  return true;
}

void PredictorCodeGenerator::prefetchSlots() {
  e.xor_(r8d, r8d);
  e.mov(eax, partialByte());
  e.cmp(eax, 1);
  const Label atStart = jcc(Cond::E);
  e.mov(ecx, eax);
  e.and_(ecx, 0xF0);
  e.cmp(ecx, 0x10);
  const Label midNibble = jcc(Cond::NE);
  bind(atStart);
  e.movImm(r8d, 1);
  e.shl(eax, 4);
  prefetchNibbleLines();
  e.cmp(eax, 16);
  const Label secondNibble = jcc(Cond::NE);
  // A new byte: hcomp has just set the contexts, so the first bit's rows and weights
  // were not known a bit ahead.
  e.movImm(eax, 1);
  prefetchRows();
  bind(secondNibble);
  bind(midNibble);
}

// How many candidate lines of the second nibble may be prefetched at once, over all
// the large tables: more only queue behind each other and behind the misses of the bit
// itself (measured on the built-in levels).
constexpr int kPrefetchCandidateLines = 32;

void PredictorCodeGenerator::prefetchNextBit() {
  int largeTables = 0;
  eachComponent([&](int, const uint8_t* cp) {
    if ((cp[0] == kIcm || cp[0] == kIsse) && cp[1] >= kPrefetchAheadBits) ++largeTables;
  });
  e.mov(eax, partialByte());
  e.lea(eax, ptr(0, rbp, rax, 2));
  Label byteDone;
  if (!bitEndsNoByte) {
    e.cmp(eax, 256);
    byteDone = jcc(Cond::AE);
  }
  prefetchRows(selectAhead);
  if (largeTables > 0) {
    // With k bits of the byte known, the second nibble's line is one of 2^(4 - k) in
    // each large table: all of them, as early as their number allows.
    int k = 1;
    while (k < 3 && largeTables * (16 >> k) >= kPrefetchCandidateLines) ++k;
    e.lea(edx, ptr(0, rax, -(1 << k)));
    e.aluImm32(AluOp::Cmp, edx, 1u << k);
    const Label otherBit = jcc(Cond::AE);
    // The encoder may have fetched this byte's second nibble lines during the last.
    Label fetched;
    if (nextContextsKnown) {
      e.cmp(dwordPtr(r12, CodingLayout::fetchedAhead), 0);
      fetched = jcc(Cond::NE);
    }
    e.mov(ebx, eax);
    e.shl(ebx, static_cast<uint8_t>(8 - k));
    eachComponent([&](int i, const uint8_t* cp) {
      if ((cp[0] == kIcm || cp[0] == kIsse) && cp[1] >= kPrefetchAheadBits)
        prefetchSlotLines(i, cp[1], ebx, 16 >> k);
    });
    if (nextContextsKnown) bind(fetched);
    bind(otherBit);
  }
  if (nextContextsKnown) prefetchNextByte();
  if (!bitEndsNoByte) bind(byteDone);
  partialByteInEax = true;
}

// The bits of a byte known when the encoder prefetches the next byte's first lines:
// the first nibble, so that they arrive during the second (two, three, five and six
// bits measured slower on the built-in levels).
constexpr int kNextByteKnownBits = 4;

void PredictorCodeGenerator::prefetchNextByte() {
  // eax = the partial byte after this bit, and again on the way out.
  e.lea(edx, ptr(0, rax, -(1 << kNextByteKnownBits)));
  e.aluImm32(AluOp::Cmp, edx, 1u << kNextByteKnownBits);
  const Label otherBit = jcc(Cond::AE);
  e.mov(rbx, qwordPtr(r12, CodingLayout::next));
  e.test(rbx, rbx);
  const Label unknown = jcc(Cond::E);
  contextsAtRbx = true;
  e.movImm(eax, 16);  // 16 * the partial byte at a byte's start
  prefetchNibbleLines();
  // Where the next byte itself is known, its second nibble's lines as well.
  e.mov(eax, dwordPtr(r12, CodingLayout::nextByte));
  e.test(eax, eax);
  const Label byteUnknown = jcc(Cond::S);
  e.shr(eax, 4);
  e.alu(AluOp::Or, eax, 16);
  e.shl(eax, 4);
  prefetchNibbleLines();
  bind(byteUnknown);
  e.movImm(eax, 1);
  prefetchRows();
  contextsAtRbx = false;
  e.mov(eax, partialByte());
  e.lea(eax, ptr(0, rbp, rax, 2));
  bind(unknown);
  bind(otherBit);
}

void PredictorCodeGenerator::planIsseGroups(bool lastAlone) {
  isseGroupLast.assign(256, -1);
  isseGroupLane.assign(256, -1);
  isseGroupNumber.assign(256, -1);
  isseGroups = 0;
  std::vector<int> group;
  const auto close = [&] {
    if (group.size() >= 2) {
      for (size_t k = 0; k < group.size(); ++k) {
        isseGroupLast[group[k]] = group.back();
        isseGroupLane[group[k]] = static_cast<int>(k);
        isseGroupNumber[group[k]] = isseGroups;
      }
      ++isseGroups;
    }
    group.clear();
  };
  eachComponent([&](int i, const uint8_t* cp) {
    if (cp[0] == kIsse && !(lastAlone && i == lastComponent())) {
      group.push_back(i);
      if (group.size() == kIsseLanes) close();
    } else if (cp[0] == kIsse || cp[0] == kMix || cp[0] == kMix2) {
      close();
    }
  });
  close();
}

void PredictorCodeGenerator::updateIsse(int i, const uint8_t* cp) {
  // The weights belong to the state read before this bit, which edx keeps.
  advanceState(i);
  loadArrayAddress(rsi, i, Layout::counters);
  if (avx2 && isseGroupLane[i] >= 0) {
    // The pair into its lanes (pairs 0 and 1 in xmm0, 2 and 3 in xmm1), the logistic
    // of the ISSE's own output into dword lane of xmm5.
    const int lane = isseGroupLane[i];
    const Mem pair = ptr(64, rsi, rdx, 8);
    const Xmm half = lane < 2 ? xmm0 : xmm1;
    if (lane % 2 == 0) {
      e.vmovq(half, pair);
    } else {
      e.vpinsrq(half, half, pair, 1);
    }
    Xmm held{};
    if (!heldLogistic(i, held)) {
      e.movzx(eax, logisticOfOutput(i));
      insertLane(xmm5, eax, lane);
    }
    if (isseGroupLast[i] == i) trainIsseGroup(i);
    return;
  }
  logisticError(i);
  if (avx2) {
    // Both weights of the pair in one register: w0 gains (p[j] * err + 4096) >> 13 and
    // w1 (err + 16) >> 5, which is (256 * err + 4096) >> 13 exactly (err is a 17-bit
    // difference, so 256 * err cannot overflow).
    loadTrainingConstants();
    e.mov(eax, p(cp[2]));
    e.imul(eax, ecx);
    e.shl(ecx, 8);
    e.vmovd(xmm0, eax);
    e.vpinsrd(xmm0, xmm0, ecx, 1);
    e.vpaddd(xmm0, xmm0, Xmm{roundingReg.id});
    e.vpsrad(xmm0, xmm0, 13);
    const Mem pair = ptr(64, rsi, rdx, 8);
    e.vmovq(xmm1, pair);
    e.vpaddd(xmm0, xmm0, xmm1);
    e.vpminsd(xmm0, xmm0, Xmm{highReg.id});
    e.vpmaxsd(xmm0, xmm0, Xmm{lowReg.id});
    e.vmovq(pair, xmm0);
    return;
  }
  e.mov(eax, p(cp[2]));
  e.imul(eax, ecx);
  e.aluImm32(AluOp::Add, eax, 4096);
  e.sar(eax, 13);
  e.add(eax, dwordPtr(rsi, rdx, 8));
  clampSymmetric(eax, ebx, 524287);
  e.mov(dwordPtr(rsi, rdx, 8), eax);
  e.add(ecx, 16);
  e.sar(ecx, 5);
  e.add(ecx, dwordPtr(rsi, rdx, 8, 4));
  clampSymmetric(ecx, ebx, 524287);
  e.mov(dwordPtr(rsi, rdx, 8, 4), ecx);
}

// Lanes 2k and 2k + 1 hold member k's two weights, and the steps are those of one
// ISSE's pair: w0 gains (p[j] * err + 4096) >> 13 and w1 (256 * err + 4096) >> 13, then
// the clamp. The lanes past the last member compute on whatever they hold and are not
// stored.
void PredictorCodeGenerator::trainIsseGroup(int last) {
  std::vector<int> members, inputs;
  eachComponent([&](int k, const uint8_t* cp) {
    if (isseGroupLast[k] == last) {
      members.push_back(k);
      inputs.push_back(cp[2]);
    }
  });
  const int m = static_cast<int>(members.size());
  loadTrainingConstants();
  if (m > 2) e.vinserti128(ymm0, ymm0, xmm1, 1);
  // The errors bit * 32767 - logistic(p[i]), each twice.
  Xmm logistics = xmm5;
  heldLogistic(last, logistics);
  e.vmovd(xmm1, r8d);
  e.vpbroadcastd(ymm1, xmm1);
  e.vpsubd(ymm5, ymm1, Ymm{logistics.id});
  e.vpmovzxdq(ymm5, xmm5);
  e.vpshufd(ymm5, ymm5, 0xA0);
  // The inputs p[j], each beside a 256; outputs side by side load as one.
  bool consecutive = true;
  for (int k = 1; k < m; ++k) consecutive = consecutive && inputs[k] == inputs[0] + k;
  if (consecutive) {
    e.vpmovzxdq(ymm1, p(inputs[0]));
  } else {
    e.vmovd(xmm1, p(inputs[0]));
    for (int k = 1; k < m; ++k) e.vpinsrd(xmm1, xmm1, p(inputs[k]), static_cast<uint8_t>(k));
    e.vpmovzxdq(ymm1, xmm1);
  }
  e.vpblendd(ymm1, ymm1, tierConstant(24), 0xAA);
  e.vpmulld(ymm1, ymm1, ymm5);
  e.vpaddd(ymm1, ymm1, roundingReg);
  e.vpsrad(ymm1, ymm1, 13);
  e.vpaddd(ymm0, ymm0, ymm1);
  e.vpminsd(ymm0, ymm0, highReg);
  e.vpmaxsd(ymm0, ymm0, lowReg);
  if (m > 2) e.vextracti128(xmm1, ymm0, 1);
  for (int k = 0; k < m; ++k) {
    loadArrayAddress(rsi, members[k], Layout::counters);
    e.mov(edx, record(members[k], Layout::selected));
    const Mem pair = ptr(64, rsi, rdx, 8);
    const Xmm half = k < 2 ? xmm0 : xmm1;
    if (k % 2 == 0) {
      e.vmovq(pair, half);
    } else {
      e.vpextrq(pair, half, 1);
    }
  }
}

}  // namespace libvelt::x86::predictor_code

#endif
