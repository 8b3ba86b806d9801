// libvelt: compression library for the VELT archive format.
//
// A VELT block carries its whole model: a list of context-mixing components and a
// VELTL program (hcomp) that computes their contexts after every byte, plus an
// optional post-processing program (pcomp).
//
// (The config language is documented below.)
#ifndef LIBVELT_LIBVELT_H
#define LIBVELT_LIBVELT_H

#include "libvelt/foundation.h"
#include "libvelt/sha1.h"
#include "libvelt/machine.h"
#include "libvelt/compiler.h"
#include "libvelt/predictor.h"
#include "libvelt/coder.h"
#include "libvelt/postprocessor.h"
#include "libvelt/compressor.h"
#include "libvelt/decompressor.h"

#endif
