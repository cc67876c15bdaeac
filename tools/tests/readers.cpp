/*
 * Decodes the data set's file formats from byte vectors into plain structures that tests can
 * compare. Most readers walk the bytes through a cursor that throws format_error as soon as a read
 * would leave the data, while PNG and JPEG go to libpng and libjpeg, whose fatal errors are turned
 * into the same exception. Pictures come back with the top row first, and the true-colour ones as
 * four bytes per pixel in RGBA order. The readers share no state, and several accept only the
 * narrow form of a format that the tests expect, not everything the format allows.
 */
#include "readers.h"

#include <array>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include <jpeglib.h>
#include <png.h>

namespace {

// A bounds-checked little-endian cursor.
struct cursor {
    // A reference, not a copy: the bytes must outlive the cursor.
    const bytes& data;
    size_t pos = 0;
    void need(size_t n) const {
        // Comparing n with the bytes that are left avoids computing pos + n, which could wrap for
        // a huge n. At position 10 of 12 bytes, need(2) passes and need(3) throws.
        if (pos > data.size() || n > data.size() - pos) throw format_error("read past the end");
    }
    void seek(size_t p) {
        // The position just past the last byte is allowed, so an empty block may sit at the end of
        // a file. A negative offset converted to size_t becomes huge and is refused here.
        if (p > data.size()) throw format_error("seek past the end");
        pos = p;
    }
    uint8_t u8() {
        need(1);
        return data[pos++];
    }
    uint16_t u16() {
        // The low byte is read in a statement of its own, because C++ does not fix which operand
        // of | is evaluated first. The bytes 34 12 give 0x1234. u32 does the same with its halves.
        uint16_t lo = u8();
        return uint16_t(lo | u8() << 8);
    }
    int16_t s16() { return int16_t(u16()); }
    uint32_t u32() {
        uint32_t lo = u16();
        return lo | uint32_t(u16()) << 16;
    }
    int32_t s32() { return int32_t(u32()); }
    float f32() {
        uint32_t u = u32();
        float f;
        // Copies the bit pattern; a conversion from the integer would change the value.
        std::memcpy(&f, &u, 4);
        return f;
    }
    // Consumes the whole field whatever the length of the name in it, so the next read starts at
    // the right place. Bytes after the first NUL are dropped, and a field without a NUL is an
    // error.
    std::string fixed(size_t width) {
        need(width);
        std::string s(reinterpret_cast<const char*>(&data[pos]), width);
        pos += width;
        size_t nul = s.find('\0');
        if (nul == std::string::npos) throw format_error("name field without a terminator");
        return s.substr(0, nul);
    }
    std::string four() {
        need(4);
        std::string s(reinterpret_cast<const char*>(&data[pos]), 4);
        pos += 4;
        return s;
    }
};

}  // namespace

bytes Read_File(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw format_error("cannot open " + path);
    return bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<pack_member> Read_Pack_Directory(const bytes& pack) {
    cursor c{pack};
    if (c.four() != "PACK") throw format_error("not a pack");
    uint32_t dir = c.u32(), len = c.u32();
    // A directory entry has 64 bytes: a 56-byte name, a 4-byte offset and a 4-byte length.
    if (len % 64) throw format_error("directory length not a multiple of 64");
    c.seek(dir);
    c.need(len);
    std::vector<pack_member> out;
    for (uint32_t i = 0; i < len / 64; i++) {
        pack_member m;
        m.name = c.fixed(56);
        m.offset = c.u32();
        m.length = c.u32();
        // Written as a subtraction because offset and length are both 32-bit: 16 + 0xFFFFFFFF
        // would wrap to 15 and look valid.
        if (m.offset > pack.size() || m.length > pack.size() - m.offset) throw format_error("member outside the pack");
        out.push_back(m);
    }
    return out;
}

std::map<std::string, bytes> Read_Pack(const bytes& pack) {
    std::map<std::string, bytes> out;
    for (const pack_member& m : Read_Pack_Directory(pack)) {
        // Assigning to the map would silently replace the first member of that name. The ranges
        // copied below were already checked against the pack by Read_Pack_Directory.
        if (out.count(m.name)) throw format_error("duplicate member " + m.name);
        out[m.name] = bytes(pack.begin() + m.offset, pack.begin() + m.offset + m.length);
    }
    return out;
}

image8 Read_PCX(const bytes& file) {
    cursor c{file};
    // 128 bytes of header, a marker byte and 768 bytes of palette; <= also demands at least one
    // byte of pixel data.
    if (file.size() <= 128 + 769) throw format_error("PCX too short");
    if (c.u8() != 10 || c.u8() != 5 || c.u8() != 1 || c.u8() != 8) throw format_error("PCX header");
    int xmin = c.u16(), ymin = c.u16(), xmax = c.u16(), ymax = c.u16();
    image8 img;
    // The corners are inclusive, so an xmax of 199 means 200 pixels.
    img.width = xmax - xmin + 1;
    img.height = ymax - ymin + 1;
    if (xmin != 0 || ymin != 0 || img.width > 640 || img.height > 480) throw format_error("PCX size");
    c.seek(66);
    int bytes_per_line = c.u16();
    if (bytes_per_line != img.width) throw format_error("PCX line length differs from the width");
    c.seek(128);
    const size_t palette_at = file.size() - 768;
    img.index.reserve(size_t(img.width) * size_t(img.height));
    for (int y = 0; y < img.height; y++) {
        int x = 0;
        while (x < img.width) {
            // The marker byte sits at palette_at - 1, so no pixel code may start there or later.
            if (c.pos >= palette_at - 1) throw format_error("PCX pixel data runs into the palette");
            uint8_t b = c.u8();
            int count = 1;
            // With both top bits set, the low six are a count and the next byte is the value: C3
            // 07 is three pixels of 7, and a single pixel of C5 is stored as C1 C5.
            if ((b & 0xC0) == 0xC0) {
                count = b & 0x3F;
                b = c.u8();
            }
            if (x + count > img.width) throw format_error("PCX run crosses a row");
            img.index.insert(img.index.end(), size_t(count), b);
            x += count;
        }
    }
    // The pixels must end exactly at the marker. This also catches a last run that took the marker
    // as its value byte, since the position is then one too far.
    if (c.pos != palette_at - 1 || file[palette_at - 1] != 12) throw format_error("PCX palette not where expected");
    img.palette.assign(file.begin() + long(palette_at), file.end());
    return img;
}

wal_texture Read_WAL(const bytes& file) {
    cursor c{file};
    wal_texture t;
    t.name = c.fixed(32);
    t.width = int(c.u32());
    t.height = int(c.u32());
    uint32_t offs[4];
    for (uint32_t& o : offs) o = c.u32();
    t.animname = c.fixed(32);
    t.flags = c.s32();
    t.contents = c.s32();
    t.value = c.s32();
    // Sizes of 2^31 and up have turned negative in the conversion to int, so the test for <= 0
    // catches them.
    if (t.width <= 0 || t.height <= 0 || t.width > 4096 || t.height > 4096) throw format_error("WAL size");
    for (int l = 0; l < 4; l++) {
        // Each level halves both sides, so a 64 x 32 texture has levels of 2048, 512, 128 and 32
        // bytes. The offsets count from the start of the file.
        size_t n = size_t(t.width >> l) * size_t(t.height >> l);
        c.seek(offs[l]);
        c.need(n);
        t.mips.emplace_back(file.begin() + long(offs[l]), file.begin() + long(offs[l] + n));
    }
    return t;
}

image32 Read_TGA(const bytes& file) {
    cursor c{file};
    int idlen = c.u8(), cmap = c.u8(), type = c.u8();
    c.seek(12);
    image32 img;
    img.width = c.u16();
    img.height = c.u16();
    int bpp = c.u8(), desc = c.u8();
    if (cmap != 0 || (type != 2 && type != 10)) throw format_error("TGA type");
    if (bpp != 24 && bpp != 32) throw format_error("TGA depth");
    if (img.width == 0 || img.height == 0) throw format_error("TGA size");
    // The optional id field lies between the 18-byte header and the pixels.
    c.seek(18 + size_t(idlen));
    const size_t total = size_t(img.width) * size_t(img.height), px = size_t(bpp / 8);
    std::vector<std::array<uint8_t, 4>> stream;
    stream.reserve(total);
    // The file stores blue, green, red and then alpha if there is one; the result is RGBA, with
    // opaque alpha for 24-bit files.
    auto pixel = [&]() {
        std::array<uint8_t, 4> p{};
        p[2] = c.u8();
        p[1] = c.u8();
        p[0] = c.u8();
        p[3] = px == 4 ? c.u8() : 255;
        return p;
    };
    while (stream.size() < total) {
        if (type == 2) {
            stream.push_back(pixel());
            continue;
        }
        uint8_t h = c.u8();
        // The low seven bits hold the length minus one, and the top bit tells a run from raw
        // pixels: 0x83 repeats one pixel four times, 0x03 is followed by four pixels. A packet may
        // continue into the next row, as only the end of the image limits it.
        size_t n = (h & 0x7F) + 1u;
        if (stream.size() + n > total) throw format_error("TGA packet past the image");
        if (h & 0x80) {
            auto p = pixel();
            stream.insert(stream.end(), n, p);
        } else {
            for (size_t i = 0; i < n; i++) stream.push_back(pixel());
        }
    }
    if (c.pos != file.size()) throw format_error("TGA trailing data");
    if (desc & 0x10) throw format_error("TGA right-to-left not expected");
    img.rgba.resize(total * 4);
    for (size_t i = 0; i < total; i++) {
        size_t row = i / size_t(img.width), col = i % size_t(img.width);
        // Rows are stored bottom up unless bit 0x20 is set. In a picture 5 rows high, the first
        // stored row then becomes row 4.
        size_t out_row = (desc & 0x20) ? row : size_t(img.height) - 1 - row;
        std::memcpy(&img.rgba[(out_row * size_t(img.width) + col) * 4], stream[i].data(), 4);
    }
    return img;
}

namespace {
struct png_source {
    const bytes* data;
    size_t pos;
};
void Png_Read(png_structp png, png_bytep out, png_size_t n) {
    auto* s = static_cast<png_source*>(png_get_io_ptr(png));
    // png_error does not return, so the copy below runs only when enough bytes are left. Since pos
    // never passes the size, the subtraction cannot wrap.
    if (n > s->data->size() - s->pos) png_error(png, "truncated");
    std::memcpy(out, s->data->data() + s->pos, n);
    s->pos += n;
}
}  // namespace

image32 Read_PNG(const bytes& file) {
    if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8)) throw format_error("PNG signature");
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Starts at 0 because the signature check only looked at the buffer; libpng reads the
    // signature again itself.
    png_source src{&file, 0};
    image32 img;
    std::vector<png_bytep> rows;
    // libpng reports a fatal error by jumping back here with a nonzero result, including the one
    // raised by Png_Read. The structures are freed before the exception leaves.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        throw format_error("libpng rejected the file");
    }
    png_set_read_fn(png, &src, Png_Read);
    png_read_info(png, info);
    // Together these settings turn every colour type into 8-bit RGBA: palettes and low depths are
    // expanded, 16-bit samples cut to 8, grey tripled, and alpha 255 added where none exists. The
    // row pointers below rely on these four bytes per pixel.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_read_update_info(png, info);
    img.width = int(png_get_image_width(png, info));
    img.height = int(png_get_image_height(png, info));
    img.rgba.resize(size_t(img.width) * size_t(img.height) * 4);
    for (int y = 0; y < img.height; y++) rows.push_back(&img.rgba[size_t(y) * size_t(img.width) * 4]);
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return img;
}

namespace {
struct jpeg_fail {
    // Must stay the first member: Jpeg_Exit receives a pointer to mgr and casts it to the whole
    // structure.
    jpeg_error_mgr mgr;
    jmp_buf jump;
};
// Replaces libjpeg's own handler, which ends the process. libjpeg requires that this function does
// not return, hence the jump.
void Jpeg_Exit(j_common_ptr info) { longjmp(reinterpret_cast<jpeg_fail*>(info->err)->jump, 1); }
}  // namespace

image32 Read_JPEG(const bytes& file) {
    // The start marker, the APP0 marker and the segment length take two bytes each, which puts the
    // identifier at byte 6.
    if (file.size() < 10 || std::memcmp(&file[6], "JFIF", 4) != 0) throw format_error("not a JFIF file");
    jpeg_decompress_struct cinfo;
    jpeg_fail fail;
    cinfo.err = jpeg_std_error(&fail.mgr);
    // Has to follow jpeg_std_error, which fills in the whole table and would overwrite it.
    fail.mgr.error_exit = Jpeg_Exit;
    image32 img;
    if (setjmp(fail.jump)) {
        jpeg_destroy_decompress(&cinfo);
        throw format_error("libjpeg rejected the file");
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, file.data(), static_cast<unsigned long>(file.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Goes between the two calls: reading the header sets the default output format, and starting
    // the decompression fixes it along with the output size.
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    img.width = int(cinfo.output_width);
    img.height = int(cinfo.output_height);
    std::vector<uint8_t> row(size_t(img.width) * 3);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
        for (int x = 0; x < img.width; x++) {
            img.rgba.insert(img.rgba.end(), row.begin() + x * 3, row.begin() + x * 3 + 3);
            img.rgba.push_back(255);
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return img;
}

alias_model Read_MD2(const bytes& file) {
    cursor c{file};
    if (c.four() != "KMP2" || c.s32() != 8) throw format_error("MD2 header");
    alias_model m;
    m.skin_width = c.s32();
    m.skin_height = c.s32();
    int framesize = c.s32(), nskins = c.s32(), nxyz = c.s32(), nst = c.s32(), ntris = c.s32();
    c.s32();  // gl commands
    int nframes = c.s32();
    int ofs_skins = c.s32(), ofs_st = c.s32(), ofs_tris = c.s32(), ofs_frames = c.s32();
    c.s32();
    int ofs_end = c.s32();
    if (ofs_end != int(file.size())) throw format_error("MD2 end offset");
    // A frame has six floats (24 bytes), a 16-byte name and 4 bytes per vertex, so 100 vertices
    // need a framesize of 440.
    if (nskins < 0 || nskins > 32 || nxyz < 1 || nxyz > 2048 || ntris < 1 || ntris > 4096 || nframes < 1 ||
        nframes > 512 || framesize != 40 + 4 * nxyz || m.skin_width < 1 || m.skin_height < 1)
        throw format_error("MD2 counts");
    m.num_verts = nxyz;
    c.seek(size_t(ofs_skins));
    for (int i = 0; i < nskins; i++) m.skins.push_back(c.fixed(64));
    std::vector<std::array<int, 2>> st(size_t(std::max(nst, 0)));
    c.seek(size_t(ofs_st));
    // The values in a braced list are evaluated from left to right, so s is read before t. The
    // readers depend on this wherever they fill a list from the cursor.
    for (auto& s : st) s = {c.s16(), c.s16()};
    c.seek(size_t(ofs_tris));
    for (int i = 0; i < ntris; i++) {
        std::array<int, 3> v{}, t{};
        for (int& x : v) x = c.s16();
        for (int& x : t) x = c.s16();
        for (int k = 0; k < 3; k++) {
            if (v[size_t(k)] < 0 || v[size_t(k)] >= nxyz || t[size_t(k)] < 0 || t[size_t(k)] >= nst)
                throw format_error("MD2 triangle index out of range");
            const auto& s = st[size_t(t[size_t(k)])];
            // MD2 triangles index positions and texture coordinates separately, so st gets three
            // entries per triangle: corner k of triangle i is at i * 3 + k. The half moves the
            // coordinate to the middle of its texel; s = 0 on a skin 256 wide gives 0.5 / 256.
            m.st.push_back({(s[0] + 0.5f) / float(m.skin_width), (s[1] + 0.5f) / float(m.skin_height)});
        }
        m.tris.push_back(v);
    }
    for (int f = 0; f < nframes; f++) {
        c.seek(size_t(ofs_frames) + size_t(f) * size_t(framesize));
        float scale[3], translate[3];
        for (float& s : scale) s = c.f32();
        for (float& t : translate) t = c.f32();
        m.frame_names.push_back(c.fixed(16));
        std::vector<vertex> verts;
        for (int i = 0; i < nxyz; i++) {
            uint8_t x = c.u8(), y = c.u8(), z = c.u8(), n = c.u8();
            // Positions are bytes stretched by the frame's own scale and offset: 128 with scale
            // 0.25 and translate -32 gives 0. The fourth byte stays an index into the table of
            // normals.
            verts.push_back({x * scale[0] + translate[0], y * scale[1] + translate[1], z * scale[2] + translate[2], n});
        }
        m.frames.push_back(std::move(verts));
    }
    return m;
}

alias_model Read_MD3(const bytes& file) {
    cursor c{file};
    if (c.four() != "KMP3" || c.s32() != 15) throw format_error("MD3 header");
    c.fixed(64);
    c.s32();
    int nframes = c.s32();
    c.s32();
    int nmeshes = c.s32();
    c.s32();
    int ofs_frames = c.s32();
    c.s32();
    int ofs_meshes = c.s32(), ofs_end = c.s32();
    // 108 is the length of the header: 4 + 4 + 64 bytes and nine integers. Files with more than
    // one mesh are refused, so the code below reads a single one.
    if (ofs_end != int(file.size()) || nframes < 1 || nmeshes != 1 || ofs_frames < 108) throw format_error("MD3 counts");
    alias_model m;
    std::vector<std::array<float, 3>> origins;
    c.seek(size_t(ofs_frames));
    for (int f = 0; f < nframes; f++) {
        for (int i = 0; i < 6; i++) c.f32();
        // Each frame's origin is kept, because the vertices read later are stored relative to it.
        origins.push_back({c.f32(), c.f32(), c.f32()});
        c.f32();
        m.frame_names.push_back(c.fixed(16));
    }
    // The offsets inside the mesh header count from the start of the mesh, not of the file, so
    // base is added to each.
    size_t base = size_t(ofs_meshes);
    c.seek(base);
    if (c.four() != "KMP3") throw format_error("MD3 mesh id");
    c.fixed(64);
    c.s32();
    int mframes = c.s32(), nskins = c.s32(), nverts = c.s32(), ntris = c.s32();
    int ot = c.s32(), os = c.s32(), ost = c.s32(), ov = c.s32();
    if (mframes != nframes || nverts < 1 || ntris < 1 || nskins < 1) throw format_error("MD3 mesh counts");
    m.num_verts = nverts;
    c.seek(base + size_t(os));
    for (int i = 0; i < nskins; i++) {
        m.skins.push_back(c.fixed(64));
        c.s32();
    }
    c.seek(base + size_t(ot));
    for (int i = 0; i < ntris; i++) {
        std::array<int, 3> t{c.s32(), c.s32(), c.s32()};
        for (int v : t)
            if (v < 0 || v >= nverts) throw format_error("MD3 index out of range");
        m.tris.push_back(t);
    }
    c.seek(base + size_t(ost));
    // One coordinate pair per vertex, valid for all frames. Here st is indexed by vertex number,
    // unlike the per-corner list that Read_MD2 builds.
    for (int i = 0; i < nverts; i++) m.st.push_back({c.f32(), c.f32()});
    c.seek(base + size_t(ov));
    for (int f = 0; f < nframes; f++) {
        std::vector<vertex> verts;
        for (int i = 0; i < nverts; i++) {
            // Positions are fixed-point numbers in steps of 1/64, so 96 means 1.5.
            float x = c.s16() / 64.0f, y = c.s16() / 64.0f, z = c.s16() / 64.0f;
            int lat = c.u8(), lng = c.u8();
            // The two angle bytes are packed into one number, so 64 and 128 become 16512; users
            // split it again with >> 8 and & 255.
            verts.push_back({x + origins[size_t(f)][0], y + origins[size_t(f)][1], z + origins[size_t(f)][2],
                             lat * 256 + lng});
        }
        m.frames.push_back(std::move(verts));
    }
    return m;
}

std::vector<sprite_frame_info> Read_SP2(const bytes& file) {
    cursor c{file};
    if (c.four() != "KMS2" || c.s32() != 2) throw format_error("SP2 header");
    int n = c.s32();
    if (n < 1 || n > 32) throw format_error("SP2 frame count");
    std::vector<sprite_frame_info> out;
    for (int i = 0; i < n; i++) {
        sprite_frame_info f;
        f.width = c.s32();
        f.height = c.s32();
        f.origin_x = c.s32();
        f.origin_y = c.s32();
        f.image = c.fixed(64);
        out.push_back(f);
    }
    // An entry takes 80 bytes, so a file with n frames is exactly 12 + 80 * n bytes long; a wrong
    // count fails here or in the cursor.
    if (c.pos != file.size()) throw format_error("SP2 trailing data");
    return out;
}

wave Read_WAV(const bytes& file) {
    cursor c{file};
    if (c.four() != "RIFF") throw format_error("no RIFF");
    uint32_t riff_len = c.u32();
    // The RIFF length leaves out the tag and the length field itself. Both have been read by now,
    // so the size is at least 8 and the subtraction cannot wrap.
    if (riff_len != file.size() - 8) throw format_error("RIFF length");
    if (c.four() != "WAVE") throw format_error("no WAVE");
    wave w;
    bool have_fmt = false, have_data = false;
    while (c.pos < file.size()) {
        std::string id = c.four();
        uint32_t len = c.u32();
        size_t start = c.pos;
        c.need(len);
        if (id == "fmt ") {
            if (c.u16() != 1) throw format_error("not PCM");
            w.channels = c.u16();
            w.rate = int(c.u32());
            uint32_t byte_rate = c.u32();
            uint16_t align = c.u16();
            w.bits = c.u16();
            // The derived fields must agree with the basic ones: 16-bit stereo at 22050 Hz has an
            // align of 4 and a byte rate of 88200.
            if (align != w.channels * w.bits / 8 || byte_rate != uint32_t(w.rate) * align) throw format_error("fmt");
            have_fmt = true;
        } else if (id == "cue ") {
            if (c.u32() != 1) throw format_error("expected one cue point");
            c.u32();
            c.u32();
            if (c.four() != "data") throw format_error("cue chunk");
            c.u32();
            c.u32();
            w.loop_start = int(c.u32());
        } else if (id == "LIST") {
            // The second tag is read only if the first one matches. Leaving the chunk half read
            // does no harm, because the seek at the end of the loop goes by its stored length.
            if (c.four() == "adtl" && c.four() == "ltxt") {
                c.u32();
                c.u32();
                uint32_t length = c.u32();
                if (c.four() == "mark") w.loop_length = int(length);
            }
        } else if (id == "data") {
            // The sample width comes from the fmt chunk, so the samples cannot be decoded before
            // it.
            if (!have_fmt) throw format_error("data before fmt");
            int width = w.bits / 8;
            for (uint32_t i = 0; i + uint32_t(width) <= len; i += uint32_t(width))
                w.samples.push_back(width == 2 ? int(c.s16()) : (int(c.u8()) - 128) * 256);
            have_data = true;
        }
        // Chunks are padded to an even length that their length field does not count: 5 bytes
        // occupy 6. This seek also passes over chunks with other ids.
        c.seek(start + len + (len & 1));
    }
    if (!have_fmt || !have_data) throw format_error("chunks missing");
    return w;
}
