// The builder's own checks of every member before it is packed: each file
// is parsed back with bounds checks against the limits the engine's loaders
// apply, and references between files (skins, sprite frames, texture
// animation chains) must name members of the set.
#include "mkbasekv.h"

#include <cstdio>
#include <cstring>
#include <set>

namespace {

// Validates the built members one at a time by parsing their bytes, giving the first fault found
// as text or an empty string on success. Check_Set passes the members in turn to Check_One, which
// wraps the bytes in a view, picks a checker by file extension and collects the names of other
// members the file needs. Check_Set then looks those names up in the set. In a view, tag and name
// test their own range while the integer readers do not, so the range has to be established before
// a number is read.
struct view {
    const kv_bytes& b;
    // Subtracting after the first test avoids the sum offset + length, which could wrap. In 100
    // bytes, offset 90 with length 10 passes and length 11 fails. A negative 32-bit offset cast to
    // size_t becomes huge and fails the first test.
    bool has(size_t offset, size_t length) const { return offset <= b.size() && length <= b.size() - offset; }
    uint32_t u32(size_t o) const {
        // Built byte by byte, so neither the host's byte order nor the alignment of o matters: 04
        // 01 00 00 reads as 260.
        return uint32_t(b[o]) | uint32_t(b[o + 1]) << 8 | uint32_t(b[o + 2]) << 16 | uint32_t(b[o + 3]) << 24;
    }
    int32_t i32(size_t o) const { return int32_t(u32(o)); }
    uint16_t u16(size_t o) const { return uint16_t(b[o] | b[o + 1] << 8); }
    int16_t i16(size_t o) const { return int16_t(u16(o)); }
    bool tag(size_t o, const char* t) const { return has(o, 4) && std::memcmp(&b[o], t, 4) == 0; }
    // A fixed-width name field: terminated inside the field.
    bool name(size_t o, size_t width, std::string& out) const {
        if (!has(o, width)) return false;
        const void* nul = std::memchr(&b[o], 0, width);
        // A field with no NUL is refused, so 64 bytes hold at most 63 characters. An empty name
        // still succeeds, and callers that need one test for that themselves.
        if (!nul) return false;
        out.assign(reinterpret_cast<const char*>(&b[o]), size_t(static_cast<const uint8_t*>(nul) - &b[o]));
        return true;
    }
};

// The format may use up to two %ld and nothing else, because both arguments are passed as long.
// Longer text is cut to fit the buffer.
std::string Fail(const char* format, long a = 0, long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    return text;
}

// Decode_Own_PCX in main.cpp indexes the bytes without range tests, so it depends on this check
// having passed.
std::string Check_PCX(const view& v) {
    // 128 header bytes and 769 palette bytes make 897, so a file that passes has at least one byte
    // of pixel data and end below cannot wrap.
    if (v.b.size() <= 897) return "PCX file too short";
    if (v.b[0] != 0x0A || v.b[1] != 5 || v.b[2] != 1 || v.b[3] != 8) return "PCX header is not 8-bit run-length";
    // The header stores the last column and row, so 319 and 199 mean 320 x 200.
    int w = v.u16(8) + 1, h = v.u16(10) + 1;
    if (w > 640 || h > 480) return Fail("PCX size %ld x %ld too large", w, h);
    size_t pos = 128, end = v.b.size() - 769;
    if (v.b[end] != 0x0C) return "PCX palette marker missing";
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w;) {
            if (pos >= end) return Fail("PCX data ends in row %ld", y);
            uint8_t c = v.b[pos++];
            int run = 1;
            // The low six bits are a count for the byte that follows: C5 07 is five pixels of
            // colour 7. Bytes below 0xC0 stand for one pixel of their own value.
            if (c >= 0xC0) {
                run = c & 0x3F;
                if (pos >= end) return "PCX run without its value";
                pos++;
            }
            // Runs may not continue into the next row: with w = 320 and x = 318, a run of 2 fits
            // and a run of 3 is refused.
            if (run == 0 || x + run > w) return Fail("PCX run crosses the end of row %ld", y);
            x += run;
        }
    if (pos != end) return Fail("PCX has %ld bytes between the pixels and the palette", long(end - pos));
    return {};
}

std::string Check_WAL(const view& v, std::string& anim) {
    if (v.b.size() < 100) return "WAL file shorter than its header";
    std::string name;
    if (!v.name(0, 32, name) || name.empty() || !v.name(56, 32, anim)) return "WAL names are not terminated";
    uint32_t w = v.u32(32), h = v.u32(36);
    // The four mip levels need three halvings without remainder: 64 x 32 ends at 8 x 4, and the
    // smallest size, 8 x 8, at 1 x 1.
    if (w == 0 || h == 0 || w > 1024 || h > 1024 || (w % 8) || (h % 8)) return "WAL size is not a multiple of 8";
    for (int level = 0; level < 4; level++) {
        uint32_t o = v.u32(40 + 4 * size_t(level));
        size_t size = size_t(w >> level) * size_t(h >> level);
        // An offset below 100 would place pixels inside the header.
        if (o < 100 || !v.has(o, size)) return Fail("WAL mip %ld outside the file", level);
    }
    return {};
}

std::string Check_TGA(const view& v) {
    if (v.b.size() < 18) return "TGA file shorter than its header";
    int type = v.b[2], w = v.u16(12), h = v.u16(14), bpp = v.b[16];
    if (v.b[1] != 0 || (type != 2 && type != 10)) return "TGA is not true-colour";
    if (w < 1 || h < 1 || w > 2048 || h > 2048) return "TGA size out of range";
    if (bpp != 24 && bpp != 32) return "TGA pixel size is not 24 or 32";
    // Byte 0 is the length of an ID field between the 18-byte header and the pixels, so the pixel
    // data starts after both.
    size_t px = size_t(bpp / 8), pos = 18 + v.b[0], total = size_t(w) * size_t(h);
    if (type == 2) return v.b.size() - pos == total * px ? std::string() : "TGA data size is wrong";
    for (size_t done = 0; done < total;) {
        if (pos >= v.b.size()) return "TGA run-length data ends early";
        uint8_t hdr = v.b[pos++];
        // The low seven bits hold the count less one, and the high bit marks a run with a single
        // stored pixel. At 24 bits, 0x82 is three pixels from 3 bytes and 0x02 is three pixels
        // from 9.
        size_t count = (hdr & 0x7F) + 1u, bytes = (hdr & 0x80) ? px : px * count;
        if (!v.has(pos, bytes) || done + count > total) return "TGA packet runs past the data";
        pos += bytes;
        done += count;
    }
    return pos == v.b.size() ? std::string() : "TGA has trailing bytes";
}

std::string Check_MD2(const view& v, std::vector<std::string>& skins) {
    if (v.b.size() < 68 || !v.tag(0, "KMP2") || v.i32(4) != 8) return "MD2 header";
    int32_t h[17];
    for (int i = 0; i < 17; i++) h[i] = v.i32(size_t(i) * 4);
    int skinw = h[2], skinh = h[3], framesize = h[4], nskins = h[5], nxyz = h[6], nst = h[7], ntris = h[8],
        nframes = h[10], ofs_skins = h[11], ofs_st = h[12], ofs_tris = h[13], ofs_frames = h[14], ofs_end = h[16];
    if (skinw < 1 || skinh < 1) return "MD2 skin size";
    // These limits come before the size arithmetic: with nxyz at most 2048, 40 + 4 * nxyz cannot
    // overflow an int. A model may have no skins at all.
    if (nframes < 1 || nframes > 512 || ntris < 1 || ntris > 4096 || nxyz < 1 || nxyz > 2048 || nskins < 0 ||
        nskins > 32 || nst < 1)
        return "MD2 counts out of limits";
    if (framesize != 40 + 4 * nxyz) return "MD2 frame size";
    if (ofs_end != int(v.b.size())) return "MD2 end offset";
    // Negative offsets become huge as size_t and fail has. Once this passes, the loops below can
    // read their records without further range tests.
    if (!v.has(size_t(ofs_skins), size_t(nskins) * 64) || !v.has(size_t(ofs_st), size_t(nst) * 4) ||
        ofs_tris <= 0 || !v.has(size_t(ofs_tris), size_t(ntris) * 12) || ofs_frames < 1 ||
        !v.has(size_t(ofs_frames), size_t(framesize) * size_t(nframes)))
        return "MD2 block outside the file";
    for (int i = 0; i < nskins; i++) {
        std::string s;
        // Skin names are passed on as they stand, so each must be the full member name, folder and
        // extension included.
        if (!v.name(size_t(ofs_skins) + 64 * size_t(i), 64, s) || s.empty()) return "MD2 skin name";
        skins.push_back(s);
    }
    for (int i = 0; i < nst; i++) {
        int s = v.i16(size_t(ofs_st) + 4 * size_t(i)), t = v.i16(size_t(ofs_st) + 4 * size_t(i) + 2);
        // Coordinates are whole skin pixels: a skin 256 wide allows s from 0 to 255.
        if (s < 0 || t < 0 || s >= skinw || t >= skinh) return Fail("MD2 texture coordinate %ld off the skin", i);
    }
    for (int i = 0; i < ntris; i++)
        for (int k = 0; k < 3; k++) {
            int vi = v.i16(size_t(ofs_tris) + 12 * size_t(i) + 2 * size_t(k));
            int ti = v.i16(size_t(ofs_tris) + 12 * size_t(i) + 6 + 2 * size_t(k));
            if (vi < 0 || vi >= nxyz || ti < 0 || ti >= nst) return Fail("MD2 triangle %ld index out of range", i);
        }
    // Each vertex takes four bytes after the frame's 40-byte header. The last of them indexes the
    // 162 shared normals, so 161 is the highest value allowed.
    for (int f = 0; f < nframes; f++)
        for (int i = 0; i < nxyz; i++)
            if (v.b[size_t(ofs_frames) + size_t(f) * size_t(framesize) + 40 + 4 * size_t(i) + 3] >= 162)
                return Fail("MD2 frame %ld normal index out of range", f);
    return {};
}

std::string Check_MD3(const view& v, std::vector<std::string>& skins) {
    if (v.b.size() < 108 || !v.tag(0, "KMP3") || v.i32(4) != 15) return "MD3 header";
    int nframes = v.i32(76), nmeshes = v.i32(84), ofs_frames = v.i32(92), ofs_meshes = v.i32(100);
    if (nframes < 1 || nframes > 1024 || nmeshes < 1 || nmeshes > 32) return "MD3 counts";
    if (ofs_frames < 1 || !v.has(size_t(ofs_frames), 56 * size_t(nframes))) return "MD3 frames outside the file";
    size_t m = size_t(ofs_meshes);
    for (int i = 0; i < nmeshes; i++) {
        // The sign of ofs_meshes is tested first, since m was already converted from it. On later
        // rounds m has moved on and has covers the new position.
        if (ofs_meshes < 0 || !v.has(m, 108) || !v.tag(m, "KMP3")) return Fail("MD3 mesh %ld header", i);
        int mf = v.i32(m + 72), ns = v.i32(m + 76), nv = v.i32(m + 80), nt = v.i32(m + 84);
        int ot = v.i32(m + 88), os = v.i32(m + 92), ost = v.i32(m + 96), ov = v.i32(m + 100), oe = v.i32(m + 104);
        // The mesh must have the model's own frame count, because its vertex block is measured
        // with nframes below.
        if (mf != nframes || ns < 1 || ns > 256 || nt < 1 || nt > 8192 || nv < 1 || nv > 4096)
            return Fail("MD3 mesh %ld counts", i);
        // Block offsets count from the start of the mesh, not of the file. oe is the distance to
        // the next mesh; at least 108 keeps that one from overlapping this header.
        if (ot < 0 || os < 0 || ost < 0 || ov < 0 || oe < 108 || !v.has(m + size_t(os), 68 * size_t(ns)) ||
            !v.has(m + size_t(ot), 12 * size_t(nt)) || !v.has(m + size_t(ost), 8 * size_t(nv)) ||
            !v.has(m + size_t(ov), 8 * size_t(nv) * size_t(nframes)) || !v.has(m, size_t(oe)))
            return Fail("MD3 mesh %ld block outside the file", i);
        for (int s = 0; s < ns; s++) {
            std::string name;
            if (!v.name(m + size_t(os) + 68 * size_t(s), 64, name) || name.empty()) return "MD3 skin name";
            skins.push_back(name);
        }
        for (int t = 0; t < nt * 3; t++) {
            int32_t idx = v.i32(m + size_t(ot) + 4 * size_t(t));
            if (idx < 0 || idx >= nv) return Fail("MD3 mesh %ld index out of range", i);
        }
        m += size_t(oe);
    }
    return {};
}

std::string Check_SP2(const view& v, std::vector<std::string>& frames) {
    if (v.b.size() < 92 || !v.tag(0, "KMS2") || v.i32(4) != 2) return "SP2 header";
    int n = v.i32(8);
    // The size must match exactly, with no trailing bytes: two frames make 12 + 160 = 172.
    if (n < 1 || n > 32 || v.b.size() != 12 + 80 * size_t(n)) return "SP2 frame count";
    for (int i = 0; i < n; i++) {
        size_t o = 12 + 80 * size_t(i);
        std::string name;
        if (v.i32(o) < 1 || v.i32(o + 4) < 1 || !v.name(o + 16, 64, name) || name.empty())
            return Fail("SP2 frame %ld", i);
        frames.push_back(name);
    }
    return {};
}

// Chunks inside [start, end): returns the offset of the first with the tag.
long Find_Chunk(const view& v, size_t start, size_t end, const char* tag) {
    size_t pos = start;
    while (pos + 8 <= end) {
        uint32_t len = v.u32(pos + 4);
        // Tested before the tag, so the body of a chunk that is returned lies wholly inside the
        // range.
        if (len > end - pos - 8) return -1;
        if (v.tag(pos, tag)) return long(pos);
        // Chunks are padded to an even length: one at 12 with 5 bytes of data is followed by the
        // next at 26.
        pos += 8 + len + (len & 1);
    }
    return -1;
}

std::string Check_WAV(const view& v) {
    if (v.b.size() < 44 || !v.tag(0, "RIFF") || !v.tag(8, "WAVE")) return "WAV RIFF header";
    // The RIFF length leaves out the tag and the length field itself, 8 bytes together.
    if (v.u32(4) != v.b.size() - 8) return "WAV RIFF length";
    long fmt = Find_Chunk(v, 12, v.b.size(), "fmt ");
    long data = Find_Chunk(v, 12, v.b.size(), "data");
    if (fmt < 0 || data < 0) return "WAV chunk missing";
    size_t f = size_t(fmt) + 8;
    int tag = v.u16(f), channels = v.u16(f + 2), bits = v.u16(f + 14);
    int32_t rate = v.i32(f + 4);
    if (tag != 1 || (channels != 1 && channels != 2) || (bits != 8 && bits != 16) || rate <= 0) return "WAV format";
    // For 16-bit stereo at 22050 Hz the block is 4 bytes and the byte rate 88200.
    if (v.u16(f + 12) != channels * bits / 8 || v.u32(f + 8) != uint32_t(rate) * uint32_t(channels * bits / 8))
        return "WAV block alignment";
    uint32_t bytes = v.u32(size_t(data) + 4);
    // The divisor is 1, 2 or 4 after the format test, so it cannot be zero.
    uint32_t frames = bytes / uint32_t(channels * bits / 8);
    if (bytes == 0 || bytes % uint32_t(channels * bits / 8)) return "WAV data length";
    long cue = Find_Chunk(v, 12, v.b.size(), "cue ");
    if (cue >= 0) {
        // Cue positions count sample frames, not bytes: 400 bytes of 16-bit stereo are 100 frames,
        // so 99 is the last valid start.
        uint32_t start = v.u32(size_t(cue) + 32);
        if (start >= frames) return "WAV cue point past the end";
        // The search begins at the cue chunk, so a LIST ahead of it is not considered. A loop may
        // end exactly at the last frame.
        long list = Find_Chunk(v, size_t(cue), v.b.size(), "LIST");
        if (list >= 0 && v.tag(size_t(list) + 28, "mark") && start + v.u32(size_t(list) + 24) > frames)
            return "WAV loop region past the end";
    }
    return {};
}

// The map compiler validates its maps in depth; here the header, and the
// wall textures the map names, which must be members of the set.
std::string Check_BSP(const view& v, std::vector<std::string>& textures) {
    // 8 bytes and 19 lump entries of 8 make 160, so the whole lump table can be read.
    if (v.b.size() < 160 || !v.tag(0, "KBSP") || v.i32(4) != 38) return "map header";
    for (int lump = 0; lump < 19; lump++) {
        int32_t o = v.i32(8 + 8 * size_t(lump)), l = v.i32(12 + 8 * size_t(lump));
        if (o < 0 || l < 0 || !v.has(size_t(o), size_t(l))) return Fail("map lump %ld outside the file", lump);
    }
    const size_t texinfo = size_t(v.i32(8 + 8 * 5)), length = size_t(v.i32(12 + 8 * 5));
    if (length % 76) return "map texture info lump size";
    for (size_t i = 0; i < length / 76; i++) {
        std::string name;
        if (!v.name(texinfo + 76 * i + 40, 32, name) || name.empty()) return Fail("map texture info %ld name", long(i));
        // The map stores bare names such as "wall", while the set holds "textures/wall.wal".
        textures.push_back("textures/" + name + ".wal");
    }
    return {};
}

// A script the engine runs: printable ASCII lines (tabs allowed), each
// ended by a newline, shorter than a command line, with its quotes closed.
std::string Check_CFG(const kv_bytes& data) {
    constexpr size_t MAX_LINE = 1024;
    // The empty test must come first, as back() is undefined on an empty vector.
    if (data.empty() || data.back() != '\n') return "script does not end with a newline";
    size_t line_start = 0;
    bool quoted = false;
    bool comment = false;  // the line so far holds a "//" outside quotes
    for (size_t i = 0; i < data.size(); i++) {
        uint8_t c = data[i];
        // The command buffer splits lines at ';' before comments are seen, so
        // a ';' in a comment starts a command.
        if (c == ';' && !quoted && comment) return "';' in a comment line " + std::to_string(i) + " runs what follows";
        // A "//" inside quotes does not start a comment. The flag lasts until the newline.
        if (c == '/' && !quoted && i + 1 < data.size() && data[i + 1] == '/') comment = true;
        if (c == '\n') {
            comment = false;
            if (quoted) return "unclosed quote in line " + std::to_string(i);
            // 1023 characters before the newline pass and 1024 are refused.
            if (i - line_start >= MAX_LINE) return "script line too long";
            line_start = i + 1;
            continue;
        }
        if ((c < 32 && c != '\t') || c > 126) return "script byte outside printable ASCII";
        // Quotes are counted in comment text too, so a single double quote there makes the line
        // fail as unclosed.
        if (c == '"') quoted = !quoted;
    }
    return {};
}

bool Ends_With(const std::string& s, const char* suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// References found in a file, to be resolved against the whole set.
std::string Check_One(const kv_file& f, std::vector<std::string>& refs) {
    view v{f.data};
    const std::string& n = f.name;
    if (Ends_With(n, ".pcx")) return Check_PCX(v);
    if (Ends_With(n, ".wal")) {
        std::string anim;
        std::string e = Check_WAL(v, anim);
        // A .wal names the next frame without folder or extension, and an empty name means it is
        // not animated.
        if (e.empty() && !anim.empty()) refs.push_back("textures/" + anim + ".wal");
        return e;
    }
    if (Ends_With(n, ".tga")) return Check_TGA(v);
    if (Ends_With(n, ".png"))
        return v.has(0, 8) && std::memcmp(f.data.data(), "\x89PNG\r\n\x1a\n", 8) == 0 ? std::string()
                                                                                      : "PNG signature";
    // has(0, 12) stands first so that the fixed indexes and size() - 2 are valid. Only the two
    // ends of the file are examined.
    if (Ends_With(n, ".jpg"))
        return v.has(0, 12) && f.data[0] == 0xFF && f.data[1] == 0xD8 && std::memcmp(&f.data[6], "JFIF", 4) == 0 &&
                       f.data[f.data.size() - 2] == 0xFF && f.data.back() == 0xD9
                   ? std::string()
                   : "JPEG is not a complete JFIF file";
    if (Ends_With(n, ".md2")) return Check_MD2(v, refs);
    if (Ends_With(n, ".md3")) return Check_MD3(v, refs);
    if (Ends_With(n, ".sp2")) return Check_SP2(v, refs);
    if (Ends_With(n, ".wav")) return Check_WAV(v);
    if (Ends_With(n, ".bsp")) return Check_BSP(v, refs);
    if (Ends_With(n, ".cfg")) return Check_CFG(f.data);
    // An unknown extension is an error, so a new kind of member needs a branch here before the
    // build accepts it. Matching is case-sensitive.
    return "no check for this kind of file";
}

}  // namespace

// Drops the collected references, so a missing skin or texture is not reported here.
std::string Check_File(const kv_file& f) {
    std::vector<std::string> refs;
    return Check_One(f, refs);
}

std::string Check_Set(const std::vector<kv_file>& files) {
    std::set<std::string> names;
    // All names are gathered before the first check, since a file may refer to a member later in
    // the list.
    for (const kv_file& f : files) names.insert(f.name);
    for (const kv_file& f : files) {
        std::vector<std::string> refs;
        std::string e = Check_One(f, refs);
        // Tested before refs is used, because a checker that fails midway can leave a partial
        // list.
        if (!e.empty()) return f.name + ": " + e;
        for (const std::string& r : refs)
            if (!names.count(r)) return f.name + ": refers to missing " + r;
    }
    return {};
}
