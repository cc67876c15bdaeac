// Drawing on 8-bit pictures and the TGA, PNG and JPEG encoders.
#include "mkbasekv.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

// Draws pictures as palette indices, expands them to RGBA and turns RGBA into TGA, PNG or JPEG
// bytes held in memory. Shapes and text end in Pic_Set, which drops pixels outside the picture, so
// callers may draw across an edge. Pic_ToRGBA is the bridge from the drawing half to the encoders.
// Each encoder first checks that the buffer holds width * height * 4 bytes, because the row
// pointers it derives later are not checked again.
kv_picture Pic_New(int width, int height, uint8_t fill) {
    kv_picture p;
    p.width = width;
    p.height = height;
    p.pixels.assign(size_t(width) * size_t(height), fill);
    return p;
}

void Pic_Set(kv_picture& p, int x, int y, uint8_t c) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return;  // drawing clips
    p.pixels[size_t(y) * size_t(p.width) + size_t(x)] = c;
}

// A read outside the picture gives the transparent index instead of failing.
uint8_t Pic_Get(const kv_picture& p, int x, int y) {
    if (x < 0 || y < 0 || x >= p.width || y >= p.height) return PAL_TRANSPARENT;
    return p.pixels[size_t(y) * size_t(p.width) + size_t(x)];
}

// A width or height of zero or less draws nothing.
void Pic_Fill(kv_picture& p, int x, int y, int w, int h, uint8_t c) {
    for (int j = y; j < y + h; j++)
        for (int i = x; i < x + w; i++) Pic_Set(p, i, j, c);
}

void Pic_Frame(kv_picture& p, int x, int y, int w, int h, uint8_t c) {
    Pic_Fill(p, x, y, w, 1, c);
    Pic_Fill(p, x, y + h - 1, w, 1, c);
    Pic_Fill(p, x, y, 1, h, c);
    Pic_Fill(p, x + w - 1, y, 1, h, c);
}

// The strips overlap at the corners, so their order decides the corner shades: top-left ends at
// base_shade + 3, bottom-left at - 4, both right corners at - 3. Pal_Shade clamps to 0..15, so a
// base of 13 gives 15 for the top edge, not a colour of the next ramp.
void Pic_Bevel(kv_picture& p, int x, int y, int w, int h, int ramp, int base_shade) {
    Pic_Fill(p, x, y, w, h, Pal_Shade(ramp, base_shade));
    Pic_Fill(p, x, y, w, 1, Pal_Shade(ramp, base_shade + 4));
    Pic_Fill(p, x, y, 1, h, Pal_Shade(ramp, base_shade + 3));
    Pic_Fill(p, x, y + h - 1, w, 1, Pal_Shade(ramp, base_shade - 4));
    Pic_Fill(p, x + w - 1, y, 1, h, Pal_Shade(ramp, base_shade - 3));
}

int Pic_TextWidth(std::string_view text, int scale) { return int(text.size()) * 8 * scale; }

int Pic_Text(kv_picture& p, int x, int y, std::string_view text, int scale, uint8_t colour, bool shadow) {
    // The whole shadow is drawn before the text, so the shadow of one letter cannot cover its
    // neighbour.
    for (int pass = shadow ? 0 : 1; pass < 2; pass++) {
        int pen = x;
        for (char ch : text) {
            // Without the cast, bytes above 127 would become negative codes where char is signed.
            std::array<uint8_t, 8> g = Font_Glyph(static_cast<unsigned char>(ch));
            for (int gy = 0; gy < 8; gy++)
                for (int gx = 0; gx < 8; gx++)
                    if (g[size_t(gy)] & (0x80 >> gx)) {
                        int off = pass == 0 ? scale : 0;
                        Pic_Fill(p, pen + gx * scale + off, y + gy * scale + off, scale, scale,
                                 pass == 0 ? uint8_t(0) : colour);
                    }
            pen += 8 * scale;
        }
    }
    return x + Pic_TextWidth(text, scale);
}

std::vector<uint8_t> Pic_ToRGBA(const kv_picture& p) {
    const auto& pal = Pal_Colors();
    std::vector<uint8_t> out;
    out.reserve(p.pixels.size() * 4);
    for (uint8_t v : p.pixels) {
        out.push_back(pal[v].r);
        out.push_back(pal[v].g);
        out.push_back(pal[v].b);
        // Index 255 keeps its palette colour beside alpha 0, and that colour shows in formats that
        // drop alpha.
        out.push_back(v == PAL_TRANSPARENT ? 0 : 255);
    }
    return out;
}

kv_bytes TGA_Encode(int width, int height, const std::vector<uint8_t>& rgba, bool rle, bool alpha) {
    if (width < 1 || height < 1 || width > 2048 || height > 2048 || rgba.size() != size_t(width) * size_t(height) * 4)
        KV_Fatal("TGA picture of %d x %d cannot be written", width, height);
    const int bpp = alpha ? 4 : 3;
    kv_bytes b;
    Put_U8(b, 0);               // no id field
    Put_U8(b, 0);               // no colour map
    Put_U8(b, rle ? 10 : 2);    // true colour, run-length or plain
    b.insert(b.end(), 5, 0);    // colour map fields (none)
    Put_U16(b, 0);
    Put_U16(b, 0);
    Put_U16(b, uint16_t(width));
    Put_U16(b, uint16_t(height));
    Put_U8(b, uint8_t(bpp * 8));
    // Run-length files are stored top row first, plain ones bottom row first,
    // so both row orders appear in the data set.
    Put_U8(b, uint8_t((alpha ? 8 : 0) | (rle ? 0x20 : 0)));
    auto pixel_at = [&](int x, int row) { return &rgba[(size_t(row) * size_t(width) + size_t(x)) * 4]; };
    auto put_pixel = [&](const uint8_t* px) {
        // TGA stores blue first, so red and blue change places here.
        Put_U8(b, px[2]);
        Put_U8(b, px[1]);
        Put_U8(b, px[0]);
        if (alpha) Put_U8(b, px[3]);
    };
    // Only the bytes that get written are compared, so in 24-bit files a change of alpha does not
    // end a run.
    auto same = [&](const uint8_t* a, const uint8_t* c) { return std::memcmp(a, c, size_t(bpp)) == 0; };
    for (int r = 0; r < height; r++) {
        int row = rle ? r : height - 1 - r;
        if (!rle) {
            for (int x = 0; x < width; x++) put_pixel(pixel_at(x, row));
            continue;
        }
        int x = 0;
        while (x < width) {  // packets never cross a row
            int run = 1;
            while (x + run < width && run < 128 && same(pixel_at(x, row), pixel_at(x + run, row))) run++;
            if (run >= 2) {
                // The low seven bits hold the length minus one, hence the limit of 128: a run of 5
                // is written as 0x84.
                Put_U8(b, uint8_t(0x80 | (run - 1)));
                put_pixel(pixel_at(x, row));
                x += run;
                continue;
            }
            // A raw packet grows until the next two pixels are equal, leaving those to a run
            // packet. The row A B C C C becomes 0x01 A B, then 0x82 C.
            int raw = 1;
            while (x + raw < width && raw < 128 &&
                   !(x + raw + 1 < width && same(pixel_at(x + raw, row), pixel_at(x + raw + 1, row))))
                raw++;
            Put_U8(b, uint8_t(raw - 1));
            for (int i = 0; i < raw; i++) put_pixel(pixel_at(x + i, row));
            x += raw;
        }
    }
    return b;
}

namespace {

struct png_sink {
    kv_bytes* out;
};

// libpng hands over the file in pieces, so each call appends.
void Png_Write(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<png_sink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + length);
}
void Png_Flush(png_structp) {}

}  // namespace

kv_bytes PNG_Encode(int width, int height, const std::vector<uint8_t>& rgba) {
    if (width < 1 || height < 1 || rgba.size() != size_t(width) * size_t(height) * 4)
        KV_Fatal("PNG picture of %d x %d cannot be written", width, height);
    kv_bytes out;
    png_sink sink{&out};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!png || !info) KV_Fatal("libpng could not start");
    // The rows point into rgba and copy nothing; libpng wants non-const pointers but only reads
    // through them here.
    std::vector<png_bytep> rows(static_cast<size_t>(height));
    for (int y = 0; y < height; y++)
        rows[size_t(y)] = const_cast<png_bytep>(&rgba[size_t(y) * size_t(width) * 4]);
    // libpng reports errors with longjmp; nothing here owns resources that a
    // jump would skip, and the tool stops right after.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        KV_Fatal("libpng failed to encode a %d x %d picture", width, height);
    }
    png_set_write_fn(png, &sink, Png_Write, Png_Flush);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(png, 9);
    png_write_info(png, info);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

kv_bytes JPEG_Encode(int width, int height, const std::vector<uint8_t>& rgba, int quality) {
    if (width < 1 || height < 1 || rgba.size() != size_t(width) * size_t(height) * 4)
        KV_Fatal("JPEG picture of %d x %d cannot be written", width, height);
    jpeg_compress_struct cinfo;
    jpeg_error_mgr jerr;
    cinfo.err = jpeg_std_error(&jerr);  // the library's own handler prints and exits
    jpeg_create_compress(&cinfo);
    unsigned char* mem = nullptr;
    unsigned long mem_size = 0;
    // With mem null the library allocates the buffer itself and enlarges it as needed; it stays
    // ours to free.
    jpeg_mem_dest(&cinfo, &mem, &mem_size);
    cinfo.image_width = JDIMENSION(width);
    cinfo.image_height = JDIMENSION(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space and reset quality, so the colour space is set before
    // this call and the quality after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.write_JFIF_header = TRUE;  // readers look for "JFIF" at byte 6
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<uint8_t> row(size_t(width) * 3);
    // jpeg_write_scanlines advances next_scanline, which ends the loop.
    while (cinfo.next_scanline < cinfo.image_height) {
        const uint8_t* src = &rgba[size_t(cinfo.next_scanline) * size_t(width) * 4];
        for (int x = 0; x < width; x++)
            for (int c = 0; c < 3; c++) row[size_t(x) * 3 + size_t(c)] = src[size_t(x) * 4 + size_t(c)];
        JSAMPROW rp = row.data();
        jpeg_write_scanlines(&cinfo, &rp, 1);
    }
    jpeg_finish_compress(&cinfo);
    // mem and mem_size are final only after jpeg_finish_compress. Destroying cinfo does not
    // release mem, so it is freed separately.
    kv_bytes out(mem, mem + mem_size);
    jpeg_destroy_compress(&cinfo);
    std::free(mem);
    return out;
}
