// The builder's encoders and self-checks on small hand-made inputs, decoded
// by the test readers.
#include <gtest/gtest.h>

#include "readers.h"
#include "tools/mkbasekv/mkbasekv.h"

namespace {

// The pixel count is not compared with w * h here, so a test can hand PCX_Encode a buffer that is
// too short.
kv_picture Picture(int w, int h, std::vector<uint8_t> px) {
    kv_picture p;
    p.width = w;
    p.height = h;
    p.pixels = std::move(px);
    return p;
}

// Fills row by row with x running fastest, so pixel (x, y) lands at y * w + x. The pattern is a
// plain function pointer, so the lambdas passed in cannot capture anything.
std::vector<uint8_t> Row_Pattern(int w, int h, uint8_t (*f)(int x, int y)) {
    std::vector<uint8_t> px;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) px.push_back(f(x, y));
    return px;
}

}  // namespace

// Runs longer than 63, values that collide with the run marker (0xC0 and
// up), runs that end exactly at a row end, and single pixels.
TEST(Encoders, PCXRoundTripsEveryRunShape) {
    struct pcase {
        const char* what;
        int w, h;
        uint8_t (*f)(int, int);
    };
    // A run count has six bits, so 200 equal pixels need four packets (63 + 63 + 63 + 11) and the
    // 70 of 0xFF need two. In the 66-wide case three leading pixels leave exactly 63 sevens, one
    // full run that ends with the row. A single value from 0xC0 up looks like a count byte and has
    // to be written as a run of one.
    const pcase cases[] = {
        {"one long run per row", 200, 3, [](int, int y) { return uint8_t(y); }},
        {"marker-range values alone", 64, 4, [](int x, int) { return uint8_t(0xC0 + (x % 64)); }},
        {"marker-range runs", 130, 2, [](int x, int) { return uint8_t(x < 70 ? 0xFF : 0xC0); }},
        {"alternating", 10, 10, [](int x, int y) { return uint8_t((x + y) & 1 ? 0 : 255); }},
        {"run to the row end", 66, 3, [](int x, int y) { return uint8_t(x < 3 ? y : 7); }},
        {"smallest picture", 2, 1, [](int x, int) { return uint8_t(0xC1 + x); }},
        {"largest picture", 640, 480, [](int x, int y) { return uint8_t((x / 7 + y / 5) & 255); }},
    };
    for (const pcase& c : cases) {
        SCOPED_TRACE(c.what);
        kv_picture p = Picture(c.w, c.h, Row_Pattern(c.w, c.h, c.f));
        image8 back = Read_PCX(PCX_Encode(p));
        EXPECT_EQ(back.width, c.w);
        EXPECT_EQ(back.height, c.h);
        EXPECT_EQ(back.index, p.pixels);
        EXPECT_TRUE(Check_File(kv_file{"pics/x.pcx", PCX_Encode(p)}).empty());
    }
}

// EXPECT_EXIT runs the call in a child process, so the encoder's exit does not end the test run.
// The calls give an odd width, a width past the 640 that round-trips above, and 15 pixels for a 4
// x 4 picture.
TEST(Encoders, PCXRefusesSizesTheFormatCannotHold) {
    EXPECT_EXIT(PCX_Encode(Picture(3, 2, std::vector<uint8_t>(6))), testing::ExitedWithCode(1), "cannot be written");
    EXPECT_EXIT(PCX_Encode(Picture(642, 2, std::vector<uint8_t>(1284))), testing::ExitedWithCode(1), "cannot be written");
    EXPECT_EXIT(PCX_Encode(Picture(4, 4, std::vector<uint8_t>(15))), testing::ExitedWithCode(1), "cannot be written");
}

TEST(Encoders, TGAAndPNGRoundTripInBothRowOrdersAndWithAlpha) {
    const int w = 37, h = 5;  // odd width: packets of every length
    std::vector<uint8_t> rgba;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++) {
            // From x = 21 to 36 a row holds 16 equal pixels, while y * 40 still changes the colour
            // between rows. Further left red, blue and alpha change with every x, so no two
            // neighbours match.
            bool flat = x > 20;  // runs on the right, raw pixels on the left
            rgba.insert(rgba.end(), {uint8_t(flat ? 9 : x * 7), uint8_t(y * 40), uint8_t(flat ? 200 : 255 - x),
                                     uint8_t(flat ? 128 : x * 6)});
        }
    for (bool rle : {false, true})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(rle ? "run-length" : "plain") + (alpha ? " with alpha" : ""));
            kv_bytes file = TGA_Encode(w, h, rgba, rle, alpha);
            EXPECT_TRUE(Check_File(kv_file{"x.tga", file}).empty());
            image32 back = Read_TGA(file);
            ASSERT_EQ(back.width, w);
            ASSERT_EQ(back.height, h);
            // Without alpha the fourth byte must read back as 255 whatever the source held. ASSERT
            // stops at the first wrong byte instead of reporting up to 740 of them.
            for (size_t i = 0; i < rgba.size(); i++)
                ASSERT_EQ(back.rgba[i], (i % 4 == 3 && !alpha) ? 255 : rgba[i]) << "byte " << i;
        }
    image32 png = Read_PNG(PNG_Encode(w, h, rgba));
    EXPECT_EQ(png.rgba, rgba);
}

TEST(Encoders, JPEGIsAJFIFFileOfTheRightSize) {
    std::vector<uint8_t> rgba;
    for (int i = 0; i < 48 * 32; i++) rgba.insert(rgba.end(), {uint8_t(i % 48 * 5), uint8_t(i / 48 * 8), 90, 255});
    kv_bytes file = JPEG_Encode(48, 32, rgba, 90);
    EXPECT_TRUE(Check_File(kv_file{"x.jpg", file}).empty());
    image32 back = Read_JPEG(file);
    EXPECT_EQ(back.width, 48);
    EXPECT_EQ(back.height, 32);
    // JPEG is lossy, so the mean error is bounded instead of comparing bytes. Alpha is skipped
    // because the format has none, which leaves 48 * 32 * 3 = 4608 samples to average over.
    double err = 0;
    for (size_t i = 0; i < rgba.size(); i++)
        if (i % 4 != 3) err += std::abs(int(back.rgba[i]) - int(rgba[i]));
    EXPECT_LT(err / (48 * 32 * 3), 8.0);
}

TEST(Encoders, PackSortsMembersAndKeepsTheirBytes) {
    std::vector<kv_file> files = {{"sound/b.wav", {1, 2, 3}}, {"a.txt", {}}, {"pics/c.pcx", {9, 9, 9, 9, 9}}};
    std::map<std::string, bytes> back = Read_Pack(Pack_Build(files));
    ASSERT_EQ(back.size(), 3u);
    EXPECT_EQ(back["sound/b.wav"], (bytes{1, 2, 3}));
    EXPECT_TRUE(back["a.txt"].empty());
    EXPECT_EQ(back["pics/c.pcx"].size(), 5u);
    // Read_Pack returns a map, which sorts by itself and so cannot show the order in the file; the
    // directory does.
    std::vector<pack_member> dir = Read_Pack_Directory(Pack_Build(files));
    EXPECT_EQ(dir[0].name, "a.txt");
    EXPECT_EQ(dir[2].name, "sound/b.wav");
    // A 55-character name fits; 56 would be cut by readers, so it is refused.
    std::string longest(51, 'x');
    EXPECT_EQ(Read_Pack_Directory(Pack_Build({{longest + ".wav", {1}}}))[0].name, longest + ".wav");
    EXPECT_EXIT(Pack_Build({{longest + "y.wav", {1}}}), testing::ExitedWithCode(1), "longer than 55");
    EXPECT_EXIT(Pack_Build({{"same", {1}}, {"same", {2}}}), testing::ExitedWithCode(1), "given twice");
}

TEST(Encoders, MemberNamesMustBePlainLowerCasePaths) {
    // Each name breaks the rule in one way: an upper-case letter, a parent step, a leading slash,
    // an empty component, a space, a backslash.
    for (const char* bad : {"Pics/x.pcx", "../x.pcx", "/x.pcx", "a//b", "a b", "a\\b"}) {
        SCOPED_TRACE(bad);
        kv_output out;
        EXPECT_EXIT(KV_AddFile(out, bad, {1}), testing::ExitedWithCode(1), "member name");
    }
    kv_output out;
    // This call runs in the test process itself, so the child started for the next line inherits
    // an output that already holds the name.
    KV_AddFile(out, "textures/e1/+0blink.wal", {1});
    EXPECT_EXIT(KV_AddFile(out, "textures/e1/+0blink.wal", {1}), testing::ExitedWithCode(1), "generated twice");
}

// The builder's own checks catch broken files: each row damages one good
// file of the data set in one way.
TEST(Encoders, SelfChecksRejectDamagedFiles) {
    kv_output set;
    Palette_Generate(set);
    Pictures_Generate(set);
    Textures_Generate(set);
    Models_Generate(set);
    Sounds_Generate(set);
    Configs_Generate(set);
    ASSERT_EQ(Check_Set(set.files), "");
    auto find = [&](const std::string& name) -> const kv_file& {
        for (const kv_file& f : set.files)
            if (f.name == name) return f;
        throw format_error("no " + name);
    };
    struct damage {
        const char* member;
        const char* what;
        void (*apply)(kv_bytes&);
    };
    // Multi-byte fields are little-endian. The PCX marker sits 769 bytes from the end, right
    // before the 768 palette bytes. An MD2 frame starts with 40 bytes of scale, translation and
    // name, and a vertex is x, y, z and a normal index, so byte 43 is the first vertex's normal;
    // 200 is past the 162 shared normals.
    const damage rows[] = {
        {"pics/conchars.pcx", "truncated pixels", [](kv_bytes& b) { b.erase(b.begin() + 200, b.begin() + 300); }},
        {"pics/conchars.pcx", "16-bit header", [](kv_bytes& b) { b[3] = 16; }},
        {"pics/conchars.pcx", "lost palette marker", [](kv_bytes& b) { b[b.size() - 769] = 0; }},
        {"textures/e1/wall1.wal", "mip outside the file", [](kv_bytes& b) { b[52] = 0xFF; b[53] = 0xFF; }},
        {"textures/e1/wall1.wal", "short header", [](kv_bytes& b) { b.resize(90); }},
        {"env/kvskyup.tga", "run-length data cut", [](kv_bytes& b) { b.resize(b.size() - 10); }},
        {"env/kvskyrt.tga", "plain data cut", [](kv_bytes& b) { b.pop_back(); }},
        {"players/male/tris.md2", "vertex index out of range",
         [](kv_bytes& b) { size_t ofs_tris = b[52] | b[53] << 8; b[ofs_tris] = 0xFF; b[ofs_tris + 1] = 0x7F; }},
        {"players/male/tris.md2", "normal index out of range",
         [](kv_bytes& b) { size_t ofs_frames = b[56] | b[57] << 8 | b[58] << 16; b[ofs_frames + 43] = 200; }},
        {"players/male/tris.md2", "wrong version", [](kv_bytes& b) { b[4] = 7; }},
        {"models/items/ammo/tris.md3", "triangle index out of range",
         [](kv_bytes& b) {
             // The mesh offset counts from the file's start, the triangle offset from the mesh's.
             // Byte 3 is the top byte of the first 32-bit index, so 0x40 makes it at least
             // 0x40000000.
             size_t mesh = b[100] | b[101] << 8;
             size_t tris = mesh + (b[mesh + 88] | b[mesh + 89] << 8);
             b[tris + 3] = 0x40;
         }},
        {"sprites/s_bfg2.sp2", "frame count beyond the file", [](kv_bytes& b) { b[8] = 4; }},
        {"sound/misc/menu2.wav", "not PCM", [](kv_bytes& b) { b[20] = 3; }},
        {"sound/world/amb_hum.wav", "cue point past the end", [](kv_bytes& b) { b[68] = 0xFF; b[69] = 0xFF; b[70] = 0x0F; }},
        {"sound/misc/menu2.wav", "RIFF length wrong", [](kv_bytes& b) { b.push_back(0); }},
        {"default.cfg", "last line without its newline", [](kv_bytes& b) { b.pop_back(); }},
        {"default.cfg", "unclosed quote", [](kv_bytes& b) { b.insert(b.begin(), '"'); }},
        {"public.cfg", "byte outside ASCII", [](kv_bytes& b) { b[3] = 0xE9; }},
        {"public.cfg", "a ';' in a comment", [](kv_bytes& b) { b[10] = ';'; }},
    };
    for (const damage& d : rows) {
        SCOPED_TRACE(std::string(d.member) + ": " + d.what);
        // A copy, so one row's damage does not reach the next. Checking it before the damage ties
        // the later complaint to the damage alone.
        kv_file f = find(d.member);
        ASSERT_TRUE(Check_File(f).empty());
        d.apply(f.data);
        EXPECT_FALSE(Check_File(f).empty());
    }
    // A broken reference between files is caught by the set check.
    std::vector<kv_file> without_skin;
    // Each remaining file is unchanged; what breaks is the reference to the one left out, which
    // needs the whole set to notice.
    for (const kv_file& f : set.files)
        if (f.name != "players/male/scout.pcx") without_skin.push_back(f);
    EXPECT_NE(Check_Set(without_skin).find("refers to missing players/male/scout.pcx"), std::string::npos);
}
