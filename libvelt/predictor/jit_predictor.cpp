// Placeholder until the predictor code generator lands.
#include "libvelt/predictor.h"

namespace libvelt {

int Predictor::generateCode() { return 0; }
int Predictor::predictGenerated() { return predictInterpreted(); }
void Predictor::updateGenerated(int bit) { updateInterpreted(bit); }

}  // namespace libvelt
