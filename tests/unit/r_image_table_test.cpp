// The image table over the recording GL: lookup rules and replacements, the
// scrap, upload sizes, the transparent fringe, the light tables, purging,
// the bind cache, texture modes and formats, imagelist, the skin flood fill,
// drop errors that leave the table consistent, and the palette.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image.h"
#include "renderer/r_image_load.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_gl.h"
#include "tests/support/image_files.h"

namespace {

using namespace image_files;

// An opaque RGBA picture of one colour.
std::vector<uint8_t> solid_rgba(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
    // The vector holds w * h * 4 bytes, row after row. Alpha is fixed at 255, so any transparency
    // a test sees comes from the code under test or from the samples argument, not from this
    // picture.
    std::vector<uint8_t> p;
    for (int i = 0; i < w * h; i++) p.insert(p.end(), {r, g, b, 255});
    return p;
}

// The core, a game tree with the files a test puts there, the recording GL
// and the image table started on it.
class ImageTable : public ::testing::Test {
protected:
    // Tests put their files here first and then call start(), because the lookups read whatever
    // the filesystem finds in this tree.
    game_tree tree;

    // The image variables are registered here rather than in start(), so a test can force one
    // between the two, as the replacement test does with gl_replacepcx before the table is
    // initialised.
    void SetUp() override {
        t2_core_init_for_tests();
        Com_RegisterVariables();
        fake_gl_reset();
        fake_gl_install();
        // The configuration and state are globals shared by all tests in the program. Starting
        // from value-initialised structs keeps a limit, an extension flag or a cached binding of
        // an earlier test from changing the result of this one.
        glConfig = gl_config{};
        glConfig.max_texture_size = 2048;
        glConfig.max_texture_units = 2;
        glConfig.multitexture_arb = true;
        glState = gl_state{};
        GL_RegisterImageVariables();
    }
    // The table is shut down first, while its variables still exist and kgl still holds the
    // recording functions. Emptying kgl earlier would leave any GL call made on the way out with a
    // null pointer.
    void TearDown() override {
        GL_ShutdownImageTable();
        GL_UnregisterImageVariables();
        kgl = kgl_table{};
        glConfig = gl_config{};
        glState = gl_state{};
    }
    // Starts the filesystem and the table (after the test put its files).
    void start() {
        // The filesystem must be up before the table, because initialising the table reads the
        // palette from pics/colormap.pcx. The bits and the mode are then applied from their
        // variables, which sets the internal formats and filters for images made later.
        tree.start();
        GL_InitImageTable();
        GL_SetTextureBits();
        GL_SetTextureMode(gl_texturemode->string);
        // Initialising uploads the three built-in images. Dropping those calls lets a test count
        // from zero and find its own first upload at index 0.
        fake_gl_clear_calls();
    }
    // Text is captured for as long as the print_capture object lives, so the command must run
    // inside its scope and the text must be taken before it ends.
    std::string run(const char* line) {
        print_capture out;
        Cmd_ExecuteLine(line);
        return out.text();
    }
    // The level-0 uploads recorded since the last clear.
    std::vector<fake_gl_call> level0_uploads() {
        // The arguments are recorded in the order of glTexImage2D: 1 is the mipmap level, 2 the
        // internal format, 3 the width and 4 the height. The calls are copied out, so the result
        // stays usable after the record is cleared.
        std::vector<fake_gl_call> out;
        for (const fake_gl_call& c : fake_gl_calls_named("glTexImage2D"))
            if (c.args[1] == 0) out.push_back(c);
        return out;
    }
    int images_in_use() {
        // A freed slot stays inside the range up to numgltextures with a texnum of 0, so
        // numgltextures itself would count too many. Each comparison adds 0 or 1.
        int n = 0;
        for (int i = 0; i < numgltextures; i++) n += gltextures[i].texnum != 0;
        return n;
    }
};

// ============================================================================
// Names
// ============================================================================

TEST_F(ImageTable, NamesAreCleanedAndShortOrLongOnesGiveNoImage) {
    tree.put("basekv/pics/abc.pcx", pcx(4, 4, std::vector<uint8_t>(16, 7)));
    tree.put("basekv/pics/onlypcx.pcx", pcx(4, 4, std::vector<uint8_t>(16, 7)));
    // TGA type 3 is uncompressed greyscale with one byte per texel, so the four bytes fill the 2 x
    // 2 picture. The descriptor 0x20 puts the first row at the top.
    tree.put("basekv/pics/tga_only.tga", tga_header(3, 2, 2, 8, 0x20) + "\x10\x20\x30\x40");
    std::string long_base = "pics/" + std::string(55, 'x');  // 60 characters
    // The file with the long name really exists, so the failure below comes from the length check
    // and not from a file that could not be found.
    tree.put("basekv/" + long_base + ".pcx", pcx(4, 4, std::vector<uint8_t>(16, 7)));
    start();

    // The table stores the name without its extension and keeps the extension in a field of its
    // own. The later lookups depend on this when they reach the same image through another
    // spelling.
    gl_image* abc = GL_FindImage("pics/abc.pcx", it_pic);
    ASSERT_NE(abc, nullptr);
    EXPECT_STREQ(abc->name, "pics/abc");
    EXPECT_STREQ(abc->extension, "pcx");
    EXPECT_EQ(GL_FindImage("\\pics\\abc.pcx", it_pic), abc) << "backslashes and a leading separator";
    EXPECT_EQ(GL_FindImage("/pics/abc.pcx", it_pic), abc);
    EXPECT_NE(GL_FindImage("pics/abc.pcx", it_skin), abc) << "another type is another image";

    // One rejected name with the exact text it must print. An empty text means that the lookup has
    // to fail silently.
    struct no_image {
        const char* what;
        std::string name;
        const char* printed;
    };
    // The size printed is that of the part before the dot: the 70-character name with its dot at
    // 64 reports 64, while the one without a dot reports all 80. A base of 60 is already too long.
    // pics/onlypcx exists as a PCX, yet without an extension the 8-bit format is not tried.
    const no_image cases[] = {
        {"null-like empty", "", ""},
        {"only a separator", "/", ""},
        {"4 characters", "a.pc", ""},
        {"no extension: PNG, TGA and JPEG only", "pics/onlypcx", ""},
        {"60-character base name", long_base + ".pcx", "GL_FindImage: oversize name: 60 chars\n"},
        {"80 characters, no dot", std::string(80, 'y'), "GL_FindImage: oversize name: 80 chars\n"},
        {"70 characters, a dot at 64", std::string(64, 'z') + ".pcx12", "GL_FindImage: oversize name: 64 chars\n"},
    };
    // The capture is made anew in each round, so a message from one case cannot end up in the
    // comparison for the next.
    for (const no_image& c : cases) {
        print_capture out;
        EXPECT_EQ(GL_FindImage(c.name.c_str(), it_pic), nullptr) << c.what;
        EXPECT_EQ(out.text(), c.printed) << c.what;
    }
    // The null pointer is tested apart from the table because a std::string cannot be built from
    // one.
    EXPECT_EQ(GL_FindImage(nullptr, it_pic), nullptr);

    // The request carries no extension, so the one stored in the image tells which file was found.
    // The .jpg request below succeeds although no such file exists, because the base name is
    // already in the table.
    gl_image* tga = GL_FindImage("pics/tga_only", it_pic);
    ASSERT_NE(tga, nullptr);
    EXPECT_STREQ(tga->extension, "tga");
    EXPECT_EQ(GL_FindImage("pics/tga_only.jpg", it_pic), tga) << "another extension finds the same base";
}

// ============================================================================
// Replacements
// ============================================================================

TEST_F(ImageTable, ReplacementsStandInWithTheSizeOfThe8BitFile) {
    // Each replacement has twice the width and height of its 8-bit file, so a mix-up between the
    // size reported and the size uploaded shows in the numbers. At 80 x 70 the picture is also too
    // large for the scrap.
    tree.put("basekv/pics/abc.pcx", pcx(80, 70, std::vector<uint8_t>(80 * 70, 9)));
    tree.put("basekv/pics/abc.png", png_rgba(160, 140, solid_rgba(160, 140, 1, 2, 3)));
    tree.put("basekv/textures/e1/metal.wal", wal("metal", 64, 32, std::vector<uint8_t>(64 * 32, 4)));
    tree.put("basekv/textures/e1/metal.tga", tga_header(2, 128, 64, 24) + std::string(128 * 64 * 3, '\x50'));
    Cvar_ForceSet("gl_replacepcx", "1");
    Cvar_ForceSet("gl_replacewal", "1");
    start();

    gl_image* pic = GL_FindImage("pics/abc.pcx", it_pic);
    ASSERT_NE(pic, nullptr);
    EXPECT_STREQ(pic->name, "pics/abc");
    EXPECT_STREQ(pic->extension, "png");
    // Masking with both flags and comparing with one checks two things at once: the replacement
    // flag is set and the paletted flag is clear, since the texels came from the RGBA file.
    EXPECT_EQ(pic->flags & (IMAGE_REPLACES_PCX | IMAGE_PALETTED), IMAGE_REPLACES_PCX);
    // The reported size is that of the PCX, so code that lays out pictures by width and height
    // draws the replacement at the old size however detailed it is.
    EXPECT_EQ(pic->width, 80);
    EXPECT_EQ(pic->height, 70);
    EXPECT_EQ(pic->upload_width, 256) << "uploaded at its own size, a power of two up";

    gl_image* wall = GL_FindImage("textures/e1/metal.wal", it_wall);
    ASSERT_NE(wall, nullptr);
    EXPECT_STREQ(wall->extension, "tga");
    EXPECT_EQ(wall->flags & IMAGE_REPLACES_WAL, IMAGE_REPLACES_WAL);
    EXPECT_EQ(wall->width, 64);
    EXPECT_EQ(wall->height, 32);
    // The TGA is 128 x 64, already a power of two, so it goes up at 128 while the wall still
    // reports a width of 64.
    EXPECT_EQ(wall->upload_width, 128);
}

// The same pairs of files as in the test before, but gl_replacepcx and gl_replacewal are not
// forced on. The high-colour files lie beside the 8-bit ones and must be passed over.
TEST_F(ImageTable, WithoutReplacementsThe8BitFilesLoad) {
    tree.put("basekv/pics/abc.pcx", pcx(80, 70, std::vector<uint8_t>(80 * 70, 9)));
    tree.put("basekv/pics/abc.png", png_rgba(160, 140, solid_rgba(160, 140, 1, 2, 3)));
    tree.put("basekv/textures/e1/metal.wal", wal("metal", 64, 32, std::vector<uint8_t>(64 * 32, 4)));
    tree.put("basekv/textures/e1/metal.tga", tga_header(2, 128, 64, 24) + std::string(128 * 64 * 3, '\x50'));
    // Cutting the file at 200 bytes keeps the whole 100-byte WAL header but only the start of the
    // 64 * 32 = 2048 texels of level 0. The loader therefore reads a valid size and must notice
    // that the data ends too early.
    tree.put("basekv/textures/e1/short.wal", wal("short", 64, 32, std::vector<uint8_t>(64 * 32, 4)).substr(0, 200));
    start();

    gl_image* pic = GL_FindImage("pics/abc.pcx", it_pic);
    ASSERT_NE(pic, nullptr);
    EXPECT_STREQ(pic->extension, "pcx");
    EXPECT_EQ(pic->flags & (IMAGE_PALETTED | IMAGE_REPLACES_PCX), IMAGE_PALETTED);
    gl_image* wall = GL_FindImage("textures/e1/metal.wal", it_wall);
    ASSERT_NE(wall, nullptr);
    EXPECT_STREQ(wall->extension, "wal");
    EXPECT_EQ(wall->upload_width, 64);

    // A missing or damaged WAL is the missing-texture image, which is not
    // entered under the name asked for.
    print_capture out;
    // Both failures return the same fallback image and differ in the message alone: one file
    // cannot be loaded, the other loads but is malformed.
    EXPECT_EQ(GL_FindImage("textures/e1/none.wal", it_wall), r_notexture);
    EXPECT_EQ(GL_FindImage("textures/e1/short.wal", it_wall), r_notexture);
    EXPECT_EQ(out.text(), "GL_LoadWal: can't load textures/e1/none.wal\nGL_LoadWal: 'textures/e1/short.wal' is malformed\n");
    // The fallback keeps its own name. If a failed lookup renamed it, a later request for that
    // texture would match it as though it had been loaded.
    EXPECT_STREQ(r_notexture->name, "***r_notexture***");
    EXPECT_EQ(GL_FindImage("textures/e1/none.wal", it_wall), r_notexture);
    // Upper-case extensions are "other" extensions: only the high-colour files.
    EXPECT_EQ(GL_FindImage("textures/e1/short.WAL", it_wall), nullptr);
}

// ============================================================================
// The scrap
// ============================================================================

TEST_F(ImageTable, SmallPalettedPicturesShareTheScrap) {
    // The sizes sit on either side of the limit: a side of 63 still goes into the scrap, while a
    // side of 64 gets a texture of its own even when the picture is just 8 texels high.
    tree.put("basekv/pics/small.pcx", pcx(62, 63, std::vector<uint8_t>(62 * 63, 3)));
    tree.put("basekv/pics/wide.pcx", pcx(64, 8, std::vector<uint8_t>(64 * 8, 3)));
    tree.put("basekv/pics/next.pcx", pcx(10, 10, std::vector<uint8_t>(100, 4)));
    start();

    gl_image* small = GL_FindImage("pics/small.pcx", it_pic);
    ASSERT_NE(small, nullptr);
    // Pictures in the scrap share one texture number and differ in their coordinates alone. They
    // count as having alpha even when no texel is transparent, as here, where every index is 3.
    EXPECT_EQ(small->texnum, TEXNUM_SCRAPS);
    EXPECT_EQ(small->flags & (IMAGE_IN_SCRAP | IMAGE_HAS_ALPHA), IMAGE_IN_SCRAP | IMAGE_HAS_ALPHA);
    // The coordinates are pulled in by a hundredth of a texel at each edge, so the 62 columns run
    // from 0.01 / 256 to 61.99 / 256. This keeps sampling off the exact border with a neighbouring
    // block.
    EXPECT_FLOAT_EQ(small->sl, 0.01f / 256);
    EXPECT_FLOAT_EQ(small->sh, (62 - 0.01f) / 256);
    EXPECT_FLOAT_EQ(small->th, (63 - 0.01f) / 256);
    // Outside a registration the scrap is uploaded at once.
    std::vector<fake_gl_call> uploads = level0_uploads();
    // One upload of 256 x 256 means the whole scrap was sent, not just the 62 x 63 block that
    // changed.
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].args[3], 256);
    EXPECT_EQ(uploads[0].args[4], 256);

    gl_image* wide = GL_FindImage("pics/wide.pcx", it_pic);
    ASSERT_NE(wide, nullptr);
    // A texture of its own takes its number from its slot: slot 5 would be TEXNUM_IMAGES + 5. The
    // number therefore stays tied to the position in gltextures.
    EXPECT_EQ(wide->texnum, TEXNUM_IMAGES + (wide - gltextures));
    EXPECT_FLOAT_EQ(wide->sh, 1.0f);

    // During a registration the scrap waits for the end.
    fake_gl_clear_calls();
    // The flag is set by hand to imitate a registration in progress. Many small pictures can then
    // be added at the cost of one scrap upload at the end.
    r_registering = true;
    gl_image* next = GL_FindImage("pics/next.pcx", it_pic);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->texnum, TEXNUM_SCRAPS);
    EXPECT_FLOAT_EQ(next->sl, (62 + 0.01f) / 256) << "beside the first block";
    EXPECT_FLOAT_EQ(next->tl, 0.01f / 256);
    EXPECT_EQ(level0_uploads().size(), 0u);
    r_registering = false;
    // Besides freeing stale images, the purge sends a scrap that changed during the registration.
    // The flag is cleared first, as at a real end.
    GL_PurgeStaleImages();
    uploads = level0_uploads();
    ASSERT_EQ(uploads.size(), 1u);
    // The scrap's texels: index 4 at the second block, index 3 at the first.
    auto scrap_texel = [&](int x, int y) {
        // The lambda holds uploads by reference and so reads the upload made after the purge.
        // Texel (67, 5) starts at byte (5 * 256 + 67) * 4 = 5388. The four bytes are packed with
        // red lowest, the layout of d_8to24table.
        const uint8_t* t = &uploads[0].pixels[static_cast<size_t>((y * 256 + x) * 4)];
        return static_cast<uint32_t>(t[0] | (t[1] << 8) | (t[2] << 16) | (t[3] << 24));
    };
    // Column 67 lies inside the second block, which starts at 62. Texel (61, 62) is the last one
    // of the 62 x 63 block, so a copy that stopped a row or a column short would fail here.
    EXPECT_EQ(scrap_texel(62 + 5, 5), d_8to24table[4]);
    EXPECT_EQ(scrap_texel(61, 62), d_8to24table[3]);
}

// This runs without the fixture: the allocator needs no files, no palette and no GL functions,
// just a scrap known to be empty.
TEST(ImageScrap, BlocksFillColumnsAndRunOut) {
    // Each case allocates its blocks from an empty scrap.
    struct block {
        // The position is the expected top left corner. It is not compared when fits is false.
        int w, h;
        bool fits;
        int x, y;
    };
    struct sequence {
        const char* what;
        std::vector<block> blocks;
    };
    // In the first sequence the columns end up filled to 10, 20 and 5, with the last six empty. A
    // block 60 wide cannot start at 200, since 260 is past the edge, so the lowest place left is
    // (0, 10). In the third, 200 + 57 = 257 is one row too many, while 200 + 56 = 256 just fits.
    const sequence cases[] = {
        // The lowest place wins, the leftmost among equals.
        {"side by side, then the lowest place", {{100, 10, true, 0, 0}, {100, 20, true, 100, 0}, {50, 5, true, 200, 0},
                                                  {60, 5, true, 0, 10}}},
        {"a full-height block, then the rest beside", {{10, 256, true, 0, 0}, {10, 1, true, 10, 0}}},
        {"no room on top", {{255, 200, true, 0, 0}, {40, 57, false, 0, 0}, {40, 56, true, 0, 200}}},
        {"a block as wide as the scrap never fits", {{256, 1, false, 0, 0}}},
    };
    for (const sequence& c : cases) {
        GL_ShutdownImageTable();  // an empty scrap
        for (const block& b : c.blocks) {
            // The values start at -1, which is no valid position, so a call that reports success
            // without writing them is caught.
            int x = -1, y = -1;
            EXPECT_EQ(Scrap_AllocBlock(b.w, b.h, &x, &y), b.fits) << c.what;
            if (b.fits) {
                EXPECT_EQ(x, b.x) << c.what;
                EXPECT_EQ(y, b.y) << c.what;
            }
        }
    }
    // The scrap is global, so the blocks of the last sequence are dropped before another test
    // allocates from it.
    GL_ShutdownImageTable();
}

// ============================================================================
// Upload sizes and levels
// ============================================================================

TEST_F(ImageTable, UploadSizesFollowRoundDownPicmipAndTheDriverLimit) {
    tree.put("basekv/w.tga", tga_header(2, 300, 200, 24) + std::string(300 * 200 * 3, '\x40'));
    start();
    // One combination of image type, variables and driver limit, with the upload size expected for
    // the same 300 x 200 source.
    struct size_case {
        const char* what;
        int type;
        const char* round_down;
        const char* picmip;
        int max_texture_size;
        int w, h;
    };
    // 300 x 200 rounds up to 512 x 256 or down to 256 x 128. Picmip shifts the result right: 256 x
    // 128 by 1 gives 128 x 64. The 33 acts as 1, which is its low five bits, and 256 shifted by 9
    // would be 0, so a side is held at 1. With a limit of 256 the height of 256 would fit, but it
    // is halved along with the width to keep the shape.
    const size_case cases[] = {
        {"wall, rounded down", it_wall, "1", "0", 2048, 256, 128},
        {"wall, rounded up", it_wall, "0", "0", 2048, 512, 256},
        {"wall, picmip 1", it_wall, "1", "1", 2048, 128, 64},
        {"wall, picmip 33 counts as 1", it_wall, "1", "33", 2048, 128, 64},
        {"wall, picmip 9 ends at 1", it_wall, "0", "9", 2048, 1, 1},
        {"skin, rounded down", it_skin, "1", "0", 2048, 256, 128},
        {"sprite: no round-down, no picmip", it_sprite, "1", "2", 2048, 512, 256},
        {"picture: no round-down", it_pic, "1", "0", 2048, 512, 256},
        {"driver limit halves both", it_pic, "1", "0", 256, 256, 128},
    };
    // Each case sets all three inputs itself, so nothing carries over from the one before and the
    // order of the cases does not matter.
    for (const size_case& c : cases) {
        Cvar_ForceSet("gl_round_down", c.round_down);
        Cvar_ForceSet("gl_picmip", c.picmip);
        glConfig.max_texture_size = c.max_texture_size;
        fake_gl_clear_calls();
        // LoadTGA hands over a zone block that the caller owns. GL_CreateImage does not take it
        // over, so it is freed here once the upload is done.
        uint8_t* pixels;
        int w, h, samples;
        ASSERT_TRUE(LoadTGA("w.tga", &pixels, &w, &h, &samples));
        gl_image* image = GL_CreateImage("w", pixels, w, h, c.type, 0, samples);
        Z_Free(pixels);
        EXPECT_EQ(image->upload_width, c.w) << c.what;
        EXPECT_EQ(image->upload_height, c.h) << c.what;
        std::vector<fake_gl_call> uploads = fake_gl_calls_named("glTexImage2D");
        ASSERT_FALSE(uploads.empty());
        EXPECT_EQ(uploads[0].args[3], c.w) << c.what;
        EXPECT_EQ(uploads[0].args[4], c.h) << c.what;
        // Mipmapped types carry every level down to 1 x 1.
        bool mipmapped = c.type == it_wall || c.type == it_skin;
        // The longer side decides the count, because the shorter one stays at 1 once it gets
        // there. For 256 x 128 there are eight halvings to 1, so nine levels with the first.
        int levels = 1;
        for (int s = std::max(c.w, c.h); s > 1; s /= 2) levels++;
        EXPECT_EQ(static_cast<int>(uploads.size()), mipmapped ? levels : 1) << c.what;
        const fake_gl_call& last = uploads.back();
        if (mipmapped) {
            EXPECT_EQ(last.args[3], 1) << c.what;
            EXPECT_EQ(last.args[4], 1) << c.what;
        }
    }
}

// Hardware mipmap generation: one upload, the generation switched on first.
TEST_F(ImageTable, HardwareMipmapsUploadOneLevel) {
    start();
    // The flag is switched on after start(), so it concerns just the image made below. Built in
    // software, a 64 x 64 wall would need seven uploads, which makes the single one a clear sign.
    glConfig.sgis_generate_mipmap = true;
    std::vector<uint8_t> p = solid_rgba(64, 64, 9, 9, 9);
    fake_gl_clear_calls();
    GL_CreateImage("wall", p.data(), 64, 64, it_wall, 0, 3);
    EXPECT_EQ(fake_gl_count("glTexImage2D"), 1);
    // In glTexParameteri argument 1 is the parameter name and argument 2 its value, so the loop
    // looks for the one pair that turns generation on.
    bool generation = false;
    for (const fake_gl_call& c : fake_gl_calls_named("glTexParameteri"))
        if (c.args[1] == GL_GENERATE_MIPMAP_SGIS && c.args[2] == GL_TRUE) generation = true;
    EXPECT_TRUE(generation);
}

// ============================================================================
// Pixels: the transparent fringe, the light tables
// ============================================================================

// Transparent texels take the colour of the texel above (only when its
// index is greater than the width), else below, left, right (which may be the
// next row's first), else palette 0; their alpha stays 0 and the texture
// counts as having alpha. Sizes are powers of two, so the texels go up as
// they are.
TEST_F(ImageTable, TransparentTexelsTakeANeighboursColour) {
    start();
    // A small indexed picture, the position of the transparent texel to look at, and the palette
    // index whose colour it must end up with.
    struct fringe {
        const char* what;
        int w, h;
        std::vector<uint8_t> indices;
        int texel;   // the transparent one
        int source;  // the index whose colour it takes
    };
    // In the third case texel 4 in a width of 4 is not greater than the width, so the texel above
    // is skipped. Below would be index 8, past the end, and so the left neighbour, index 3, gives
    // the colour. In the sixth case the texels below and to the left are transparent too, so texel
    // 1 takes its colour from index 2, the start of the next row.
    const fringe cases[] = {
        {"below", 4, 2, {255, 1, 2, 3, 4, 5, 6, 7}, 0, 4},
        {"above", 4, 2, {0, 1, 2, 3, 4, 255, 6, 7}, 5, 1},
        {"at index == width the texel above is not used", 4, 2, {0, 1, 2, 3, 255, 5, 6, 7}, 4, 3},
        {"left", 2, 1, {7, 255}, 1, 7},
        {"right", 2, 1, {255, 6}, 0, 6},
        {"right, across the row end", 2, 2, {255, 255, 3, 255}, 1, 3},
        {"no opaque neighbour: palette 0", 1, 1, {255}, 0, 0},
    };
    for (const fringe& c : cases) {
        int w, h;
        fake_gl_clear_calls();
        // The return value tells whether any texel was transparent. The caller needs it for the
        // alpha flag, and the internal format of the upload must agree with it.
        EXPECT_TRUE(GL_Upload8(c.indices.data(), c.w, c.h, false, true, &w, &h)) << c.what;
        std::vector<fake_gl_call> uploads = level0_uploads();
        ASSERT_EQ(uploads.size(), 1u);
        const uint8_t* t = &uploads[0].pixels[static_cast<size_t>(c.texel * 4)];
        // The alpha byte is widened to unsigned before the shift, since 255 << 24 does not fit in
        // a signed int.
        uint32_t got = t[0] | (t[1] << 8) | (t[2] << 16) | (static_cast<uint32_t>(t[3]) << 24);
        // The mask clears the alpha of the expected palette entry: the neighbour lends its colour
        // but not its opacity. That way filtering between the two texels does not bleed a foreign
        // colour into the edge.
        EXPECT_EQ(got, d_8to24table[c.source] & 0x00FFFFFFu) << c.what;
        EXPECT_EQ(uploads[0].args[2], gl_tex_alpha_format) << c.what;
    }
    // Without index 255 the texture is solid.
    const uint8_t solid[4] = {1, 2, 3, 4};
    int w, h;
    fake_gl_clear_calls();
    EXPECT_FALSE(GL_Upload8(solid, 2, 2, false, true, &w, &h));
    EXPECT_EQ(level0_uploads().at(0).pixels[3], 255);
    EXPECT_EQ(level0_uploads().at(0).args[2], gl_tex_solid_format);
}

// The tables are worked out while the image table is initialised, so this test calls
// GL_InitImageTable itself for each case instead of using start().
TEST_F(ImageTable, GammaAndIntensityTables) {
    // The settings and three sample entries. The intensity entries already include the gamma step,
    // so with intensity 1 they equal the plain gamma value of the same input.
    struct light_case {
        const char* what;
        const char* gamma;
        const char* intensity;
        int family;
        int gamma_of_128, intensity_of_100, intensity_of_200;
    };
    // 255 * (128.5 / 255.5)^2 + 0.5 = 65.0..: 65; intensity 2 doubles before
    // the gamma table, clamped at 255.
    const light_case cases[] = {
        {"identity", "1", "2", 0, 128, 200, 255},
        {"gamma 2", "2", "1", 0, 65, 39, 157},
        {"the Voodoo family keeps the identity", "2", "1", GL_RENDERER_VOODOO, 128, 100, 200},
        {"intensity below 1 is raised to 1", "1", "0.5", 0, 128, 100, 200},
    };
    // For gamma 2 and intensity 1, an input of 100 gives 255 * (100.5 / 255.5)^2 + 0.5 = 39.9, cut
    // to 39, and 200 gives 157.5, cut to 157. With intensity 2 and gamma 1, 100 doubles to 200 and
    // 200 would be 400, so it is clamped to 255.
    for (const light_case& c : cases) {
        Cvar_ForceSet("vid_gamma", c.gamma);
        Cvar_ForceSet("intensity", c.intensity);
        glConfig.renderer = c.family;
        GL_InitImageTable();
        EXPECT_EQ(gammatable[128], c.gamma_of_128) << c.what;
        EXPECT_EQ(intensitytable[100], c.intensity_of_100) << c.what;
        EXPECT_EQ(intensitytable[200], c.intensity_of_200) << c.what;
        // A brighter input must not come out darker than its predecessor. This covers the entries
        // that the three samples leave out.
        for (int i = 1; i < 256; i++) ASSERT_GE(gammatable[i], gammatable[i - 1]) << c.what;
        GL_ShutdownImageTable();
    }
    // The last case asked for 0.5. The minimum is written back to the variable, so the console
    // shows the value really in use.
    EXPECT_STREQ(Cvar_String("intensity"), "1");
}

// Intensity brightens mipmapped textures only; a picture gets the gamma
// table, or nothing with gl_gammapics 0.
TEST_F(ImageTable, LightTablesByTypeOfTexture) {
    start();
    // Changing the variable alone leaves the tables as they were. They are rebuilt by the second
    // initialisation, which must come before the expected values below are read from them.
    Cvar_ForceSet("vid_gamma", "2");
    GL_InitImageTable();
    struct light_use {
        const char* what;
        int type;
        const char* gammapics;
        int expected;  // of a texel 100
    };
    // The expected values are looked up in the live tables, so the test checks which table is used
    // and does not depend on the default intensity. The sprite keeps its gamma although
    // gl_gammapics is 0, since that variable concerns pictures alone.
    const light_use cases[] = {
        {"wall: intensity", it_wall, "1", intensitytable[100]},
        {"skin: intensity", it_skin, "1", intensitytable[100]},
        {"sprite: gamma", it_sprite, "0", gammatable[100]},
        {"picture: gamma", it_pic, "1", gammatable[100]},
        {"picture with gl_gammapics 0: unchanged", it_pic, "0", 100},
    };
    for (const light_use& c : cases) {
        Cvar_ForceSet("gl_gammapics", c.gammapics);
        // 3 x 3: never a power of two, so the light tables always apply.
        std::vector<uint8_t> p = solid_rgba(3, 3, 100, 100, 100);
        // Every texel has the same colour, so scaling 3 x 3 up to a power of two changes no value,
        // and the first texel shows the effect of the light table by itself.
        fake_gl_clear_calls();
        GL_CreateImage("x", p.data(), 3, 3, c.type, 0, 3);
        std::vector<fake_gl_call> uploads = level0_uploads();
        ASSERT_EQ(uploads.size(), 1u) << c.what;
        EXPECT_EQ(uploads[0].pixels[0], c.expected) << c.what;
        EXPECT_EQ(uploads[0].pixels[3], 255) << c.what;
    }
    // A picture already a power of two goes up unchanged, whatever the gamma.
    std::vector<uint8_t> p = solid_rgba(4, 4, 100, 100, 100);
    // At 4 x 4 no scaling is needed, and the light tables are applied along the path that scales.
    // The same texel of 100 that the gamma table darkened above must therefore arrive as 100.
    fake_gl_clear_calls();
    GL_CreateImage("y", p.data(), 4, 4, it_pic, 0, 3);
    EXPECT_EQ(level0_uploads().at(0).pixels[0], 100);
}

// Each output texel is the mean of four samples, taken a quarter and three quarters of the way
// across its area in both directions.
TEST(ImageResample, BoxFilterReadsTheQuarterPoints) {
    // 4 x 1 to 2 x 1: output i averages input columns 2i and 2i + 1.
    const uint8_t in[16] = {0, 0, 0, 0, 100, 100, 100, 100, 200, 200, 200, 200, 40, 40, 40, 40};
    uint8_t out[8];
    // With one row both vertical samples hit the same row, so the sums reduce to pairs: (0 + 100)
    // / 2 = 50 and (200 + 40) / 2 = 120.
    GL_ResampleTexture(in, 4, 1, out, 2, 1);
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[4], 120);
    // 1 x 1 to 3 x 2: every texel is the one input texel.
    const uint8_t one[4] = {9, 8, 7, 6};
    uint8_t big[24];
    // The input is smaller than the output here, so all samples must stay on the single texel. A
    // position rounded past it would read beyond the four input bytes.
    GL_ResampleTexture(one, 1, 1, big, 3, 2);
    for (int i = 0; i < 6; i++) EXPECT_EQ(big[i * 4 + 3], 6);
    // 2 x 2 to 2 x 2 keeps every texel.
    const uint8_t four[16] = {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4};
    uint8_t same[16];
    GL_ResampleTexture(four, 2, 2, same, 2, 2);
    EXPECT_EQ(std::vector<uint8_t>(same, same + 16), std::vector<uint8_t>(four, four + 16));
}

// The reduction is done in place: the smaller level is written tightly packed at the start of the
// same buffer, so the caller has to upload a level before making the next one.
TEST(ImageMipMap, AveragesBlocksAndPairs) {
    // 2 x 2 to 1 x 1.
    uint8_t square[16] = {0, 4, 8, 255, 4, 8, 12, 255, 8, 12, 16, 255, 12, 16, 20, 255};
    // Each channel is averaged by itself: red is (0 + 4 + 8 + 12) / 4 = 6, green is (4 + 8 + 12 +
    // 16) / 4 = 10, and four alphas of 255 stay at 255.
    GL_MipMap(square, 2, 2);
    EXPECT_EQ(square[0], 6);
    EXPECT_EQ(square[1], 10);
    EXPECT_EQ(square[3], 255);
    // A column: 1 x 4 to 1 x 2, pairs.
    uint8_t column[16] = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 50, 0, 0, 0};
    // A side of 1 cannot be halved, so pairs are averaged along the other one: (10 + 20) / 2 = 15
    // and (30 + 50) / 2 = 40. Averaging blocks of four here would read a column that does not
    // exist.
    GL_MipMap(column, 1, 4);
    EXPECT_EQ(column[0], 15);
    EXPECT_EQ(column[4], 40);
    // A row: 4 x 1 to 2 x 1.
    uint8_t row[16] = {10, 0, 0, 0, 20, 0, 0, 0, 30, 0, 0, 0, 50, 0, 0, 0};
    GL_MipMap(row, 4, 1);
    EXPECT_EQ(row[0], 15);
    EXPECT_EQ(row[4], 40);
}

// ============================================================================
// Registration and purging
// ============================================================================

TEST_F(ImageTable, PurgeFreesWhatTheRegistrationDidNotUseButKeepsPictures) {
    tree.put("basekv/textures/old.wal", wal("old", 16, 16, std::vector<uint8_t>(256, 3)));
    tree.put("basekv/textures/kept.wal", wal("kept", 16, 16, std::vector<uint8_t>(256, 3)));
    tree.put("basekv/pics/big.pcx", pcx(64, 64, std::vector<uint8_t>(64 * 64, 3)));
    tree.put("basekv/models/skin.pcx", pcx(16, 16, std::vector<uint8_t>(256, 3)));
    start();
    // The pointer is kept for comparing slots later. It stays a valid address after the purge,
    // because it points into the gltextures array, though the image it stands for is gone.
    gl_image* old = GL_FindImage("textures/old.wal", it_wall);
    GL_FindImage("textures/kept.wal", it_wall);
    GL_FindImage("pics/big.pcx", it_pic);
    GL_FindImage("models/skin.pcx", it_skin);
    ASSERT_NE(old, nullptr);
    // The count includes the built-in images, so the check after the purge is made on the
    // difference.
    int before = images_in_use();

    // The next registration uses only the kept wall.
    registration_sequence++;
    // The sequence number was raised just above. A lookup stamps the image it finds with the
    // current number, and the purge then tells used from unused by comparing the two.
    r_registering = true;
    gl_image* kept = GL_FindImage("textures/kept.wal", it_wall);
    ASSERT_NE(kept, nullptr);
    // The wall was already loaded, so this lookup came from the table. If a hit did not renew the
    // stamp, a texture shared by two maps would be purged right after the second one had asked for
    // it.
    EXPECT_EQ(kept->registration_sequence, registration_sequence);
    r_registering = false;
    fake_gl_clear_calls();
    GL_PurgeStaleImages();
    EXPECT_EQ(fake_gl_count("glDeleteTextures"), 2) << "the old wall and the skin";
    EXPECT_EQ(images_in_use(), before - 2);
    std::string list = run("imagelist");
    EXPECT_EQ(list.find("textures/old"), std::string::npos);
    EXPECT_EQ(list.find("models/skin"), std::string::npos);
    EXPECT_NE(list.find("pics/big"), std::string::npos) << "pictures are never freed";
    EXPECT_NE(list.find("***r_notexture***"), std::string::npos) << "nor the built-in images";
    EXPECT_NE(list.find("textures/kept"), std::string::npos);
    // The freed slot is reused, and the name loads again.
    gl_image* again = GL_FindImage("textures/old.wal", it_wall);
    ASSERT_NE(again, nullptr);
    // The search for a free slot starts from the front, so the texture lands in its old slot or in
    // an earlier one that was free, not at the end of the table.
    EXPECT_TRUE(again == old || again - gltextures < old - gltextures);
    EXPECT_EQ(Z_TagStats(TAG_R_RESAMPLE).blocks, 0) << "the resampling buffer is freed after the registration";
}

// A drop error while creating an image leaves no half-made slot, and frees
// the pixels it was loading from.
TEST_F(ImageTable, DropErrorsLeaveTheTableConsistent) {
    // 8-bit pictures above 131072 texels: a 640 x 480 skin.
    tree.put("basekv/players/big.pcx", pcx(640, 480, std::vector<uint8_t>(640 * 480, 3)));
    // 640 * 480 is 307200 texels and 512 * 512 is 262144, both above the limit of 131072. One goes
    // through the PCX loader and the other through the WAL loader, so each has to release its own
    // buffers.
    tree.put("basekv/textures/huge.wal", wal("huge", 512, 512, std::vector<uint8_t>(512 * 512, 3)));
    start();
    int before = images_in_use();
    // The block counts are taken after start(), so what the palette and the built-in images hold
    // is part of the baseline. Any rise after the errors would be memory leaked by the abandoned
    // load.
    int zone_images = Z_TagStats(TAG_R_IMAGES).blocks;
    int zone_files = Z_TagStats(TAG_FS_FILES).blocks;
    // A drop error leaves the call as a com_abort exception, which skips the rest of the loader.
    // The slot and the pixels have to be released while it unwinds.
    EXPECT_THROW(GL_FindImage("players/big.pcx", it_skin), com_abort);
    EXPECT_STREQ(Com_ErrorMessage(), "GL_Upload8: too large");
    EXPECT_THROW(GL_FindImage("textures/huge.wal", it_wall), com_abort);
    EXPECT_EQ(images_in_use(), before);
    EXPECT_EQ(Z_TagStats(TAG_R_IMAGES).blocks, zone_images);
    EXPECT_EQ(Z_TagStats(TAG_FS_FILES).blocks, zone_files);
    // A slot counts as free when its texnum is 0. A stamp left in such a slot would betray an
    // image that was begun and then given up, so both fields must be cleared together.
    for (int i = 0; i < numgltextures; i++) {
        if (!gltextures[i].texnum) {
            EXPECT_EQ(gltextures[i].registration_sequence, 0) << "slot " << i;
        }
    }
    std::string list = run("imagelist");
    EXPECT_EQ(list.find("players/big"), std::string::npos);

    // The table full: "MAX_GLTEXTURES", and nothing changes.
    std::vector<uint8_t> p = solid_rgba(1, 1, 1, 1, 1);
    while (numgltextures < MAX_GLTEXTURES) GL_CreateImage("filler", p.data(), 1, 1, it_pic, 0, 3);
    // The loop above could fill the table under one name because GL_CreateImage takes a new slot
    // each time without looking for an existing image.
    EXPECT_THROW(GL_CreateImage("one more", p.data(), 1, 1, it_pic, 0, 3), com_abort);
    EXPECT_STREQ(Com_ErrorMessage(), "MAX_GLTEXTURES");
    EXPECT_EQ(numgltextures, MAX_GLTEXTURES);
    // The same full table is reported here by a texture number of 0, where GL_CreateImage throws,
    // so callers of this function must test the result.
    EXPECT_EQ(GL_UploadDecodedPicture("one more", p.data(), 1, 1, 32), 0);
}

// ============================================================================
// The bind cache and the texture state
// ============================================================================

TEST_F(ImageTable, BindCacheSkipsRedundantCalls) {
    start();
    GL_BindTexture(1200);
    // Nothing has changed since the call before, so the cache must swallow this one.
    GL_BindTexture(1200);
    EXPECT_EQ(fake_gl_count("glBindTexture"), 1);
    GL_BindOnUnit(1, 1200);  // another unit: a selection and a bind
    GL_BindOnUnit(1, 1200);
    // The client unit is switched together with the server unit. If they drifted apart, texture
    // coordinate arrays would be set on a different unit from the texture.
    EXPECT_EQ(fake_gl_count("glActiveTextureARB"), 1);
    EXPECT_EQ(fake_gl_count("glClientActiveTextureARB"), 1);
    // 0x84C1 is GL_TEXTURE1_ARB, which shows that the unit index 1 was translated into the
    // extension's name.
    EXPECT_EQ(fake_gl_calls_named("glActiveTextureARB")[0].args[0], 0x84C1);
    EXPECT_EQ(fake_gl_count("glBindTexture"), 2);
    // The cache keeps one texture per unit. Had it kept a single value for all units, returning to
    // unit 0 would either bind again or skip a bind that was needed.
    GL_SelectUnit(0);
    GL_BindTexture(1200);  // unit 0 still has it
    EXPECT_EQ(fake_gl_count("glBindTexture"), 2);
    GL_SetTexEnv(GL_MODULATE);
    GL_SetTexEnv(GL_MODULATE);
    EXPECT_EQ(fake_gl_count("glTexEnvi"), 1);
    GL_SelectUnit(1);
    GL_SetTexEnv(GL_MODULATE);  // each unit has its own mode
    EXPECT_EQ(fake_gl_count("glTexEnvi"), 2);

    // With gl_nobind every bind is the console font's texture.
    gl_image font{};
    // The font is a local variable reached through the global draw_chars, which is why the pointer
    // is set back to null at the end of the test, before the variable goes out of scope.
    font.texnum = 1500;
    draw_chars = &font;
    Cvar_ForceSet("gl_nobind", "1");
    fake_gl_clear_calls();
    GL_BindTexture(1201);
    ASSERT_EQ(fake_gl_count("glBindTexture"), 1);
    EXPECT_EQ(fake_gl_calls_named("glBindTexture")[0].args[1], 1500);
    draw_chars = nullptr;
}

// The SGIS extension selects units by its own names; with one unit nothing
// is selected.
TEST_F(ImageTable, UnitSelectionByExtension) {
    start();
    // The flags are changed after start(), so the calls counted below come from this test's own
    // selections.
    glConfig.multitexture_arb = false;
    glConfig.multitexture_sgis = true;
    GL_SelectUnit(1);
    ASSERT_EQ(fake_gl_count("glSelectTextureSGIS"), 1);
    // 0x835F is GL_TEXTURE1_SGIS. Its numbering differs from the ARB names, so the unit cannot be
    // passed on with the same constant.
    EXPECT_EQ(fake_gl_calls_named("glSelectTextureSGIS")[0].args[0], 0x835F);
    // Both extensions are now off. Unit 1 was current, so asking for unit 0 is a real change, and
    // the unchanged counts show that it reaches neither selection function.
    glConfig.multitexture_sgis = false;
    GL_SelectUnit(0);
    EXPECT_EQ(fake_gl_count("glSelectTextureSGIS"), 1);
    EXPECT_EQ(fake_gl_count("glActiveTextureARB"), 0);
}

// A change of gl_texturemode has to reach textures that already exist as well as those made
// afterwards, so both are checked.
TEST_F(ImageTable, TextureModeAppliesToAllButPicturesAndSkies) {
    start();
    std::vector<uint8_t> p = solid_rgba(8, 8, 1, 2, 3);
    gl_image* wall = GL_CreateImage("wall", p.data(), 8, 8, it_wall, 0, 3);
    gl_image* pic = GL_CreateImage("pic", p.data(), 8, 8, it_pic, 0, 3);
    gl_image* sky = GL_CreateImage("sky", p.data(), 8, 8, it_sky, 0, 3);
    gl_image* sprite = GL_CreateImage("sprite", p.data(), 8, 8, it_sprite, 0, 3);
    (void)pic, (void)sky;

    // The filters set for each texture after a change, by bound texture.
    auto filters_after = [&](const char* value) {
        // glTexParameteri acts on the bound texture and does not name it, so the loop follows the
        // binds in call order and files each filter under the texture bound at that moment.
        fake_gl_clear_calls();
        print_capture out;
        // Setting the variable is enough: the new mode is applied inside this call, and the
        // messages it prints fall into the capture.
        Cvar_Set("gl_texturemode", value);
        std::map<int, std::pair<int, int>> by_texture;
        int bound = 0;
        for (const fake_gl_call& c : fake_gl_calls()) {
            if (c.name == "glBindTexture") bound = static_cast<int>(c.args[1]);
            if (c.name == "glTexParameteri" && c.args[1] == GL_TEXTURE_MIN_FILTER) by_texture[bound].first = static_cast<int>(c.args[2]);
            if (c.name == "glTexParameteri" && c.args[1] == GL_TEXTURE_MAG_FILTER) by_texture[bound].second = static_cast<int>(c.args[2]);
        }
        return std::make_pair(by_texture, out.text());
    };
    auto [lower, printed] = filters_after("gl_nearest_mipmap_linear");
    EXPECT_EQ(printed, "");
    EXPECT_EQ(lower[wall->texnum], std::make_pair(GL_NEAREST_MIPMAP_LINEAR, GL_NEAREST)) << "lower case accepted";
    // A sprite has a single level, and a minifying filter that wants mipmaps would make its
    // texture incomplete. It therefore gets the magnifying filter for both.
    EXPECT_EQ(lower[sprite->texnum], std::make_pair(GL_NEAREST, GL_NEAREST)) << "sprites keep a filter without mipmaps";
    // Using count matters here, since indexing the map would create the very entry whose absence
    // is being tested.
    EXPECT_EQ(lower.count(pic->texnum), 0u);
    EXPECT_EQ(lower.count(sky->texnum), 0u);
    EXPECT_EQ(gl_filter_min, GL_NEAREST_MIPMAP_LINEAR);

    auto [bad, bad_printed] = filters_after("GL_CUBIC");
    EXPECT_EQ(bad_printed, "bad filter name\n");
    // An unknown name is refused before any texture is touched, so the filters in use, and
    // gl_filter_min with them, stay as the last good value left them.
    EXPECT_TRUE(bad.empty());
    EXPECT_EQ(gl_filter_min, GL_NEAREST_MIPMAP_LINEAR);

    // New mipmapped textures take the mode; others are linear.
    fake_gl_clear_calls();
    GL_CreateImage("wall2", p.data(), 8, 8, it_wall, 0, 3);
    GL_CreateImage("sprite2", p.data(), 8, 8, it_sprite, 0, 3);
    std::vector<int> minimize;
    for (const fake_gl_call& c : fake_gl_calls_named("glTexParameteri"))
        if (c.args[1] == GL_TEXTURE_MIN_FILTER) minimize.push_back(static_cast<int>(c.args[2]));
    // The two values are in the order of creation. The new sprite starts out linear although the
    // mode is a nearest one, unlike the older sprite, which took the mode when it changed.
    EXPECT_EQ(minimize, (std::vector<int>{GL_NEAREST_MIPMAP_LINEAR, GL_LINEAR}));
}

TEST_F(ImageTable, InternalFormatsFollowTextureBitsAndCompression) {
    start();
    struct format_case {
        const char* bits;
        bool compression;
        int solid, alpha;
    };
    // The plain 3 and 4 are component counts, which OpenGL accepts as internal formats and which
    // leave the depth to the driver. They serve for each setting other than 16 and 32.
    // Compression, when available, wins over the 16 in the last case.
    const format_case cases[] = {
        {"16", false, GL_RGB5, GL_RGBA4},
        {"32", false, GL_RGB8, GL_RGBA8},
        {"0", false, 3, 4},
        {"24", false, 3, 4},
        {"16", true, GL_COMPRESSED_RGB_ARB, GL_COMPRESSED_RGBA_ARB},
    };
    for (const format_case& c : cases) {
        Cvar_ForceSet("gl_texturebits", c.bits);
        // The variable is turned into formats by this call, so it must follow each change. The
        // compression flag is looked at when an image is made.
        GL_SetTextureBits();
        glConfig.texture_compression = c.compression;
        std::vector<uint8_t> p = solid_rgba(4, 4, 1, 2, 3);
        fake_gl_clear_calls();
        // Both images use the same opaque texels. The last argument, the number of samples, is
        // what separates solid from alpha here.
        GL_CreateImage("solid", p.data(), 4, 4, it_pic, 0, 3);
        GL_CreateImage("alpha", p.data(), 4, 4, it_pic, 0, 4);
        std::vector<fake_gl_call> uploads = level0_uploads();
        ASSERT_EQ(uploads.size(), 2u);
        EXPECT_EQ(uploads[0].args[2], c.solid) << c.bits << (c.compression ? " compressed" : "");
        EXPECT_EQ(uploads[1].args[2], c.alpha) << c.bits << (c.compression ? " compressed" : "");
    }
}

TEST_F(ImageTable, AnisotropyForMipmappedTexturesOnly) {
    start();
    glConfig.anisotropic = true;
    Cvar_ForceSet("gl_ext_max_anisotropy", "8");
    std::vector<uint8_t> p = solid_rgba(8, 8, 1, 2, 3);
    // The levels are collected in call order, so the comparisons below check which texture got
    // which value as well as how many were set.
    auto anisotropy_set = [&]() {
        std::vector<int> levels;
        for (const fake_gl_call& c : fake_gl_calls_named("glTexParameteri"))
            if (c.args[1] == GL_TEXTURE_MAX_ANISOTROPY_EXT) levels.push_back(static_cast<int>(c.args[2]));
        return levels;
    };
    fake_gl_clear_calls();
    GL_CreateImage("wall", p.data(), 8, 8, it_wall, 0, 3);
    GL_CreateImage("pic", p.data(), 8, 8, it_pic, 0, 3);
    // The picture is given an explicit 1, meaning no anisotropy, while the wall takes the 8 from
    // the variable.
    EXPECT_EQ(anisotropy_set(), (std::vector<int>{8, 1}));
    fake_gl_clear_calls();
    GL_SetAnisotropy(4);
    // The walls (the built-in missing texture and this one) and the sprite
    // (the built-in particle), not the pictures.
    EXPECT_EQ(anisotropy_set(), (std::vector<int>{4, 4, 4}));
}

// ============================================================================
// imagelist, the built-in images, the palette
// ============================================================================

TEST_F(ImageTable, ImagelistPrintsEveryImageSortedByName) {
    tree.put("basekv/pics/b.pcx", pcx(64, 64, std::vector<uint8_t>(64 * 64, 3)));
    tree.put("basekv/env/sky.tga", tga_header(3, 32, 32, 8) + std::string(32 * 32, '\x10'));
    tree.put("basekv/models/m.pcx", pcx(32, 16, std::vector<uint8_t>(32 * 16, 3)));
    start();
    GL_FindImage("pics/b.pcx", it_pic);
    GL_FindImage("env/sky.tga", it_sky);
    GL_FindImage("models/m.pcx", it_skin);
    // The total adds the sizes listed: 256 + 64 + 64 + 1024 + 512 + 4096 = 6016. The names sort by
    // character code, which puts the asterisks before the letters. A sky has no letter of its own,
    // so its first column is blank.
    EXPECT_EQ(run("imagelist"),
              "------------------\n"
              "S  16  16 RGB: ***particle***\n"
              "W   8   8 RGB: ***r_notexture***\n"
              "P   8   8 RGB: ***r_whitetexture***\n"
              "   32  32 RGB: env/sky.tga\n"
              "M  32  16 PAL: models/m.pcx\n"
              "P  64  64 PAL: pics/b.pcx\n"
              "6 images\n"
              "Total texel count (not counting mipmaps): 6016\n");
}

// The initialisation is called directly because start() would clear the very uploads that this
// test examines.
TEST_F(ImageTable, BuiltInImages) {
    Cvar_ForceSet("intensity", "1");
    fake_gl_reset();
    fake_gl_install();
    tree.start();
    GL_InitImageTable();
    std::vector<fake_gl_call> uploads;
    for (const fake_gl_call& c : fake_gl_calls_named("glTexImage2D"))
        if (c.args[1] == 0) uploads.push_back(c);
    // The order of creation fixes the indices used below: the missing texture is 0, the particle 1
    // and the white texture 2.
    ASSERT_EQ(uploads.size(), 3u);
    // The missing texture: black with red dots, rows 0000, 0011, 0111, 0111.
    const std::vector<uint8_t>& dots = uploads[0].pixels;
    const char* rows[4] = {"00000000", "00110011", "01110111", "01110111"};
    for (int y = 0; y < 8; y++)
        for (int x = 0; x < 8; x++) {
            // The four rows repeat in the lower half through y & 3. Texel (2, 1) starts at byte (8
            // + 2) * 4 = 40 and is a '1' in the second row, so its red is 255.
            EXPECT_EQ(dots[static_cast<size_t>((y * 8 + x) * 4)], rows[y & 3][x] == '1' ? 255 : 0) << x << "," << y;
            EXPECT_EQ(dots[static_cast<size_t>((y * 8 + x) * 4 + 1)], 0);
        }
    // The particle: white, alpha 255 - 35 * distance from (8, 8).
    const std::vector<uint8_t>& dot = uploads[1].pixels;
    auto alpha = [&](int x, int y) { return dot[static_cast<size_t>((y * 16 + x) * 4 + 3)]; };
    EXPECT_EQ(alpha(8, 8), 255);
    EXPECT_EQ(alpha(9, 8), 220);
    // (10, 10) is sqrt(8) = 2.83 away from the centre, which gives 255 - 98.99, cut to 156. At the
    // corner (0, 0) the distance is 11.3 and the result would be negative, so it is clamped to 0.
    EXPECT_EQ(alpha(10, 10), static_cast<int>(255 - 35 * std::sqrt(8.0)));
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(dot[0], 255);
    EXPECT_EQ(r_particletexture->flags & IMAGE_HAS_ALPHA, IMAGE_HAS_ALPHA);
    EXPECT_EQ(uploads[2].pixels, std::vector<uint8_t>(8 * 8 * 4, 255));
}

// The palette: pics/colormap.pcx's, with entry 255 transparent; without the
// file, the built-in copy, which is the sample data's own palette.
TEST_F(ImageTable, PaletteFromColormapOrBuiltIn) {
    tree.put("basekv/pics/colormap.pcx", pcx(4, 4, std::vector<uint8_t>(16, 0)));
    start();
    std::string palette = test_palette();
    for (int i = 0; i < 256; i++) {
        // The bytes go through uint8_t because char may be signed, and a value from 128 up would
        // otherwise spread its sign over the higher channels. Entry 255 keeps its colour and loses
        // just its alpha.
        uint32_t expected = static_cast<uint8_t>(palette[static_cast<size_t>(i * 3)]) |
                            (static_cast<uint8_t>(palette[static_cast<size_t>(i * 3 + 1)]) << 8) |
                            (static_cast<uint8_t>(palette[static_cast<size_t>(i * 3 + 2)]) << 16) | (i == 255 ? 0u : 0xFF000000u);
        ASSERT_EQ(d_8to24table[i], expected) << i;
    }
    // The table goes down before the filesystem it was loaded from, and both must be down before
    // the tree is started again with other contents.
    GL_ShutdownImageTable();
    FS_Shutdown();

    // The sample data's colormap, read by our own reader, against the
    // built-in palette used when the file is missing.
    std::string pak = read_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak");
    ASSERT_FALSE(pak.empty()) << "the sample data is built with the tree";
    tree.put("basekv/pak0.pak", pak);
    tree.start();
    GL_InitImageTable();
    uint32_t from_file[256];
    // The next initialisation overwrites d_8to24table, so the entries are copied out to have
    // something to compare the built-in palette with.
    memcpy(from_file, d_8to24table, sizeof from_file);
    EXPECT_EQ(from_file[0], 0xFF000000u);
    EXPECT_EQ(from_file[1], 0xFF0F0F0Fu);
    EXPECT_EQ(from_file[15], 0xFFEBEBEBu);
    // Red is the lowest byte, so 0x00535B9F is red 9F, green 5B and blue 53 with an alpha of 0.
    EXPECT_EQ(from_file[255], 0x00535B9Fu);
    GL_ShutdownImageTable();
    FS_Shutdown();

    // A second tree without any files leaves the palette loader nothing to find, which forces the
    // built-in copy.
    game_tree empty;
    empty.start();
    GL_InitImageTable();
    for (int i = 0; i < 256; i++) ASSERT_EQ(d_8to24table[i], from_file[i]) << i;
}

// ============================================================================
// The skin flood fill
// ============================================================================

TEST_F(ImageTable, SkinBackgroundTakesTheColoursAtItsEdge) {
    // The flood fill needs the palette, from which it picks its fill colour, so the table has to
    // be initialised although no image is loaded.
    start();
    // Background 5 fills the outside of a block of 8s and a block of 9s.
    const char* before[5] = {
        "55555",
        "58855",
        "58855",
        "55599",
        "55599",
    };
    uint8_t skin[25];
    // The drawing is turned into indices: i / 5 is the row, i % 5 the column, and subtracting '0'
    // makes the character '5' the index 5.
    for (int i = 0; i < 25; i++) skin[i] = static_cast<uint8_t>(before[i / 5][i % 5] - '0');
    // The fill begins at the top left texel, and whatever index lies there is taken for the
    // background. It spreads through the connected texels of that index and changes the skin in
    // place.
    GL_FloodFillSkin(skin, 5, 5);
    for (int i = 0; i < 25; i++) {
        EXPECT_NE(skin[i], 5) << "every background texel is replaced, " << i;
        EXPECT_NE(skin[i], 255) << i;
    }
    // A texel beside the 8s takes 8, beside the 9s 9; the blocks stay.
    EXPECT_EQ(skin[1 * 5 + 3], 8);
    // Texel (4, 2) has background on its left and above, but a 9 directly below it, so the 9 is
    // the colour it takes.
    EXPECT_EQ(skin[2 * 5 + 4], 9);
    EXPECT_EQ(skin[1 * 5 + 1], 8);
    EXPECT_EQ(skin[4 * 5 + 4], 9);
    // Texels with no opaque neighbour take the fill colour: index 0 unless
    // the palette has an opaque pure red (the test palette has none).
    EXPECT_EQ(skin[0], 0);

    // Nothing happens when the corner is transparent or already the fill.
    uint8_t clear[4] = {255, 3, 3, 3};
    // The corner holds 255, so there is no background to replace. The 3s beside it must come
    // through unchanged.
    GL_FloodFillSkin(clear, 2, 2);
    EXPECT_EQ(clear[1], 3);
}

TEST_F(ImageTable, UploadedPictureForDrawingTests) {
    start();
    std::vector<uint8_t> indices(8 * 8, 7);
    // The last argument is the depth in bits: 8 means palette indices, one byte per texel. At 8 x
    // 8 the picture would be small enough for the scrap, but the caller binds the returned number
    // and draws the whole texture, so it needs one of its own.
    int texnum = GL_UploadDecodedPicture("test/pal", indices.data(), 8, 8, 8);
    EXPECT_GE(texnum, TEXNUM_IMAGES) << "never the scrap";
    std::vector<uint8_t> rgba = solid_rgba(3, 5, 200, 100, 50);
    fake_gl_clear_calls();
    int texnum2 = GL_UploadDecodedPicture("test/rgba", rgba.data(), 3, 5, 32);
    EXPECT_GT(texnum2, texnum);
    // The first bind after clearing the record is the one for the upload, so the number returned
    // must be the texture that really received the texels.
    ASSERT_EQ(fake_gl_calls_named("glBindTexture").at(0).args[1], texnum2);
    // Without pixels the result is 0, the same answer as for a full table, and no error is raised.
    EXPECT_EQ(GL_UploadDecodedPicture("test/none", nullptr, 3, 5, 32), 0);
}

}  // namespace
