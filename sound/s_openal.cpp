// The OpenAL output (`s_initsound` 2): the library is loaded at run time
// with dlopen, so a machine without it still plays through the software
// mixer. Every sound becomes one OpenAL buffer at the file's own rate; up to
// 32 sources play them. Each frame places the listener, issues the
// scheduled one-shot sounds on sources, keeps one looping source per
// sounding entity and moves entity-bound sources with their entities.
// Distance attenuation, panning and the Doppler shift are the library's.
//
// Index of this file:
//   1. the library's interface and the table of entry points
//   2. state
//   3. loading and releasing the library
//   4. start-up and shut-down
//   5. buffers
//   6. sources: picking, placing, starting, stopping
//   7. scheduled and looping sounds
//   8. the per-frame update
//
// Engine (x, y, z) is OpenAL (y, z, -x): OpenAL's -z is the engine's
// forward axis x, its x the engine's left axis y.
#include <cmath>
#include <cstring>

#include "platform/platform.h"
#include "sound/s_local.h"

// ===========================================================================
// 1. the library's interface and the table of entry points
// ===========================================================================

namespace {

// The few types and enumerations of OpenAL's published interface this
// output uses (the library is loaded by name, its headers are not needed).
struct ALCdevice;
struct ALCcontext;
using ALuint = unsigned int;
using ALint = int;
using ALenum = int;
using ALsizei = int;
using ALfloat = float;
using ALboolean = char;

constexpr ALenum AL_SOURCE_RELATIVE = 0x0202;
constexpr ALenum AL_POSITION = 0x1004;
constexpr ALenum AL_VELOCITY = 0x1006;
constexpr ALenum AL_LOOPING = 0x1007;
constexpr ALenum AL_BUFFER = 0x1009;
constexpr ALenum AL_GAIN = 0x100A;
constexpr ALenum AL_ORIENTATION = 0x100F;
constexpr ALenum AL_SOURCE_STATE = 0x1010;
constexpr ALenum AL_STOPPED = 0x1014;
constexpr ALenum AL_REFERENCE_DISTANCE = 0x1020;
constexpr ALenum AL_ROLLOFF_FACTOR = 0x1021;
constexpr ALenum AL_MAX_DISTANCE = 0x1023;
constexpr ALenum AL_FORMAT_MONO8 = 0x1100;
constexpr ALenum AL_FORMAT_MONO16 = 0x1101;
constexpr ALenum AL_FORMAT_STEREO8 = 0x1102;
constexpr ALenum AL_FORMAT_STEREO16 = 0x1103;
constexpr ALenum AL_INVALID_NAME = 0xA001;
constexpr ALenum AL_INVALID_ENUM = 0xA002;
constexpr ALenum AL_INVALID_VALUE = 0xA003;
constexpr ALenum AL_INVALID_OPERATION = 0xA004;
constexpr ALenum AL_OUT_OF_MEMORY = 0xA005;
constexpr ALenum AL_VENDOR = 0xB001;
constexpr ALenum AL_VERSION = 0xB002;
constexpr ALenum AL_RENDERER = 0xB003;
constexpr ALenum AL_EXTENSIONS = 0xB004;
constexpr ALenum AL_INVERSE_DISTANCE_CLAMPED = 0xD002;
constexpr ALenum ALC_DEVICE_SPECIFIER = 0x1005;

// Every entry point, in the order they are resolved: the first missing one
// is named at start-up.
#define AL_ENTRY_POINTS(X)                                                       \
    X(const char*, alGetString, (ALenum))                                        \
    X(ALenum, alGetError, ())                                                    \
    X(void, alListenerf, (ALenum, ALfloat))                                      \
    X(void, alListenerfv, (ALenum, const ALfloat*))                              \
    X(void, alGenSources, (ALsizei, ALuint*))                                    \
    X(void, alDeleteSources, (ALsizei, const ALuint*))                           \
    X(ALboolean, alIsSource, (ALuint))                                           \
    X(void, alSourcef, (ALuint, ALenum, ALfloat))                                \
    X(void, alSource3f, (ALuint, ALenum, ALfloat, ALfloat, ALfloat))             \
    X(void, alSourcefv, (ALuint, ALenum, const ALfloat*))                        \
    X(void, alSourcei, (ALuint, ALenum, ALint))                                  \
    X(void, alGetSourcei, (ALuint, ALenum, ALint*))                              \
    X(void, alSourcePlay, (ALuint))                                              \
    X(void, alSourceStop, (ALuint))                                              \
    X(void, alSourceQueueBuffers, (ALuint, ALsizei, const ALuint*))              \
    X(void, alSourceUnqueueBuffers, (ALuint, ALsizei, ALuint*))                  \
    X(void, alGenBuffers, (ALsizei, ALuint*))                                    \
    X(void, alDeleteBuffers, (ALsizei, const ALuint*))                           \
    X(ALboolean, alIsBuffer, (ALuint))                                           \
    X(void, alBufferData, (ALuint, ALenum, const void*, ALsizei, ALsizei))       \
    X(void, alDopplerFactor, (ALfloat))                                          \
    X(void, alDopplerVelocity, (ALfloat))                                        \
    X(void, alDistanceModel, (ALenum))                                           \
    X(ALCcontext*, alcCreateContext, (ALCdevice*, const ALint*))                 \
    X(void, alcDestroyContext, (ALCcontext*))                                    \
    X(ALboolean, alcMakeContextCurrent, (ALCcontext*))                           \
    X(ALCdevice*, alcOpenDevice, (const char*))                                  \
    X(ALboolean, alcCloseDevice, (ALCdevice*))                                   \
    X(const char*, alcGetString, (ALCdevice*, ALenum))

struct al_table {
#define AL_FIELD(ret, name, params) ret(*name) params;
    AL_ENTRY_POINTS(AL_FIELD)
#undef AL_FIELD
};

al_table qal;

}  // namespace

// ===========================================================================
// 2. state
// ===========================================================================

bool s_openal_active;
al_source al_sources[MAX_AL_SOURCES];
int al_source_count;
int32_t al_framecount;
const char* al_system_library = "libopenal.so.1";

namespace {

void* library;
ALCdevice* device;
ALCcontext* context;
bool window_active = true;

// The library's own description, read once at start-up for "soundinfo".
char al_vendor[128], al_renderer[128], al_version[128], al_extensions[2048], al_device_name[256];

// Faster than this (units a second) a move between two placings is a
// teleport, not motion: no Doppler shift from it.
constexpr float MAX_SOURCE_SPEED = 8192;

// The longest library name taken from `s_openal_driver`.
constexpr size_t MAX_DRIVER_NAME = 123;

void copy_string(char* to, size_t size, const char* from) { Com_StrCopy(to, from ? from : "", size); }


// Engine coordinates to OpenAL's.
void to_al(const float v[3], float out[3]) {
    out[0] = v[1];
    out[1] = v[2];
    out[2] = -v[0];
}

}  // namespace

// ===========================================================================
// 3. loading and releasing the library
// ===========================================================================

namespace {

void release_library() {
    if (library) {
        Com_Print("...releasing the OpenAL library\n");
        Sys_FreeLibrary(library);
    }
    library = nullptr;
    qal = al_table{};
}

// Loads the library a driver name stands for and resolves every entry
// point. "openal32" is the system's OpenAL library; another name is a file
// found on the system's library path (".so" added unless it has it). A
// name with a '/' is refused: the library comes from the system's path
// only, never from a place a download could have written to.
bool load_library(const char* driver) {
    char file[MAX_DRIVER_NAME + 8];
    if (!strcmp(driver, "openal32")) {
        Com_StrCopy(file, al_system_library, sizeof file);
    } else {
        if (strlen(driver) > MAX_DRIVER_NAME || strchr(driver, '/') || !driver[0]) {
            Com_Print("...LoadLibrary: refusing \"%.32s\": not a library name\n", driver);
            return false;
        }
        Com_FormatBuf(file, sizeof file, strstr(driver, ".so") ? "%s" : "%s.so", driver);
    }
    Com_Print("...LoadLibrary (\"%s\"): ", file);
    library = Sys_LoadLibrary(file);
    if (!library) {
        Com_Print("failed!\n");
        Com_DPrint("%s\n", Sys_LibraryError());
        return false;
    }
    Com_Print("ok\n");
#define AL_RESOLVE(ret, name, params)                                          \
    qal.name = reinterpret_cast<ret(*) params>(Sys_LibrarySymbol(library, #name)); \
    if (!qal.name) {                                                           \
        Com_Print("Failed to get address for %s\n", #name);                    \
        release_library();                                                     \
        return false;                                                          \
    }
    AL_ENTRY_POINTS(AL_RESOLVE)
#undef AL_RESOLVE
    return true;
}

const char* error_name(ALenum error) {
    switch (error) {
        case 0: return "AL_NO_ERROR";
        case AL_INVALID_NAME: return "AL_INVALID_NAME";
        case AL_INVALID_ENUM: return "AL_INVALID_ENUM";
        case AL_INVALID_VALUE: return "AL_INVALID_VALUE";
        case AL_INVALID_OPERATION: return "AL_INVALID_OPERATION";
        case AL_OUT_OF_MEMORY: return "AL_OUT_OF_MEMORY";
        default: return "unknown";
    }
}

}  // namespace

void* ALSnd_Library() { return library; }

// ===========================================================================
// 4. start-up and shut-down
// ===========================================================================

void ALSnd_Shutdown() {
    Com_Print("Shutting down OpenAL\n");
    for (int i = 0; i < al_source_count; i++) qal.alDeleteSources(1, &al_sources[i].source);
    if (context) {
        Com_Print("...releasing the context\n");
        qal.alcMakeContextCurrent(nullptr);
        Com_Print("...destroying the context\n");
        qal.alcDestroyContext(context);
        context = nullptr;
    }
    if (device) {
        Com_Print("...closing the device\n");
        qal.alcCloseDevice(device);
        device = nullptr;
    }
    release_library();
    for (al_source& src : al_sources) src = al_source{};
    al_vendor[0] = al_renderer[0] = al_version[0] = al_extensions[0] = al_device_name[0] = 0;
    al_source_count = 0;
    al_framecount = 0;
    s_openal_active = false;
}

bool ALSnd_Init() {
    Com_Print("Initializing OpenAL\n");
    window_active = true;
    const char* driver = s_openal_driver->string;
    if (!load_library(driver)) {
        if (!strcmp(driver, "openal32")) return false;
        Com_Print("ALSnd_Init: trying \"%s\"\n", "openal32");
        if (!load_library("openal32")) return false;
    }

    const char* device_name = s_openal_device->string;
    if (device_name[0])
        Com_Print("...opening device (%s): ", device_name);
    else
        Com_Print("...opening device: ");
    device = qal.alcOpenDevice(device_name[0] ? device_name : nullptr);
    if (!device) {
        Com_Print("failed!\n");
        release_library();
        return false;
    }
    Com_Print("ok\n");

    Com_Print("...creating context: ");
    context = qal.alcCreateContext(device, nullptr);
    if (!context) {
        Com_Print("failed!\n");
        ALSnd_Shutdown();
        return false;
    }
    Com_Print("ok\n...making current: ");
    if (!qal.alcMakeContextCurrent(context)) {
        Com_Print("failed!\n");
        ALSnd_Shutdown();
        return false;
    }
    Com_Print("ok\n");

    qal.alGetError();
    al_source_count = 0;
    while (al_source_count < MAX_AL_SOURCES) {
        ALuint name = 0;
        qal.alGenSources(1, &name);
        if (qal.alGetError() != 0) break;
        al_sources[al_source_count] = al_source{};
        al_sources[al_source_count++].source = name;
    }
    if (!al_source_count) {
        Com_Print("...generating sources failed!\n");
        ALSnd_Shutdown();
        return false;
    }
    Com_Print("...generated %i sources\n", al_source_count);

    qal.alDopplerFactor(s_openal_dopplerfactor->value);
    qal.alDopplerVelocity(s_openal_dopplervelocity->value);
    s_openal_dopplerfactor->modified = false;
    s_openal_dopplervelocity->modified = false;

    copy_string(al_vendor, sizeof al_vendor, qal.alGetString(AL_VENDOR));
    copy_string(al_renderer, sizeof al_renderer, qal.alGetString(AL_RENDERER));
    copy_string(al_version, sizeof al_version, qal.alGetString(AL_VERSION));
    copy_string(al_extensions, sizeof al_extensions, qal.alGetString(AL_EXTENSIONS));
    copy_string(al_device_name, sizeof al_device_name, qal.alcGetString(device, ALC_DEVICE_SPECIFIER));
    ALSnd_SoundInfo();
    al_framecount = 0;
    s_openal_active = true;
    return true;
}

void ALSnd_SoundInfo() {
    Com_Print("AL_VENDOR: %s\n", al_vendor);
    Com_Print("AL_RENDERER: %s\n", al_renderer);
    Com_Print("AL_VERSION: %s\n", al_version);
    Com_Print("AL_EXTENSIONS: %s\n", al_extensions);
    Com_Print("ALC_DEVICE_SPECIFIER: %s\n", al_device_name);
}

// ===========================================================================
// 5. buffers
// ===========================================================================

bool ALSnd_CreateBuffer(sfxcache* cache, int width, int channels, const uint8_t* data, int bytes, int rate) {
    ALuint buffer = 0;
    qal.alGenBuffers(1, &buffer);
    cache->buffer = static_cast<int32_t>(buffer);
    const ALenum format = channels == 2 ? (width == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_STEREO8)
                                        : (width == 2 ? AL_FORMAT_MONO16 : AL_FORMAT_MONO8);
    // The library refuses data that is not whole frames, yet keeps the
    // buffer name valid: the cut-off tail of an odd data chunk is dropped
    // here, and its answer is checked, so a refused upload is never taken
    // for a sound that plays.
    const int frame_bytes = width * channels;
    if (frame_bytes > 0) bytes -= bytes % frame_bytes;
    qal.alGetError();
    qal.alBufferData(buffer, format, data, bytes, rate);
    const bool uploaded = qal.alGetError() == 0;
    if (uploaded && qal.alIsBuffer(buffer)) return true;
    qal.alDeleteBuffers(1, &buffer);
    cache->buffer = 0;
    return false;
}

void ALSnd_DeleteBuffer(sfxcache* cache) {
    if (!cache->buffer) return;
    // A buffer still on a source cannot be deleted.
    for (int i = 0; i < al_source_count; i++) {
        al_source& src = al_sources[i];
        if (src.sound && src.sound->cache == cache) {
            qal.alSourceStop(src.source);
            qal.alSourcei(src.source, AL_BUFFER, 0);
            src.sound = nullptr;
        }
    }
    const ALuint buffer = static_cast<ALuint>(cache->buffer);
    qal.alDeleteBuffers(1, &buffer);
    cache->buffer = 0;
}

// ===========================================================================
// 6. sources: picking, placing, starting, stopping
// ===========================================================================

namespace {

void stop_source(al_source* src) {
    if (src->sound) qal.alSourceStop(src->source);
    src->sound = nullptr;
    qal.alSourcei(src->source, AL_BUFFER, 0);
}

// The source for a new sound of (entity, entity channel): a free one, the
// one on the same entity channel, or the oldest that is not the local
// player's (unless the sound is the player's too). Null when none.
al_source* pick_source(int entnum, int entchannel) {
    const int now = client_time();
    const int player = client_player_entity();
    int best = now;
    al_source* chosen = nullptr;
    for (int i = 0; i < al_source_count; i++) {
        al_source& src = al_sources[i];
        if (!src.sound || (entchannel != 0 && src.entnum == entnum && src.entchannel == entchannel)) {
            chosen = &src;
            break;
        }
        if (src.entnum == player && entnum != player) continue;
        if (src.start < best) {
            best = src.start;
            chosen = &src;
        }
    }
    if (!chosen) return nullptr;
    if (chosen->sound) qal.alSourceStop(chosen->source);
    qal.alSourcei(chosen->source, AL_BUFFER, 0);
    const ALuint name = chosen->source;
    *chosen = al_source{};
    chosen->source = name;
    chosen->start = now;
    chosen->entnum = entnum;
    chosen->entchannel = entchannel;
    return chosen;
}

// Gain, distances and place. An entity-bound source also gets the velocity
// its entity moved with since it was last placed, so the library can shift
// its pitch.
void set_source_params(al_source* src) {
    qal.alSourcef(src->source, AL_GAIN, src->gain);
    if (src->kind == AL_KIND_RELATIVE) return;
    qal.alSourcef(src->source, AL_REFERENCE_DISTANCE, src->distscale * 240);
    qal.alSourcef(src->source, AL_MAX_DISTANCE, s_openal_maxdistance->value);
    qal.alSourcef(src->source, AL_ROLLOFF_FACTOR, s_openal_rollofffactor->value);
    float position[3];
    if (src->kind == AL_KIND_FIXED) {
        to_al(src->origin, position);
    } else {
        float origin[3];
        client_entity_origin(src->looping ? src->loopent : src->entnum, origin);
        to_al(origin, position);
        const int now = client_time();
        if (src->placed && now != src->last_time) {
            const float seconds = static_cast<float>(now - src->last_time) * 0.001f;
            float velocity[3];
            float speed2 = 0;
            for (int i = 0; i < 3; i++) {
                velocity[i] = (position[i] - src->last_position[i]) / seconds;
                speed2 += velocity[i] * velocity[i];
            }
            if (!(speed2 < MAX_SOURCE_SPEED * MAX_SOURCE_SPEED) || seconds < 0)
                velocity[0] = velocity[1] = velocity[2] = 0;
            qal.alSourcefv(src->source, AL_VELOCITY, velocity);
        }
        if (!src->placed || now != src->last_time) {
            for (int i = 0; i < 3; i++) src->last_position[i] = position[i];
            src->last_time = now;
            src->placed = true;
        }
    }
    qal.alSourcefv(src->source, AL_POSITION, position);
}

void play_source(al_source* src, sfx* s) {
    src->sound = s;
    qal.alSourcei(src->source, AL_BUFFER, s->cache->buffer);
    qal.alSourcei(src->source, AL_LOOPING, src->looping);
    qal.alSource3f(src->source, AL_VELOCITY, 0, 0, 0);
    if (src->kind == AL_KIND_RELATIVE) {
        qal.alSourcei(src->source, AL_SOURCE_RELATIVE, 1);
        qal.alSource3f(src->source, AL_POSITION, 0, 0, 0);
        qal.alSourcef(src->source, AL_ROLLOFF_FACTOR, 0);
    } else {
        qal.alSourcei(src->source, AL_SOURCE_RELATIVE, 0);
    }
    qal.alSourcePlay(src->source);
}

bool playable(const sfx* s) { return s && s->name[0] && s->cache && s->cache->buffer; }

}  // namespace

// ===========================================================================
// 7. scheduled and looping sounds
// ===========================================================================

namespace {

// Every scheduled sound whose time has come goes on a source; when none is
// free or replaceable, that sound is dropped and the rest wait a frame.
void issue_playsounds() {
    const int now = client_time();
    while (s_pendingplays.next != &s_pendingplays && s_pendingplays.next->begin <= now) {
        playsound* ps = s_pendingplays.next;
        if (!playable(ps->sound)) {  // freed since it was scheduled
            S_FreePlaysound(ps);
            continue;
        }
        al_source* src = pick_source(ps->entnum, ps->entchannel);
        if (!src) {
            S_FreePlaysound(ps);
            return;
        }
        src->looping = 0;
        src->gain = ps->volume;
        for (int i = 0; i < 3; i++) src->origin[i] = ps->origin[i];
        src->kind = ps->attenuation == 0 ? AL_KIND_RELATIVE : ps->fixed_origin ? AL_KIND_FIXED : AL_KIND_ENTITY;
        src->distscale = ps->attenuation == 0 ? 0 : 1 / ps->attenuation;
        set_source_params(src);
        play_source(src, ps->sound);
        S_FreePlaysound(ps);
    }
}

sound_frame_entity loop_entities[MAX_LOOP_ENTITIES];

// One looping source per entity of the frame with a sound: confirmed when
// it was there the frame before, started otherwise.
void add_loop_sounds() {
    if (client_paused() || !client_active() || !client_sounds_prepped() || !snd_client.frame_sounds) return;
    int count = snd_client.frame_sounds(loop_entities, MAX_LOOP_ENTITIES);
    if (count > MAX_LOOP_ENTITIES) count = MAX_LOOP_ENTITIES;
    for (int e = 0; e < count; e++) {
        sfx* s = reinterpret_cast<sfx*>(loop_entities[e].sound);
        if (!playable(s)) continue;
        const int entity = loop_entities[e].entity;
        bool confirmed = false;
        for (int i = 0; i < al_source_count && !confirmed; i++) {
            al_source& src = al_sources[i];
            if (src.sound == s && src.looping && src.loopent == entity && src.loopframe + 1 == al_framecount) {
                src.loopframe = al_framecount;
                confirmed = true;
            }
        }
        if (confirmed) continue;
        al_source* src = pick_source(0, 0);
        if (!src) return;  // tried again next frame
        src->looping = 1;
        src->loopent = entity;
        src->gain = 1.0f;
        src->loopframe = al_framecount;
        src->distscale = 0.3f;
        src->kind = AL_KIND_ENTITY;
        set_source_params(src);
        play_source(src, s);
    }
}

}  // namespace

void ALSnd_StopAllSounds() {
    for (int i = 0; i < al_source_count; i++)
        if (al_sources[i].sound) stop_source(&al_sources[i]);
    al_framecount = 0;
}

void ALSnd_Activate(bool active) {
    window_active = active;
    if (library) qal.alListenerf(AL_GAIN, active ? s_volume->value : 0);
}

// ===========================================================================
// 8. the per-frame update
// ===========================================================================

void ALSnd_Update(const float origin[3], const float velocity[3], const float forward[3], const float up[3]) {
    (void)velocity;  // the listener is placed, never moved: no Doppler shift of its own
    al_framecount++;

    float position[3];
    to_al(origin, position);
    qal.alListenerfv(AL_POSITION, position);
    float orientation[6] = {0, 0, -1, 0, 1, 0};
    if (client_active() && !client_cinematic()) {
        orientation[0] = forward[1];
        orientation[1] = -forward[2];
        orientation[2] = -forward[0];
        orientation[3] = up[1];
        orientation[4] = -up[2];
        orientation[5] = -up[0];
    }
    qal.alListenerfv(AL_ORIENTATION, orientation);

    if (s_openal_dopplerfactor->modified) {
        s_openal_dopplerfactor->modified = false;
        qal.alDopplerFactor(s_openal_dopplerfactor->value);
    }
    if (s_openal_dopplervelocity->modified) {
        s_openal_dopplervelocity->modified = false;
        qal.alDopplerVelocity(s_openal_dopplervelocity->value);
    }
    qal.alListenerf(AL_GAIN, window_active ? s_volume->value : 0);
    qal.alDistanceModel(AL_INVERSE_DISTANCE_CLAMPED);

    if (s_ambient->value != 0) add_loop_sounds();
    issue_playsounds();

    const bool show = s_show->integer != 0;
    int shown = 0;
    for (int i = 0; i < al_source_count; i++) {
        al_source& src = al_sources[i];
        if (!src.sound) continue;
        bool placed = false;
        if (src.looping) {
            // Unconfirmed: its entity left the view or changed its sound.
            // Confirmed but the window is away: silent until it is back.
            if (src.loopframe != al_framecount || !window_active) {
                stop_source(&src);
            } else {
                set_source_params(&src);
                placed = true;
            }
        } else {
            ALint state = 0;
            qal.alGetSourcei(src.source, AL_SOURCE_STATE, &state);
            if (state == AL_STOPPED) {
                stop_source(&src);
            } else {
                set_source_params(&src);
                placed = true;
            }
        }
        if (show && placed && src.gain != 0) {
            Com_Print("%3i %s\n", i + 1, src.sound->name);
            shown++;
        }
    }
    if (show) Com_Print("----(%i)----\n", shown);

    if (s_openal_errorcheck->integer) {
        const ALenum error = qal.alGetError();
        if (error) Com_Print("AL_ERROR: alGetError (): '%s' (0x%x) %s\n", error_name(error), error, "ALSnd_Update");
    }
}
