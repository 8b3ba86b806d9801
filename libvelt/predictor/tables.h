// Fillers for the predictor's fixed tables. Every entry is exact: encoder and decoder
// must derive bit-identical predictions from them.
#ifndef LIBVELT_PREDICTOR_TABLES_H
#define LIBVELT_PREDICTOR_TABLES_H

#include <cstdint>

namespace libvelt {

// [n] = 2048 / n, [0] = 0: the strength of a match of length n.
void fillMatchStrengthTable(int32_t table[256]);
// [n] = 2 * (2^17 / (2n + 3)): a counter with count n moves by about 1/(n + 1.5).
void fillRateTable(int32_t table[1024]);
// [x + 2048] = floor(32768 / (1 + e^(-x/64))) for x = -2048..2047.
void fillLogisticTable(uint16_t table[4096]);
// [p] = round(64 * ln((p + 0.5) / (32767.5 - p))), antisymmetric around 16383.5.
void fillLogitTable(int16_t table[32768]);

}  // namespace libvelt

#endif
