// The audio device through SDL: 16-bit signed stereo at a chosen rate, fed
// from a ring that the engine's mixer fills on the main thread. SDL's audio
// thread runs only this file's callback, which copies what was handed over
// from the ring and counts what it took; it never waits for the main thread
// and never runs engine code. Plain declarations: no SDL type appears here.
//
// Positions are running byte counts since the device opened (they never
// wrap); a position's place in the ring is the count modulo the ring size.
// The main thread writes only positions at or after what it handed over,
// and less than one ring (less a callback's block) ahead of what the device
// took, so the callback never reads a byte that is being written.
#pragma once

#include <cstddef>
#include <cstdint>

// What the device that opened takes.
struct sdl_audio_info {
    int rate;            // frames per second
    int block_frames;    // frames SDL asks for per callback
    const char* driver;  // SDL's name of the audio driver in use
};

// Opens the default audio device for 16-bit stereo at `rate` with a ring
// of `ring_bytes` (a power of two, more than twice a block), and starts it
// playing silence. SDL converts, so the format is always the one asked for.
// False, with SDL's reason in `error`, when no device opens.
bool SDLA_Open(int rate, int ring_bytes, sdl_audio_info* info, char* error, size_t error_size);
// Bytes the device has taken from the ring so far (0 when not open).
uint64_t SDLA_ReadCount();
// Hands over the ring up to running position `end`: the bytes after what was
// handed over before are copied from `source` (the producer's ring of the
// same size, laid out the same way) and become audible. What lies further
// ahead than the device may safely be given waits for the next call.
void SDLA_Publish(const uint8_t* source, uint64_t end);
// Everything handed over and not yet taken plays as silence.
void SDLA_Silence();
// Pauses (the device takes nothing) or resumes.
void SDLA_Pause(bool paused);
// Closes the device and frees the ring; safe when nothing is open.
void SDLA_Close();
