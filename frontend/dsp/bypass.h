// Bypass of the echo-cancelling chain while the playback reference is silent.
//
// Every block the chain hands the raw microphone block and the reference
// block to Bypass_get_data, which keeps the microphone in a ring (so that it
// comes out delayed by the chain's latency) and follows the reference
// activity; Bypass_process then leaves the processed output, crossfades to
// the delayed raw microphone, hands the raw microphone out, or crossfades
// back. States: 0 processed output, 1 switching to bypass, 2 bypass,
// 3 switching back. The reference is active when the sum of its absolute
// values exceeds block * 2^-12; after activity, 100 silent blocks pass
// before the switch to bypass.
#pragma once

#include <cstdint>

struct Bypass;

// Null when delay < 0, block < 1 or memory runs out. The ring holds
// delay + block samples, zeroed; state 0, no hangover.
Bypass* Bypass_init(int delay, int block);
// -1 for null, else releases the object and returns 0.
int Bypass_deInit(Bypass* bp);
// mic and ref: `block` float samples each. -1 when a pointer is null, else 0.
int Bypass_get_data(Bypass* bp, const float* mic, const float* ref);
// out (and tap, which may be null): `block` int16 samples of the chain's
// output. Returns -1 when bp or out is null, 1 when the bypass was entered
// in this block, 2 when the processed output was restored, else 0.
int Bypass_process(Bypass* bp, int16_t* out, int16_t* tap);
// State 0 ... 3 (for inspection).
int Bypass_state(const Bypass* bp);

// Copies count samples from ring, starting at start and wrapping at len.
void ring_buf_read(int16_t* dst, const int16_t* ring, int count, int len, int start);
// dst[i] = floor(src[i] * 32768 + 0.5) saturated to [-32768, 32767].
void pcm_fp32_to_int16(int16_t* dst, const float* src, int n);
