// A plain C-style audio input unit: find the input/output component, make an
// instance, set its stream formats, enable input and install an input
// callback, initialise, start and stop it, and render captured PCM from inside
// the callback.
//
//   ComponentDescription desc{kComponentTypeOutput, kComponentSubTypeRemoteIO,
//                             kComponentManufacturerApple, 0, 0};
//   AudioComponent c = audio_component_find_next(nullptr, &desc);
//   AudioUnit unit = nullptr;
//   audio_component_instance_new(c, &unit);
//   audio_unit_set_property(unit, kAudioPropertyStreamFormat, kAudioScopeOutput, 1,
//                           &format, sizeof format);
//   InputCallbackRecord cb{&myCallback, this};
//   audio_unit_set_property(unit, kAudioPropertySetInputCallback, kAudioScopeGlobal, 1,
//                           &cb, sizeof cb);
//   audio_unit_initialize(unit);
//   audio_output_unit_start(unit);   // myCallback now runs on the unit's I/O thread
//   ...
//   audio_output_unit_stop(unit);
//   audio_unit_uninitialize(unit);
//   audio_component_instance_dispose(unit);
//
// The hardware behind the component is simulated by an AudioInputDevice
// (audio_input_device.h): it supplies the captured samples, decides every
// status and drives the callbacks from the platform clock.
//
// Threads: every operation may be called from any thread. The input callback
// runs on the unit's I/O thread (or on the thread that pumps the device);
// audio_output_unit_stop() returns without waiting for a callback in flight,
// audio_component_instance_dispose() waits for the I/O thread (except when
// called from that thread itself). A handle that is not a live instance gives
// kAudioErrParameter. No operation throws.
#pragma once

#include <cstdint>

namespace lmplatform {

// Result of every operation: 0 is success.
using AudioStatus = int32_t;

// Four-character codes, first character in the highest byte.
constexpr uint32_t fourCharCode(const char (&code)[5]) {
  return (static_cast<uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr uint32_t kComponentTypeOutput = fourCharCode("auou");
inline constexpr uint32_t kComponentSubTypeRemoteIO = fourCharCode("rioc");
inline constexpr uint32_t kComponentManufacturerApple = fourCharCode("appl");

inline constexpr uint32_t kAudioFormatLinearPCM = fourCharCode("lpcm");
inline constexpr uint32_t kAudioFormatFlagSignedInteger = 0x4;
inline constexpr uint32_t kAudioFormatFlagPacked = 0x8;

// Properties, with the size their value must have.
inline constexpr uint32_t kAudioPropertyStreamFormat = 8;         // AudioStreamBasicDescription
inline constexpr uint32_t kAudioPropertyEnableIO = 2003;          // uint32_t, 0 or 1
inline constexpr uint32_t kAudioPropertySetInputCallback = 2005;  // InputCallbackRecord

// Scopes. Element 1 is the microphone side, element 0 the speaker side: the
// client format of captured audio is the output scope of element 1.
inline constexpr uint32_t kAudioScopeGlobal = 0;
inline constexpr uint32_t kAudioScopeInput = 1;
inline constexpr uint32_t kAudioScopeOutput = 2;

// Statuses the unit reports by itself.
inline constexpr AudioStatus kAudioErrParameter = -50;  // null or wrong-sized argument, bad handle
inline constexpr AudioStatus kAudioErrInvalidProperty = -10879;
inline constexpr AudioStatus kAudioErrInvalidScope = -10866;
inline constexpr AudioStatus kAudioErrInvalidElement = -10877;
inline constexpr AudioStatus kAudioErrUninitialized = -10867;
inline constexpr AudioStatus kAudioErrFormatNotSupported = -10868;
inline constexpr AudioStatus kAudioErrInvalidPropertyValue = -10851;

struct ComponentDescription {
  uint32_t componentType;
  uint32_t componentSubType;
  uint32_t componentManufacturer;
  uint32_t componentFlags;
  uint32_t componentFlagsMask;
};

// A PCM stream format (40 bytes).
struct AudioStreamBasicDescription {
  double mSampleRate;
  uint32_t mFormatID;
  uint32_t mFormatFlags;
  uint32_t mBytesPerPacket;
  uint32_t mFramesPerPacket;
  uint32_t mBytesPerFrame;
  uint32_t mChannelsPerFrame;
  uint32_t mBitsPerChannel;
  uint32_t mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "the stream format is 40 bytes");

struct AudioTimeStamp {
  double sampleTime;  // frames captured before this buffer
  int64_t hostTime;   // platform clock, monotonic nanoseconds
  uint32_t flags;
};

struct AudioBuffer {
  uint32_t mNumberChannels;
  uint32_t mDataByteSize;
  void* mData;
};

// A list of buffers; the one-buffer form is all this unit uses.
struct AudioBufferList {
  uint32_t mNumberBuffers;
  AudioBuffer mBuffers[1];
};

// The input callback: captured audio is ready for `frames` frames of `bus`;
// the callback fetches it with audio_unit_render(). `data` is null.
using InputCallback = AudioStatus (*)(void* context, uint32_t* actionFlags,
                                      const AudioTimeStamp* timeStamp, uint32_t bus,
                                      uint32_t frames, AudioBufferList* data);

// Value of kAudioPropertySetInputCallback (16 bytes).
struct InputCallbackRecord {
  InputCallback procedure;
  void* context;
};
static_assert(sizeof(InputCallbackRecord) == 16, "the callback record is 16 bytes");

using AudioComponent = struct OpaqueAudioComponent*;
using AudioUnit = struct OpaqueAudioUnit*;

// The first component after `after` (null: from the start) that matches
// `description` (type, subtype and manufacturer; 0 matches anything); null
// when there is none.
AudioComponent audio_component_find_next(AudioComponent after,
                                         const ComponentDescription* description);

// Makes an instance of `component` into `*out` (null on failure).
AudioStatus audio_component_instance_new(AudioComponent component, AudioUnit* out);

// Sets a property (see the property list above for sizes and values).
// Stream formats go on the input or output scope of element 0 or 1; EnableIO
// on the input scope of element 1 or the output scope of element 0; the input
// callback on the global scope (element 1).
AudioStatus audio_unit_set_property(AudioUnit unit, uint32_t property, uint32_t scope,
                                    uint32_t element, const void* data, uint32_t size);

AudioStatus audio_unit_initialize(AudioUnit unit);
AudioStatus audio_unit_uninitialize(AudioUnit unit);  // also stops a running unit

// Starts capture: the input callback runs every I/O period until stopped. A
// start while running does nothing and succeeds; the unit must be
// initialised.
AudioStatus audio_output_unit_start(AudioUnit unit);
// Stops capture: no further period is delivered. A callback that is already
// running, or already on its way, is not waited for and may still finish
// after the call returns; audio_component_instance_dispose() waits for it.
AudioStatus audio_output_unit_stop(AudioUnit unit);

// Fills the first buffer of `data` with up to `frames` captured frames, in the
// client format (output scope of element 1, which must be 16-bit signed
// packed mono linear PCM), and sets its byte size to what was written: fewer
// bytes when the device's source runs short, none when it has ended. On a
// failure nothing is written and the byte size is left alone. `bus` must be 1.
AudioStatus audio_unit_render(AudioUnit unit, uint32_t* actionFlags,
                              const AudioTimeStamp* timeStamp, uint32_t bus, uint32_t frames,
                              AudioBufferList* data);

// Releases the instance: stops it and waits for its I/O thread (which is left
// to end by itself when the call comes from that thread). The handle is
// invalid afterwards, whatever status is reported.
AudioStatus audio_component_instance_dispose(AudioUnit unit);

}  // namespace lmplatform
