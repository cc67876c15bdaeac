// The 2D drawing and the screenshot commands over the recording GL: picture
// names, what characters and strings send to GL, the raw-frame texture, and
// the screenshot names, formats, row packing and refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <filesystem>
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

// Draws through the 2D code into a recording GL and checks the calls it leaves behind. SetUp
// registers the variables and commands and fills a temporary game tree. start() then mounts that
// tree and loads the font, and each test reads back the recorded calls, the printed text or the
// files written. The tree, the recording and the global glConfig and glState are shared by the
// steps of a test, so a test changes files or window sizes before start() when loading must see
// them.
class Draw2D : public ::testing::Test {
protected:
    game_tree tree;

    void SetUp() override {
        t2_core_init_for_tests();
        Com_RegisterVariables();
        fake_gl_reset();
        fake_gl_install();
        glConfig = gl_config{};
        glConfig.max_texture_size = 2048;
        glConfig.max_texture_units = 2;
        glState = gl_state{};
        // The window and the virtual screen have the same size, so the vertex positions the tests
        // expect are the coordinates they pass in.
        glState.window_width = glState.virtual_width = 64;
        glState.window_height = glState.virtual_height = 48;
        GL_RegisterImageVariables();
        Draw_Register();
        R_RegisterScreenshots();
        // A font of 128 x 128 texels whose every texel is index 15.
        tree.put("basekv/pics/conchars.pcx", pcx(128, 128, std::vector<uint8_t>(128 * 128, 15)));
        tree.put("basekv/pics/field.pcx", pcx(24, 16, std::vector<uint8_t>(24 * 16, 3)));
        // This picture lies outside pics/, so a bare name cannot reach it; only the forms that
        // begin with ../ or a slash do.
        tree.put("basekv/tools/plain.pcx", pcx(8, 4, std::vector<uint8_t>(8 * 4, 4)));
    }
    void TearDown() override {
        R_UnregisterScreenshots();
        Draw_Unregister();
        GL_ShutdownImageTable();
        GL_UnregisterImageVariables();
        // The function table is emptied only after the shutdown calls above, and the next SetUp
        // installs the recording one again.
        kgl = kgl_table{};
        glConfig = gl_config{};
        glState = gl_state{};
    }
    // Kept apart from SetUp so a test can replace files first. The font must be in the tree by
    // now, because Draw_InitLocal ends the process when it cannot load it.
    void start() {
        tree.start();
        GL_InitImageTable();
        GL_SetTextureBits();
        Draw_InitLocal();
        // Drops what loading sent to GL, so a test's counts and indices cover its own drawing
        // only.
        fake_gl_clear_calls();
    }
    std::string run(const char* line) {
        print_capture out;
        Cmd_ExecuteLine(line);
        return out.text();
    }
    // The vertices of the quads sent since the last clear, as (x, y) pairs.
    std::vector<std::pair<double, double>> vertices() {
        std::vector<std::pair<double, double>> out;
        // Each quad sends four vertices, so quad n starts at index 4 * n of the result.
        for (const fake_gl_call& c : fake_gl_calls_named("glVertex2f")) out.push_back({c.args[0], c.args[1]});
        return out;
    }
};

TEST_F(Draw2D, PictureNamesFollowTheirThreeForms) {
    struct row {
        const char* name;
        const char* path;
    } rows[] = {
        {"field", "pics/field.pcx"},
        {"../tools/plain", "tools/plain.pcx"},
        {"/tools/plain.pcx", "tools/plain.pcx"},
        {"\\pics/field.pcx", "pics/field.pcx"},
        {"", ""},
    };
    // A bare name gains pics/ and .pcx, and ../ steps out of pics/ but still gains the extension.
    // A leading slash or backslash is dropped and the rest is taken as it stands. An empty name
    // stays empty.
    for (const row& r : rows) {
        char path[MAX_QPATH];
        Draw_PicPath(r.name, path, sizeof path);
        EXPECT_STREQ(path, r.path) << r.name;
    }
    // With pics/ and .pcx around them, 70 letters make 79 characters, too many for MAX_QPATH.
    std::string long_name(70, 'a');
    char path[MAX_QPATH];
    Draw_PicPath(long_name.c_str(), path, sizeof path);
    EXPECT_STREQ(path, "") << "a name that does not fit is no name, never a cut one";

    start();
    int w = 0, h = 0;
    Draw_GetPicSize(&w, &h, "field");
    EXPECT_EQ(w, 24);
    EXPECT_EQ(h, 16);
    Draw_GetPicSize(&w, &h, "../tools/plain");
    EXPECT_EQ(w, 8);
    EXPECT_EQ(h, 4);
    // w and h still hold 8 and 4 here, so the -1 values show that a failed lookup overwrites both.
    Draw_GetPicSize(&w, &h, "nothere");
    EXPECT_EQ(w, -1);
    EXPECT_EQ(h, -1);
}

using Draw2DDeathTest = Draw2D;

// EXPECT_EXIT runs its statement in a child process, so the exit does not end the test program.
// The steps of start() are repeated by hand because start() would call Draw_InitLocal outside that
// child.
TEST_F(Draw2DDeathTest, AMissingFontIsFatal) {
    tree.put("basekv/pics/conchars.pcx", "not a picture");
    tree.start();
    GL_InitImageTable();
    EXPECT_EXIT(Draw_InitLocal(), testing::ExitedWithCode(1), "Couldn't load conchars.pcx");
}

TEST_F(Draw2D, CharactersPickTheirCellAndSkipSpaces) {
    start();
    // Code, whether it draws, and the texture coordinates of its top-left corner.
    struct row {
        // The font is a grid of 16 x 16 cells: 'A' is 65 = 4 * 16 + 1, so column 1 of row 4, and
        // 193 = 12 * 16 + 1 is column 1 of row 12. A glyph is 8 high: at y -7 one line still
        // shows, at -8 none does.
        int code, y;
        bool draws;
        double s, t;
    } rows[] = {
        {'A', 0, true, 1 / 16.0, 4 / 16.0},
        {'A' + 128, 0, true, 1 / 16.0, 12 / 16.0},  // the second half of the grid
        {32, 0, false, 0, 0},
        {160, 0, false, 0, 0},  // a space with the high bit
        {'A', -7, true, 1 / 16.0, 4 / 16.0},
        {'A', -8, false, 0, 0},
    };
    for (const row& r : rows) {
        fake_gl_clear_calls();
        Draw_Char(16, r.y, r.code, 2, 1);
        auto coords = fake_gl_calls_named("glTexCoord2f");
        ASSERT_EQ(coords.size(), r.draws ? 4u : 0u) << r.code << " at " << r.y;
        if (!r.draws) continue;
        // The cell's fraction is scaled into the font's own rectangle, sl to sh and tl to th, so
        // the check holds wherever the font sits in its texture.
        EXPECT_NEAR(coords[0].args[0], draw_chars->sl + r.s * (draw_chars->sh - draw_chars->sl), 1e-6) << r.code;
        EXPECT_NEAR(coords[0].args[1], draw_chars->tl + r.t * (draw_chars->th - draw_chars->tl), 1e-6) << r.code;
        auto colour = fake_gl_calls_named("glColor4f");
        ASSERT_GE(colour.size(), 1u);
        EXPECT_EQ(colour[0].args, (std::vector<double>{0, 1, 0, 1})) << "colour 2 is green";
    }
}

TEST_F(Draw2D, AStringIsOneBatchAndTheShadowComesFirst) {
    start();
    Draw_String(8, 10, "a b", 3, 0.5f, false);
    EXPECT_EQ(fake_gl_count("glBegin"), 1);
    auto v = vertices();
    ASSERT_EQ(v.size(), 8u) << "two glyphs: the space only advances";
    EXPECT_EQ(v[0], (std::pair<double, double>{8, 10}));
    // Glyphs advance by 8: a at 8, the space at 16, b at 24. Index 4 is the first corner of the
    // second quad.
    EXPECT_EQ(v[4], (std::pair<double, double>{24, 10}));

    fake_gl_clear_calls();
    Cvar_Set("gl_fontshadow", "1");
    Draw_String(8, 10, "a", 7, 1, false);
    // The shadow and the text are a batch each, so a single letter gives two.
    EXPECT_EQ(fake_gl_count("glBegin"), 2);
    v = vertices();
    ASSERT_EQ(v.size(), 8u);
    EXPECT_EQ(v[0], (std::pair<double, double>{9, 11})) << "the black copy, one down and right, first";
    EXPECT_EQ(v[4], (std::pair<double, double>{8, 10}));
    auto colours = fake_gl_calls_named("glColor4f");
    ASSERT_GE(colours.size(), 2u);
    EXPECT_EQ(colours[0].args, (std::vector<double>{0, 0, 0, 1}));
    EXPECT_EQ(colours[1].args, (std::vector<double>{1, 1, 1, 1}));

    fake_gl_clear_calls();
    // The shadow is still switched on, and its copy would start at y -7, yet a string wholly above
    // the screen opens no batch for either.
    Draw_String(0, -8, "abc", 7, 1, false);
    EXPECT_EQ(fake_gl_count("glBegin"), 0);
}

TEST_F(Draw2D, ColouredStringsChangeColourOnlyWhereTheIndexChanges) {
    start();
    // The low byte is the character and the high byte its colour index; a zero element ends the
    // string.
    const uint16_t text[] = {'a' | (1 << 8), 'b' | (1 << 8), 'c' | (4 << 8), 0};
    Draw_ColoredString(0, 0, text, 1, true);
    auto colours = fake_gl_calls_named("glColor4f");
    // White first, then red for a and b, then blue, then white again at the end.
    ASSERT_EQ(colours.size(), 4u);
    EXPECT_EQ(colours[1].args, (std::vector<double>{1, 0, 0, 1}));
    EXPECT_EQ(colours[2].args, (std::vector<double>{0, 0, 1, 1}));
    fake_gl_clear_calls();
    Draw_ColoredString(0, 0, text, 0.5f, false);
    colours = fake_gl_calls_named("glColor4f");
    // The two calls are the white set before the text, with the caller's alpha, and the one that
    // restores the colour afterwards.
    ASSERT_EQ(colours.size(), 2u) << "without colours everything is white";
    EXPECT_EQ(colours[0].args, (std::vector<double>{1, 1, 1, 0.5}));
}

TEST_F(Draw2D, ScaledPicturesGrowAboutTheirCentre) {
    start();
    Draw_ScaledPic(100, 50, 1.5f, "field", 1, 0, 0, 1);
    auto v = vertices();
    ASSERT_EQ(v.size(), 4u);
    // 24 x 16 at 1.5: ceil(6) = 6 and ceil(4) = 4 on each side.
    EXPECT_EQ(v[0], (std::pair<double, double>{94, 46}));
    // Index 2 is the opposite corner: 100 + 24 + 6 = 130 and 50 + 16 + 4 = 70.
    EXPECT_EQ(v[2], (std::pair<double, double>{130, 70}));
    auto colours = fake_gl_calls_named("glColor4f");
    ASSERT_GE(colours.size(), 1u);
    EXPECT_EQ(colours[0].args, (std::vector<double>{1, 0, 0, 1}));
    fake_gl_clear_calls();
    Draw_Pic(0, 0, "nothere", 1);
    EXPECT_EQ(fake_gl_count("glBegin"), 0) << "a missing picture draws nothing";
}

TEST_F(Draw2D, StretchRawSamplesTheMiddleOfEachColumnAndRow) {
    start();
    // Each palette entry holds its own index in the lowest byte, so the first byte of an uploaded
    // texel tells which source index was sampled.
    for (int i = 0; i < 256; i++) r_rawpalette[i] = 0xFF000000u | static_cast<uint32_t>(i);
    // 4 columns x 512 rows: texel (row i, column j) is source row 2i, column j / 64.
    std::vector<uint8_t> image(4 * 512);
    // Masking the row to 0 to 63 keeps the value in a byte, as 63 * 4 + 3 = 255, while
    // neighbouring rows and columns still differ.
    for (int row = 0; row < 512; row++)
        for (int col = 0; col < 4; col++) image[row * 4 + col] = static_cast<uint8_t>((row & 0x3F) * 4 + col);
    Draw_StretchRaw(0, 0, 64, 48, 4, 512, image.data());
    auto uploads = fake_gl_calls_named("glTexImage2D");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].args[3], 256);
    EXPECT_EQ(uploads[0].args[4], 256);
    const std::vector<uint8_t>& texels = uploads[0].pixels;
    ASSERT_EQ(texels.size(), 256u * 256u * 4u);
    for (int i : {0, 1, 100, 255})
        for (int j : {0, 63, 64, 255}) {
            // For i = 100 and j = 64 the source row is 200, which masks to 8, so the texel is 8 *
            // 4 + 1 = 33. Columns 63 and 64 lie on either side of a step between source columns.
            int expected = ((2 * i) & 0x3F) * 4 + j / 64;
            EXPECT_EQ(texels[(i * 256 + j) * 4], expected) << "row " << i << " column " << j;
        }
    auto coords = fake_gl_calls_named("glTexCoord2f");
    ASSERT_EQ(coords.size(), 4u);
    EXPECT_EQ(coords[2].args[1], 1) << "the quad shows the whole texture";
    EXPECT_EQ(fake_gl_calls_named("glBindTexture").back().args[1], 0) << "texture name 0";

    fake_gl_clear_calls();
    std::vector<uint8_t> small(320 * 200, 7);
    Draw_StretchRaw(0, 0, 64, 48, 320, 200, small.data());
    coords = fake_gl_calls_named("glTexCoord2f");
    ASSERT_EQ(coords.size(), 4u);
    // 200 rows fit in the 256 of the texture without being squeezed, so the quad stops at 200 /
    // 256 = 0.78125 and leaves out the unused rows.
    EXPECT_NEAR(coords[2].args[1], 200 / 256.0, 1e-6);
}

// Screenshots read the window with rows packed (no padding past an odd
// width's row) and write it below scrnshot/.
TEST_F(Draw2D, ScreenshotsReadPackedRowsAndWriteEachFormat) {
    glState.window_width = 5;  // 15 bytes a row: padded to 16 by default
    glState.window_height = 3;
    start();
    struct row {
        const char* command;
        const char* file;
    } rows[] = {
        {"screenshot one", "one.tga"},
        {"screenshotjpg two", "two.jpg"},
        {"ScreenShotPNG three", "three.png"},
    };
    for (const row& r : rows) {
        fake_gl_clear_calls();
        std::string out = run(r.command);
        EXPECT_EQ(out, std::string("Wrote ") + r.file + "\n") << r.command;
        auto calls = fake_gl_calls();
        // These are positions in the call list, with -1 for not found, so comparing them checks
        // the order of the two calls.
        int pack = -1, read = -1;
        for (size_t i = 0; i < calls.size(); i++) {
            if (calls[i].name == "glPixelStorei" && calls[i].args[0] == GL_PACK_ALIGNMENT && calls[i].args[1] == 1)
                pack = static_cast<int>(i);
            if (calls[i].name == "glReadPixels") read = static_cast<int>(i);
        }
        // This has to stop the test, since read is used as an index just below.
        ASSERT_GE(read, 0);
        EXPECT_TRUE(pack >= 0 && pack < read) << "the pack alignment is 1 before the read";
        EXPECT_EQ(calls[read].args[2], 5);
        EXPECT_EQ(calls[read].args[3], 3);
        std::string bytes = read_bytes(tree.path(std::string("basekv/scrnshot/") + r.file));
        ASSERT_FALSE(bytes.empty()) << r.file;
        uint8_t* pixels = nullptr;
        int w = 0, h = 0, samples = 0;
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // The file is decoded by the reader its extension names, so a file written in the wrong
        // format fails here.
        bool decoded = strstr(r.file, ".tga")   ? TGA_Decode(r.file, data, bytes.size(), &pixels, &w, &h, &samples)
                       : strstr(r.file, ".jpg") ? JPG_Decode(r.file, data, bytes.size(), &pixels, &w, &h, &samples)
                                                : PNG_Decode(r.file, data, bytes.size(), &pixels, &w, &h, &samples);
        EXPECT_TRUE(decoded) << r.file;
        EXPECT_EQ(w, 5);
        EXPECT_EQ(h, 3);
        // The decoder hands over a zone block, which the caller must free.
        if (pixels) Z_Free(pixels);
    }
}

TEST_F(Draw2D, ScreenshotsNeverReplaceAFileAndTakePlainNamesOnly) {
    start();
    // The existing file has content no screenshot could produce, so reading it back unchanged
    // proves it was not overwritten.
    tree.put("basekv/scrnshot/kept.tga", "mine");
    EXPECT_EQ(run("screenshot kept"), "GL_ScreenShot_f: kept.tga already exists\n");
    EXPECT_EQ(read_bytes(tree.path("basekv/scrnshot/kept.tga")), "mine");
    for (const char* bad : {"screenshot ../../x", "screenshot a/b", "screenshot a.b", "screenshot x:y"}) {
        EXPECT_EQ(run(bad), "GL_ScreenShot_f: bad file name\n") << bad;
    }
    std::string long_name = "screenshot " + std::string(65, 'n');
    EXPECT_EQ(run(long_name.c_str()), "GL_ScreenShot_f: bad file name\n");
    // From basekv/scrnshot, ../../x would land in the root of the tree, so that is where a stray
    // file would appear.
    EXPECT_FALSE(std::filesystem::exists(tree.path("x.tga")));
}

TEST_F(Draw2D, TheHundredAndFirstTimedScreenshotFails) {
    start();
    // Both sides of a minute boundary hold 100 names, so the test does not
    // depend on when it runs.
    for (int back : {0, 60}) {
        time_t when = time(nullptr) + back;
        struct tm local;
        localtime_r(&when, &local);
        char stamp[32];
        // The stamp must match the one the command builds, local time to the minute, or these
        // files would not occupy its names.
        strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M", &local);
        // Numbers 00 to 99 use up the two digits, leaving no free name for that minute.
        for (int i = 0; i < 100; i++) {
            char name[96];
            snprintf(name, sizeof name, "basekv/scrnshot/%s-%02d.tga", stamp, i);
            tree.put(name, "x");
        }
    }
    EXPECT_EQ(run("screenshot"), "GL_ScreenShot_f: Couldn't create a file\n");
    // The refusal comes before the window is read.
    EXPECT_EQ(fake_gl_count("glReadPixels"), 0);
}

TEST_F(Draw2D, ATimedScreenshotTakesTheFirstFreeNumber) {
    start();
    std::string out = run("screenshot");
    ASSERT_EQ(out.rfind("Wrote ", 0), 0u) << out;
    // Cuts off the 6 characters of "Wrote " and the newline: "Wrote one.tga" with its newline is
    // 14 long, and 14 - 7 leaves the 7 of one.tga.
    std::string first = out.substr(6, out.size() - 7);
    EXPECT_EQ(first.substr(first.size() - 7), "-00.tga") << first;
    out = run("screenshot");
    // The first 16 characters of a name are its stamp, down to the minute; numbering starts again
    // at 00 when that changes, so the names are compared only when the stamps agree.
    std::string second = out.substr(6, out.size() - 7);
    // Unless the minute changed in between, the second one is number 01.
    if (second.substr(0, 16) == first.substr(0, 16)) EXPECT_EQ(second.substr(second.size() - 7), "-01.tga");
    // An 18-byte header and three bytes for each of 64 x 48 pixels make 9234 bytes, so the file is
    // uncompressed.
    EXPECT_EQ(read_bytes(tree.path("basekv/scrnshot/" + first)).size(), 18u + 64 * 48 * 3);
}

}  // namespace
