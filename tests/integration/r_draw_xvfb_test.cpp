// The 2D drawing on a real GL: the OpenGL renderer started in this process
// on an Xvfb server of the test's own (Mesa's llvmpipe), over the sample
// data, draws text and pictures; the frame is read back and compared with a
// reference picture in tests/pictures/, and the screenshot commands write
// files a real decoder reads back as the same frame.
//
// T2_UPDATE_PICTURES=1 writes the reference pictures instead of comparing
// (look at them before committing).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "platform/sdl/window_system.h"
#include "renderer/r_image.h"
#include "renderer/r_image_load.h"
#include "renderer/r_local.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/image_files.h"
#include "tests/support/xvfb.h"

namespace {

// A frame as RGB triplets, top row first.
struct frame {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
};

// The window read back (bottom row first) turned top row first.
frame read_window() {
    frame f;
    f.width = glState.window_width;
    f.height = glState.window_height;
    std::vector<uint8_t> bottom_up(static_cast<size_t>(f.width) * f.height * 3);
    R_ReadPixelsRGB(bottom_up.data());
    f.rgb.resize(bottom_up.size());
    size_t row = static_cast<size_t>(f.width) * 3;
    for (int y = 0; y < f.height; y++) memcpy(&f.rgb[y * row], &bottom_up[(f.height - 1 - y) * row], row);
    return f;
}

// A decoded picture file (our decoders: PNG and JPEG through libpng and
// libjpeg) as a frame.
frame decode(const std::string& path) {
    frame f;
    std::string bytes = read_bytes(path);
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    uint8_t* rgba = nullptr;
    int samples = 0;
    bool ok = path.ends_with(".png")   ? PNG_Decode(path.c_str(), data, bytes.size(), &rgba, &f.width, &f.height, &samples)
              : path.ends_with(".jpg") ? JPG_Decode(path.c_str(), data, bytes.size(), &rgba, &f.width, &f.height, &samples)
                                       : TGA_Decode(path.c_str(), data, bytes.size(), &rgba, &f.width, &f.height, &samples);
    if (!ok) return frame{};
    for (int i = 0; i < f.width * f.height; i++) f.rgb.insert(f.rgb.end(), rgba + 4 * i, rgba + 4 * i + 3);
    Z_Free(rgba);
    return f;
}

// How many pixels differ by more than `tolerance` in some channel.
int differing_pixels(const frame& a, const frame& b, int tolerance) {
    if (a.width != b.width || a.height != b.height) return -1;
    int n = 0;
    for (size_t i = 0; i < a.rgb.size(); i += 3) {
        bool differs = false;
        for (int c = 0; c < 3; c++) differs |= std::abs(a.rgb[i + c] - b.rgb[i + c]) > tolerance;
        n += differs;
    }
    return n;
}

void write_png(const std::string& path, const frame& f) {
    // PNG_Encode takes the bottom row first.
    std::vector<uint8_t> bottom_up(f.rgb.size());
    size_t row = static_cast<size_t>(f.width) * 3;
    for (int y = 0; y < f.height; y++) memcpy(&bottom_up[y * row], &f.rgb[(f.height - 1 - y) * row], row);
    uint8_t* png = nullptr;
    size_t size = 0;
    ASSERT_TRUE(PNG_Encode(bottom_up.data(), f.width, f.height, &png, &size));
    write_bytes(path, std::string(reinterpret_cast<char*>(png), size));
    Z_Free(png);
}

// The renderer runs in a child process of the test: the GL driver and the
// window system keep a few allocations of their own to the end, which must
// not count as the test's leaks, and a crash of the renderer is reported as
// the child's end rather than taking the test program down.
class DrawOnXvfb : public ::testing::Test {
protected:
    xvfb_server x;  // the test's own X server (tests/support/xvfb.h)
    game_tree tree;

    void SetUp() override {
        if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(x.start()) << "Xvfb would not start";
        t2_core_init_for_tests();
        tree.put("basekv/pak0.pak", read_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak"));
    }
    // Runs `work` with the renderer up in a window of width x height, in a
    // child process; "" when it finished, else what went wrong. The child
    // writes what it read back as tree/frame.png and what the console
    // printed as tree/console.txt.
    std::string in_renderer(int width, int height, void (*work)(const game_tree& tree)) {
        pid_t pid = fork();
        if (pid == 0) {
            setenv("DISPLAY", x.name().c_str(), 1);
            setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
            setenv("GALLIUM_DRIVER", "llvmpipe", 1);
            setenv("LP_NUM_THREADS", "2", 1);
            setenv("SDL_VIDEODRIVER", "x11", 1);
            unsetenv("WAYLAND_DISPLAY");
            auto fail = [&](const std::string& why) {
                write_bytes(tree.path("error.txt"), why);
                _exit(1);
            };
            Com_RegisterVariables();
            tree.start();
            if (!glw.init_video()) fail(std::string("no video: ") + glw.error_text());
            Cvar_Set("gl_mode", "-1");
            Cvar_Set("r_customwidth", std::to_string(width).c_str());
            Cvar_Set("r_customheight", std::to_string(height).c_str());
            R_InstallGL();
            if (!re.Init()) fail("the renderer did not start");
            if (glState.window_width != width || glState.window_height != height)
                fail("window " + std::to_string(glState.window_width) + "x" + std::to_string(glState.window_height));
            work(tree);
            // No shutdown and no exit handlers: the driver's own allocations
            // stay with the process.
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
        std::string why = read_bytes(tree.path("error.txt"));
        return why.empty() ? "the child ended with status " + std::to_string(status) : why;
    }
};

// Runs a command line and keeps what it printed in console.txt.
void run_and_keep(const game_tree& tree, const char* line) {
    std::string out;
    {
        print_capture capture;
        Cmd_ExecuteLine(line);
        out = capture.text();
    }
    std::string before = read_bytes(tree.path("console.txt"));
    write_bytes(tree.path("console.txt"), before + out);
}

// A fixed 2D scene over the sample data's pictures.
void draw_scene() {
    R_BeginFrame(0);
    re.DrawTileClear(0, 0, 320, 240, "backtile");
    re.DrawFill(8, 8, 120, 40, 0);  // black box behind the text
    for (int colour = 1; colour < 8; colour++) re.DrawChar(8 + 8 * colour, 12, '0' + colour, colour, 1);
    re.DrawString(16, 24, "Tarnex 2D", 7, 1, false);
    re.DrawString(16, 34, "\xC8\xE9\xE7\xE8", 7, 1, true);  // "High" from the second half, drawn as the first
    re.DrawPic(200, 20, "field_3", 1);
    re.DrawPic(204, 20, "num_4", 1);
    re.DrawPic(220, 20, "num_2", 1);
    re.DrawStretchPic(140, 60, 96, 48, "num_7", 1);
    re.DrawScaledPic(60, 140, 2, "ch1", 0, 1, 0, 1);
    re.DrawFill(250, 150, 50, 50, 15);
    re.DrawPic(255, 160, "num_1", 0.5f);  // half blended over the fill
}

TEST_F(DrawOnXvfb, TextAndPicturesMatchTheReferencePicture) {
    ASSERT_EQ(in_renderer(320, 240,
                          [](const game_tree& tree) {
                              draw_scene();
                              write_png(tree.path("frame.png"), read_window());
                              re.EndFrame();
                          }),
              "");
    frame got = decode(tree.path("frame.png"));
    ASSERT_EQ(got.width, 320);

    // The reference shows, over the grey tiled background: a black box at the
    // top left holding the digits 1 to 7, each in its text colour (red,
    // green, yellow, blue, cyan, magenta, white), the white words "Tarnex 2D"
    // and "High" (written in the second half of the font) below them; at the
    // top right the big digits "42" on the number field; a stretched big "7"
    // in the middle; a green crosshair at twice its size to the lower left;
    // at the lower right a white square with a half-transparent big "1" on it.
    std::string reference = std::string(T2_SOURCE_DIR) + "/tests/pictures/draw_scene.png";
    if (getenv("T2_UPDATE_PICTURES")) {
        write_png(reference, got);
        GTEST_SKIP() << "wrote " << reference;
    }
    frame expected = decode(reference);
    ASSERT_EQ(expected.width, 320) << reference;
    // llvmpipe is exact here; a tolerance of 2 per channel on at most 0.1 %
    // of the pixels leaves room for rounding in other Mesa versions.
    int differing = differing_pixels(got, expected, 2);
    EXPECT_GE(differing, 0);
    EXPECT_LE(differing, 320 * 240 / 1000) << "pixels that differ from " << reference;

    // Independent of the reference: the box's black, the fill's palette
    // colour 15 (white in the sample palette), colour 2 of the second digit in
    // pure green.
    const uint8_t* box = got.at(10, 44);
    EXPECT_EQ(box[0] + box[1] + box[2], 0);
    const uint8_t* fill = got.at(252, 152);
    EXPECT_GT(fill[0], 200);
    EXPECT_EQ(fill[0], fill[1]);
    EXPECT_EQ(fill[1], fill[2]);
    bool green = false;
    for (int y = 12; y < 20; y++)
        for (int x = 24; x < 32; x++) {
            const uint8_t* p = got.at(x, y);
            green |= p[0] == 0 && p[1] > 100 && p[2] == 0;
        }
    EXPECT_TRUE(green) << "the digit 2 is drawn in green";
}

// An odd width (3 bytes a pixel, rows not a multiple of 4) read back and
// written in each format: every file decodes to exactly the frame.
TEST_F(DrawOnXvfb, ScreenshotsOfAnOddWidthWindowDecodeToTheFrame) {
    ASSERT_EQ(in_renderer(321, 243,
                          [](const game_tree& tree) {
                              draw_scene();
                              write_png(tree.path("frame.png"), read_window());
                              for (const char* command : {"screenshot odd", "screenshotpng odd", "screenshotjpg odd",
                                                          "screenshotpng odd"})
                                  run_and_keep(tree, command);
                              re.EndFrame();
                          }),
              "");
    EXPECT_EQ(read_bytes(tree.path("console.txt")),
              "Wrote odd.tga\nWrote odd.png\nWrote odd.jpg\nGL_ScreenShot_f: odd.png already exists\n");
    frame got = decode(tree.path("frame.png"));
    frame tga = decode(tree.path("basekv/scrnshot/odd.tga"));
    frame png = decode(tree.path("basekv/scrnshot/odd.png"));
    frame jpg = decode(tree.path("basekv/scrnshot/odd.jpg"));
    // Independently of the read-back: the top-left 320 x 240 of the scene
    // is the reference picture (a row padded by the read would shear it).
    frame expected = decode(std::string(T2_SOURCE_DIR) + "/tests/pictures/draw_scene.png");
    ASSERT_EQ(png.width, 321);
    ASSERT_EQ(png.height, 243);
    ASSERT_EQ(expected.width, 320);
    frame crop;
    crop.width = 320;
    crop.height = 240;
    for (int y = 0; y < 240; y++) crop.rgb.insert(crop.rgb.end(), png.at(0, y), png.at(0, y) + 320 * 3);
    EXPECT_LE(differing_pixels(crop, expected, 2), 320 * 240 / 1000);
    EXPECT_EQ(differing_pixels(got, tga, 0), 0) << "the TGA is the frame, bottom row first in the file";
    EXPECT_EQ(differing_pixels(got, png, 0), 0);
    ASSERT_EQ(jpg.width, 321);
    ASSERT_EQ(jpg.height, 243);
    // JPEG is lossy: most pixels stay close.
    EXPECT_LT(differing_pixels(got, jpg, 48), 321 * 243 / 20);
    if (image_files::have_imagemagick()) {
        // A standard tool reads each file with the same size.
        for (const char* file : {"odd.tga", "odd.png", "odd.jpg"}) {
            std::string command = "identify -format %wx%h " + tree.path(std::string("basekv/scrnshot/") + file) +
                                  " > " + tree.path("size.txt");
            ASSERT_EQ(system(command.c_str()), 0) << file;
            EXPECT_EQ(read_bytes(tree.path("size.txt")), "321x243") << file;
        }
    }
}

}  // namespace
