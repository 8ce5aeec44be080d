/*
 * Runs a third-order recursive filter over each channel, with coefficients picked from a table by
 * hpfpower. Every channel has its own short rings of past inputs and outputs, while one pair of
 * ring positions serves them all. HPF_process loads those positions, replays them for each channel
 * and stores them once at the end, so a signal may be cut into blocks without a seam.
 */
#include "frontend/dsp/hpf.h"

#include <cstdlib>

#include "frontend/linalg/linalg_assert.h"
#include "frontend/linalg/linalg_types.h"

namespace {

// Indexed by hpfpower - 1, so 4 selects _HPF125. Power 0 has no entry and must not reach this
// table.
const float* const kTables[10] = {_HPF50,  _HPF75,  _HPF100, _HPF125, _HPF150,
                                  _HPF175, _HPF200, _HPF225, _HPF250, _HPF275};

}  // namespace

struct HPF {
  int numchs;
  int blocksize;
  int passthrough;  // hpfpower 0
  float b[4];       // numerator b0 ... b3
  float a[4];       // denominator; a[1] ... a[3] used
  float* xhist;     // numchs x 4 past inputs (ring)
  float* yhist;     // numchs x 3 past outputs (ring)
  int xpos;         // ring slot of the newest input, shared by all channels
  int ypos;         // ring slot of the newest output
};

int HPF_init(int numchs, int blocksize, int hpfpower, HPF** out) {
  LINALG_ASSERT(numchs > 0);
  LINALG_ASSERT(blocksize > 0);
  LINALG_ASSERT(hpfpower >= 0 && hpfpower <= 10);
  // Zeroed memory gives silent histories and null pointers, so HPF_free can also take a half-built
  // filter.
  HPF* h = static_cast<HPF*>(std::calloc(1, sizeof(HPF)));
  if (h == nullptr) return RET_NO_MEMORY;
  h->numchs = numchs;
  h->blocksize = blocksize;
  h->passthrough = hpfpower == 0;
  if (!h->passthrough) {
    const float* t = kTables[hpfpower - 1];
    for (int i = 0; i < 4; ++i) h->b[i] = t[i];
    // t[4] is the leading 1 of the denominator. It is skipped, and a[0] stays unused.
    for (int i = 1; i < 4; ++i) h->a[i] = t[4 + i];
  }
  h->xhist = static_cast<float*>(std::calloc(static_cast<size_t>(numchs) * 4, sizeof(float)));
  h->yhist = static_cast<float*>(std::calloc(static_cast<size_t>(numchs) * 3, sizeof(float)));
  if (h->xhist == nullptr || h->yhist == nullptr) {
    HPF_free(h);
    return RET_NO_MEMORY;
  }
  *out = h;
  return RET_OK;
}

void HPF_free(HPF* this1) {
  if (this1 == nullptr) return;
  std::free(this1->xhist);
  std::free(this1->yhist);
  std::free(this1);
}

void HPF_process(HPF* this1, const Matrix* datain, Matrix* dataout) {
  LINALG_ASSERT(datain->numrows == this1->numchs && datain->numcols == this1->blocksize);
  LINALG_ASSERT(dataout->numrows == this1->numchs && dataout->numcols == this1->blocksize);
  const int n = this1->blocksize;
  if (this1->passthrough) {
    if (datain != dataout) Matrix_copy(datain, dataout);
    return;
  }
  const float* b = this1->b;
  const float* a = this1->a;
  int xpos = this1->xpos;
  int ypos = this1->ypos;
  for (int c = 0; c < this1->numchs; ++c) {
    float* xh = this1->xhist + 4 * c;
    float* yh = this1->yhist + 3 * c;
    const float* in = datain->data[c];
    float* outp = dataout->data[c];
    // Each channel starts from the stored positions. Carrying them over from the previous channel
    // would misalign the histories.
    xpos = this1->xpos;
    ypos = this1->ypos;
    for (int i = 0; i < n; ++i) {
      xpos = (xpos + 1) & 3;
      // The input is saved before outp[i] is written, which is what lets datain and dataout be the
      // same matrix.
      xh[xpos] = in[i];
      // Adding 3 modulo 4 steps back one input: with xpos 1, the earlier inputs lie in slots 0, 3
      // and 2. ypos still marks the previous output here, and (ypos + 1) % 3 is the oldest one,
      // overwritten just below.
      const float y = b[0] * xh[xpos] + b[1] * xh[(xpos + 3) & 3] + b[2] * xh[(xpos + 2) & 3] +
                      b[3] * xh[(xpos + 1) & 3] - a[1] * yh[ypos] - a[2] * yh[(ypos + 2) % 3] -
                      a[3] * yh[(ypos + 1) % 3];
      ypos = (ypos + 1) % 3;
      yh[ypos] = y;
      outp[i] = y;
    }
  }
  this1->xpos = xpos;
  this1->ypos = ypos;
}
