// Time-delay estimation: aligns the playback reference with the microphone.
//
// DelayedBuffer is a multichannel int16 delay line working in place on
// planar blocks (channel after channel, blocksize samples each).
//
// TDE applies a fixed delay F to one side (F > 0 delays the microphones,
// F < 0 the references by |F|) and, with a search range of 0 or more, keeps
// estimating the remaining lag from the phase-transform cross-correlation of
// the microphone mix and the reference mix over cycles of K blocks. A peak at
// lag m <= -81 means the microphone lags the reference by -m samples; the
// references are then delayed by -m further, provided the estimate moved by
// at least 81 samples from the applied one. Blocks hold all microphone
// channels, then all reference channels.
//
// Modes: 0 pass-through (no references, or F == 0 with a negative range),
// 1 fixed delay only (negative range), 2 fixed delay and estimation.
// In mode 2 the caller hands over TDE_getTmpMemSize bytes of scratch memory
// with TDE_setTmpMem before the first TDE_process. Processing allocates
// nothing.
#pragma once

#include <cstdint>

struct DelayedBuffer;
struct TDE;

// Returns 0 and stores the delay line in *out, or -95 (out of memory). Fatal
// unless numchs > 0, blocksize > 0 and capacity > 0. The delay starts at 0.
int DelayedBuffer_init(int numchs, int blocksize, int capacity, DelayedBuffer** out);
void DelayedBuffer_free(DelayedBuffer* this1);
int DelayedBuffer_numChannels(const DelayedBuffer* this1);
int DelayedBuffer_blockSize(const DelayedBuffer* this1);
int DelayedBuffer_capacity(const DelayedBuffer* this1);
int DelayedBuffer_getDelay(const DelayedBuffer* this1);
// Fatal unless 0 <= delay <= capacity.
void DelayedBuffer_setDelay(DelayedBuffer* this1, int delay);
// Each channel of block (numchs x blocksize) is replaced by its samples
// `delay` samples older (zeros before enough history exists).
void DelayedBuffer_process(DelayedBuffer* this1, int16_t* block);

// Returns 0 and stores the estimator in *out, -95, or a DelayedBuffer_init
// code; nothing stays allocated on failure. Fatal unless nummics > 0,
// numrefs >= 0 and blocksize > 0.
int TDE_init(int nummics, int numrefs, int blocksize, int fixed, int range, TDE** out);
void TDE_free(TDE* this1);
// Bytes of scratch memory the estimator needs (0 for null or without
// estimation); the memory must stay valid while the estimator is used.
int TDE_getTmpMemSize(const TDE* this1);
void TDE_setTmpMem(TDE* this1, void* memory);
// Delays the block (nummics + numrefs rows of blocksize samples) in place.
void TDE_process(TDE* this1, int16_t* block);
// After its first move, the applied lag moves only when an estimate differs
// from it by `samples` or more (81 unless set; less counts as 81). Kept by
// TDE_restart.
void TDE_setMinMove(TDE* this1, int samples);
// After its first move, the applied lag moves only when `count` estimates
// in a row would move it, each within 81 samples of the one before (the
// last of them is applied); an estimate of a lag that would not move it
// ends the run, one that finds no lag (above -81) is not counted. So a lag
// the estimate visits for fewer than `count` estimates is never applied.
// 1 or less: every such estimate moves it (the default). Kept by
// TDE_restart.
// With more than one, a peak 1 to 80 samples behind the fixed alignment
// while no lag is applied counts as an estimate of the applied lag (the echo
// arrives just after the fixed delay): it ends a run, and every later move
// needs the confirmations. TDE_restart forgets it, TDE_restartKeepingDelay
// keeps it.
void TDE_setConfirm(TDE* this1, int count);
// After its first move, the applied lag moves only when its own correlation
// (the largest within 80 samples of it) is below `percent` % of the new
// lag's peak: a move waits, its confirmations counted, while the echo still
// reaches the applied lag. 0 (or out of 1..99): no such test (the default).
// Kept by TDE_restart.
void TDE_setOldPeak(TDE* this1, int percent);
// 1: a peak at a lag beyond the search range (D samples behind the fixed
// alignment) is no estimate, as one above -81 is (the correlation reaches
// N/2, about twice as far; a peak there is the far end's own repetition,
// not its echo). 0: the whole correlation is searched (the default). Kept
// by TDE_restart.
void TDE_setInRange(TDE* this1, int on);
// F plus the applied lag (negative: the references are delayed).
int TDE_delay(const TDE* this1);
// F plus the latest raw estimate.
int TDE_refOffset(const TDE* this1);
int TDE_numMics(const TDE* this1);
int TDE_numRefs(const TDE* this1);
int TDE_blockSize(const TDE* this1);
// Has no effect: a fresh estimate takes a new estimator, or TDE_restart.
void TDE_reset(TDE* this1);
// Returns the estimator to the state TDE_init left it in (histories, spectra,
// estimates and delay lines to zero; the fixed delay, the set-up and the
// scratch memory stay), without allocating: the same as a new estimator with
// the same arguments, at the cost of clearing its buffers.
void TDE_restart(TDE* this1);
// The same, but the applied lag and the delay lines (their delays and what
// they hold) stay: the fresh estimates move the lag only as estimates after
// the first do (by the smallest move, after the confirmations), so a far
// end that comes back with the same echo path finds its alignment
// unchanged, and none of it is lost.
void TDE_restartKeepingDelay(TDE* this1);

// Set-up figures: mode, search range D (samples), FFT size N, cycle length
// K (blocks), analysis ring length L (samples), and the number of
// cross-spectrum bins updated in block j of a cycle (0 <= j < K).
int TDE_mode(const TDE* this1);
int TDE_searchRange(const TDE* this1);
int TDE_fftSize(const TDE* this1);
int TDE_cycleBlocks(const TDE* this1);
int TDE_ringSize(const TDE* this1);
int TDE_binsInBlock(const TDE* this1, int j);
