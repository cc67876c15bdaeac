// Picture readers and writers (see r_image_load.h).
//
// Index of this file
//   - small helpers: little-endian fields, zone pixel blocks
//   - PCX
//   - WAL
//   - TGA
//   - JPEG (libjpeg): memory source, error manager, decode, encode
//   - PNG (libpng): memory reader, error handlers, decode
//   - loaders over the filesystem, writers
//
// libpng and libjpeg report errors by jumping (longjmp) back to the decoder
// that started them. The functions that set the jump point hold nothing with
// a destructor, and every pointer they allocate before a jump is volatile and
// freed on the jump's path, so a corrupt file leaks nothing and no C++ frame
// is ever jumped over.
#include "renderer/r_image_load.h"

#include <setjmp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// After <cstdio>: jpeglib.h uses FILE without including it.
#include <jpeglib.h>
#include <png.h>

#include "core/core.h"
#include "filesystem/filesystem.h"

namespace {

// ============================================================================
// Small helpers
// ============================================================================

uint16_t read_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Each byte is widened to unsigned before its shift, because a top byte of 0x80 or more shifted by
// 24 as a plain int would run into the sign bit. The bytes 01 02 00 00 give 0x0201, which is 513.
uint32_t read_u32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Pixel blocks come from the zone under TAG_R_IMAGES, so whoever ends up owning one releases it
// with Z_Free, never with free.
uint8_t* alloc_pixels(size_t bytes) { return static_cast<uint8_t*>(Z_TagMalloc(bytes, TAG_R_IMAGES)); }

// Hands a decoded picture to the outputs the caller asked for; frees the
// pixels when the caller did not ask for them.
void hand_over(uint8_t* texels, int w, int h, int s, uint8_t** pixels, int* width, int* height, int* samples) {
    // Ownership moves here: after this call the decoder must not touch or free the texels. It is
    // therefore the last step of a successful decode, after the library objects are gone.
    if (pixels)
        *pixels = texels;
    else
        Z_Free(texels);
    if (width) *width = w;
    if (height) *height = h;
    if (samples) *samples = s;
}

}  // namespace

// ============================================================================
// PCX
// ============================================================================

bool PCX_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, uint8_t** palette,
                int* width, int* height) {
    // The outputs are cleared before the first check, so each failure path below leaves null
    // pointers. The width and height are written only on success.
    if (pixels) *pixels = nullptr;
    if (palette) *palette = nullptr;
    // A header, the palette and at least one byte of picture.
    if (!data || size <= static_cast<size_t>(PCX_HEADER_SIZE + 768 + 1)) {
        Com_Print("LoadPCX: Bad pcx file: %s\n", name);
        return false;
    }
    // The three bytes are the PCX mark, format version 5 and the run-length encoding flag.
    if (data[0] != 0x0A || data[1] != 5 || data[2] != 1) {
        Com_Print("LoadPCX: Invalid PCX header: %s\n", name);
        return false;
    }
    if (data[3] != 8) {
        Com_Print("LoadPCX: Only 8-bit PCX images are supported: %s\n", name);
        return false;
    }
    // The header stores the last column and row rather than a size, so a stored 319 means 320
    // texels. That is also why the limit test uses >=: a last column equal to PCX_MAX_WIDTH would
    // already be one texel too wide.
    int xmax = read_u16(data + 8), ymax = read_u16(data + 10);
    if (xmax >= PCX_MAX_WIDTH || ymax >= PCX_MAX_HEIGHT) {
        Com_Print("LoadPCX: Bad PCX file dimensions: %s: %i x %i\n", name, xmax + 1, ymax + 1);
        return false;
    }
    int w = xmax + 1, h = ymax + 1;

    // From here to the end, a failure has to free this block before it returns.
    uint8_t* out = alloc_pixels(static_cast<size_t>(w) * static_cast<size_t>(h));
    size_t pos = PCX_HEADER_SIZE;
    int cut_runs = 0, cut_bytes = 0;
    for (int y = 0; y < h; y++) {
        uint8_t* row = out + static_cast<size_t>(y) * static_cast<size_t>(w);
        int x = 0;
        while (x < w) {
            // Checked before each byte read, since the rows say nothing about how many bytes they
            // take and a short file would otherwise be read past its end.
            if (pos >= size) {
                Z_Free(out);
                Com_Print("LoadPCX: %s is malformed\n", name);
                return false;
            }
            int value = data[pos++], run = 1;
            // The top two bits mark a run and the low six give its length: 0xC5 0x20 writes five
            // texels of 0x20. A single texel of 0xC0 or more has to be stored as a run of one,
            // such as 0xC1 0xFF. A run of length 0 writes nothing, but the loop still ends because
            // two bytes were consumed.
            if (value >= 0xC0) {
                run = value & 0x3F;
                if (pos >= size) {
                    Z_Free(out);
                    Com_Print("LoadPCX: %s is malformed\n", name);
                    return false;
                }
                value = data[pos++];
            }
            // A run never carries over into the next row: the next row starts
            // with the next data byte.
            if (x + run > w) {
                // In a row of 320 with x at 318, a run of 5 counts 3 bytes as cut and writes 2.
                // Without the cut the memset would spill into the next row, or past the block on
                // the last one.
                cut_runs++;
                cut_bytes += x + run - w;
                run = w - x;
            }
            memset(row + x, value, static_cast<size_t>(run));
            x += run;
        }
    }
    // The cuts are tolerated, so they are summed up in one developer message per file and the
    // decode still succeeds.
    if (cut_runs) Com_DPrint("LoadPCX: %s: runLength exceeds %d times with total %d bytes\n", name, cut_runs, cut_bytes);

    if (palette) {
        *palette = alloc_pixels(768);
        // The palette is the last 768 bytes of the file, 256 RGB triples, found from the end and
        // not from where the rows stopped. The size check at the top guarantees that these bytes
        // lie behind the header.
        memcpy(*palette, data + size - 768, 768);
    }
    // The texels are still palette indices, so there is no sample count to report.
    hand_over(out, w, h, 0, pixels, width, height, nullptr);
    return true;
}

// ============================================================================
// WAL
// ============================================================================

bool WAL_Decode(const char* name, const uint8_t* data, size_t size, wal_header* header, const uint8_t** mip0) {
    // Nothing is allocated for a WAL: mip0 becomes a pointer into the caller's data, so it is
    // valid only as long as that buffer is.
    if (mip0) *mip0 = nullptr;
    if (!data || size < static_cast<size_t>(WAL_HEADER_SIZE)) {
        Com_Print("GL_LoadWal: '%s' is malformed\n", name);
        return false;
    }
    wal_header h{};
    // The 32 bytes are copied as stored, with no NUL added; the same goes for animname.
    memcpy(h.name, data, 32);
    // The sizes are stored unsigned; read as signed, a size with the top bit
    // set is as bad as zero.
    h.width = static_cast<int32_t>(read_u32(data + 32));
    h.height = static_cast<int32_t>(read_u32(data + 36));
    // The range check below covers offsets[0] only; the other three are passed on as they stand in
    // the file.
    for (int i = 0; i < 4; i++) h.offsets[i] = read_u32(data + 40 + 4 * i);
    memcpy(h.animname, data + 56, 32);
    h.flags = static_cast<int32_t>(read_u32(data + 88));
    h.contents = static_cast<int32_t>(read_u32(data + 92));
    h.value = static_cast<int32_t>(read_u32(data + 96));
    if (h.width <= 0 || h.height <= 0) {
        Com_Print("GL_LoadWal: bad WAL file '%s' (%i x %i)\n", name, h.width, h.height);
        return false;
    }
    // In 64 bits: offset and size both come from the file.
    uint64_t end = static_cast<uint64_t>(h.offsets[0]) + static_cast<uint64_t>(h.width) * static_cast<uint64_t>(h.height);
    // A 64 x 64 texture at offset 100 ends at 100 + 4096 = 4196, so a file of exactly 4196 bytes
    // passes and one of 4195 does not. The largest possible sum, below 2^32 + 2^62, cannot wrap in
    // 64 bits.
    if (end > size) {
        Com_Print("GL_LoadWal: '%s' is malformed\n", name);
        return false;
    }
    // Both outputs are optional; a caller that only wants to know whether the file is well formed
    // passes null for each.
    if (header) *header = h;
    if (mip0) *mip0 = data + h.offsets[0];
    return true;
}

// ============================================================================
// TGA
// ============================================================================

namespace {

// Opaque white, the colour of palette indices that a short colour map does not define.
constexpr uint32_t TGA_WHITE = 0xFFFFFFFFu;

// One stored pixel value (1 to 4 bytes) as packed RGBA, R in the lowest byte.
uint32_t tga_texel(const uint8_t* p, int bits, const uint32_t* colormap) {
    switch (bits) {
        case 8:
            // The index needs no range check: it is one byte and the map built by TGA_Decode has
            // 256 entries.
            if (colormap) return colormap[p[0]];
            // The multiplication copies the grey value into R, G and B: 0x80 becomes 0x808080,
            // with alpha 255 on top.
            return 0xFF000000u | (static_cast<uint32_t>(p[0]) * 0x010101u);
        case 15:
        case 16: {
            // ARRRRRGG GGGBBBBB, little-endian; each channel's five bits become
            // the top five of eight.
            uint32_t v = read_u16(p);
            // The low three bits stay zero, so a full channel becomes 31 << 3 = 248, not 255.
            uint32_t r = ((v >> 10) & 31) << 3, g = ((v >> 5) & 31) << 3, b = (v & 31) << 3;
            // The top bit gives the alpha for 15-bit values as well as 16-bit ones, since both
            // share this case.
            uint32_t a = (v & 0x8000) ? 255 : 0;
            return r | (g << 8) | (b << 16) | (a << 24);
        }
        case 24:
            // Colours are stored blue, green, red, so p[2] goes to the lowest byte. With no stored
            // alpha the texel is opaque.
            return p[2] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[0]) << 16) | 0xFF000000u;
        default:  // 32
            return p[2] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[0]) << 16) |
                   (static_cast<uint32_t>(p[3]) << 24);
    }
}

// Places texels in stored order into the picture: rows bottom-up unless the
// descriptor says top-down, right-to-left when it says so, and interleaved
// rows in passes of 2 or 4.
struct tga_placer {
    // The picture block is allocated by TGA_Decode, which also frees it on failure or hands it
    // over; the placer never releases it.
    uint8_t* out;
    int width, height;
    bool top_down, right_to_left;
    int step;  // 1, 2 or 4
    // `row` and `x` count in stored order, before any flipping; `pass` is the row at which the
    // current interleaving pass began.
    int row = 0, pass = 0, x = 0;
    // Counts the texels written so far; the run-length loop uses it to know when the picture is
    // full.
    int placed = 0;
    uint8_t* row_start = nullptr;

    void begin_row() {
        // In a bottom-up picture of height 100, stored row 0 lands in row 99 and stored row 99 in
        // row 0.
        int y = top_down ? row : height - 1 - row;
        row_start = out + static_cast<size_t>(y) * static_cast<size_t>(width) * 4;
    }
    // May be called at most width x height times; the counters run on past the last row, so one
    // call more would write outside the block. Both loops in TGA_Decode keep to this limit.
    void put(uint32_t rgba) {
        if (x == 0) begin_row();
        int column = right_to_left ? width - 1 - x : x;
        uint8_t* t = row_start + static_cast<size_t>(column) * 4;
        // The bytes are written one at a time, which fixes the order R, G, B, A in memory whatever
        // the machine's byte order.
        t[0] = static_cast<uint8_t>(rgba);
        t[1] = static_cast<uint8_t>(rgba >> 8);
        t[2] = static_cast<uint8_t>(rgba >> 16);
        t[3] = static_cast<uint8_t>(rgba >> 24);
        placed++;
        if (++x == width) {
            x = 0;
            row += step;
            // When a pass runs off the bottom, the next one starts a row later. With height 5 and
            // step 2 the order is 0, 2, 4, then 1, 3. With step 1 the single pass covers every
            // row.
            if (row >= height) row = ++pass;
        }
    }
};

}  // namespace

bool TGA_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                int* samples) {
    if (pixels) *pixels = nullptr;
    if (!data || size <= 17) {
        Com_Print("LoadTGA: %s: bad tga file.\n", name);
        return false;
    }
    int id_length = data[0], colormap_type = data[1], type = data[2];
    int colormap_first = read_u16(data + 3), colormap_length = read_u16(data + 5), colormap_bits = data[7];
    int w = read_u16(data + 12), h = read_u16(data + 14), bits = data[16], descriptor = data[17];
    // The optional id text follows the 18 header bytes and is skipped; its length is one byte, so
    // pos is at most 273 here.
    size_t pos = 18 + static_cast<size_t>(id_length);
    // This also ensures that pos does not exceed size, which the later `size - pos` tests rely on:
    // they are unsigned and would wrap to a huge value.
    if (size < pos + 4) {
        Com_Print("LoadTGA: %s: malformed targa image.\n", name);
        return false;
    }
    // Zero must be refused as well as too large: with a width of 0 the placer's end-of-row test
    // could never be met.
    if (w == 0 || h == 0 || w > TGA_MAX_SIZE || h > TGA_MAX_SIZE) {
        Com_Print("LoadTGA: %s: has invalid dimensions: %dx%d\n", name, w, h);
        return false;
    }

    // Types 1, 2 and 3 are colour-mapped, true-colour and grey pictures; 9, 10 and 11 are the same
    // three with run-length packets.
    bool mapped = type == 1 || type == 9;
    bool rle = type == 9 || type == 10 || type == 11;
    uint32_t colormap[256];
    int colormap_bytes = 0;
    if (mapped) {
        if (colormap_type != 1) {
            Com_Print("LoadTGA: %s: Bad colormap type: %i != 1\n", name, colormap_type);
            return false;
        }
        if (bits != 8) {
            Com_Print("LoadTGA: %s: Only 8 bit images supported for type 1 and 9. Thise one is %i.", name, bits);
            return false;
        }
        if (colormap_first != 0) {
            Com_Print("LoadTGA: %s: Colormap index not supported\n", name);
            return false;
        }
        if (colormap_length > 256) {
            Com_Print("LoadTGA: %s: Only colormaps size up to 256 are supported. This one is %i.", name,
                      colormap_length);
            return false;
        }
        if (colormap_bits != 8 && colormap_bits != 15 && colormap_bits != 16 && colormap_bits != 24 &&
            colormap_bits != 32) {
            Com_Print("LoadTGA: %s: Only 8, 15, 16, 24 and 32 bit colormaps supported. This one is %i.\n", name,
                      colormap_bits);
            return false;
        }
        // Rounded up to whole bytes, so a 15-bit entry takes 2.
        colormap_bytes = (colormap_bits + 7) / 8;
        size_t map_size = static_cast<size_t>(colormap_length) * static_cast<size_t>(colormap_bytes);
        if (size - pos < map_size) {
            Com_Print("LoadTGA: %s: malformed targa image\n", name);
            return false;
        }
        // All 256 entries get a value first because a pixel byte can name any of them, even when
        // the file's map holds only 16.
        for (int i = 0; i < 256; i++) colormap[i] = TGA_WHITE;  // entries past the map's length
        // The entries are decoded like pixels but with a null map, so an 8-bit entry becomes a
        // grey instead of being looked up again.
        for (int i = 0; i < colormap_length; i++)
            colormap[i] = tga_texel(data + pos + static_cast<size_t>(i * colormap_bytes), colormap_bits, nullptr);
        pos += map_size;
    } else if (type == 2 || type == 10) {
        if (bits != 8 && bits != 15 && bits != 16 && bits != 24 && bits != 32) {
            Com_Print("LoadTGA: %s: Only 8, 15, 16, 24 and 32 bit Targas supported for type 2 and 10. This one is %i "
                      "bit.\n",
                      name, bits);
            return false;
        }
    } else if (type == 3 || type == 11) {
        if (bits != 8) {
            Com_Print("LoadTGA: %s: Only 8 bit Targas supported for type 3 and 11. This one is %i bit.\n", name,
                      bits);
            return false;
        }
    } else {
        Com_Print("LoadTGA: %s: Only type 1, 2, 3, 9, 10 and 11 Targas supported. This one is %i.\n", name, type);
        return false;
    }
    // A colour map in front of true-colour or grey data is not used, but the
    // pixels only start after it.
    if (!mapped && colormap_type == 1) {
        // The entry depth is not limited to the known ones here, as only the map's length in bytes
        // matters. The product stays small: at most 65535 entries of 32 bytes.
        size_t map_size = static_cast<size_t>(colormap_length) * static_cast<size_t>((colormap_bits + 7) / 8);
        if (size - pos < map_size) {
            Com_Print("LoadTGA: %s: malformed targa image\n", name);
            return false;
        }
        pos += map_size;
    }

    int pixel_bytes = (bits + 7) / 8;
    size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    // The length of uncompressed data is known in advance, so one test covers the whole read loop.
    // Run-length data has no known length and is checked packet by packet instead.
    if (!rle && size - pos < count * static_cast<size_t>(pixel_bytes)) {
        Com_Print("LoadTGA: %s: malformed targa image\n", name);
        return false;
    }

    const uint32_t* map = mapped ? colormap : nullptr;
    // The top two descriptor bits: 1 means rows in two passes, 2 in four. The values 0 and 3 are
    // both read as plain order.
    int interleave = (descriptor >> 6) & 3;
    // The picture block is allocated inside this initialiser, so each failure after this line has
    // to free placer.out.
    tga_placer placer{alloc_pixels(count * 4), w, h, (descriptor & 0x20) != 0, (descriptor & 0x10) != 0,
                      interleave == 1 ? 2 : interleave == 2 ? 4 : 1};
    bool translucent = false;
    // Every texel goes through here, so a single one with alpha below 255 is enough to mark the
    // picture as translucent.
    auto put = [&](uint32_t rgba) {
        if ((rgba >> 24) != 255) translucent = true;
        placer.put(rgba);
    };
    if (!rle) {
        for (size_t i = 0; i < count; i++, pos += static_cast<size_t>(pixel_bytes))
            put(tga_texel(data + pos, bits, map));
    } else {
        // Packets are counted against the whole picture and not a row, so one may run across a
        // row's end; the placer moves to the next row by itself.
        while (static_cast<size_t>(placer.placed) < count) {
            if (pos >= size) {
                Com_Print("LoadTGA: %s: malformed targa image %i %i\n", name, placer.placed, static_cast<int>(count));
                Z_Free(placer.out);
                return false;
            }
            int packet = data[pos++];
            // The low seven bits hold the count minus one, and the top bit tells the kind: 0x83
            // repeats one stored pixel 4 times, 0x03 is followed by 4 separate pixels.
            size_t run = static_cast<size_t>(packet & 0x7F) + 1;
            // A packet that would pass the end of the picture is cut there.
            size_t left = count - static_cast<size_t>(placer.placed);
            if (run > left) run = left;
            // Worked out after the cut above, so a last packet needs only the bytes that are
            // really used. A repeat packet needs one pixel whatever its count.
            size_t need = (packet & 0x80) ? static_cast<size_t>(pixel_bytes) : run * static_cast<size_t>(pixel_bytes);
            if (size - pos < need) {
                Com_Print("LoadTGA: %s: malformed targa image %i %i\n", name, placer.placed, static_cast<int>(count));
                Z_Free(placer.out);
                return false;
            }
            if (packet & 0x80) {
                uint32_t rgba = tga_texel(data + pos, bits, map);
                for (size_t i = 0; i < run; i++) put(rgba);
            } else {
                for (size_t i = 0; i < run; i++) put(tga_texel(data + pos + i * static_cast<size_t>(pixel_bytes), bits, map));
            }
            pos += need;
        }
    }
    // In a mapped picture the pixel is only an index, so the size of a map entry decides whether
    // alpha can be present.
    int alpha_bytes = mapped ? colormap_bytes : pixel_bytes;
    bool stores_alpha = alpha_bytes == 2 || alpha_bytes == 4;
    // A 32-bit file whose texels all have alpha 255 is reported with 3 samples, so it counts as
    // opaque. The block is four bytes per texel in either case.
    hand_over(placer.out, w, h, stores_alpha && translucent ? 4 : 3, pixels, width, height, samples);
    return true;
}

// ============================================================================
// JPEG
// ============================================================================

namespace {

// The error manager: libjpeg's default ends the process on an error; this
// one jumps back to the decoder (or encoder) that set `jump`.
struct jpeg_error_jump {
    // Must stay the first member: libjpeg knows only the address of this part, and the callbacks
    // cast it back to the whole structure.
    jpeg_error_mgr base;
    jmp_buf jump;
    // Borrowed from the caller, not copied, so it has to outlive the decode or encode.
    const char* name;
    // Filled before the jump, because the text is printed only after it, by the function that set
    // the jump point.
    char message[JMSG_LENGTH_MAX];
};

// libjpeg does not expect this callback to return, so it has to leave by the jump.
void jpeg_error_exit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<jpeg_error_jump*>(cinfo->err);
    err->base.format_message(cinfo, err->message);
    longjmp(err->jump, 1);
}

// Warnings go to the developer's console, never to stderr.
void jpeg_output_message(j_common_ptr cinfo) {
    char text[JMSG_LENGTH_MAX];
    cinfo->err->format_message(cinfo, text);
    Com_DPrint("JPEG: %s: %s\n", reinterpret_cast<jpeg_error_jump*>(cinfo->err)->name, text);
}

// The standard handlers are installed first and two of them replaced afterwards; the other order
// would undo the replacement. The result goes into cinfo.err before the library object is created,
// since creation can already report errors.
jpeg_error_mgr* jpeg_error_setup(jpeg_error_jump* err, const char* name) {
    jpeg_std_error(&err->base);
    err->base.error_exit = jpeg_error_exit;
    err->base.output_message = jpeg_output_message;
    err->name = name;
    err->message[0] = 0;
    return &err->base;
}

// The source: the whole file at once. When the decoder asks for more there
// is none; it gets an end-of-image marker, so a truncated file ends the
// decode (with grey for what is missing) and nothing past the buffer is read.
const JOCTET jpeg_fake_eoi[2] = {0xFF, JPEG_EOI};

// The buffer and its length are set before decoding starts, so there is nothing left to prepare.
void jpeg_src_init(j_decompress_ptr) {}
// TRUE tells libjpeg that there are bytes to read again. The marker is supplied anew on each call,
// so repeated requests do no harm.
boolean jpeg_src_fill(j_decompress_ptr cinfo) {
    Com_DPrint("Premature end of JPEG data\n");
    cinfo->src->next_input_byte = jpeg_fake_eoi;
    cinfo->src->bytes_in_buffer = 2;
    return TRUE;
}
void jpeg_src_skip(j_decompress_ptr cinfo, long count) {
    if (count <= 0) return;
    // A segment length in the file may claim more than is left. Such a skip ends in the end marker
    // instead of moving the pointer past the buffer and wrapping the count.
    if (static_cast<size_t>(count) > cinfo->src->bytes_in_buffer) {
        jpeg_src_fill(cinfo);
        return;
    }
    cinfo->src->next_input_byte += count;
    cinfo->src->bytes_in_buffer -= static_cast<size_t>(count);
}
void jpeg_src_term(j_decompress_ptr) {}

}  // namespace

bool JPG_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                int* samples) {
    if (pixels) *pixels = nullptr;
    // In a JFIF file the mark stands at offset 6, after the start marker, the APP0 marker and its
    // length, two bytes each. A JPEG whose first segment is of another kind is refused here. More
    // than 9 bytes are needed to read offsets 6 to 9.
    if (!data || size <= 9 || memcmp(data + 6, "JFIF", 4) != 0) {
        Com_Print("LoadJPG: Invalid JPEG header: %s\n", name);
        return false;
    }
    jpeg_decompress_struct cinfo;
    jpeg_error_jump err;
    jpeg_source_mgr source;
    // Set after the jump point; without volatile its value would be undefined on the jump's path
    // and the block could not be freed reliably.
    uint8_t* volatile out = nullptr;
    cinfo.err = jpeg_error_setup(&err, name);
    // The first pass gives 0 and goes on; an error in any libjpeg call below comes back here with
    // 1. The pixels may not exist yet at that moment, hence the test before Z_Free.
    if (setjmp(err.jump)) {
        Com_Print("LoadJPG: %s: %s\n", name, err.message);
        jpeg_destroy_decompress(&cinfo);
        if (out) Z_Free(out);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    source.init_source = jpeg_src_init;
    source.fill_input_buffer = jpeg_src_fill;
    source.skip_input_data = jpeg_src_skip;
    source.resync_to_restart = jpeg_resync_to_restart;
    source.term_source = jpeg_src_term;
    // libjpeg reads straight from the caller's data, so both that buffer and `source` must stay
    // valid until the decode is over.
    source.next_input_byte = data;
    source.bytes_in_buffer = size;
    cinfo.src = &source;

    // TRUE makes a file that holds only tables and no picture an error.
    jpeg_read_header(&cinfo, TRUE);
    // Tested after the header but before the decompression starts, so an oversized picture is
    // turned away before its pixel block is allocated.
    if (cinfo.image_width > static_cast<JDIMENSION>(HICOLOUR_MAX_SIZE) ||
        cinfo.image_height > static_cast<JDIMENSION>(HICOLOUR_MAX_SIZE)) {
        Com_Print("LoadJPG: %s: has invalid dimensions: %ux%u\n", name, cinfo.image_width, cinfo.image_height);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    int components = cinfo.output_components;
    // One component is grey and three are RGB. A CMYK picture comes out with four and is refused,
    // as the widening below has no case for it.
    if (components != 1 && components != 3) {
        Com_Print("LoadJPG: Invalid JPEG colour components %i (%s)\n", components, name);
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    int w = static_cast<int>(cinfo.output_width), h = static_cast<int>(cinfo.output_height);
    out = alloc_pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // libjpeg raises output_scanline with each row it delivers, which both ends the loop and
    // selects the target row.
    while (cinfo.output_scanline < cinfo.output_height) {
        // The scanline goes to the start of its RGBA row and is widened in
        // place from the end, so no second buffer is needed.
        uint8_t* row = out + static_cast<size_t>(cinfo.output_scanline) * static_cast<size_t>(w) * 4;
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&cinfo, rows, 1);
        // Right to left, because texel x is read at 3x and written at 4x: for x = 1 the write
        // covers bytes 4 to 7 and leaves texel 0 in bytes 0 to 2 alone. Going the other way would
        // overwrite samples not yet read.
        for (int x = w - 1; x >= 0; x--) {
            const uint8_t* s = row + static_cast<size_t>(x * components);
            // All three values are taken before the write, since near the row's start source and
            // target overlap.
            uint8_t r = s[0], g = components == 3 ? s[1] : s[0], b = components == 3 ? s[2] : s[0];
            uint8_t* t = row + static_cast<size_t>(x) * 4;
            t[0] = r, t[1] = g, t[2] = b, t[3] = 255;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    // JPEG has no alpha, so 3 samples are reported although each texel carries a filled-in 255.
    hand_over(out, w, h, 3, pixels, width, height, samples);
    return true;
}

// Takes tightly packed RGB rows, bottom row first. On success the caller owns *result and frees it
// with Z_Free; on failure it is null and the size 0.
bool JPG_Encode(const uint8_t* rgb, int width, int height, int quality, uint8_t** result, size_t* result_size) {
    *result = nullptr;
    *result_size = 0;
    if (!rgb || width < 1 || height < 1) return false;
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    jpeg_compress_struct cinfo;
    jpeg_error_jump err;
    // libjpeg's memory destination allocates with malloc and grows the block;
    // it is copied into the zone at the end.
    unsigned char* volatile mem = nullptr;
    unsigned long mem_size = 0;
    cinfo.err = jpeg_error_setup(&err, "WriteJPG");
    if (setjmp(err.jump)) {
        Com_Print("WriteJPG: %s\n", err.message);
        jpeg_destroy_compress(&cinfo);
        free(mem);
        return false;
    }
    jpeg_create_compress(&cinfo);
    // The library writes the block's address and length back through these pointers, and the final
    // values are only there after jpeg_finish_compress. The copy into the zone therefore has to
    // come after it.
    jpeg_mem_dest(&cinfo, const_cast<unsigned char**>(&mem), &mem_size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // The defaults depend on in_color_space, so that is set before; the quality comes after,
    // because the defaults would overwrite its tables.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    size_t stride = static_cast<size_t>(width) * 3;
    while (cinfo.next_scanline < cinfo.image_height) {
        // The buffer is bottom row first; the file is top row first.
        size_t row = static_cast<size_t>(height - 1) - cinfo.next_scanline;
        // The cast is needed only because libjpeg's row type is not const; compression reads the
        // row and does not change it.
        JSAMPROW rows[1] = {const_cast<JSAMPLE*>(rgb + row * stride)};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    *result = static_cast<uint8_t*>(Z_TagMalloc(mem_size, TAG_R_SCREENSHOT));
    memcpy(*result, mem, mem_size);
    *result_size = mem_size;
    free(mem);
    return true;
}

// ============================================================================
// PNG
// ============================================================================

namespace {

struct png_memory {
    const uint8_t* data;
    size_t size;
    // Never greater than size, which keeps the subtraction in png_read_memory from wrapping.
    size_t pos;
    const char* name;
};

void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
    auto* src = static_cast<png_memory*>(png_get_io_ptr(png));
    // Compares with what is left instead of adding to pos, so a huge length cannot overflow the
    // test. png_error does not return, so the copy below runs only when the bytes are there.
    if (length > src->size - src->pos) png_error(png, "read past the end of the file");
    memcpy(out, src->data + src->pos, length);
    src->pos += length;
}

// The message is printed here because the jump's path in PNG_Decode only cleans up. This handler
// must not return to libpng.
void png_on_error(png_structp png, png_const_charp message) {
    auto* src = static_cast<png_memory*>(png_get_error_ptr(png));
    Com_Print("LoadPNG: %s: %s\n", src->name, message);
    png_longjmp(png, 1);
}

// Unlike the error handler this one returns, and the decode goes on.
void png_on_warning(png_structp png, png_const_charp message) {
    auto* src = static_cast<png_memory*>(png_get_error_ptr(png));
    Com_DPrint("LoadPNG: %s: %s\n", src->name, message);
}

}  // namespace

bool PNG_Decode(const char* name, const uint8_t* data, size_t size, uint8_t** pixels, int* width, int* height,
                int* samples) {
    if (pixels) *pixels = nullptr;
    // The eight bytes are only looked at, not consumed: the reader starts at position 0 and libpng
    // checks the signature again itself.
    if (!data || size < 8 || png_sig_cmp(data, 0, 8) != 0) {
        Com_Print("LoadPNG: Not a PNG file: %s\n", name);
        return false;
    }
    // Serves both as the read source and as the error handlers' context, so it is filled in before
    // the read structure is created.
    png_memory src{data, size, 0, name};
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, png_on_error, png_on_warning);
    if (!png) {
        Com_Print("LoadPNG: couldnt create read struct\n");
        return false;
    }
    png_infop info = png_create_info_struct(png);
    if (!info) {
        Com_Print("LoadPNG: couldnt create info struct\n");
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    uint8_t* volatile out = nullptr;
    // Errors from every libpng call below arrive here, including the layout check's own png_error.
    // Their text has already been printed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        if (out) Z_Free(out);
        return false;
    }
    png_set_read_fn(png, &src, png_read_memory);
    png_read_info(png, info);
    png_uint_32 w = png_get_image_width(png, info), h = png_get_image_height(png, info);
    if (w > static_cast<png_uint_32>(HICOLOUR_MAX_SIZE) || h > static_cast<png_uint_32>(HICOLOUR_MAX_SIZE)) {
        Com_Print("LoadPNG: %s: has invalid dimensions: %ux%u\n", name, static_cast<unsigned>(w),
                  static_cast<unsigned>(h));
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    // The steps below bring every kind of PNG to the same layout, 8-bit RGBA. They only register
    // conversions; these take effect with png_read_update_info.
    int colour = png_get_color_type(png, info), depth = png_get_bit_depth(png, info);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    // A tRNS chunk gives transparency to pictures without an alpha channel, such as palette ones;
    // it is turned into real alpha.
    bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    if (has_trns) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png);
    // Opaque alpha is added only when neither the colour type nor a tRNS chunk supplies one;
    // otherwise the fourth channel is already there.
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !has_trns) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
    // Gives 7 for an interlaced picture and 1 for any other. It has to be called before the layout
    // is updated.
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // png_read_row writes as many bytes as the converted row has, so this equality keeps it within
    // the w * 4 bytes that each row gets below.
    if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4 || png_get_channels(png, info) != 4)
        png_error(png, "unexpected pixel layout after conversion");

    out = alloc_pixels(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
    // Row by row (interlaced pictures pass over the rows several times), so
    // no table of row pointers is needed.
    for (int pass = 0; pass < passes; pass++)
        for (png_uint_32 y = 0; y < h; y++) png_read_row(png, out + static_cast<size_t>(y) * w * 4, nullptr);
    // The end of the file is not read: once the last row is in, later chunks have no effect on the
    // picture.
    png_destroy_read_struct(&png, &info, nullptr);
    // Always 4 samples, even for a PNG stored without alpha; unlike TGA_Decode, nothing here looks
    // at the alpha values.
    hand_over(out, static_cast<int>(w), static_cast<int>(h), 4, pixels, width, height, samples);
    return true;
}

// ============================================================================
// Loaders over the filesystem, writers
// ============================================================================

namespace {

// Loads a whole file for a decoder; false (no message) when it is missing.
bool load_whole(const char* name, void** buffer, int* length) {
    *buffer = nullptr;
    // `length` is not set on this path, so callers must look at it only after a true result.
    if (!name || !name[0]) return false;
    *length = FS_LoadFile(name, buffer);
    return *length >= 0 && *buffer;
}

// The common path of the three loaders whose decoders share one signature. The file can be freed
// right after decoding, because these decoders return blocks of their own.
template <typename Decode>
bool load_rgba(const char* name, Decode decode, uint8_t** pixels, int* width, int* height, int* samples) {
    // Cleared here as well as in the decoder, since a missing file returns before the decoder
    // runs.
    if (pixels) *pixels = nullptr;
    void* file;
    int length;
    if (!load_whole(name, &file, &length)) return false;
    bool ok = decode(name, static_cast<const uint8_t*>(file), static_cast<size_t>(length), pixels, width, height,
                     samples);
    FS_FreeFile(file);
    return ok;
}

}  // namespace

// Kept apart from load_rgba because of the palette output and the lack of a sample count. The
// palette is a copy, so it survives FS_FreeFile and is the caller's to free.
bool LoadPCX(const char* name, uint8_t** pixels, uint8_t** palette, int* width, int* height) {
    if (pixels) *pixels = nullptr;
    if (palette) *palette = nullptr;
    void* file;
    int length;
    if (!load_whole(name, &file, &length)) return false;
    bool ok = PCX_Decode(name, static_cast<const uint8_t*>(file), static_cast<size_t>(length), pixels, palette, width,
                         height);
    FS_FreeFile(file);
    return ok;
}

bool LoadTGA(const char* name, uint8_t** pixels, int* width, int* height, int* samples) {
    return load_rgba(name, TGA_Decode, pixels, width, height, samples);
}
bool LoadJPG(const char* name, uint8_t** pixels, int* width, int* height, int* samples) {
    return load_rgba(name, JPG_Decode, pixels, width, height, samples);
}
bool LoadPNG(const char* name, uint8_t** pixels, int* width, int* height, int* samples) {
    return load_rgba(name, PNG_Decode, pixels, width, height, samples);
}

// Runs the real decoder and throws the picture away, so true means the pixels were readable and
// not merely that the file exists. For a WAL it means a sound header and a first level that fits
// in the file.
bool Image_FileDecodes(const char* name) {
    if (!name || !name[0]) return false;
    const char* dot = strrchr(name, '.');
    const char* ext = dot ? dot + 1 : "";
    uint8_t* pixels = nullptr;
    bool ok = false;
    // The comparison is exact, so "PCX" in capitals does not match and falls to the last branch.
    if (!strcmp(ext, "pcx")) {
        ok = LoadPCX(name, &pixels, nullptr, nullptr, nullptr);
    } else if (!strcmp(ext, "wal")) {
        void* file;
        int length;
        if (!load_whole(name, &file, &length)) return false;
        // Decoding a WAL allocates nothing, so only the file buffer has to be released.
        ok = WAL_Decode(name, static_cast<const uint8_t*>(file), static_cast<size_t>(length), nullptr, nullptr);
        FS_FreeFile(file);
    } else if (!strcmp(ext, "tga")) {
        ok = LoadTGA(name, &pixels, nullptr, nullptr, nullptr);
    } else if (!strcmp(ext, "png")) {
        ok = LoadPNG(name, &pixels, nullptr, nullptr, nullptr);
    } else if (!strcmp(ext, "jpg")) {
        ok = LoadJPG(name, &pixels, nullptr, nullptr, nullptr);
    } else {
        // Any other extension, or none, is replaced by the three high-colour ones in turn:
        // "pics/a.xyz" tries pics/a.png, pics/a.tga and pics/a.jpg.
        char base[MAX_QPATH], path[MAX_QPATH];
        size_t length = dot ? static_cast<size_t>(dot - name) : strlen(name);
        // The 5 leaves room for the dot, three letters and the NUL, so neither the base nor the
        // built path can be cut short.
        if (length + 5 > sizeof base) return false;
        memcpy(base, name, length);
        base[length] = 0;
        bool (*const loaders[])(const char*, uint8_t**, int*, int*, int*) = {LoadPNG, LoadTGA, LoadJPG};
        const char* const exts[] = {"png", "tga", "jpg"};
        // Stops at the first file that decodes. A failed loader leaves `pixels` null, so the next
        // one overwrites no live block.
        for (int i = 0; i < 3 && !ok; i++) {
            Com_FormatBuf(path, sizeof path, "%s.%s", base, exts[i]);
            ok = loaders[i](path, &pixels, nullptr, nullptr, nullptr);
        }
    }
    Z_Free(pixels);
    return ok;
}

// The buffer must hold 18 free bytes followed by width x height RGB texels, bottom row first.
// Afterwards it is the finished file, and its texels are no longer in RGB order.
void TGA_EncodeInPlace(uint8_t* buffer, int width, int height) {
    // Zeroing also sets the fields not written below: no id text, no colour map, and descriptor 0.
    memset(buffer, 0, 18);
    buffer[2] = 2;  // uncompressed true colour
    // Sizes are stored low byte first: 640 is 0x0280 and becomes 0x80, 0x02.
    buffer[12] = static_cast<uint8_t>(width);
    buffer[13] = static_cast<uint8_t>(width >> 8);
    buffer[14] = static_cast<uint8_t>(height);
    buffer[15] = static_cast<uint8_t>(height >> 8);
    buffer[16] = 24;  // descriptor 0: bottom row first
    size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // Red and blue change places because TGA stores blue first; green stays where it is.
    for (uint8_t* p = buffer + 18; count--; p += 3) {
        uint8_t r = p[0];
        p[0] = p[2];
        p[2] = r;
    }
}

bool WriteTGA(const char* name, uint8_t* buffer, int width, int height) {
    FILE* f = FS_OpenWriteStdio(name, "wb");
    if (!f) {
        Com_Print("WriteTGA: Couldn't create a file: %s\n", name);
        return false;
    }
    // Done only once the file is open, so a failed open leaves the caller's pixels as they were.
    TGA_EncodeInPlace(buffer, width, height);
    size_t bytes = 18 + static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    bool ok = fwrite(buffer, 1, bytes, f) == bytes;
    // fclose stands first in the expression so that the file is closed even after a short write.
    // Its result counts too, because buffered data may fail to reach the disk only at that point.
    ok = fclose(f) == 0 && ok;
    return ok;
}

bool WriteJPG(const char* name, const uint8_t* rgb, int width, int height, int quality) {
    uint8_t* jpeg;
    size_t jpeg_size;
    // Encoding comes before opening, so a failed encode leaves no empty file behind. Nothing has
    // to be freed on this path.
    if (!JPG_Encode(rgb, width, height, quality, &jpeg, &jpeg_size)) return false;
    FILE* f = FS_OpenWriteStdio(name, "wb");
    if (!f) {
        Com_Print("WriteJPG: Couldn't create a file: %s\n", name);
        Z_Free(jpeg);
        return false;
    }
    // From here the encoded block is released whether or not the write succeeds; only the result
    // tells the two apart.
    bool ok = fwrite(jpeg, 1, jpeg_size, f) == jpeg_size;
    ok = fclose(f) == 0 && ok;
    Z_Free(jpeg);
    return ok;
}
