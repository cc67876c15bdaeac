// WAVE files made by the tests themselves, well-formed or broken on purpose:
// RIFF/WAVE with a "fmt " chunk, optional "cue " and "LIST"/"mark" chunks,
// extra chunks before the data, lying lengths and trailing bytes. Written
// from the file format alone (it shares no code with the loader it checks).
// Header-only and free of GoogleTest, for tests, fuzz seeds and benchmarks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wav_writer {

struct wave {
    int rate = 22050;
    int bits = 16;
    int channels = 1;
    int format_tag = 1;           // 1: PCM
    std::vector<int> samples;     // interleaved; 16-bit signed, or 8-bit unsigned (0..255)
    int cue = -1;                 // frame of a cue point; -1: no cue chunk
    int mark = -1;                // with a cue: the length of a labelled "mark" region (-1: none)
    int fmt_length = 16;          // the fmt chunk's declared length (its bytes are always 16)
    bool with_fmt = true;
    bool with_data = true;
    int64_t data_length = -1;     // the data chunk's declared length; -1: the true one
    std::string before_data;      // raw bytes (whole chunks) between the fmt or cue chunks and the data
    std::string tail;             // raw bytes after the last chunk
    const char* riff_id = "RIFF";
    const char* form = "WAVE";
};

inline void put32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; i++) b += static_cast<char>((v >> (8 * i)) & 0xff);
}
inline void put16(std::string& b, uint32_t v) {
    b += static_cast<char>(v & 0xff);
    b += static_cast<char>((v >> 8) & 0xff);
}

// A whole chunk: identifier, length, data, and the pad byte of an odd length.
inline std::string chunk(const char* id, const std::string& data) {
    std::string b(id, 4);
    put32(b, static_cast<uint32_t>(data.size()));
    b += data;
    if (data.size() & 1) b += '\0';
    return b;
}

inline std::string bytes(const wave& w) {
    std::string data;
    for (int s : w.samples) {
        if (w.bits == 8)
            data += static_cast<char>(s & 0xff);
        else if (w.bits == 16)
            put16(data, static_cast<uint32_t>(static_cast<uint16_t>(s)));
        else
            for (int i = 0; i < w.bits / 8; i++) data += static_cast<char>((s >> (8 * i)) & 0xff);
    }
    std::string body(w.form, 4);
    if (w.with_fmt) {
        body += "fmt ";
        put32(body, static_cast<uint32_t>(w.fmt_length));
        const int block = w.channels * w.bits / 8;
        put16(body, static_cast<uint32_t>(w.format_tag));
        put16(body, static_cast<uint32_t>(w.channels));
        put32(body, static_cast<uint32_t>(w.rate));
        put32(body, static_cast<uint32_t>(w.rate * block));
        put16(body, static_cast<uint32_t>(block));
        put16(body, static_cast<uint32_t>(w.bits));
    }
    if (w.cue >= 0) {
        std::string cue;
        put32(cue, 1);  // one cue point: id, position, chunk, chunk start, block start, sample offset
        put32(cue, 1);
        put32(cue, 0);
        cue += "data";
        put32(cue, 0);
        put32(cue, 0);
        put32(cue, static_cast<uint32_t>(w.cue));
        body += chunk("cue ", cue);
        if (w.mark != -1) {
            std::string ltxt;
            put32(ltxt, 1);  // cue id
            put32(ltxt, static_cast<uint32_t>(w.mark));
            ltxt += "mark";
            put32(ltxt, 0);
            put32(ltxt, 0);
            std::string adtl = "adtl" + chunk("ltxt", ltxt);
            body += chunk("LIST", adtl);
        }
    }
    body += w.before_data;
    if (w.with_data) {
        body += "data";
        put32(body, static_cast<uint32_t>(w.data_length >= 0 ? w.data_length : static_cast<int64_t>(data.size())));
        body += data;
        if (data.size() & 1) body += '\0';
    }
    std::string file(w.riff_id, 4);
    put32(file, static_cast<uint32_t>(body.size()));
    file += body;
    file += w.tail;
    return file;
}

// `count` samples of a steady ramp: start, start + step, ... (wrapped into
// the 16-bit range), handy for telling positions apart in mixed output.
inline std::vector<int> ramp(int count, int start, int step) {
    std::vector<int> out;
    for (int i = 0; i < count; i++) out.push_back(static_cast<int16_t>(start + i * step));
    return out;
}

}  // namespace wav_writer
