// The picture readers and writers, without a display: PCX run lengths and
// headers, WAL headers that lie, every TGA type, depth, origin and interleave,
// TGA packets that run past the picture or the file, JPEG and PNG through the
// libraries (their errors end the decode, never the process), the writers read
// back by an independent reader, and oversize pictures refused before any
// allocation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image_load.h"
#include "renderer/renderer.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/process.h"

namespace {

using namespace image_files;

// What a decoder gave: the pixels copied out of the zone (the zone block
// freed), the sizes and what was printed.
struct decoded {
    bool ok = false;
    bool pixels_set = false;
    int width = 0, height = 0, samples = 0;
    std::vector<uint8_t> pixels;
    std::vector<uint8_t> palette;
    std::string printed;

    // The RGBA texel at (x, y) as a packed 0xAABBGGRR number.
    uint32_t texel(int x, int y) const {
        const uint8_t* t = &pixels[static_cast<size_t>((y * width + x) * 4)];
        return t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
    }
};

using rgba_decoder = bool (*)(const char*, const uint8_t*, size_t, uint8_t**, int*, int*, int*);

decoded decode_rgba(rgba_decoder decode, const std::string& bytes) {
    t2_core_init_for_tests();
    decoded d;
    print_capture out;
    uint8_t* pixels = reinterpret_cast<uint8_t*>(1);  // must be cleared on failure
    d.ok = decode("pic", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pixels, &d.width, &d.height,
                  &d.samples);
    d.printed = out.text();
    d.pixels_set = pixels != nullptr;
    if (pixels && d.ok) {
        d.pixels.assign(pixels, pixels + static_cast<size_t>(d.width) * static_cast<size_t>(d.height) * 4);
        Z_Free(pixels);
    }
    return d;
}

decoded decode_pcx(const std::string& bytes) {
    t2_core_init_for_tests();
    decoded d;
    print_capture out;
    uint8_t *pixels = reinterpret_cast<uint8_t*>(1), *palette = reinterpret_cast<uint8_t*>(1);
    d.ok = PCX_Decode("pic.pcx", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &pixels, &palette,
                      &d.width, &d.height);
    d.printed = out.text();
    d.pixels_set = pixels != nullptr;
    if (d.ok) {
        d.pixels.assign(pixels, pixels + static_cast<size_t>(d.width) * static_cast<size_t>(d.height));
        d.palette.assign(palette, palette + 768);
        Z_Free(pixels);
        Z_Free(palette);
    } else {
        EXPECT_EQ(palette, nullptr);
    }
    return d;
}

std::string as_string(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

constexpr uint32_t pack(int r, int g, int b, int a) {
    return static_cast<uint32_t>(r) | (static_cast<uint32_t>(g) << 8) | (static_cast<uint32_t>(b) << 16) |
           (static_cast<uint32_t>(a) << 24);
}

// ============================================================================
// PCX
// ============================================================================

TEST(ImagePcx, DecodesRowsAndPalette) {
    std::vector<uint8_t> indices = {1, 1, 1, 2, 0xC5, 0xC5, 7, 255, 9, 9, 9, 9};  // 4 x 3
    decoded d = decode_pcx(pcx(4, 3, indices));
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.width, 4);
    EXPECT_EQ(d.height, 3);
    EXPECT_EQ(d.pixels, indices);
    EXPECT_EQ(as_string(d.palette), test_palette());
    EXPECT_EQ(d.printed, "");
}

// A run never carries over into the next row: it is cut at the row end, the
// next row starts with the next data byte, and the cuts are counted.
TEST(ImagePcx, RunCrossingTheRowEndIsCutThere) {
    t2_core_init_for_tests();
    Com_RegisterVariables();
    Cvar_Set("developer", "1");
    // 4 x 2: a run of 6 sevens after one texel in row 0 (3 cut), then row 1 is
    // 1, 2, a run of 5 threes cut to 2 (3 cut).
    std::string rle = "\x01\xC6\x07" "\x01\x02\xC5\x03";
    decoded d = decode_pcx(pcx_raw(3, 1, rle));
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.pixels, (std::vector<uint8_t>{1, 7, 7, 7, 1, 2, 3, 3}));
    EXPECT_NE(d.printed.find("LoadPCX: pic.pcx: runLength exceeds 2 times with total 6 bytes\n"), std::string::npos)
        << d.printed;
}

TEST(ImagePcx, HeaderFaultsAreRefusedWithTheirMessage) {
    std::string good = pcx(4, 2, std::vector<uint8_t>(8, 3));
    struct fault {
        const char* what;
        std::string bytes;
        const char* message;
    };
    auto with = [&](size_t at, char value) {
        std::string b = good;
        b[at] = value;
        return b;
    };
    std::string tiny = good.substr(0, 897);
    const fault cases[] = {
        {"897 bytes", tiny, "LoadPCX: Bad pcx file: pic.pcx\n"},
        {"manufacturer", with(0, 0x0B), "LoadPCX: Invalid PCX header: pic.pcx\n"},
        {"version", with(1, 3), "LoadPCX: Invalid PCX header: pic.pcx\n"},
        {"encoding", with(2, 0), "LoadPCX: Invalid PCX header: pic.pcx\n"},
        {"4 bits per pixel", with(3, 4), "LoadPCX: Only 8-bit PCX images are supported: pic.pcx\n"},
        {"641 wide", pcx_raw(640, 479, "\x01"), "LoadPCX: Bad PCX file dimensions: pic.pcx: 641 x 480\n"},
        {"481 high", pcx_raw(639, 480, "\x01"), "LoadPCX: Bad PCX file dimensions: pic.pcx: 640 x 481\n"},
        // The data ends (at the end of the file) before the picture is full.
        {"data short", pcx_raw(639, 479, "\xC1\x05"), "LoadPCX: pic.pcx is malformed\n"},
        // The file ends on a run's count: 400 runs of one texel, then 0xC1.
        {"run value missing", pcx_raw(639, 479, "").substr(0, 128) + std::string(801, '\xC1'),
         "LoadPCX: pic.pcx is malformed\n"},
    };
    for (const fault& c : cases) {
        decoded d = decode_pcx(c.bytes);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_FALSE(d.pixels_set) << c.what;
        EXPECT_EQ(d.printed, c.message) << c.what;
    }
}

TEST(ImagePcx, LargestPictureLoads) {
    std::vector<uint8_t> indices(640 * 480);
    for (size_t i = 0; i < indices.size(); i++) indices[i] = static_cast<uint8_t>((i / 640 + i % 640) % 251);
    decoded d = decode_pcx(pcx(640, 480, indices));
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.pixels, indices);
}

// An independent writer: ImageMagick's PCX of a palette picture decodes to
// the same colours.
TEST(ImagePcx, ImageMagickFileDecodes) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    temp_dir dir;
    const uint8_t colours[4][3] = {{200, 10, 10}, {10, 200, 10}, {10, 10, 200}, {250, 250, 250}};
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 6; y++)
        for (int x = 0; x < 10; x++) rgb.insert(rgb.end(), colours[(x / 3 + y) % 4], colours[(x / 3 + y) % 4] + 3);
    dir.write("a.ppm", ppm(10, 6, rgb));
    ASSERT_TRUE(convert(dir.path + "/a.ppm -type Palette -colors 4 PCX:" + dir.path + "/a.pcx"));
    decoded d = decode_pcx(dir.read("a.pcx"));
    ASSERT_TRUE(d.ok) << d.printed;
    ASSERT_EQ(d.width, 10);
    ASSERT_EQ(d.height, 6);
    for (int i = 0; i < 60; i++) {
        const uint8_t* p = &d.palette[static_cast<size_t>(d.pixels[static_cast<size_t>(i)]) * 3];
        for (int c = 0; c < 3; c++) EXPECT_NEAR(p[c], rgb[static_cast<size_t>(i * 3 + c)], 2) << "texel " << i;
    }
}

// ============================================================================
// WAL
// ============================================================================

TEST(ImageWal, HeaderAndFirstMipLevel) {
    t2_core_init_for_tests();
    std::vector<uint8_t> mip0(16 * 8);
    for (size_t i = 0; i < mip0.size(); i++) mip0[i] = static_cast<uint8_t>(i);
    std::string bytes = wal("e1/wall", 16, 8, mip0, "e1/wall2");
    wal_header h;
    const uint8_t* level0;
    ASSERT_TRUE(WAL_Decode("w", reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &h, &level0));
    EXPECT_STREQ(h.name, "e1/wall");
    EXPECT_STREQ(h.animname, "e1/wall2");
    EXPECT_EQ(h.width, 16);
    EXPECT_EQ(h.height, 8);
    EXPECT_EQ(std::vector<uint8_t>(level0, level0 + 128), mip0);
}

TEST(ImageWal, LyingHeadersAreRefused) {
    t2_core_init_for_tests();
    std::string good = wal("w", 8, 8, std::vector<uint8_t>(64, 5));
    auto with32 = [&](size_t at, uint32_t v) {
        std::string b = good;
        for (int i = 0; i < 4; i++) b[at + static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
        return b;
    };
    struct fault {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const fault cases[] = {
        {"shorter than the header", good.substr(0, 99), "GL_LoadWal: 'w' is malformed\n"},
        {"width 0", with32(32, 0), "GL_LoadWal: bad WAL file 'w' (0 x 8)\n"},
        {"height with the top bit", with32(36, 0x80000000u), "GL_LoadWal: bad WAL file 'w' (8 x -2147483648)\n"},
        {"mip 0 past the end", with32(40, static_cast<uint32_t>(good.size()) - 63), "GL_LoadWal: 'w' is malformed\n"},
        // Offset plus size wraps around in 32 bits.
        {"offset wraps", with32(40, 0xFFFFFFF0u), "GL_LoadWal: 'w' is malformed\n"},
        {"size past the file", with32(32, 4096), "GL_LoadWal: 'w' is malformed\n"},
        {"sizes multiply past 32 bits", with32(36, 0x10000000u), "GL_LoadWal: 'w' is malformed\n"},
    };
    for (const fault& c : cases) {
        print_capture out;
        const uint8_t* level0 = reinterpret_cast<const uint8_t*>(1);
        EXPECT_FALSE(WAL_Decode("w", reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), nullptr, &level0))
            << c.what;
        EXPECT_EQ(level0, nullptr) << c.what;
        EXPECT_EQ(out.text(), c.message) << c.what;
    }
}

// ============================================================================
// TGA
// ============================================================================

// Four texels of a 2 x 2 picture, top row first, as each stored depth can
// hold them.
struct tga_case {
    const char* what;
    int type;
    int bits;      // pixel size
    int map_bits;  // colour-map entry size (types 1 and 9)
    uint32_t texels[4];
    int samples;
};

// Stores the four texels as a bottom-up 2 x 2 TGA of the case's type: mapped
// types through a colour map of the four texels, run-length types as one run
// packet of the first two and one raw packet of the others when those two are
// equal, else as raw packets.
std::string tga_of(const tga_case& c) {
    uint8_t t[4][4];
    for (int i = 0; i < 4; i++)
        for (int k = 0; k < 4; k++) t[i][k] = static_cast<uint8_t>(c.texels[i] >> (8 * k));
    bool mapped = c.type == 1 || c.type == 9;
    bool rle = c.type >= 9;
    std::string b = tga_header(c.type, 2, 2, c.bits, 0, mapped ? 1 : 0, mapped ? 4 : 0, mapped ? c.map_bits : 0);
    if (mapped)
        for (auto& e : t) b += tga_texel(e, c.map_bits);
    // Stored order: bottom row (texels 2, 3) first.
    const int order[4] = {2, 3, 0, 1};
    auto stored = [&](int i) {
        if (mapped) return std::string(1, static_cast<char>(order[i]));
        return tga_texel(t[order[i]], c.bits);
    };
    if (!rle) {
        for (int i = 0; i < 4; i++) b += stored(i);
    } else if (c.texels[order[0]] == c.texels[order[1]]) {
        b += '\x81' + stored(0);  // run of 2
        b += '\x01' + stored(2) + stored(3);
    } else {
        b += '\x03' + stored(0) + stored(1) + stored(2) + stored(3);
    }
    return b;
}

TEST(ImageTga, EveryTypeAndDepth) {
    const uint32_t red = pack(248, 8, 16, 255), see = pack(8, 16, 248, 0), grey = pack(120, 120, 120, 255);
    const uint32_t white = pack(255, 255, 255, 255), half = pack(10, 20, 30, 128);
    const tga_case cases[] = {
        {"mapped, grey map", 1, 8, 8, {grey, white, pack(7, 7, 7, 255), grey}, 3},
        {"mapped, 15-bit map", 1, 8, 15, {red, see, red, red}, 4},
        {"mapped, 16-bit map", 1, 8, 16, {red, red, red, red}, 3},
        {"mapped, 24-bit map", 1, 8, 24, {pack(1, 2, 3, 255), white, grey, grey}, 3},
        {"mapped, 32-bit map", 1, 8, 32, {half, white, grey, grey}, 4},
        {"true colour, 8 bits is grey", 2, 8, 0, {grey, white, grey, pack(0, 0, 0, 255)}, 3},
        {"true colour, 15 bits", 2, 15, 0, {red, see, red, see}, 4},
        {"true colour, 16 bits", 2, 16, 0, {red, see, see, see}, 4},
        {"true colour, 24 bits", 2, 24, 0, {pack(1, 2, 3, 255), pack(4, 5, 6, 255), white, grey}, 3},
        {"true colour, 32 bits, opaque", 2, 32, 0, {pack(1, 2, 3, 255), white, white, grey}, 3},
        {"true colour, 32 bits", 2, 32, 0, {half, white, white, grey}, 4},
        {"grey", 3, 8, 0, {grey, white, grey, grey}, 3},
        {"mapped, run-length", 9, 8, 24, {grey, white, pack(9, 8, 7, 255), pack(9, 8, 7, 255)}, 3},
        {"true colour, run-length", 10, 32, 0, {half, half, white, white}, 4},
        {"true colour, run-length, raw", 10, 24, 0, {pack(1, 2, 3, 255), white, grey, white}, 3},
        {"grey, run-length", 11, 8, 0, {grey, grey, white, white}, 3},
    };
    for (const tga_case& c : cases) {
        decoded d = decode_rgba(TGA_Decode, tga_of(c));
        ASSERT_TRUE(d.ok) << c.what << ": " << d.printed;
        ASSERT_EQ(d.width, 2);
        ASSERT_EQ(d.height, 2);
        for (int i = 0; i < 4; i++) EXPECT_EQ(d.texel(i % 2, i / 2), c.texels[i]) << c.what << ", texel " << i;
        EXPECT_EQ(d.samples, c.samples) << c.what;
    }
}

TEST(ImageTga, SixteenBitEdgePixels) {
    std::string b = tga_header(2, 2, 1, 16, 0x20);
    put16(b, 0x8000);
    put16(b, 0x7FFF);
    decoded d = decode_rgba(TGA_Decode, b);
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.texel(0, 0), pack(0, 0, 0, 255));
    EXPECT_EQ(d.texel(1, 0), pack(248, 248, 248, 0));
}

// A 4 x 4 grey picture whose stored texel k is k * 10; where stored texel k
// lands for each origin and interleave. Rows are given top row first, each row
// left to right, as the stored indices that land there.
TEST(ImageTga, OriginAndInterleave) {
    struct layout {
        const char* what;
        int descriptor;
        int rows[4][4];
    };
    const layout cases[] = {
        {"bottom-up", 0x00, {{12, 13, 14, 15}, {8, 9, 10, 11}, {4, 5, 6, 7}, {0, 1, 2, 3}}},
        {"top-down", 0x20, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}}},
        {"right-to-left, top-down", 0x30, {{3, 2, 1, 0}, {7, 6, 5, 4}, {11, 10, 9, 8}, {15, 14, 13, 12}}},
        {"right-to-left, bottom-up", 0x10, {{15, 14, 13, 12}, {11, 10, 9, 8}, {7, 6, 5, 4}, {3, 2, 1, 0}}},
        // Stored rows fill rows 0, 2, then 1, 3.
        {"two-way, top-down", 0x60, {{0, 1, 2, 3}, {8, 9, 10, 11}, {4, 5, 6, 7}, {12, 13, 14, 15}}},
        {"two-way, bottom-up", 0x40, {{12, 13, 14, 15}, {4, 5, 6, 7}, {8, 9, 10, 11}, {0, 1, 2, 3}}},
        // Four passes over four rows: each pass one row.
        {"four-way, top-down", 0xA0, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}}},
        {"both interleave bits: none", 0xE0, {{0, 1, 2, 3}, {4, 5, 6, 7}, {8, 9, 10, 11}, {12, 13, 14, 15}}},
    };
    for (const layout& c : cases) {
        std::string b = tga_header(3, 4, 4, 8, c.descriptor);
        for (int k = 0; k < 16; k++) b += static_cast<char>(k * 10);
        decoded d = decode_rgba(TGA_Decode, b);
        ASSERT_TRUE(d.ok) << c.what << ": " << d.printed;
        for (int y = 0; y < 4; y++)
            for (int x = 0; x < 4; x++)
                EXPECT_EQ(d.pixels[static_cast<size_t>((y * 4 + x) * 4)], c.rows[y][x] * 10)
                    << c.what << " at " << x << "," << y;
    }
}

// Four-way interleave over 6 rows: passes start at rows 0, 1, 2, 3.
TEST(ImageTga, FourWayInterleaveOfSixRows) {
    std::string b = tga_header(3, 1, 6, 8, 0xA0);
    for (int k = 0; k < 6; k++) b += static_cast<char>(k);
    decoded d = decode_rgba(TGA_Decode, b);
    ASSERT_TRUE(d.ok) << d.printed;
    // Stored rows 0..5 go to rows 0, 4, 1, 5, 2, 3.
    const int expected[6] = {0, 2, 4, 5, 1, 3};
    for (int y = 0; y < 6; y++) EXPECT_EQ(d.pixels[static_cast<size_t>(y * 4)], expected[y]) << "row " << y;
}

// A packet that reaches past the last pixel is cut at the picture's end: the
// decoder never writes past the picture (the sanitizer build would catch a
// write), and packets that cross a row go on in the next row.
TEST(ImageTga, RunLengthPacketsPastThePictureAreCut) {
    struct overrun {
        const char* what;
        std::string data;
    };
    const overrun cases[] = {
        {"run of 128 at the start", std::string("\xFF\x50\x00\x00", 4)},
        {"raw packet of 128 after 3", std::string("\x82\x50", 2) + "\xFF" + std::string(128, '\x50')},
        {"run across the rows, then past the end", std::string("\x81\x50", 2) + "\xFF\x50"},
    };
    for (const overrun& c : cases) {
        decoded d = decode_rgba(TGA_Decode, tga_header(11, 2, 2, 8) + c.data);
        ASSERT_TRUE(d.ok) << c.what << ": " << d.printed;
        for (int i = 0; i < 4; i++) EXPECT_EQ(d.texel(i % 2, i / 2), pack(0x50, 0x50, 0x50, 255)) << c.what;
    }
}

TEST(ImageTga, RunLengthPacketPastTheFileIsRefused) {
    struct cut {
        const char* what;
        int type, bits;
        std::string data;
        const char* message;  // the texels decoded, then the picture's count
    };
    const cut cases[] = {
        {"no packet after a run of 2", 10, 24, std::string("\x81\x01\x02\x03", 4),
         "LoadTGA: pic: malformed targa image 2 4\n"},
        {"raw packet short of bytes", 11, 8, std::string("\x03\x01\x02\x03", 4),
         "LoadTGA: pic: malformed targa image 0 4\n"},
        {"run value missing", 11, 8, std::string("\x80\x01\x00\x02\x81", 5),
         "LoadTGA: pic: malformed targa image 2 4\n"},
    };
    for (const cut& c : cases) {
        decoded d = decode_rgba(TGA_Decode, tga_header(c.type, 2, 2, c.bits) + c.data);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_FALSE(d.pixels_set) << c.what;
        EXPECT_EQ(d.printed, c.message) << c.what;
    }
}

TEST(ImageTga, HeaderFaultsAreRefusedWithTheirMessage) {
    std::string pixels(64, '\x10');
    auto mapped = [&](int map_type, int bits, int length, int map_bits) {
        return tga_header(1, 2, 2, bits, 0, map_type, length, map_bits) + pixels;
    };
    std::string first_index = mapped(1, 8, 2, 24);
    first_index[3] = 1;
    struct fault {
        const char* what;
        std::string bytes;
        const char* message;
    };
    const fault cases[] = {
        {"17 bytes", tga_header(2, 1, 1, 24).substr(0, 17), "LoadTGA: pic: bad tga file.\n"},
        {"3 bytes after the id", tga_header(2, 1, 1, 24, 0, 0, 0, 0, 5) + "abc", "LoadTGA: pic: malformed targa image.\n"},
        {"width 0", tga_header(2, 0, 1, 24) + pixels, "LoadTGA: pic: has invalid dimensions: 0x1\n"},
        {"height 2049", tga_header(2, 1, 2049, 24) + pixels, "LoadTGA: pic: has invalid dimensions: 1x2049\n"},
        {"no colour map", mapped(0, 8, 2, 24), "LoadTGA: pic: Bad colormap type: 0 != 1\n"},
        {"16-bit indices", mapped(1, 16, 2, 24),
         "LoadTGA: pic: Only 8 bit images supported for type 1 and 9. Thise one is 16."},
        {"first index 1", first_index, "LoadTGA: pic: Colormap index not supported\n"},
        {"257 entries", mapped(1, 8, 257, 24),
         "LoadTGA: pic: Only colormaps size up to 256 are supported. This one is 257."},
        {"12-bit entries", mapped(1, 8, 2, 12),
         "LoadTGA: pic: Only 8, 15, 16, 24 and 32 bit colormaps supported. This one is 12.\n"},
        {"map past the file", tga_header(1, 2, 2, 8, 0, 1, 200, 32) + pixels, "LoadTGA: pic: malformed targa image\n"},
        {"12-bit true colour", tga_header(2, 2, 2, 12) + pixels,
         "LoadTGA: pic: Only 8, 15, 16, 24 and 32 bit Targas supported for type 2 and 10. This one is 12 bit.\n"},
        {"16-bit grey", tga_header(3, 2, 2, 16) + pixels,
         "LoadTGA: pic: Only 8 bit Targas supported for type 3 and 11. This one is 16 bit.\n"},
        {"type 5", tga_header(5, 2, 2, 8) + pixels,
         "LoadTGA: pic: Only type 1, 2, 3, 9, 10 and 11 Targas supported. This one is 5.\n"},
        {"pixels short", tga_header(2, 4, 4, 32) + pixels.substr(0, 63), "LoadTGA: pic: malformed targa image\n"},
        {"unused map past the file", tga_header(2, 1, 1, 24, 0, 1, 100, 24) + pixels,
         "LoadTGA: pic: malformed targa image\n"},
    };
    for (const fault& c : cases) {
        decoded d = decode_rgba(TGA_Decode, c.bytes);
        EXPECT_FALSE(d.ok) << c.what;
        EXPECT_FALSE(d.pixels_set) << c.what;
        EXPECT_EQ(d.printed, c.message) << c.what;
    }
}

// Indices past the map's length are white; an unused colour map in front of
// true-colour pixels is skipped; the id field is skipped.
TEST(ImageTga, ShortColourMapAndSkippedFields) {
    std::string b = tga_header(1, 2, 1, 8, 0x20, 1, 1, 24, 3);
    b += "\x01\x02\x03";  // entry 0
    b += std::string("\x00\x07", 2);
    decoded d = decode_rgba(TGA_Decode, b);
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.texel(0, 0), pack(3, 2, 1, 255));
    EXPECT_EQ(d.texel(1, 0), pack(255, 255, 255, 255));

    std::string t = tga_header(2, 1, 1, 24, 0x20, 1, 2, 16) + std::string("\x11\x22\x33\x44", 4) + "\x09\x08\x07";
    decoded e = decode_rgba(TGA_Decode, t);
    ASSERT_TRUE(e.ok) << e.printed;
    EXPECT_EQ(e.texel(0, 0), pack(7, 8, 9, 255));
}

TEST(ImageTga, ImageMagickFilesDecode) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    temp_dir dir;
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 5; y++)
        for (int x = 0; x < 7; x++) rgb.insert(rgb.end(), {uint8_t(x * 30), uint8_t(y * 50), uint8_t(x < 3 ? 0 : 200)});
    dir.write("a.ppm", ppm(7, 5, rgb));
    // ImageMagick keeps the rows in the order it read them and says so in the
    // descriptor only when asked for an orientation.
    const char* variants[] = {"-orient TopLeft", "-orient TopLeft -compress RLE", "-orient TopLeft -type Grayscale"};
    for (const char* v : variants) {
        ASSERT_TRUE(convert(dir.path + "/a.ppm " + v + " " + dir.path + "/a.tga")) << v;
        decoded d = decode_rgba(TGA_Decode, dir.read("a.tga"));
        ASSERT_TRUE(d.ok) << v << ": " << d.printed;
        ASSERT_EQ(d.width, 7);
        ASSERT_EQ(d.height, 5);
        bool grey = strstr(v, "Gray") != nullptr;
        for (int i = 0; i < 35; i++) {
            const uint8_t* t = &d.pixels[static_cast<size_t>(i * 4)];
            const uint8_t* s = &rgb[static_cast<size_t>(i * 3)];
            if (grey) {
                EXPECT_EQ(t[0], t[1]) << v << " " << i;
                EXPECT_EQ(t[1], t[2]) << v << " " << i;
            } else {
                for (int c = 0; c < 3; c++) EXPECT_EQ(t[c], s[c]) << v << " texel " << i;
            }
            EXPECT_EQ(t[3], 255);
        }
    }
}

// ============================================================================
// JPEG
// ============================================================================

// An 8 x 8 picture in four flat quarters, which JPEG keeps within a few
// levels: red, green, blue, white; as a JFIF file from our writer (the rows
// are given bottom row first, as the writer takes them).
std::vector<uint8_t> quarters_rgb() {
    const uint8_t q[4][3] = {{220, 30, 30}, {30, 220, 30}, {30, 30, 220}, {240, 240, 240}};
    std::vector<uint8_t> rgb;
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) rgb.insert(rgb.end(), q[(y / 8) * 2 + x / 8], q[(y / 8) * 2 + x / 8] + 3);
    return rgb;
}

// JPEG blurs colour across the quarters' edges; the texels two or more away
// from an edge keep their colour.
bool inside_quarter(int x, int y) { return x % 8 >= 2 && x % 8 <= 5 && y % 8 >= 2 && y % 8 <= 5; }

std::string our_jpeg(const std::vector<uint8_t>& rgb, int w, int h, int quality = 95) {
    t2_core_init_for_tests();
    uint8_t* out;
    size_t size;
    EXPECT_TRUE(JPG_Encode(rgb.data(), w, h, quality, &out, &size));
    std::string bytes(reinterpret_cast<char*>(out), size);
    Z_Free(out);
    return bytes;
}

TEST(ImageJpeg, WriterAndReaderAgreeOnRowsAndColours) {
    std::vector<uint8_t> rgb = quarters_rgb();
    decoded d = decode_rgba(JPG_Decode, our_jpeg(rgb, 16, 16));
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.samples, 3);
    // The writer's row 0 is the bottom row of the file.
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++) {
            if (!inside_quarter(x, y)) continue;
            const uint8_t* s = &rgb[static_cast<size_t>(((15 - y) * 16 + x) * 3)];
            uint32_t t = d.texel(x, y);
            for (int c = 0; c < 3; c++) EXPECT_NEAR((t >> (8 * c)) & 0xFF, s[c], 6) << x << "," << y;
            EXPECT_EQ(t >> 24, 255u);
        }
}

TEST(ImageJpeg, ImageMagickReadsOurFileAndWeReadItsFiles) {
    if (!have_imagemagick()) GTEST_SKIP() << "ImageMagick's convert is not installed";
    temp_dir dir;
    std::vector<uint8_t> rgb = quarters_rgb();
    dir.write("ours.jpg", our_jpeg(rgb, 16, 16));
    ASSERT_TRUE(convert(dir.path + "/ours.jpg " + dir.path + "/ours.ppm"));
    std::string ppm_bytes = dir.read("ours.ppm");
    ASSERT_GE(ppm_bytes.size(), 16u * 16u * 3u);
    const uint8_t* back = reinterpret_cast<const uint8_t*>(ppm_bytes.data() + ppm_bytes.size() - 16 * 16 * 3);
    for (int y = 0; y < 16; y++)
        for (int x = 0; x < 16; x++)
            for (int c = 0; c < 3 && inside_quarter(x, y); c++)
                EXPECT_NEAR(back[(y * 16 + x) * 3 + c], rgb[static_cast<size_t>(((15 - y) * 16 + x) * 3 + c)], 6)
                    << x << "," << y;

    // Its JFIF file, colour and grey.
    dir.write("q.ppm", ppm(16, 16, rgb));
    const char* variants[] = {"", "-type Grayscale"};
    for (const char* v : variants) {
        ASSERT_TRUE(convert(dir.path + "/q.ppm " + v + " -quality 95 JPEG:" + dir.path + "/q.jpg"));
        decoded d = decode_rgba(JPG_Decode, dir.read("q.jpg"));
        ASSERT_TRUE(d.ok) << v << d.printed;
        for (int i = 0; i < 256; i++) {
            const uint8_t* t = &d.pixels[static_cast<size_t>(i * 4)];
            if (*v) {
                EXPECT_EQ(t[0], t[1]);
                EXPECT_EQ(t[0], t[2]);
            } else {
                for (int c = 0; c < 3 && inside_quarter(i % 16, i / 16); c++)
                    EXPECT_NEAR(t[c], rgb[static_cast<size_t>(i * 3 + c)], 6) << i;
            }
        }
    }
}

// Damaged files: libjpeg's errors end the decode with a message and no
// pixels (its own handler would end the process), and a cut file never reads
// past the buffer.
TEST(ImageJpeg, DamagedFilesEndTheDecodeOnly) {
    t2_core_init_for_tests();
    Com_RegisterVariables();
    Cvar_Set("developer", "1");
    std::string good = our_jpeg(quarters_rgb(), 16, 16);
    std::string exif = good;
    exif.replace(6, 4, "Exif");
    decoded d = decode_rgba(JPG_Decode, exif);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.printed, "LoadJPG: Invalid JPEG header: pic\n");
    d = decode_rgba(JPG_Decode, good.substr(0, 9));
    EXPECT_EQ(d.printed, "LoadJPG: Invalid JPEG header: pic\n");

    // Garbage after the JFIF segment: not a JPEG stream at all.
    std::string garbage = good.substr(0, 20) + std::string(200, '\x55');
    d = decode_rgba(JPG_Decode, garbage);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.pixels_set);
    EXPECT_NE(d.printed.find("LoadJPG: pic: "), std::string::npos) << d.printed;

    // Every cut of the file: either a clean failure or a picture of the right
    // size; the cut inside the picture data asks for more and is told there
    // is none.
    bool premature = false;
    for (size_t cut = 10; cut < good.size(); cut += 7) {
        // An exact-size heap copy, so a read past the end is caught.
        std::vector<uint8_t> part(good.begin(), good.begin() + static_cast<long>(cut));
        decoded c = decode_rgba(JPG_Decode, std::string(part.begin(), part.end()));
        if (c.ok) {
            EXPECT_EQ(c.width, 16);
            EXPECT_EQ(c.height, 16);
        } else {
            EXPECT_FALSE(c.pixels_set);
        }
        if (c.printed.find("Premature end of JPEG data\n") != std::string::npos) premature = true;
    }
    EXPECT_TRUE(premature);
}

TEST(ImageJpeg, OversizePictureIsRefusedBeforeDecoding) {
    std::string good = our_jpeg(quarters_rgb(), 16, 16);
    // The frame header (0xFFC0): length, precision, then height and width.
    size_t sof = good.find("\xFF\xC0");
    ASSERT_NE(sof, std::string::npos);
    good[sof + 5] = '\x13', good[sof + 6] = '\x88';  // height 5000
    decoded d = decode_rgba(JPG_Decode, good);
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.printed, "LoadJPG: pic: has invalid dimensions: 16x5000\n");
}

TEST(ImageJpeg, QualityIsClampedToOneThroughHundred) {
    std::vector<uint8_t> rgb = quarters_rgb();
    EXPECT_EQ(our_jpeg(rgb, 16, 16, 0), our_jpeg(rgb, 16, 16, 1));
    EXPECT_EQ(our_jpeg(rgb, 16, 16, -50), our_jpeg(rgb, 16, 16, 1));
    EXPECT_EQ(our_jpeg(rgb, 16, 16, 1000), our_jpeg(rgb, 16, 16, 100));
    EXPECT_NE(our_jpeg(rgb, 16, 16, 1), our_jpeg(rgb, 16, 16, 100));
}

// ============================================================================
// PNG
// ============================================================================

TEST(ImagePng, EveryColourTypeBecomesRgba) {
    struct png_case {
        const char* what;
        png_spec spec;
        uint32_t texels[2];  // a 2 x 1 picture
    };
    auto one_row = [](int type, int depth, std::string row) {
        png_spec s;
        s.width = 2, s.colour_type = type, s.bit_depth = depth;
        s.rows = {std::move(row)};
        return s;
    };
    png_spec palette = one_row(PNG_COLOR_TYPE_PALETTE, 8, std::string("\x00\x01", 2));
    palette.palette = std::string("\x10\x20\x30\x40\x50\x60", 6);
    palette.trns = {0};
    png_spec palette4 = one_row(PNG_COLOR_TYPE_PALETTE, 4, std::string("\x10", 1));
    palette4.palette = std::string("\x10\x20\x30\x40\x50\x60", 6);
    png_spec grey_trns = one_row(PNG_COLOR_TYPE_GRAY, 8, std::string("\x05\x09", 2));
    grey_trns.trns_grey = 9;
    const png_case cases[] = {
        {"palette with transparency", palette, {pack(0x10, 0x20, 0x30, 0), pack(0x40, 0x50, 0x60, 255)}},
        {"4-bit palette", palette4, {pack(0x40, 0x50, 0x60, 255), pack(0x10, 0x20, 0x30, 255)}},
        {"1-bit grey", one_row(PNG_COLOR_TYPE_GRAY, 1, std::string("\x80", 1)), {pack(255, 255, 255, 255), pack(0, 0, 0, 255)}},
        {"2-bit grey", one_row(PNG_COLOR_TYPE_GRAY, 2, std::string("\x40", 1)), {pack(85, 85, 85, 255), pack(0, 0, 0, 255)}},
        {"grey with a transparent value", grey_trns, {pack(5, 5, 5, 255), pack(9, 9, 9, 0)}},
        {"grey and alpha", one_row(PNG_COLOR_TYPE_GRAY_ALPHA, 8, std::string("\x07\x80\x08\xFF", 4)),
         {pack(7, 7, 7, 128), pack(8, 8, 8, 255)}},
        {"16-bit grey", one_row(PNG_COLOR_TYPE_GRAY, 16, std::string("\xAB\xCD\x12\x34", 4)),
         {pack(0xAB, 0xAB, 0xAB, 255), pack(0x12, 0x12, 0x12, 255)}},
        {"RGB", one_row(PNG_COLOR_TYPE_RGB, 8, std::string("\x01\x02\x03\x04\x05\x06", 6)),
         {pack(1, 2, 3, 255), pack(4, 5, 6, 255)}},
        {"16-bit RGBA", one_row(PNG_COLOR_TYPE_RGB_ALPHA, 16, std::string("\x01\x99\x02\x99\x03\x99\x04\x99"
                                                                           "\x05\x99\x06\x99\x07\x99\x08\x99", 16)),
         {pack(1, 2, 3, 4), pack(5, 6, 7, 8)}},
    };
    for (const png_case& c : cases) {
        std::string file = png(c.spec);
        ASSERT_FALSE(file.empty()) << c.what;
        decoded d = decode_rgba(PNG_Decode, file);
        ASSERT_TRUE(d.ok) << c.what << ": " << d.printed;
        ASSERT_EQ(d.width, 2);
        ASSERT_EQ(d.height, 1);
        EXPECT_EQ(d.samples, 4) << c.what;
        EXPECT_EQ(d.texel(0, 0), c.texels[0]) << c.what;
        EXPECT_EQ(d.texel(1, 0), c.texels[1]) << c.what;
    }
}

TEST(ImagePng, InterlacedPictureDecodes) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 9 * 7; i++) rgba.insert(rgba.end(), {uint8_t(i), uint8_t(i * 3), uint8_t(255 - i), 255});
    png_spec s;
    s.width = 9, s.height = 7, s.interlaced = true;
    for (int y = 0; y < 7; y++) s.rows.emplace_back(reinterpret_cast<char*>(&rgba[static_cast<size_t>(y * 36)]), 36);
    decoded d = decode_rgba(PNG_Decode, png(s));
    ASSERT_TRUE(d.ok) << d.printed;
    EXPECT_EQ(d.pixels, rgba);
}

TEST(ImagePng, DamagedFilesEndTheDecodeOnly) {
    std::vector<uint8_t> rgba(32 * 32 * 4, 0x7F);
    std::string good = png_rgba(32, 32, rgba);
    decoded d = decode_rgba(PNG_Decode, "GIF89a" + good.substr(6));
    EXPECT_EQ(d.printed, "LoadPNG: Not a PNG file: pic\n");
    EXPECT_FALSE(d.pixels_set);

    // A bad checksum in the header chunk.
    std::string crc = good;
    crc[29] ^= 1;
    d = decode_rgba(PNG_Decode, crc);
    EXPECT_FALSE(d.ok);
    EXPECT_FALSE(d.pixels_set);
    EXPECT_EQ(d.printed.rfind("LoadPNG: pic: ", 0), 0u) << d.printed;

    // Every cut of the file fails cleanly (or, past the image data, decodes).
    for (size_t cut = 8; cut < good.size(); cut += 5) {
        decoded c = decode_rgba(PNG_Decode, good.substr(0, cut));
        if (!c.ok) {
            EXPECT_FALSE(c.pixels_set) << cut;
        }
    }
    decoded whole = decode_rgba(PNG_Decode, good);
    EXPECT_TRUE(whole.ok);
    EXPECT_EQ(whole.pixels, rgba);
}

TEST(ImagePng, OversizePictureIsRefusedBeforeDecoding) {
    png_spec s;
    s.width = 5000, s.height = 1, s.colour_type = PNG_COLOR_TYPE_GRAY, s.bit_depth = 1;
    s.rows = {std::string(625, '\0')};
    decoded d = decode_rgba(PNG_Decode, png(s));
    EXPECT_FALSE(d.ok);
    EXPECT_EQ(d.printed, "LoadPNG: pic: has invalid dimensions: 5000x1\n");
}

// ============================================================================
// Writers and the loaders over the filesystem
// ============================================================================

// A 3 x 2 picture, bottom row first: the TGA file has it bottom-up with B, G,
// R order, which an independent reader shows the right way up.
TEST(ImageWriters, TgaFileIsBottomUpBgr) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.start();
    const uint8_t rgb[18] = {255, 0, 0, 0, 255, 0, 0, 0, 255,   // bottom row: red, green, blue
                             10, 20, 30, 40, 50, 60, 70, 80, 90};  // top row
    std::vector<uint8_t> buffer(18);
    buffer.insert(buffer.end(), rgb, rgb + 18);
    ASSERT_TRUE(WriteTGA("scrnshot/a.tga", buffer.data(), 3, 2));
    std::string file = read_bytes(tree.path("basekv/scrnshot/a.tga"));
    ASSERT_EQ(file.size(), 36u);
    EXPECT_EQ(file.substr(0, 18), tga_header(2, 3, 2, 24));
    EXPECT_EQ(file.substr(18, 3), std::string("\x00\x00\xFF", 3));

    decoded d = decode_rgba(TGA_Decode, file);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.texel(0, 1), pack(255, 0, 0, 255));
    EXPECT_EQ(d.texel(2, 1), pack(0, 0, 255, 255));
    EXPECT_EQ(d.texel(0, 0), pack(10, 20, 30, 255));

    if (have_imagemagick()) {
        ASSERT_TRUE(convert(tree.path("basekv/scrnshot/a.tga") + " -auto-orient " + tree.path("a.ppm")));
        std::string p = read_bytes(tree.path("a.ppm"));
        ASSERT_GE(p.size(), 18u);
        EXPECT_EQ(p.substr(p.size() - 18), std::string("\x0A\x14\x1E\x28\x32\x3C\x46\x50\x5A\xFF\x00\x00\x00\xFF\x00\x00\x00\xFF", 18));
    }
    print_capture out;
    EXPECT_FALSE(WriteTGA("../outside.tga", buffer.data(), 3, 2));
    EXPECT_NE(out.text().find("WriteTGA: Couldn't create a file: ../outside.tga\n"), std::string::npos);
}

TEST(ImageWriters, JpegFileReadsBack) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.start();
    std::vector<uint8_t> rgb = quarters_rgb();
    ASSERT_TRUE(WriteJPG("scrnshot/a.jpg", rgb.data(), 16, 16, 90));
    uint8_t* pixels;
    int w, h, samples;
    ASSERT_TRUE(LoadJPG("scrnshot/a.jpg", &pixels, &w, &h, &samples));
    EXPECT_EQ(w, 16);
    // The file's top left is the buffer's top rows: blue.
    const uint8_t* t = pixels + (3 * 16 + 3) * 4;
    EXPECT_NEAR(t[0], 30, 6);
    EXPECT_NEAR(t[2], 220, 6);
    Z_Free(pixels);
    print_capture out;
    EXPECT_FALSE(WriteJPG("../a.jpg", rgb.data(), 16, 16, 90));
    EXPECT_NE(out.text().find("WriteJPG: Couldn't create a file: ../a.jpg\n"), std::string::npos);
}

// Missing files give nothing and print nothing; a file that is there goes
// through its decoder; outputs not wanted may be null.
TEST(ImageLoaders, ReadThroughTheFilesystem) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/pics/a.pcx", pcx(2, 2, {1, 2, 3, 4}));
    tree.put("basekv/pics/a.tga", tga_header(3, 2, 2, 8, 0x20) + "\x42\x43\x44\x45");
    tree.put("basekv/pics/a.png", png_rgba(1, 1, {1, 2, 3, 4}));
    tree.put("basekv/pics/bad.tga", "nonsense");
    tree.start();
    print_capture out;
    uint8_t* pixels = reinterpret_cast<uint8_t*>(1);
    int w = 0, h = 0, samples = 0;
    EXPECT_FALSE(LoadPCX("pics/none.pcx", &pixels, nullptr, &w, &h));
    EXPECT_EQ(pixels, nullptr);
    EXPECT_FALSE(LoadTGA("pics/none.tga", &pixels, &w, &h, &samples));
    EXPECT_FALSE(LoadPNG("pics/none.png", &pixels, &w, &h, &samples));
    EXPECT_FALSE(LoadJPG("pics/none.jpg", &pixels, &w, &h, &samples));
    EXPECT_EQ(out.text(), "");

    EXPECT_TRUE(LoadPCX("pics/a.pcx", nullptr, nullptr, &w, &h));
    EXPECT_EQ(w, 2);
    EXPECT_TRUE(LoadTGA("pics/a.tga", &pixels, &w, &h, nullptr));
    EXPECT_EQ(pixels[0], 0x42);
    Z_Free(pixels);
    EXPECT_TRUE(LoadPNG("pics/a.png", &pixels, nullptr, nullptr, &samples));
    EXPECT_EQ(pixels[3], 4);
    Z_Free(pixels);
    EXPECT_FALSE(LoadTGA("pics/bad.tga", &pixels, &w, &h, &samples));
    EXPECT_EQ(out.text(), "LoadTGA: pics/bad.tga: bad tga file.\n");
    // Nothing the loaders allocated is left behind.
    EXPECT_EQ(Z_TagStats(TAG_R_IMAGES).blocks, 0);
}

// The null renderer of headless runs decodes each skin and picture it
// registers: a damaged file is refused with the reader's message, as the
// OpenGL renderer would refuse it.
TEST(ImageNullRenderer, RegistersOnlyPicturesThatDecode) {
    t2_core_init_for_tests();
    game_tree tree;
    tree.put("basekv/pics/good.pcx", pcx(2, 2, {1, 2, 3, 4}));
    tree.put("basekv/pics/bad.pcx", "not a picture");
    tree.put("basekv/players/male/good.tga", tga_header(3, 2, 2, 8) + "\x01\x02\x03\x04");
    tree.put("basekv/players/male/cut.tga", tga_header(11, 2, 2, 8) + std::string("\x81\x01\x00\x02", 4));
    tree.put("basekv/players/male/hi.png", png_rgba(1, 1, {1, 2, 3, 4}));
    tree.put("basekv/textures/w.wal", wal("w", 8, 8, std::vector<uint8_t>(64, 1)).substr(0, 120));
    tree.start();
    R_InstallNull();
    struct registration {
        const char* what;
        render_image* image;
        bool expected;
    };
    print_capture out;
    const registration cases[] = {
        {"a good picture", re.FindPic("good"), true},
        {"a damaged picture", re.FindPic("bad"), false},
        {"a missing picture", re.FindPic("none"), false},
        {"a good skin", re.RegisterSkin("players/male/good.tga"), true},
        {"a cut skin", re.RegisterSkin("players/male/cut.tga"), false},
        {"a skin named without its extension", re.RegisterSkin("players/male/hi"), true},
        {"a short wall", re.RegisterSkin("textures/w.wal"), false},
    };
    for (const registration& c : cases) EXPECT_EQ(c.image != nullptr, c.expected) << c.what;
    EXPECT_EQ(out.text(),
              "LoadPCX: Bad pcx file: pics/bad.pcx\n"
              "LoadTGA: players/male/cut.tga: malformed targa image 3 4\n"
              "GL_LoadWal: 'textures/w.wal' is malformed\n");
    EXPECT_EQ(re.FindPic("good"), re.FindPic("good")) << "the same handle within a level";
    EXPECT_EQ(Z_TagStats(TAG_R_IMAGES).blocks, 0);
}

}  // namespace
