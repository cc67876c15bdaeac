// The sound system's own records and the calls its files share: the table
// of known sounds and their loaded samples (s_main.cpp, s_wav.cpp), the
// scheduled sounds and the 32 mixing channels (s_main.cpp), the mixer that
// paints them into the output ring (s_mix.cpp), and the output device
// behind its table of operations (s_dma.cpp: SDL's audio device).
//
// Private to sound/ and its tests.
#pragma once

#include <cstdint>

#include "core/core.h"
#include "core/records.h"
#include "sound/sound.h"

// The client's facts for the sound system's files, with the answers of "no
// client" where a hook is missing.
inline bool client_active() { return snd_client.active && snd_client.active(); }
inline bool client_paused() { return snd_client.paused && snd_client.paused(); }
inline bool client_loading() { return snd_client.loading && snd_client.loading(); }
inline bool client_sounds_prepped() { return snd_client.sounds_prepped && snd_client.sounds_prepped(); }
inline bool client_cinematic() { return snd_client.cinematic && snd_client.cinematic(); }
inline int client_player_entity() { return snd_client.player_entity ? snd_client.player_entity() : 1; }
inline int client_server_time() { return snd_client.server_time ? snd_client.server_time() : 0; }
inline int client_time() { return snd_client.client_time ? snd_client.client_time() : 0; }
inline void client_entity_origin(int entity, float origin[3]) {
    if (snd_client.entity_origin)
        snd_client.entity_origin(entity, origin);
    else
        origin[0] = origin[1] = origin[2] = 0;
}

// ---- sizes and constants ----
constexpr int MAX_SFX = 512;            // known sounds
constexpr int SFX_HASH_SIZE = 32;       // buckets of the name lookup
constexpr int MAX_CHANNELS = 32;        // mixing channels
constexpr int MAX_PLAYSOUNDS = 128;     // scheduled one-shot sounds
constexpr int PAINTBUFFER_SIZE = 2048;  // frames mixed in one block
constexpr int MAX_RAW_SAMPLES = 8192;   // frames of streamed sound (a power of two)
constexpr int MAX_LOOP_ENTITIES = 1024; // frame entities looked at for looping sounds
constexpr float SOUND_FULLVOLUME = 80;  // closer than this: no distance attenuation
constexpr float SOUND_LOOPATTENUATE = 0.003f;
constexpr int SOUND_CLOCK_RESET = 0x40000000;  // the sample clock starts again past this
// The most converted sample bytes one sound may take: a tiny file with a
// very low rate must not ask for gigabytes.
constexpr int64_t MAX_SOUND_BYTES = 64 << 20;

// ---- records ----

// A loaded sound at the mixer's rate; the samples follow the header in the
// same block (16-bit signed, or 8-bit unsigned with 128 as silence; stereo
// interleaved left, right).
struct sfxcache {
    int32_t length;     // frames
    int32_t loopstart;  // frame to loop back to; -1: no loop
    int32_t speed;      // sample rate of the data
    int32_t width;      // bytes per sample: 1 or 2
    int32_t channels;   // 1 or 2
    int32_t buffer;     // an output library's buffer name; 0 for the mixer
};
static_assert(sizeof(sfxcache) == 24);
inline uint8_t* sfx_samples(sfxcache* cache) { return reinterpret_cast<uint8_t*>(cache + 1); }
inline const uint8_t* sfx_samples(const sfxcache* cache) { return reinterpret_cast<const uint8_t*>(cache + 1); }

// One entry of the sound table. The client's sound_handle is one of these.
struct sfx {
    char name[MAX_QPATH];  // "" marks a free entry
    int32_t registration_sequence;
    sfxcache* cache;  // loaded samples, or null
    char* truename;   // for an alias: the name actually loaded (zone), or null
    sfx* hash_next;
};

struct channel {
    sfx* sound;  // null: free
    int32_t leftvol, rightvol;  // 0..255
    int32_t end;  // sample time at which the sound ends
    int32_t pos;  // frame within the sound
    int32_t looping;
    int32_t entnum;
    int32_t entchannel;  // 0 never replaces a sound on the same entity
    float origin[3];
    float dist_mult;  // distance attenuation factor
    int32_t master_vol;  // 0..255
    bool fixed_origin;   // use origin rather than the entity's position
    bool autosound;      // a looping entity sound, rebuilt every frame
};

// A sound waiting for its start time.
struct playsound {
    playsound *prev, *next;
    sfx* sound;
    float volume;  // 0..255
    float attenuation;
    int32_t entnum;
    int32_t entchannel;
    bool fixed_origin;
    float origin[3];
    int32_t begin;  // sample time to start
};

// The output ring as the device describes it.
struct dma_record {
    int channels;          // 1 or 2
    int samples;           // mono samples in the ring (a power of two)
    int submission_chunk;  // painting ends on a multiple of this many frames
    int samplepos;         // the play position last read, in mono samples
    int samplebits;        // 8 or 16
    int speed;             // frames per second
    uint8_t* buffer;       // the ring, while painting
};

struct paint_pair {
    int32_t left, right;
};

// The output device behind the mixer. Init fills `dma` (false: no device,
// its message printed); GetDMAPos answers the play position in mono samples
// within the ring; between BeginPainting and Submit the ring in
// dma.buffer may be written. Submit hands over the frames painted so far:
// `frames_ahead` is how far painting reached past the play position that
// GetDMAPos last answered. Discard says the ring was cleared: what was
// handed over and is not yet heard is dropped. Activate follows the
// window's focus.
struct sound_output {
    bool (*Init)();
    int (*GetDMAPos)();
    void (*BeginPainting)();
    void (*Submit)(int frames_ahead);
    void (*Discard)();
    void (*Shutdown)();
    void (*Activate)(bool active);
};

// The output the mixer starts (SDL's audio device unless a test put another).
extern sound_output snd_output;
// SDL's audio device (s_dma.cpp).
extern const sound_output sdl_sound_output;
// Set at program start, cleared after the first attempt to open the device:
// the device's messages are printed on the first start-up only.
extern bool snd_first_init;

// ---- the mixer's state (s_main.cpp) ----
extern dma_record dma;
extern channel channels[MAX_CHANNELS];
extern bool sound_started;
extern int32_t paintedtime;  // frames mixed so far
extern int32_t soundtime;    // frames played so far
extern int32_t s_rawend;     // end time of the streamed samples
extern paint_pair s_rawsamples[MAX_RAW_SAMPLES];
extern playsound s_pendingplays;  // head of the pending list, sorted by begin
extern int32_t s_registration_sequence;
extern float listener_origin[3], listener_forward[3], listener_right[3], listener_up[3];

extern cvar_record *s_initsound, *s_volume, *s_khz, *s_loadas8bit, *s_mixahead, *s_show, *s_testsound, *s_primary,
    *s_swapstereo, *s_ambient, *s_oldresample;

// ---- s_main.cpp ----
// The entry for a name: found (it joins the current registration pass), or
// with `create` a new one; null when not found, when the table is full or
// the name too long (a message). A null name is fatal, an empty one a drop
// error.
sfx* S_FindName(const char* name, bool create);
// A new entry `alias` that loads from `truename`; null when the table is
// full.
sfx* S_AliasName(const char* alias, const char* truename);
// Registers a sound by name: S_FindName with create, loaded at once
// outside a registration pass; null when the table has no room.
sfx* S_RegisterSfx(const char* name);
// Starts a scheduled sound on a channel (the mixer calls it when its time
// comes); the record returns to the free list.
void S_IssuePlaysound(playsound* ps);
// The channel for a new sound of (entity, entity channel), cleared; null
// when none may be taken.
channel* S_PickChannel(int entnum, int entchannel);
// Left and right volumes of a sound at `origin` with master volume and
// distance factor, heard by the listener.
void S_SpatializeOrigin(const float origin[3], float master_vol, float dist_mult, int* left_vol, int* right_vol);
// Frees every sound of the table.
void S_FreeAllSounds();

// ---- s_mix.cpp ----
// Builds the 8-bit scale table for s_volume, first keeping s_volume within 0..2.
void S_InitScaleTable();
// Mixes everything up to `endtime` into the ring and advances paintedtime.
void S_PaintChannels(int32_t endtime);
// Fills the ring with silence and drops the streamed samples.
void S_ClearBuffer();
// The streamed samples of a cinematic (the mixer's RawSamples).
void S_RawSamples(int count, int rate, int width, int channels, const uint8_t* data);

// ---- s_wav.cpp ----
// What a WAVE file holds.
struct wavinfo {
    int rate;       // frames per second
    int width;      // bytes per sample: 1 or 2
    int channels;   // 1 or 2
    int loopstart;  // frame to loop to; -1: none
    int samples;    // samples (of all channels together)
    int dataofs;    // offset of the sample data in the file
};
// Reads the chunks of a WAVE file of `length` bytes. False, with a message
// naming `name`, when it is not one the mixer can play.
bool GetWavinfo(const char* name, const uint8_t* wav, int length, wavinfo* info);
// Converts the samples of a parsed file to `outrate` into a new cache
// (zone, tag CL_SoundCache): linear interpolation, or nearest-sample
// decimation for a mono sound when `oldresample` (`loadas8bit` 2 then makes
// it 8-bit). Null, with a message, when the result would be too large.
sfxcache* S_ConvertSound(const char* name, const wavinfo& info, const uint8_t* wav, int outrate, bool oldresample,
                         int loadas8bit);
// The samples of a sound, loaded on first use; null when it cannot be.
sfxcache* S_LoadSound(sfx* s);
// The sound an entity's "*name" stands for: the player model's own file,
// or the male one.
sfx* S_RegisterSexedSound(int entnum, const char* base);

// ---- the OpenAL output (s_openal.cpp) ----
// With `s_initsound` 2 the library mixes: every sound is one of its buffers
// at the file's own rate, and up to 32 of its sources play them. The core
// routes its calls here while `s_openal_active` is set.

constexpr int MAX_AL_SOURCES = 32;

// How a source is placed.
enum al_source_kind : int32_t {
    AL_KIND_ENTITY = 0,    // follows an entity
    AL_KIND_FIXED = 1,     // at a fixed place
    AL_KIND_RELATIVE = 2,  // attenuation 0: at the listener, no distance effects
};

// One OpenAL source and what plays on it.
struct al_source {
    int32_t kind;
    sfx* sound;  // null: free
    int32_t entnum;
    int32_t entchannel;
    int32_t start;  // client time (ms) when it was taken
    int32_t looping;
    int32_t loopent;    // entity of a looping sound
    int32_t loopframe;  // al_framecount when the looping sound was last confirmed
    float origin[3];    // fixed place, engine coordinates
    float gain;
    float distscale;  // 1 / attenuation; 0.3 for looping sounds
    // Where the source was last placed (OpenAL coordinates) and when: its
    // velocity follows from the next placing, for the Doppler shift.
    float last_position[3];
    int32_t last_time;
    bool placed;
    uint32_t source;  // the OpenAL name; kept when the record is cleared
};

extern bool s_openal_active;
extern al_source al_sources[MAX_AL_SOURCES];
extern int al_source_count;  // sources created, 0..32
extern int32_t al_framecount;
extern cvar_record *s_openal_driver, *s_openal_device, *s_openal_dopplerfactor, *s_openal_dopplervelocity,
    *s_openal_maxdistance, *s_openal_rollofffactor, *s_openal_errorcheck;
// The file dlopen gets for "openal32", the system's OpenAL library
// (tests point it elsewhere).
extern const char* al_system_library;

// Loads the library, opens the device and a context and creates the
// sources, printing each step; false (everything undone) on any failure.
bool ALSnd_Init();
// Deletes the sources, the context and the device and releases the library.
void ALSnd_Shutdown();
// One frame: the listener at `origin` (engine coordinates) with its axes,
// the scheduled sounds issued, the looping sounds of the entities in view
// kept, every playing source placed again. `velocity` is not used.
void ALSnd_Update(const float origin[3], const float velocity[3], const float forward[3], const float up[3]);
// Uploads `bytes` bytes of samples (width 1 unsigned or 2 signed, 1 or 2
// channels interleaved) at `rate` as a new buffer named in cache->buffer;
// false when the library refused it (the buffer is then deleted again).
bool ALSnd_CreateBuffer(sfxcache* cache, int width, int channels, const uint8_t* data, int bytes, int rate);
// Deletes a sound's buffer, first stopping the sources that play it.
void ALSnd_DeleteBuffer(sfxcache* cache);
// Stops every source and lets it go; al_framecount starts again at 0.
void ALSnd_StopAllSounds();
// The window gained or lost the focus: the listener's gain follows.
void ALSnd_Activate(bool active);
// The "soundinfo" lines of the library.
void ALSnd_SoundInfo();
// The loaded library's handle (null when none).
void* ALSnd_Library();

// ---- the core's scheduled sounds, for the OpenAL output (s_main.cpp) ----
// Returns a scheduled sound to the free list.
void S_FreePlaysound(playsound* ps);
