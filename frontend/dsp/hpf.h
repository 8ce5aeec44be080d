// Multichannel third-order Butterworth high-pass filter (direct form I) with
// ten selectable cut-offs at 16000 Hz.
//
// hpfpower 1 ... 10 selects the cut-off 25 + 25 * hpfpower Hz (50 to 275 Hz);
// 0 passes the input through. Histories are kept across blocks and start at
// zero. Processing may run in place and allocates nothing.
#pragma once

#include "frontend/linalg/Matrix.h"

// Coefficient tables b0, b1, b2, b3, 1, a1, a2, a3 (-3 dB at the cut-off).
extern const float _HPF50[8];
extern const float _HPF75[8];
extern const float _HPF100[8];
extern const float _HPF125[8];
extern const float _HPF150[8];
extern const float _HPF175[8];
extern const float _HPF200[8];
extern const float _HPF225[8];
extern const float _HPF250[8];
extern const float _HPF275[8];

struct HPF;

// Returns 0 and stores the filter in *out, or -95 (out of memory). Fatal
// unless numchs > 0, blocksize > 0 and 0 <= hpfpower <= 10.
int HPF_init(int numchs, int blocksize, int hpfpower, HPF** out);
void HPF_free(HPF* this1);
// datain and dataout: numchs x blocksize; they may be the same matrix.
void HPF_process(HPF* this1, const Matrix* datain, Matrix* dataout);
