// VeltlMachine state: construction, header reading and writing, initialisation and
// output buffering.
#include "libvelt/machine.h"

namespace libvelt {


VeltlMachine::VeltlMachine() { outBuffer.resize(kOutBufferSize); }

VeltlMachine::~VeltlMachine() { allocx(machineCode, 0); }

void VeltlMachine::clear() {
  compEnd = progStart = progEnd = 0;
  a = b = c = d = 0;
  f = 0;
  pc = 0;
  header.resize(0);
  H.resize(0);
  M.resize(0);
  R.resize(0);
  outCount = 0;
  pendingError = nullptr;
  allocx(machineCode, 0);
}

int VeltlMachine::readHeader(Reader* in) {
  // The two length bytes and the five fixed bytes are not tested for the end of
  // input: a -1 is stored as 255 and shows up at the next tested read.
  const int lo = in->get() & 255;
  const int hi = in->get() & 255;
  const int headerLength = lo + 256 * hi;
  header.resize(static_cast<uint64_t>(headerLength) + kHeaderSlack);
  const int64_t size = static_cast<int64_t>(header.size);
  header[0] = static_cast<uint8_t>(lo);
  header[1] = static_cast<uint8_t>(hi);
  compEnd = 2;
  progStart = progEnd = 0;
  for (int i = 0; i < 5; ++i) header[compEnd++] = static_cast<uint8_t>(in->get());

  const int n = header[6];
  for (int i = 0; i < n; ++i) {
    const int type = in->get();
    if (type == -1) error("unexpected end of file");
    header[compEnd++] = static_cast<uint8_t>(type);
    const int length = componentLength[type];
    if (length < 1) error("Invalid component type");
    if (compEnd + length >= size - 7) error("COMP list too big");
    for (int j = 1; j < length; ++j) header[compEnd++] = static_cast<uint8_t>(in->get());
  }
  if ((header[compEnd++] = static_cast<uint8_t>(in->get())) != 0) error("missing COMP END");
  // The list must leave room for at least the program's END byte within the length
  // field; otherwise the gap and the program would be placed beyond the buffer.
  if (compEnd > headerLength + 1) error("COMP list longer than header length");

  progStart = progEnd = compEnd + kZeroGap;
  while (progEnd <= headerLength + kZeroGap) {
    const int byte = in->get();
    if (byte == -1) error("unexpected end of file");
    header[progEnd++] = static_cast<uint8_t>(byte);
  }
  if ((header[progEnd++] = static_cast<uint8_t>(in->get())) != 0) error("missing HCOMP END");
  allocx(machineCode, 0);
  return compEnd + progEnd - progStart;
}

bool VeltlMachine::writeHeader(Writer* out, bool programOnly) const {
  if (header.size <= 6) return false;
  if (programOnly) {
    const int length = progEnd - progStart;
    out->put(length & 255);
    out->put((length >> 8) & 255);
  } else {
    for (int i = 0; i < compEnd; ++i) out->put(header[i]);
  }
  for (int i = progStart; i < progEnd; ++i) out->put(header[i]);
  return true;
}

void VeltlMachine::init(int hbits, int mbits) {
  // Generated code has the array addresses built in; the arrays are about to move.
  allocx(machineCode, 0);
  H.resize(1, hbits);
  M.resize(1, mbits);
  R.resize(256);
  outCount = 0;
  pendingError = nullptr;
  a = b = c = d = 0;
  f = 0;
  pc = 0;
}

void VeltlMachine::initHcomp() {
  init(header[2], header[3]);
  programName = "hcomp";
}

void VeltlMachine::initPcomp() {
  init(header[4], header[5]);
  programName = "pcomp";
}

void VeltlMachine::flush() {
  // Emptied first: after a writer's error the machine starts again with an empty buffer.
  const int n = outCount;
  outCount = 0;
  if (output != nullptr) output->write(reinterpret_cast<const char*>(outBuffer.data), n);
  if (sha1 != nullptr) sha1->write(outBuffer.data, static_cast<size_t>(n));
}

// Generated code calls this. An exception cannot unwind through generated code, which
// has no unwind tables: it waits in the machine until the run returns, and output
// after it is dropped.
VELT_MS_ABI void flushMachine(VeltlMachine* machine) {
  if (machine->pendingError) {
    machine->outCount = 0;
    return;
  }
  try {
    machine->flush();
  } catch (...) {
    machine->pendingError = std::current_exception();
  }
}

}  // namespace libvelt
