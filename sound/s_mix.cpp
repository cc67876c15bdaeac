// The software mixer: the channels and the streamed samples are added up in
// a paint buffer of 32-bit stereo frames, block by block, and each block is
// written into the output ring at its place on the sample clock, scaled,
// clamped and in the ring's format. Nothing here allocates.
//
// Volumes: a channel's left and right volumes are 0..255; `s_volume` (0..2)
// scales everything. 16-bit samples are multiplied out (in 64 bits: at
// `s_volume` 2 a full-scale sample at volume 255 no longer fits in 32); 8-bit
// samples go through a table of 32 volume steps built for `s_volume`.
#include <cmath>
#include <cstring>

#include "sound/s_local.h"

namespace {

paint_pair paintbuffer[PAINTBUFFER_SIZE];
int32_t scale_table[32][256];
int snd_vol;  // s_volume × 256 while painting

// The master volume as the mixer uses it: s_volume × 256, within 0..512.
int master_volume() {
    float v = s_volume ? s_volume->value : 0;
    if (!(v > 0)) return 0;
    if (v > 2) v = 2;
    return static_cast<int>(v * 256);
}

// ---- adding one channel into the paint buffer ----

void paint_8bit(channel* ch, const sfxcache* sc, int count, int offset) {
    if (ch->leftvol > 255) ch->leftvol = 255;
    if (ch->rightvol > 255) ch->rightvol = 255;
    const int32_t* lscale = scale_table[ch->leftvol >> 3];
    const int32_t* rscale = scale_table[ch->rightvol >> 3];
    const uint8_t* samples = sfx_samples(sc) + ch->pos * sc->channels;
    paint_pair* out = paintbuffer + offset;
    if (sc->channels == 2) {
        for (int i = 0; i < count; i++) {
            out[i].left += lscale[samples[2 * i]];
            out[i].right += rscale[samples[2 * i + 1]];
        }
    } else {
        for (int i = 0; i < count; i++) {
            out[i].left += lscale[samples[i]];
            out[i].right += rscale[samples[i]];
        }
    }
    ch->pos += count;
}

void paint_16bit(channel* ch, const sfxcache* sc, int count, int offset) {
    const int64_t leftvol = static_cast<int64_t>(ch->leftvol) * snd_vol;
    const int64_t rightvol = static_cast<int64_t>(ch->rightvol) * snd_vol;
    // The data may sit at any even offset: read it as 16-bit words.
    const uint8_t* bytes = sfx_samples(sc) + static_cast<size_t>(ch->pos) * sc->channels * 2;
    paint_pair* out = paintbuffer + offset;
    if (snd_vol != 0) {
        if (sc->channels == 2) {
            for (int i = 0; i < count; i++) {
                int16_t pair[2];
                memcpy(pair, bytes + 4 * i, 4);
                out[i].left += static_cast<int32_t>((pair[0] * leftvol) >> 8);
                out[i].right += static_cast<int32_t>((pair[1] * rightvol) >> 8);
            }
        } else {
            for (int i = 0; i < count; i++) {
                int16_t sample;
                memcpy(&sample, bytes + 2 * i, 2);
                out[i].left += static_cast<int32_t>((sample * leftvol) >> 8);
                out[i].right += static_cast<int32_t>((sample * rightvol) >> 8);
            }
        }
    }
    ch->pos += count;  // silent at volume 0, but the sound goes on
}

// ---- the paint buffer into the ring ----

int32_t clamp16(int32_t v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }

void transfer_stereo16(int32_t endtime) {
    const bool swap = s_swapstereo && s_swapstereo->value != 0;
    const paint_pair* in = paintbuffer;
    int32_t lpaintedtime = paintedtime;
    const int frames = dma.samples >> 1;
    while (lpaintedtime < endtime) {
        // Up to the ring's end at most, then on from its start.
        const int lpos = lpaintedtime & (frames - 1);
        int count = frames - lpos;
        if (lpaintedtime + count > endtime) count = endtime - lpaintedtime;
        uint8_t* out = dma.buffer + static_cast<size_t>(lpos) * 4;
        for (int i = 0; i < count; i++) {
            int16_t pair[2];
            const int16_t left = static_cast<int16_t>(clamp16(in[i].left >> 8));
            const int16_t right = static_cast<int16_t>(clamp16(in[i].right >> 8));
            pair[0] = swap ? right : left;
            pair[1] = swap ? left : right;
            memcpy(out + 4 * i, pair, 4);
        }
        in += count;
        lpaintedtime += count;
    }
}

void transfer_other(int32_t endtime) {
    // Mono takes the left side only; stereo alternates left and right.
    const int count = (endtime - paintedtime) * dma.channels;
    const int out_mask = dma.samples - 1;
    int out_idx = (paintedtime * dma.channels) & out_mask;
    for (int k = 0; k < count; k++) {
        const paint_pair& frame = paintbuffer[k / dma.channels];
        const int32_t value = dma.channels == 2 && (k & 1) ? frame.right : frame.left;
        if (dma.samplebits == 16) {
            const int16_t v = static_cast<int16_t>(clamp16(value >> 8));
            memcpy(dma.buffer + static_cast<size_t>(out_idx) * 2, &v, 2);
        } else {
            const int32_t v = value >> 16;
            dma.buffer[out_idx] = static_cast<uint8_t>((v > 127 ? 127 : v < -128 ? -128 : v) + 128);
        }
        out_idx = (out_idx + 1) & out_mask;
    }
}

void transfer_paint_buffer(int32_t endtime) {
    if (s_testsound && s_testsound->value != 0) {
        // A test tone in place of everything mixed.
        for (int i = 0; i < endtime - paintedtime; i++) {
            const int32_t v = static_cast<int32_t>(std::sin((paintedtime + i) * 0.1) * 20000 * 256);
            paintbuffer[i].left = paintbuffer[i].right = v;
        }
    }
    if (dma.samplebits == 16 && dma.channels == 2)
        transfer_stereo16(endtime);
    else
        transfer_other(endtime);
}

}  // namespace

void S_InitScaleTable() {
    // Out of range is put back at the nearest end.
    if (s_volume->value > 2) Cvar_Set("s_volume", "2");
    else if (s_volume->value < 0) Cvar_Set("s_volume", "0");
    s_volume->modified = 0;
    for (int i = 0; i < 32; i++) {
        const int scale = static_cast<int>(i * 8 * 256 * s_volume->value);
        for (int j = 0; j < 256; j++) scale_table[i][j] = (j - 128) * scale;
    }
}

void S_PaintChannels(int32_t endtime) {
    snd_vol = master_volume();
    while (paintedtime < endtime) {
        int32_t end = endtime;
        if (endtime - paintedtime > PAINTBUFFER_SIZE) end = paintedtime + PAINTBUFFER_SIZE;

        // Sounds whose time has come start; the block ends where the next begins.
        for (;;) {
            playsound* ps = s_pendingplays.next;
            if (ps == &s_pendingplays) break;
            if (ps->begin <= paintedtime) {
                S_IssuePlaysound(ps);
                continue;
            }
            if (ps->begin < end) end = ps->begin;
            break;
        }

        // The streamed samples first, silence after them.
        const int frames = end - paintedtime;
        if (s_rawend < paintedtime) {
            memset(paintbuffer, 0, static_cast<size_t>(frames) * sizeof paintbuffer[0]);
        } else {
            const int32_t stop = end < s_rawend ? end : s_rawend;
            int i = paintedtime;
            for (; i < stop; i++) paintbuffer[i - paintedtime] = s_rawsamples[i & (MAX_RAW_SAMPLES - 1)];
            for (; i < end; i++) paintbuffer[i - paintedtime] = paint_pair{};
        }

        for (channel& ch : channels) {
            int32_t ltime = paintedtime;
            while (ltime < end) {
                if (!ch.sound || (!ch.leftvol && !ch.rightvol)) break;
                const sfxcache* sc = S_LoadSound(ch.sound);
                if (!sc) break;
                // Never past the sound's last frame, whatever the channel says.
                const int32_t left_in_sound = sc->length - ch.pos;
                if (ch.pos < 0 || left_in_sound <= 0) {
                    ch = channel{};
                    break;
                }
                if (ch.end - ltime > left_in_sound) ch.end = ltime + left_in_sound;

                const int32_t count = (end < ch.end ? end : ch.end) - ltime;
                if (count > 0) {
                    if (sc->width == 1)
                        paint_8bit(&ch, sc, count, ltime - paintedtime);
                    else
                        paint_16bit(&ch, sc, count, ltime - paintedtime);
                    ltime += count;
                }
                if (ltime >= ch.end) {
                    if (ch.autosound) {  // looping entity sounds start over
                        ch.pos = 0;
                        ch.end = ltime + sc->length;
                    } else if (sc->loopstart >= 0) {
                        ch.pos = sc->loopstart;
                        ch.end = ltime + sc->length - ch.pos;
                    } else {
                        ch.sound = nullptr;  // done
                    }
                }
            }
        }

        transfer_paint_buffer(end);
        paintedtime = end;
    }
}

void S_ClearBuffer() {
    if (!sound_started) return;
    s_rawend = 0;
    snd_output.BeginPainting();
    if (dma.buffer)
        memset(dma.buffer, dma.samplebits == 8 ? 0x80 : 0, static_cast<size_t>(dma.samples) * dma.samplebits / 8);
    snd_output.Discard();
}

void S_RawSamples(int count, int rate, int width, int channels, const uint8_t* data) {
    if (s_openal_active) return;  // the OpenAL output streams nothing: cinematics play silent
    if (!sound_started || !data || count <= 0 || rate <= 0) return;
    if ((width != 1 && width != 2) || (channels != 1 && channels != 2)) return;
    // Below 1/256 of the output rate a frame would never advance.
    const int64_t step = static_cast<int64_t>(rate) * 256 / dma.speed;
    if (step < 1) return;
    if (s_rawend < paintedtime) s_rawend = paintedtime;
    const int32_t volume = master_volume();

    for (int64_t i = 0; (i >> 8) < count; i += step) {
        const size_t src = static_cast<size_t>(i >> 8);
        paint_pair& out = s_rawsamples[s_rawend & (MAX_RAW_SAMPLES - 1)];
        s_rawend++;
        int32_t left, right;
        if (width == 2) {
            int16_t pair[2];
            memcpy(pair, data + src * channels * 2, static_cast<size_t>(channels) * 2);
            left = pair[0];
            right = channels == 2 ? pair[1] : pair[0];
        } else {
            left = (data[src * channels] - 128) * 256;
            right = channels == 2 ? (data[src * channels + 1] - 128) * 256 : left;
        }
        out.left = left * volume;
        out.right = right * volume;
    }
}
