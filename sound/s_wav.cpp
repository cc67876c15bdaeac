// Sound loading: RIFF/WAVE files with PCM samples read through the
// filesystem, their loop point from a cue chunk, the samples converted to
// the mixer's rate (linear interpolation, or the older nearest-sample
// decimation for mono sounds), and the per-player sounds whose names begin
// with '*'.
//
// WAVE files are outside input (a server can have the client download
// them): every chunk, length and field is checked against the bytes that are
// there before it is read, and a file that does not make sense is refused
// with a message. Nothing here is fatal.
#include <cstring>

#include "filesystem/filesystem.h"
#include "sound/s_local.h"

// ===========================================================================
// Chunks
// ===========================================================================

namespace {

uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}
int32_t read_i32(const uint8_t* p) { return static_cast<int32_t>(read_u32(p)); }
int read_u16(const uint8_t* p) { return p[0] | p[1] << 8; }

// One chunk: where its identifier is, its declared length, and where its
// data ends within the area searched (never past it).
struct chunk {
    int start;
    int32_t length;
    int data_end;
    int next;  // where a walk for the following chunk goes on
};

// Walks the chunks of [from, end) for the first with identifier `id`. A
// chunk needs its 8-byte header inside the area. A negative length ends the
// walk, and so does a length running past the end, unless it is the chunk
// asked for: a data chunk longer than the file is found, and its reader cuts
// it to the bytes that are there.
bool find_chunk(const uint8_t* base, int from, int end, const char* id, chunk* out) {
    int pos = from;
    while (end - pos >= 8) {
        const int32_t length = read_i32(base + pos + 4);
        if (length < 0) return false;
        const int64_t data_end = static_cast<int64_t>(pos) + 8 + length;
        const int64_t next = static_cast<int64_t>(pos) + 8 + ((static_cast<int64_t>(length) + 1) & ~int64_t{1});
        if (!memcmp(base + pos, id, 4)) {
            out->start = pos;
            out->length = length;
            out->data_end = data_end > end ? end : static_cast<int>(data_end);
            out->next = next > end ? end : static_cast<int>(next);
            return true;
        }
        if (next > end) return false;
        pos = static_cast<int>(next);
    }
    return false;
}

// Whether `bytes` bytes at `offset` into a chunk lie within its data.
bool chunk_holds(const chunk& c, int offset, int bytes) {
    return static_cast<int64_t>(c.start) + offset + bytes <= c.data_end;
}

}  // namespace

bool GetWavinfo(const char* name, const uint8_t* wav, int length, wavinfo* info) {
    *info = wavinfo{};
    if (!wav || length < 0) length = 0;

    chunk riff;
    if (!find_chunk(wav, 0, length, "RIFF", &riff) || !chunk_holds(riff, 8, 4)) {
        Com_Print("GetWavinfo: missing/invalid RIFF chunk (%s).\n", name);
        return false;
    }
    if (memcmp(wav + riff.start + 8, "WAVE", 4) != 0) {
        Com_Print("GetWavinfo: missing/invalid WAVE chunk (%s).\n", name);
        return false;
    }
    // The chunks inside the RIFF chunk, never past the file.
    const int iff_data = riff.start + 12;
    const int iff_end = riff.data_end;

    chunk fmt;
    if (!find_chunk(wav, iff_data, iff_end, "fmt ", &fmt) || fmt.length < 16 || !chunk_holds(fmt, 8, 16)) {
        Com_Print("GetWavinfo: missing/invalid fmt chunk (%s).\n", name);
        return false;
    }
    const uint8_t* f = wav + fmt.start + 8;
    if (read_u16(f) != 1) {
        Com_Print("GetWavinfo: non-Microsoft PCM format (%s).\n", name);
        return false;
    }
    info->channels = read_u16(f + 2);
    if (info->channels != 1 && info->channels != 2) {
        Com_Print("GetWavinfo: %s has bad number of channels (%i).\n", name, info->channels);
        return false;
    }
    info->rate = read_i32(f + 4);
    if (info->rate <= 0) {
        Com_Print("GetWavinfo: %s has bad rate (%i).\n", name, info->rate);
        return false;
    }
    const int bits = read_u16(f + 14);  // after the byte rate and the block alignment
    if (bits != 8 && bits != 16) {
        Com_Print("GetWavinfo: %s has bad width (%i).\n", name, bits);
        return false;
    }
    info->width = bits / 8;

    // The loop point: the first cue point's sample offset, and the length
    // of a labelled "mark" region when one follows.
    info->loopstart = -1;
    bool marked = false;
    int64_t marked_samples = 0;
    chunk cue;
    if (find_chunk(wav, iff_data, iff_end, "cue ", &cue) && chunk_holds(cue, 32, 4)) {
        info->loopstart = read_i32(wav + cue.start + 32);
        chunk list;
        if (find_chunk(wav, cue.next, iff_end, "LIST", &list) && chunk_holds(list, 28, 4) &&
            !memcmp(wav + list.start + 28, "mark", 4)) {
            marked = true;
            marked_samples = static_cast<int64_t>(info->loopstart) + read_i32(wav + list.start + 24);
        }
    }

    chunk data;
    if (!find_chunk(wav, iff_data, iff_end, "data", &data)) {
        Com_Print("GetWavinfo: missing/invalid data chunk (%s).\n", name);
        return false;
    }
    const int data_samples = data.length / info->width;
    if (data_samples == 0) Com_DPrint("GetWavinfo: %s has zero length\n", name);
    if (marked || info->loopstart < -1) {
        // The marked region must lie within the data, after the loop point.
        if (marked_samples < 0 || marked_samples > data_samples || info->loopstart < -1) {
            Com_Print("GetWavinfo: %s has a bad loop length\n", name);
            return false;
        }
        info->samples = static_cast<int>(marked_samples);
    } else {
        info->samples = data_samples;
    }

    info->dataofs = data.start + 8;
    const int available = length - info->dataofs;
    if (static_cast<int64_t>(info->width) * info->samples > available) {
        Com_Print("GetWavinfo: %s is malformed, samples exceeds the file length (%lld > %d)\n", name,
                  static_cast<long long>(info->width) * info->samples, available);
        info->samples = available / info->width;
    }
    // A loop point must lie within the sound.
    if (info->loopstart >= info->samples / info->channels) {
        Com_Print("GetWavinfo: %s has a bad loop length\n", name);
        return false;
    }
    return true;
}

// ===========================================================================
// Converting to the mixer's rate
// ===========================================================================

namespace {

int sample_at(const uint8_t* data, int width, int index) {
    if (width == 1) return data[index];
    int16_t v;
    memcpy(&v, data + static_cast<size_t>(index) * 2, 2);
    return v;
}

void store_sample(uint8_t* out, int width, int index, int value) {
    if (width == 1) {
        out[index] = static_cast<uint8_t>(value);
    } else {
        const int16_t v = static_cast<int16_t>(value);
        memcpy(out + static_cast<size_t>(index) * 2, &v, 2);
    }
}

// Linear interpolation between neighbouring frames; past the last frame the
// sound fades towards silence (0, or 128 for unsigned 8-bit samples).
void resample(sfxcache* sc, int inframes, int inrate, const uint8_t* data) {
    uint8_t* out = sfx_samples(sc);
    const int64_t fracstep = static_cast<int64_t>(inrate) * 256 / sc->speed;
    if (fracstep == 256) {
        memcpy(out, data, static_cast<size_t>(sc->length) * sc->channels * sc->width);
        return;
    }
    const int silence = sc->width == 1 ? 128 : 0;
    const int total = sc->length * sc->channels;
    int64_t frac = 0;
    for (int i = 0; i < total; i++) {
        const int c = i & (sc->channels - 1);
        const int64_t frame = frac >> 8;
        const int a = frame < inframes ? sample_at(data, sc->width, static_cast<int>(frame) * sc->channels + c) : silence;
        const int b =
            frame + 1 < inframes ? sample_at(data, sc->width, static_cast<int>(frame + 1) * sc->channels + c) : silence;
        store_sample(out, sc->width, i, a + (((b - a) * static_cast<int>(frac & 255)) >> 8));
        if (c == sc->channels - 1) frac += fracstep;
    }
}

// The older conversion of mono sounds: the nearest earlier sample, and
// 16-bit samples made 8-bit when the cache is.
void resample_old(sfxcache* sc, int inframes, int inwidth, float step, const uint8_t* data) {
    uint8_t* out = sfx_samples(sc);
    if (step == 1.0f && inwidth == sc->width) {
        memcpy(out, data, static_cast<size_t>(sc->length) * sc->width);
        return;
    }
    const int64_t fracstep = static_cast<int64_t>(step * 256);
    int64_t frac = 0;
    for (int i = 0; i < sc->length; i++) {
        int64_t src = frac >> 8;
        if (src >= inframes) src = inframes - 1;
        frac += fracstep;
        const int v = sample_at(data, inwidth, static_cast<int>(src));
        if (inwidth == 2 && sc->width == 1)
            out[i] = static_cast<uint8_t>(((v >> 8) - 128) & 0xFF);
        else
            store_sample(out, sc->width, i, v);
    }
}

}  // namespace

sfxcache* S_ConvertSound(const char* name, const wavinfo& info, const uint8_t* wav, int outrate, bool oldresample,
                         int loadas8bit) {
    const int inframes = info.samples / info.channels;
    const bool old = oldresample && info.channels == 1;
    int width = info.width;
    int64_t frames, loopstart = -1;
    float step = 0;
    if (old) {
        step = static_cast<float>(info.rate) / static_cast<float>(outrate);
        frames = static_cast<int64_t>(inframes / step);
        if (info.loopstart != -1) loopstart = static_cast<int64_t>(info.loopstart / step);
        if (loadas8bit == 2) width = 1;
    } else {
        frames = static_cast<int64_t>(outrate) * inframes / info.rate;
        if (info.loopstart != -1) loopstart = static_cast<int64_t>(info.loopstart) * outrate / info.rate;
    }
    const int64_t bytes = frames * info.channels * width;
    if (frames < 0 || bytes > MAX_SOUND_BYTES) {
        Com_Print("S_LoadSound: %s is too long at %i Hz (%lld bytes)\n", name, outrate, static_cast<long long>(bytes));
        return nullptr;
    }

    auto* sc = static_cast<sfxcache*>(Z_TagMalloc(sizeof(sfxcache) + static_cast<size_t>(bytes), TAG_CL_SOUNDCACHE));
    sc->length = static_cast<int32_t>(frames);
    // A loop point the conversion moved onto the end loops nothing.
    sc->loopstart = loopstart >= sc->length ? -1 : static_cast<int32_t>(loopstart);
    sc->speed = outrate;
    sc->width = width;
    sc->channels = info.channels;
    sc->buffer = 0;
    const uint8_t* data = wav + info.dataofs;
    if (old)
        resample_old(sc, inframes, info.width, step, data);
    else
        resample(sc, inframes, info.rate, data);
    return sc;
}

namespace {

// With the OpenAL output a sound is a buffer of the library's, at the
// file's own rate and unconverted; the cache holds only the header. A
// buffer the library refuses leaves the game (after the file is let go).
void load_into_buffer(sfx* s, const wavinfo& info, const uint8_t* wav, void* file) {
    auto* sc = static_cast<sfxcache*>(Z_TagMalloc(sizeof(sfxcache), TAG_CL_SOUNDCACHE));
    sc->length = info.samples / info.channels;
    sc->loopstart = info.loopstart;
    sc->speed = info.rate;
    sc->width = info.width;
    sc->channels = info.channels;
    sc->buffer = 0;
    if (!ALSnd_CreateBuffer(sc, info.width, info.channels, wav + info.dataofs, info.width * info.samples, info.rate)) {
        Z_Free(sc);
        FS_FreeFile(file);
        Com_Error(ERROR_DROP, "ALSnd_CreateBuffer: created buffer is not valid!");
    }
    s->cache = sc;
}

}  // namespace

sfxcache* S_LoadSound(sfx* s) {
    if (s->name[0] == '*') return nullptr;  // stands for another sound
    if (s->cache) return s->cache;

    const char* name = s->truename ? s->truename : s->name;
    char path[MAX_QPATH + 8];
    if (name[0] == '#')
        Com_StrCopy(path, name + 1, sizeof path);
    else
        Com_FormatBuf(path, sizeof path, "sound/%s", name);

    void* file = nullptr;
    const int length = FS_LoadFile(path, &file);
    if (!file) {
        Com_DPrint("Couldn't load %s\n", path);
        return nullptr;
    }
    const auto* wav = static_cast<const uint8_t*>(file);
    wavinfo info;
    if (s_openal_active) {
        if (GetWavinfo(s->name, wav, length, &info)) load_into_buffer(s, info, wav, file);
    } else if (GetWavinfo(s->name, wav, length, &info))
        s->cache = S_ConvertSound(s->name, info, wav, dma.speed, s_oldresample && s_oldresample->integer,
                                  s_loadas8bit ? s_loadas8bit->integer : 0);
    FS_FreeFile(file);
    return s->cache;
}

// ===========================================================================
// Per-player sounds
// ===========================================================================

namespace {

// A model name from another player's user info goes into a path: only
// letters, digits, '_' and '-' are taken.
bool model_name_ok(const char* model) {
    if (!model[0]) return false;
    for (const char* p = model; *p; p++) {
        const char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

}  // namespace

sfx* S_RegisterSexedSound(int entnum, const char* base) {
    // The model from the player's skin configstring, "name\model/skin".
    // Only player slots have one; any other entity is male.
    char model[MAX_QPATH] = "";
    if (entnum >= 1 && entnum <= MAX_CLIENTS && snd_client.player_skin) {
        const char* skin = snd_client.player_skin(entnum - 1);
        const char* p = skin ? strchr(skin, '\\') : nullptr;
        if (p) {
            p++;
            size_t n = strcspn(p, "/");
            if (n < sizeof model) {
                memcpy(model, p, n);
                model[n] = 0;
            }
        }
    }
    if (!model_name_ok(model)) Com_StrCopy(model, "male", sizeof model);

    char sexed[MAX_QPATH];
    if (Com_FormatBuf(sexed, sizeof sexed, "#players/%s/%s", model, base + 1) >= static_cast<int>(sizeof sexed))
        return nullptr;
    if (sfx* s = S_FindName(sexed, false)) return s;

    // The model's own file when it has one, else the male sound under the
    // model's name.
    if (FS_LoadFile(sexed + 1, nullptr) > 0) return S_RegisterSfx(sexed);
    char male[MAX_QPATH];
    if (Com_FormatBuf(male, sizeof male, "player/male/%s", base + 1) >= static_cast<int>(sizeof male)) return nullptr;
    return S_AliasName(sexed, male);
}
