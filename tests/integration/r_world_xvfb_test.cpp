// The world on screen: the OpenGL renderer started in this process on an X
// server of the test's own (Mesa's llvmpipe), a sample map registered, one
// fixed view drawn and read back, and compared with a reference picture in
// tests/pictures/ that a person looked at. Tolerance: a channel may differ by
// 4, and at most 0.2 % of the pixels by more (llvmpipe rounds a little
// differently between versions). A picture that does not match is written
// next to the test's output as <name>.actual.png.
//
// Re-taking a reference is a deliberate step: T2_RETAKE_PICTURES=1 writes
// the drawn picture over the reference instead of comparing.
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "platform/sdl/window_system.h"
#include "renderer/r_local.h"
#include "renderer/r_model.h"
#include "renderer/r_world.h"
#include "renderer/renderer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/xvfb.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define T2_LEAK_CHECKED 1
#endif
#endif

namespace {

// The GL driver and the X libraries keep what they set up for the process
// and never free it; under the leak checker, what the test allocates is not
// counted (the renderer's own memory is leak-checked by the tests over the
// recording GL, tests/unit/r_model_test.cpp and r_world_test.cpp).
void leak_check_off() {
#ifdef T2_LEAK_CHECKED
    __lsan_disable();
#endif
}
void leak_check_on() {
#ifdef T2_LEAK_CHECKED
    __lsan_enable();
#endif
}

struct picture {
    int width = 0, height = 0;
    std::vector<uint8_t> rgb;  // top row first
};

bool read_png(const std::string& path, picture& out) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    out.width = int(image.width);
    out.height = int(image.height);
    out.rgb.resize(PNG_IMAGE_SIZE(image));
    return png_image_finish_read(&image, nullptr, out.rgb.data(), 0, nullptr) != 0;
}

bool write_png(const std::string& path, const picture& p) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(p.width);
    image.height = png_uint_32(p.height);
    image.format = PNG_FORMAT_RGB;
    return png_image_write_to_file(&image, path.c_str(), 0, p.rgb.data(), 0, nullptr) != 0;
}

// The renderer on its own window: the sample data, the SDL window system,
// mode 3 (640 x 480).
struct WorldOnScreen : testing::Test {
    xvfb_server x;  // the test's own X server (tests/support/xvfb.h)
    void SetUp() override {
        std::string pak = std::string(T2_BUILD_DIR) + "/basekv/pak0.pak";
        if (!std::filesystem::exists(pak)) GTEST_SKIP() << "no sample data";
        if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/install-deps.sh installs it)";
        ASSERT_TRUE(x.start()) << "Xvfb would not start";
        leak_check_off();
        leak_checks_off = true;
        setenv("DISPLAY", x.name().c_str(), 1);
        setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
        setenv("GALLIUM_DRIVER", "llvmpipe", 1);
        setenv("LP_NUM_THREADS", "2", 1);
        unsetenv("WAYLAND_DISPLAY");
        t2_core_init_for_tests();
        Com_RegisterVariables();
        Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
        Cvar_ForceSet("basedir", T2_BUILD_DIR);
        FS_InitFilesystem();
        GLW_InstallSDL();
        ASSERT_TRUE(glw.init_video()) << glw.error_text();
        R_InstallGL();
        ASSERT_TRUE(re.Init());
    }
    void TearDown() override {
        if (!IsSkipped()) {
            re.Shutdown();
            glw.shutdown_video();
        }
        R_InstallNull();
        t2_reset_for_tests();
        if (leak_checks_off) leak_check_on();
    }
    bool leak_checks_off = false;

    // Draws one view of a registered map and reads the window back.
    picture draw(const float origin[3], const float angles[3], float time = 0) {
        render_view view{};
        view.width = glState.virtual_width;
        view.height = glState.virtual_height;
        view.fov_x = 90;
        view.fov_y = float(atan(tan(90 * M_PI / 360) * view.height / view.width) * 360 / M_PI);
        memcpy(view.vieworg, origin, sizeof view.vieworg);
        memcpy(view.viewangles, angles, sizeof view.viewangles);
        view.time = time;
        re.BeginFrame(0);
        re.RenderFrame(&view);
        picture p;
        p.width = glState.window_width;
        p.height = glState.window_height;
        std::vector<uint8_t> flipped(size_t(p.width) * size_t(p.height) * 3);
        kgl.glFinish();
        kgl.glReadPixels(0, 0, p.width, p.height, GL_RGB, GL_UNSIGNED_BYTE, flipped.data());
        p.rgb.resize(flipped.size());
        for (int y = 0; y < p.height; y++)
            memcpy(&p.rgb[size_t(y) * size_t(p.width) * 3], &flipped[size_t(p.height - 1 - y) * size_t(p.width) * 3],
                   size_t(p.width) * 3);
        re.EndFrame();
        return p;
    }

    // Compares with the reference (or re-takes it when asked).
    void expect_matches(const picture& actual, const std::string& name) {
        std::string reference = std::string(T2_SOURCE_DIR) + "/tests/pictures/" + name + ".png";
        if (getenv("T2_RETAKE_PICTURES")) {
            ASSERT_TRUE(write_png(reference, actual));
            return;
        }
        picture expected;
        ASSERT_TRUE(read_png(reference, expected)) << "no reference " << reference;
        ASSERT_EQ(expected.width, actual.width);
        ASSERT_EQ(expected.height, actual.height);
        size_t over = 0;
        for (size_t i = 0; i < actual.rgb.size(); i += 3) {
            bool differs = false;
            for (int c = 0; c < 3; c++) differs |= std::abs(int(actual.rgb[i + c]) - int(expected.rgb[i + c])) > 4;
            over += differs;
        }
        size_t pixels = actual.rgb.size() / 3;
        if (over * 1000 > pixels * 2) {
            std::string out = ::testing::TempDir() + name + ".actual.png";
            write_png(out, actual);
            ADD_FAILURE() << over << " of " << pixels << " pixels differ from " << reference << "; drawn: " << out;
        }
    }
};

// box1 from its south-west corner, looking north-east and a little down:
// the room's floor fills the lower half, two walls meet in the middle at the
// far corner, the ceiling shows at the top. The light in the middle of the
// room leaves the floor bright below it and the corners darker (the
// lightmaps are blended over the textures); no face is missing (no clear
// colour shows through) and no black gaps open between faces.
TEST_F(WorldOnScreen, Box1FromItsCorner) {
    re.BeginRegistration("box1");
    ASSERT_NE(re.RegisterModel("maps/box1.bsp"), nullptr);
    re.EndRegistration();
    const float origin[3] = {-200, -200, 120}, angles[3] = {15, 45, 0};
    picture p = draw(origin, angles);
    EXPECT_GT(r_world_counters.surfaces, 3);
    expect_matches(p, "world_box1");
}

// The pool from its west side, looking east and down: the tiled floor fills
// the lower half, the pool's water (teal, with the ripples of the warp and
// no lightmap) a wide band across the middle with the floor's rim around
// it, and at the back the stairs, the ramps and blocks, the ladder on the
// far wall and the lit walls. The water moves: the same view a second later
// shows its texels elsewhere while the floor in front stays.
TEST_F(WorldOnScreen, PoolWaterMovesWithTime) {
    re.BeginRegistration("pool");
    ASSERT_NE(re.RegisterModel("maps/pool.bsp"), nullptr);
    re.EndRegistration();
    const float origin[3] = {-700, 0, 120}, angles[3] = {30, 0, 0};
    Cvar_Set("r_speeds", "1");
    print_capture out;
    picture now = draw(origin, angles, 0);
    EXPECT_NE(out.text().find(" leafs\n"), std::string::npos) << out.text();
    Cvar_Set("r_speeds", "0");
    expect_matches(now, "world_pool");
    picture later = draw(origin, angles, 1);
    size_t moved = 0;
    for (size_t i = 0; i < now.rgb.size(); i++) moved += now.rgb[i] != later.rgb[i];
    EXPECT_GT(moved, now.rgb.size() / 50) << "the water did not move";
    // The bottom rows show the ledge's floor, which does not move.
    size_t row = size_t(now.width) * 3;
    EXPECT_TRUE(std::equal(now.rgb.end() - long(row) * 10, now.rgb.end(), later.rgb.end() - long(row) * 10));
}

// Under the pool's sky opening, looking up: the opening, a wide rectangle
// in the middle of the picture, shows the sky box's zenith (blue with soft
// white clouds), framed on all four sides by the tiled ceiling around it;
// nothing of the clear colour shows. At the far end of the hall, looking at
// the wall with the opening behind the eye, no sky side is drawn at all.
TEST_F(WorldOnScreen, PoolSkyThroughItsOpening) {
    re.BeginRegistration("pool");
    ASSERT_NE(re.RegisterModel("maps/pool.bsp"), nullptr);
    const float axis[3] = {0, 0, 1};
    re.SetSky("kvsky", 0, axis);
    re.EndRegistration();
    const float origin[3] = {-320, 0, 60}, up[3] = {-89, 0, 0};
    picture p = draw(origin, up, 0);
    EXPECT_GE(r_world_counters.sky_sides, 1);
    expect_matches(p, "world_pool_sky");
    // At the east end looking at the east wall, the opening behind the eye.
    const float east[3] = {700, 0, 100}, level[3] = {0, 0, 0};
    draw(east, level, 0);
    EXPECT_EQ(r_world_counters.sky_sides, 0);
}

// The arena from the south of the hall, looking north: the tiled floor in
// the lower half, the four pillars (the near two tall at the edges, the far
// two beside the middle), the low platform in the middle with the floor
// around it in its shadow, the lit ceiling with its bright pools, the brown
// north wall at the back, and the pale tiled walls of the side rooms at
// the left and right with their dark doorways.
TEST_F(WorldOnScreen, ArenaFromTheStart) {
    re.BeginRegistration("arena");
    ASSERT_NE(re.RegisterModel("maps/arena.bsp"), nullptr);
    re.EndRegistration();
    const float origin[3] = {0, -700, 64}, angles[3] = {5, 90, 0};
    picture p = draw(origin, angles);
    EXPECT_GT(r_world_counters.surfaces, 20);
    expect_matches(p, "world_arena");
}

}  // namespace
