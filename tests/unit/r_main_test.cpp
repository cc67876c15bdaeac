// The renderer's start on the recording GL and the fake window system: the
// driver library and its fall-back, the modes and their fall-backs, the
// driver families, every extension probe, the texture units, the default
// state, the frame bracket, gl_strings, the library variable's protection,
// and the video glue's restarts and window events.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/core.h"
#include "tests/support/archive_writer.h"
#include "tests/support/core_fixture.h"
#include "tests/support/fake_gl.h"
#include "tests/support/image_files.h"
#include "tests/support/process.h"

namespace {

// Written by record_new_window and record_restart below and read by the tests. They sit outside
// the fixture because the recorders are free functions with no fixture object to write to, so the
// values would carry over from test to test if fresh() did not reset both.
std::vector<std::pair<int, int>> new_windows;
int restart_requests;

void record_new_window(int width, int height) { new_windows.push_back({width, height}); }
void record_restart() { restart_requests++; }

// A test may call fresh() again at any point to get an unstarted renderer with default settings,
// and the table tests do so once per row. Settings on the fakes and on variables therefore belong
// between fresh() and start(): made earlier they are wiped, made later the start does not see
// them.
struct renderer_fixture : testing::Test {
    // A game directory holding the console font the renderer loads.
    std::unique_ptr<game_tree> tree;
    void SetUp() override { fresh(); }
    void TearDown() override {
        // The renderer stops while the window system and the callbacks in ri are still there. Both
        // are taken away only afterwards, so nothing the shutdown does can meet an uninstalled
        // fake or an emptied ri.
        R_Shutdown();
        tree.reset();
        fake_window_uninstall();
        ri = renderer_import{};
    }
    // A fresh core, GL and window system, as a new process has them.
    void fresh() {
        // On the first call, from SetUp, no renderer has been started in this test, so R_Shutdown
        // has to accept being called with nothing running. On later calls it stops the renderer
        // before the core underneath it is reset.
        R_Shutdown();
        // Destroys the old tree before the core is reset. The assignment further down would
        // otherwise build the new tree while the old one still existed.
        tree.reset();
        t2_reset_for_tests();
        t2_core_init_for_tests();
        tree = std::make_unique<game_tree>();
        // A plain 128 by 128 picture whose pixels all hold colour index 15. It has to be in the
        // tree before start(), because the renderer loads it as it starts.
        tree->put("basekv/pics/conchars.pcx", image_files::pcx(128, 128, std::vector<uint8_t>(128 * 128, 15)));
        tree->start();
        fake_window_install();
        new_windows.clear();
        restart_requests = 0;
        // Gives the renderer its two ways of calling out: one announces a new 2D screen size, the
        // other asks for a restart. Here both are only recorded, so a test that uses this fixture
        // alone sees the request but no restart follows.
        ri = renderer_import{record_new_window, record_restart};
    }
    // Starts the renderer; returns what it printed.
    std::string start() {
        print_capture capture;
        // A non-fatal check, so the captured text still comes back after a failed start and the
        // caller can show it in its own message.
        EXPECT_TRUE(R_Init());
        return capture.text();
    }
    // Runs console text as the player typed it, or as a server sent it.
    std::string run(const std::string& text, cmd_origin origin = ORIGIN_LOCAL) {
        print_capture capture;
        // The text carries its origin into the command buffer, and the buffer is executed before
        // run() returns, so the effects can be checked on the next line. One call may hold several
        // commands, each ended by a newline.
        Cbuf_AddTextFrom(text.c_str(), origin);
        Cbuf_Execute();
        return capture.text();
    }
};

// An empty `part` is found in any text, so an expected line left blank would pass unnoticed.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The calls of one entry point whose first argument is `first`.
int count_with_first(const std::string& name, double first) {
    int n = 0;
    // Adds one for a match and zero otherwise. The emptiness test must come first, since args[0]
    // does not exist for a call without arguments. Arguments are recorded as doubles, which hold
    // GL enum values exactly, so comparing with == is sound here.
    for (const fake_gl_call& c : fake_gl_calls_named(name)) n += !c.args.empty() && c.args[0] == first;
    return n;
}

// ---------------------------------------------------------------------------
// The driver library

TEST_F(renderer_fixture, CoreEntryPointsResolveInOrderAndShutdownClearsThemAll) {
    // Two missing: the first in the order is the one named.
    fake_gl_drop("glLineWidth");
    // Dropped second but reported first: glDepthFunc is looked up before glLineWidth, so the
    // message shows the order of the lookup, not the order of the drops.
    fake_gl_drop("glDepthFunc");
    {
        print_capture capture;
        EXPECT_FALSE(KGL_Init("opengl32"));
        EXPECT_EQ(capture.text(), "KGL_Init: Failed to get address for glDepthFunc\n");
    }
    // A failed KGL_Init leaves the table partly filled. The caller has to follow it with
    // KGL_Shutdown, as the next line does, before the table can be taken as empty.
    EXPECT_NE(kgl.glDeleteTextures, nullptr) << "the functions before it were resolved";
    KGL_Shutdown();
    fresh();
    fake_gl_drop("glLineWidth");  // the last of the 80
    {
        print_capture capture;
        EXPECT_FALSE(KGL_Init("opengl32"));
        EXPECT_EQ(capture.text(), "KGL_Init: Failed to get address for glLineWidth\n");
    }
    fresh();
    EXPECT_TRUE(KGL_Init("opengl32"));
    EXPECT_EQ(fake_window_now().load_attempts, std::vector<std::string>{"<system>"})
        << "\"opengl32\" names the system's own library";
    // KGL_Init is called here without R_Init, whose extension probes would set this pointer. It is
    // filled by hand so that the null check after the shutdown has something to detect.
    kgl.glActiveTextureARB = reinterpret_cast<decltype(kgl.glActiveTextureARB)>(fake_gl_symbol("glActiveTextureARB"));
    KGL_Shutdown();
    EXPECT_EQ(kgl.glAlphaFunc, nullptr);
    EXPECT_EQ(kgl.glLineWidth, nullptr);
    EXPECT_EQ(kgl.glActiveTextureARB, nullptr) << "extension entry points are cleared too";
    EXPECT_EQ(fake_window_now().library, "");
}

TEST_F(renderer_fixture, ADriverThatCannotBeLoadedFallsBackToTheSystemLibrary) {
    struct row {
        const char* why;
        std::function<void()> setup;
        std::string first_line;  // the reason printed for the named driver
    };
    // The two rows fail at different stages, one while loading and one while looking up functions,
    // yet both must end in the same fall-back. Only the first printed line differs.
    const row rows[] = {
        {"missing library", [] { fake_window().missing_libraries = {"nosuch"}; }, "fake window system failure\n"},
        // Loads, but lacks a function the system's library has.
        {"library without an entry point", [] { fake_window().named_library_lacks = {"glBegin"}; },
         "KGL_Init: Failed to get address for glBegin\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        fresh();
        r.setup();
        // Set before the renderer has registered the variable. A value set locally survives the
        // registration; OnlyThePlayerSetsTheDriverLibrary shows that one set by a server does not.
        Cvar_Set("gl_driver", "nosuch");
        std::string out = start();
        // The reason and the fall-back message are joined into one string, so the check also
        // demands that nothing is printed between them.
        EXPECT_TRUE(contains(out, r.first_line + "R_Init: Could not load \"nosuch\", trying \"opengl32\"\n")) << out;
        EXPECT_STREQ(Cvar_String("gl_driver"), "opengl32");
        // One attempt for the named library and one for the system's, in that order. In the second
        // row \"nosuch\" does load and is then given up, so it still counts as a single attempt.
        EXPECT_EQ(fake_window_now().load_attempts, (std::vector<std::string>{"nosuch", "<system>"}));
        EXPECT_TRUE(fake_window_now().window);
    }
}

using RendererDeathTest = renderer_fixture;

// EXPECT_EXIT runs its block in a child process. What a block does to the fakes is therefore gone
// when the next one begins, and no fresh() is needed between them. The suite's name ends in
// DeathTest, which makes GoogleTest run it ahead of the ordinary suites.
TEST_F(RendererDeathTest, NoUsableLibraryIsAFatalErrorThatNamesIt) {
    EXPECT_EXIT(
        {
            fake_window().system_library_missing = true;
            R_Init();
        },
        testing::ExitedWithCode(1), "R_Init: Could not load \"opengl32\"");
    // With another driver named, the fall-back is tried as well and the message lists both names.
    // The first block names no driver, so its message has just the one.
    EXPECT_EXIT(
        {
            fake_window().system_library_missing = true;
            fake_window().missing_libraries = {"nosuch"};
            Cvar_Set("gl_driver", "nosuch");
            R_Init();
        },
        testing::ExitedWithCode(1), "R_Init: Could not load \"nosuch\" or \"opengl32\"");
    // The library loads but glBegin cannot be found in it. That ends in the same fatal message as
    // a library that is missing altogether.
    EXPECT_EXIT(
        {
            fake_gl_drop("glBegin");
            R_Init();
        },
        testing::ExitedWithCode(1), "R_Init: Could not load \"opengl32\"");
}

// The expected texts are regular expressions searched for in the error output, which is why the
// parentheses after GLimp_Init are escaped.
TEST_F(RendererDeathTest, WindowSystemFailuresAreFatalWithTheSystemsText) {
    EXPECT_EXIT(
        {
            fake_window().window_fails = true;
            R_Init();
        },
        testing::ExitedWithCode(1),
        "VID_CreateWindow: CreateWindowEx failed with error 5: fake window system failure");
    // No context in any mode: the mode cannot be set, and the reason is
    // the last window-system error.
    EXPECT_EXIT(
        {
            fake_window().context_fails = true;
            R_Init();
        },
        testing::ExitedWithCode(1),
        "R_Init: Could not set video mode: GLimp_Init\\(\\) - wglCreateContext failed with error 5: fake window "
        "system failure");
    // This fails a step earlier than the first block: the message names RegisterClass where the
    // other names CreateWindowEx.
    EXPECT_EXIT(
        {
            fake_window().video_available = false;
            R_Init();
        },
        testing::ExitedWithCode(1), "VID_CreateWindow: RegisterClass failed with error 5");
}

// ---------------------------------------------------------------------------
// Modes

TEST_F(renderer_fixture, ModesAndTheirFallBacks) {
    // The last two members are the variables as the renderer leaves them, which can differ from
    // what was set. The invalid mode 14 is written back as 3, while a fullscreen mode that cannot
    // be had keeps gl_mode 8 and turns vid_fullscreen to 0.
    struct row {
        const char* why;
        std::vector<std::pair<const char*, const char*>> settings;
        std::vector<ws_display_mode> modes;  // the display's; empty: 1024x768 alone
        std::vector<std::string> lines;      // printed, in this order
        int width, height;
        bool fullscreen;
        const char* gl_mode_after;
        const char* vid_fullscreen_after;
    };
    // A custom size of 100 by 100 becomes 320 by 240, so the height is raised along with the
    // width. Where several larger modes exist they are listed largest first: taking the first one
    // big enough for 640 by 480 would give 1600 by 1200, and the expected answer is 800 by 600.
    // The last two rows keep the wanted size and give up only the refresh rate or the depth, so
    // they stay fullscreen at 800 by 600.
    const row rows[] = {
        {"the default mode", {}, {}, {"...setting mode 3: 640 480 W\n", "...setting windowed mode\n"}, 640, 480,
         false, "3", "0"},
        {"a mode past the table falls back to the previous good one",
         {{"gl_mode", "14"}},
         {},
         {"...setting mode 14: invalid mode\n", "R_SetMode: invalid mode (14).\n", "...setting mode 3: 640 480 W\n"},
         640, 480, false, "3", "0"},
        {"the custom mode is never narrower than 320",
         {{"gl_mode", "-1"}, {"r_customwidth", "100"}, {"r_customheight", "100"}},
         {},
         {"...setting mode -1: 320 240 W\n"},
         320, 240, false, "-1", "0"},
        {"a fullscreen mode the display has",
         {{"gl_mode", "6"}, {"vid_fullscreen", "1"}},
         {},
         {"...setting mode 6: 1024 768 FS\n", "...using desktop display depth of 24\n", "...calling CDS: ok\n"},
         1024, 768, true, "6", "1"},
        {"a smaller fullscreen mode takes the next higher resolution",
         {{"gl_mode", "3"}, {"vid_fullscreen", "1"}},
         {},
         {"...calling CDS: failed\n", "The display driver failed the specified graphics mode.\n",
          "...trying next higher resolution: ok, 1024x768\n"},
         1024, 768, true, "3", "1"},
        {"of several larger modes, the smallest",
         {{"gl_mode", "3"}, {"vid_fullscreen", "1"}},
         {{1600, 1200, 32, 60}, {1024, 768, 32, 60}, {800, 600, 8, 60}, {800, 600, 32, 60}},
         {"...trying next higher resolution: ok, 800x600\n"},
         800, 600, true, "3", "1"},
        {"a fullscreen mode larger than the display opens a window",
         {{"gl_mode", "8"}, {"vid_fullscreen", "1"}},
         {},
         {"...trying next higher resolution: failed\n", "...setting windowed mode\n",
          "R_SetMode: fullscreen unavailable in this mode (8).\n"},
         1280, 960, false, "8", "0"},
        {"a refresh rate the display cannot do is dropped",
         {{"gl_mode", "4"}, {"vid_fullscreen", "1"}, {"vid_displayfrequency", "75"}},
         {{800, 600, 24, 60}},
         {"...using display frequency 75\n", "...calling CDS: failed\n",
          "WARNING: vid_displayfrequency is bad value, ignored\n"},
         800, 600, true, "4", "1"},
        {"a refresh rate and a depth the display cannot do are dropped",
         {{"gl_mode", "4"}, {"vid_fullscreen", "1"}, {"vid_displayfrequency", "75"}, {"gl_bitdepth", "16"}},
         {{800, 600, 24, 60}},
         {"...using gl_bitdepth of 16\n", "WARNING: vid_displayfrequency & gl_bitdepth is bad value(s), ignored\n"},
         800, 600, true, "4", "1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        // A new core for each row puts the variables back to their defaults, so a row lists only
        // the settings it changes.
        fresh();
        if (!r.modes.empty()) fake_window().modes = r.modes;
        for (auto [name, value] : r.settings) Cvar_Set(name, value);
        std::string out = start();
        size_t at = 0;
        for (const std::string& line : r.lines) {
            // Each search begins where the previous match ended, which enforces the order but
            // allows other output in between. When a line is missing, `at` stays where it was, so
            // the remaining lines are still checked.
            size_t found = out.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "in:\n" << out;
            if (found != std::string::npos) at = found + line.size();
        }
        const fake_window_state& w = fake_window_now();
        EXPECT_EQ(w.width, r.width);
        EXPECT_EQ(w.height, r.height);
        EXPECT_EQ(w.fullscreen, r.fullscreen);
        // The fall-backs are settled before a window is opened. Even the row that tries
        // fullscreen, fails and ends up windowed creates a single window.
        EXPECT_EQ(w.windows_created, 1);
        EXPECT_STREQ(Cvar_String("gl_mode"), r.gl_mode_after);
        EXPECT_STREQ(Cvar_String("vid_fullscreen"), r.vid_fullscreen_after);
    }
}

TEST_F(renderer_fixture, WindowedModeOpensAtTheRememberedPosition) {
    Cvar_Set("vid_xpos", "40");
    Cvar_Set("vid_ypos", "70");
    start();
    EXPECT_EQ(fake_window_now().x, 40);
    EXPECT_EQ(fake_window_now().y, 70);
    EXPECT_EQ(fake_window_now().title, "*****BelvoTarnex2");
    EXPECT_TRUE(fake_window_now().shown);
    // The pixel format the renderer asked for. What the display grants is held separately in
    // `format`, which DefaultState changes to take the stencil away.
    const ws_window_request& asked = fake_window_now().request;
    EXPECT_EQ(asked.color_bits, 24);
    EXPECT_EQ(asked.depth_bits, 24);
    EXPECT_EQ(asked.stencil_bits, 8);
    EXPECT_TRUE(asked.accelerated);
}

TEST_F(renderer_fixture, StereoThatTheDisplayLacksIsTurnedOff) {
    Cvar_Set("cl_stereo", "1");
    std::string out = start();
    // The attempt and its failure are matched as one string, so they must be printed one directly
    // after the other.
    EXPECT_TRUE(contains(out, "...attempting to use stereo\n...failed to select stereo pixel format\n")) << out;
    EXPECT_STREQ(Cvar_String("cl_stereo"), "0");
    EXPECT_FALSE(glConfig.stereo_enabled);
    EXPECT_TRUE(fake_window_now().window);
    // The fake keeps the latest request. Stereo being off in it shows that the renderer asked
    // again for a plain format after the stereo one was refused.
    EXPECT_FALSE(fake_window_now().request.stereo);

    fresh();
    fake_window().stereo_available = true;
    Cvar_Set("cl_stereo", "1");
    out = start();
    EXPECT_FALSE(contains(out, "failed to select stereo")) << out;
    EXPECT_TRUE(glConfig.stereo_enabled);
}

TEST_F(renderer_fixture, VirtualScreenFollowsTheScale) {
    struct row {
        const char* width;
        const char* height;
        const char* scale;
        std::pair<int, int> announced;  // width rounded up to 8, height to 2
        const char* scale_after;
    };
    // The window size is divided by the scale and then rounded up. 1023 by 767 at scale 2 is 511.5
    // by 383.5 and becomes 512 by 384. 1024 by 768 at scale 3 gives 342 by 256, and 342 goes up to
    // 344, the next multiple of 8. A scale of 0.5 is replaced by 1, so the full window size is
    // announced.
    const row rows[] = {
        {"1024", "768", "1", {1024, 768}, "1"},
        {"1024", "768", "2", {512, 384}, "2"},
        {"1023", "767", "2", {512, 384}, "2"},
        {"1024", "768", "3", {344, 256}, "3"},  // 342 x 256 before rounding
        {"1024", "768", "0.5", {1024, 768}, "1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(std::string(r.width) + "x" + r.height + " at " + r.scale);
        fresh();
        // Mode -1 takes its size from r_customwidth and r_customheight, which lets a row use sizes
        // that are not in the mode table.
        Cvar_Set("gl_mode", "-1");
        Cvar_Set("r_customwidth", r.width);
        Cvar_Set("r_customheight", r.height);
        Cvar_Set("gl_scale", r.scale);
        start();
        ASSERT_FALSE(new_windows.empty());
        // Only the last announcement counts, so the start may announce a size more than once. The
        // ASSERT before it keeps back() from being called on an empty vector.
        EXPECT_EQ(new_windows.back(), r.announced);
        EXPECT_STREQ(Cvar_String("gl_scale"), r.scale_after);
    }
    // A change while running: below 1 is set back, otherwise announced.
    new_windows.clear();
    // The renderer from the last row is still running, at 1024 by 768 with a scale of 1. The
    // refused 0.5 goes back to that same 1, so the 2D screen does not change and there is nothing
    // to announce.
    run("gl_scale 0.5\n");
    EXPECT_STREQ(Cvar_String("gl_scale"), "1");
    EXPECT_TRUE(new_windows.empty());
    run("gl_scale 2\n");
    // Exactly one announcement for one change, with 1024 by 768 halved to 512 by 384.
    ASSERT_EQ(new_windows.size(), 1u);
    EXPECT_EQ(new_windows[0], (std::pair<int, int>{512, 384}));
}

TEST_F(renderer_fixture, ModeListNamesEachMode) {
    start();
    std::string out = run("modelist\n");
    // The modes are numbered 0 to 13, which is why ModesAndTheirFallBacks uses 14 as the first
    // number past the table.
    EXPECT_EQ(count_of(out, "Mode "), 14);
    EXPECT_TRUE(contains(out, "Mode 0: 320x240\n")) << out;
    EXPECT_TRUE(contains(out, "Mode 3: 640x480\n")) << out;
    EXPECT_TRUE(contains(out, "Mode 13: 1280x1024\n")) << out;
}

// ---------------------------------------------------------------------------
// Driver families

TEST(RendererFamily, FirstMatchingTestWins) {
    struct row {
        const char* renderer;
        const char* vendor;
        int family;
    };
    // The rows fix both the matching and its order. Upper and lower case match alike, as VOODOO2
    // and PERMEDIA2 show. Voodoo Rush also contains the plain Voodoo name, so it has to be tested
    // first. An SGI vendor loses to a Voodoo renderer string but beats a Permedia one. Moving a
    // test inside R_DriverFamily can change the answer for strings that match more than one.
    const row rows[] = {
        {"3Dfx Voodoo Rush", "3Dfx", GL_RENDERER_VOODOO_RUSH},
        {"VOODOO2", "3Dfx", GL_RENDERER_VOODOO},
        {"Voodoo3 GLINT", "SGI", GL_RENDERER_VOODOO},  // the renderer's test comes first
        {"Permedia 2", "SGI Inc", GL_RENDERER_SGI},
        {"3Dlabs PERMEDIA2", "3Dlabs", GL_RENDERER_PERMEDIA2},
        {"GLINT MX", "3Dlabs", GL_RENDERER_GLINT_MX},
        {"GLZICD", "Intergraph", GL_RENDERER_GLZICD},
        {"GDI Generic", "Microsoft", GL_RENDERER_MCD},
        {"PowerVR PCX2", "NEC", GL_RENDERER_PCX2},
        {"Verite 2200", "Rendition", GL_RENDERER_RENDITION},
        {"llvmpipe (LLVM 15.0.6, 256 bits)", "Mesa/X.org", GL_RENDERER_DEFAULT},
        {"", "", GL_RENDERER_DEFAULT},
    };
    // R_DriverFamily works from its two strings alone, so this test uses no fixture and starts no
    // renderer.
    for (const row& r : rows) EXPECT_EQ(R_DriverFamily(r.renderer, r.vendor), r.family) << r.renderer;
}

TEST_F(renderer_fixture, FamilyConsequences) {
    struct row {
        const char* renderer;
        const char* labs_broken;
        const char* scr_drawall;
        const char* cds_line;
        const char* gl_finish;
    };
    // Each consequence belongs to one family. PCX2 turns scr_drawall on, and GDI Generic, which
    // the table above maps to the MCD family, turns gl_finish on. The two 3Dlabs chips show the
    // part played by gl_3dlabs_broken: GLINT MX with 1 disables CDS, while Permedia 2 with 0
    // allows it.
    const row rows[] = {
        {"Mesa llvmpipe", "1", "0", "...allowing CDS\n", "0"},
        {"PowerVR PCX2", "1", "1", "...allowing CDS\n", "0"},
        {"GLINT MX", "1", "0", "...disabling CDS\n", "0"},
        {"Permedia 2", "0", "0", "...allowing CDS\n", "0"},
        {"GDI Generic", "1", "0", "...allowing CDS\n", "1"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.renderer);
        fresh();
        fake_gl_set_string(GL_RENDERER, r.renderer);
        Cvar_Set("gl_3dlabs_broken", r.labs_broken);
        std::string out = start();
        EXPECT_TRUE(contains(out, r.cds_line)) << out;
        EXPECT_STREQ(Cvar_String("scr_drawall"), r.scr_drawall);
        EXPECT_STREQ(Cvar_String("gl_finish"), r.gl_finish);
    }
}

TEST_F(renderer_fixture, VoodooGammaGoesToTheDriverEnvironment) {
    // Environment variables belong to the process, and fresh() does not touch them. They are
    // cleared here so that an inherited value cannot spoil the null check, and again at the end so
    // that later tests do not see them.
    unsetenv("SSTV2_GAMMA");
    unsetenv("SST_GAMMA");
    start();
    EXPECT_EQ(getenv("SST_GAMMA"), nullptr) << "only the Voodoo family";
    fresh();
    fake_gl_set_string(GL_RENDERER, "3Dfx Voodoo2");
    Cvar_Set("vid_gamma", "0.8");
    start();
    // 2 * (0.8 - (0.8 - 0.5)) + 1
    ASSERT_NE(getenv("SST_GAMMA"), nullptr);
    // Worked through: 0.8 - 0.5 is 0.3, 0.8 - 0.3 is 0.5, and twice that plus 1 is 2. The
    // comparison is on the text, so the number has to be written without decimals.
    EXPECT_STREQ(getenv("SST_GAMMA"), "2");
    EXPECT_STREQ(getenv("SSTV2_GAMMA"), "2");
    unsetenv("SSTV2_GAMMA");
    unsetenv("SST_GAMMA");
}

// ---------------------------------------------------------------------------
// Extensions

TEST_F(renderer_fixture, EveryExtensionProbe) {
    // `dropped` names functions the driver cannot deliver although it advertises the extension.
    // `line` may appear anywhere in the start's output, since the other probes print their own
    // lines around it.
    struct row {
        const char* why;
        std::string extensions;
        std::vector<std::pair<const char*, const char*>> settings;
        std::vector<std::string> dropped;
        std::string line;
        std::function<bool()> in_use;  // what the probe left (null: nothing to check)
    };
    // An empty std::function converts to false, and the loop tests for that before calling it.
    // Calling it unchecked would throw.
    const auto none = std::function<bool()>();
    // Most groups run through the extension in use, switched off, absent and broken. The broken
    // rows drop one function and then check that a different one is null: with glUnlockArraysEXT
    // missing, glLockArraysEXT must be cleared too, so no half-resolved set stays callable. Where
    // two extensions do the same job the preferred one is reported, ARB over SGIS for multitexture
    // and NV over EXT for rectangles.
    const row rows[] = {
        {"CVA", "GL_EXT_compiled_vertex_array", {}, {}, "...enabling GL_EXT_compiled_vertex_array\n",
         [] { return glConfig.compiled_vertex_array && kgl.glLockArraysEXT && kgl.glUnlockArraysEXT; }},
        {"CVA by its SGI name", "GL_SGI_compiled_vertex_array", {}, {}, "...enabling GL_EXT_compiled_vertex_array\n",
         [] { return glConfig.compiled_vertex_array; }},
        {"CVA off", "GL_EXT_compiled_vertex_array", {{"gl_ext_compiled_vertex_array", "0"}}, {},
         "...ignoring GL_EXT_compiled_vertex_array\n",
         [] { return !glConfig.compiled_vertex_array && !kgl.glLockArraysEXT; }},
        {"CVA absent", "", {}, {}, "...GL_EXT_compiled_vertex_array not found\n", none},
        {"CVA broken", "GL_EXT_compiled_vertex_array", {}, {"glUnlockArraysEXT"},
         "...GL_EXT_compiled_vertex_array not properly supported!\n",
         [] { return !glConfig.compiled_vertex_array && !kgl.glLockArraysEXT; }},

        {"point parameters", "GL_EXT_point_parameters", {{"gl_ext_pointparameters", "1"}}, {},
         "...using GL_EXT_point_parameters\n", [] { return glConfig.point_parameters && kgl.glPointParameterfvEXT; }},
        {"point parameters off (the default)", "GL_EXT_point_parameters", {}, {},
         "...ignoring GL_EXT_point_parameters\n", [] { return !glConfig.point_parameters; }},
        {"point parameters absent", "", {{"gl_ext_pointparameters", "1"}}, {}, "...GL_EXT_point_parameters not found\n",
         none},
        {"point parameters broken", "GL_EXT_point_parameters", {{"gl_ext_pointparameters", "1"}},
         {"glPointParameterfvEXT"}, "...GL_EXT_point_parameters not properly supported!\n",
         [] { return !glConfig.point_parameters && !kgl.glPointParameterfEXT; }},

        {"ARB multitexture", "GL_ARB_multitexture", {}, {}, "...using GL_ARB_multitexture\n",
         [] { return glConfig.multitexture_arb && glState.texture0_unit == 0x84C0 && kgl.glActiveTextureARB; }},
        {"ARB multitexture off", "GL_ARB_multitexture", {{"gl_ext_multitexture", "0"}}, {},
         "...ignoring GL_ARB_multitexture\n", [] { return !glConfig.multitexture_arb; }},
        {"ARB multitexture absent", "", {}, {}, "...GL_ARB_multitexture not found\n", none},
        {"ARB multitexture broken", "GL_ARB_multitexture", {}, {"glClientActiveTextureARB"},
         "...GL_ARB_multitexture not properly supported!\n",
         [] { return !glConfig.multitexture_arb && !kgl.glActiveTextureARB; }},

        {"SGIS beside ARB", "GL_ARB_multitexture GL_SGIS_multitexture", {}, {},
         "...GL_SGIS_multitexture deprecated in favor of ARB_multitexture\n",
         [] { return glConfig.multitexture_arb && !glConfig.multitexture_sgis; }},
        {"SGIS alone", "GL_SGIS_multitexture", {}, {}, "...using GL_SGIS_multitexture\n",
         [] { return glConfig.multitexture_sgis && glState.texture0_unit == 0x835E && kgl.glSelectTextureSGIS; }},
        {"SGIS off", "GL_SGIS_multitexture", {{"gl_ext_multitexture", "0"}}, {}, "...ignoring GL_SGIS_multitexture\n",
         [] { return !glConfig.multitexture_sgis; }},
        {"SGIS absent", "", {}, {}, "...GL_SGIS_multitexture not found\n", none},
        {"SGIS broken", "GL_SGIS_multitexture", {}, {"glSelectTextureSGIS"},
         "...GL_SGIS_multitexture not properly supported!\n",
         [] { return !glConfig.multitexture_sgis && !kgl.glMTexCoord2fSGIS; }},

        {"NV rectangle", "GL_EXT_texture_rectangle GL_NV_texture_rectangle", {}, {},
         "...using GL_NV_texture_rectangle\n", [] { return glConfig.texture_rectangle; }},
        {"EXT rectangle", "GL_EXT_texture_rectangle", {}, {}, "...using GL_EXT_texture_rectangle\n",
         [] { return glConfig.texture_rectangle; }},
        {"no rectangle", "", {}, {}, "...GL_NV_texture_rectangle not found\n",
         [] { return !glConfig.texture_rectangle; }},

        {"generate mipmap", "GL_SGIS_generate_mipmap", {{"gl_sgis_mipmap", "1"}}, {},
         "...using GL_SGIS_generate_mipmap\n", [] { return glConfig.sgis_generate_mipmap; }},
        {"generate mipmap off", "GL_SGIS_generate_mipmap", {}, {}, "...ignoring GL_SGIS_generate_mipmap\n",
         [] { return !glConfig.sgis_generate_mipmap; }},
        {"generate mipmap absent", "", {{"gl_sgis_mipmap", "1"}}, {}, "...GL_SGIS_generate_mipmap not found\n", none},

        {"compression", "GL_ARB_texture_compression", {{"gl_ext_texture_compression", "1"}}, {},
         "...using GL_ARB_texture_compression\n", [] {
             // The count is tested first, so element 0 exists when it is read. Reading element 0
             // also requires the compression hint to be the first glHint call of the start.
             return glConfig.texture_compression &&
                    count_with_first("glHint", GL_TEXTURE_COMPRESSION_HINT_ARB) == 1 &&
                    fake_gl_calls_named("glHint")[0].args[1] == GL_NICEST;
         }},
        {"compression off", "GL_ARB_texture_compression", {}, {}, "...ignoring GL_ARB_texture_compression\n",
         [] {
             // Switching the extension off must also keep its hint from being sent, since the enum
             // belongs to an extension that is not in use.
             return !glConfig.texture_compression && count_with_first("glHint", GL_TEXTURE_COMPRESSION_HINT_ARB) == 0;
         }},
        {"compression absent", "", {}, {}, "...GL_ARB_texture_compression not found\n", none},

        {"anisotropy", "GL_EXT_texture_filter_anisotropic", {{"gl_ext_texture_filter_anisotropic", "1"}}, {},
         "...enabling GL_EXT_texture_filter_anisotropic\nMaximum Anisotropy: 16\n", [] {
             // The default of 2 lies within the driver's limit of 16 and is left alone. The two
             // rows that follow hold 40 down to 16 and raise -3 to 0.
             return glConfig.anisotropic && glConfig.max_anisotropy == 16 &&
                    !strcmp(Cvar_String("gl_ext_max_anisotropy"), "2");
         }},
        {"anisotropy above the maximum", "GL_EXT_texture_filter_anisotropic",
         {{"gl_ext_texture_filter_anisotropic", "1"}, {"gl_ext_max_anisotropy", "40"}}, {},
         "Maximum Anisotropy: 16\n", [] { return !strcmp(Cvar_String("gl_ext_max_anisotropy"), "16"); }},
        {"anisotropy below zero", "GL_EXT_texture_filter_anisotropic",
         {{"gl_ext_texture_filter_anisotropic", "1"}, {"gl_ext_max_anisotropy", "-3"}}, {},
         "Maximum Anisotropy: 16\n", [] { return !strcmp(Cvar_String("gl_ext_max_anisotropy"), "0"); }},
        {"anisotropy off", "GL_EXT_texture_filter_anisotropic", {}, {},
         "...ignoring GL_EXT_texture_filter_anisotropic\n", [] { return !glConfig.anisotropic; }},
        {"anisotropy absent", "", {{"gl_ext_texture_filter_anisotropic", "1"}}, {},
         "...GL_EXT_texture_filter_anisotropic not found\n", none},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        fresh();
        fake_gl_set_string(GL_EXTENSIONS, r.extensions);
        for (auto [name, value] : r.settings) Cvar_Set(name, value);
        // Done after fresh(), which makes dropped functions available again, and before start(),
        // which looks them up.
        for (const std::string& name : r.dropped) fake_gl_drop(name);
        std::string out = start();
        EXPECT_TRUE(contains(out, r.line)) << out;
        if (r.in_use) {
            EXPECT_TRUE(r.in_use()) << out;
        }
    }
}

TEST_F(renderer_fixture, AnisotropyReportedAsZeroIsBroken) {
    fake_gl_set_string(GL_EXTENSIONS, "GL_EXT_texture_filter_anisotropic");
    // The extension is listed and switched on, but a maximum of 0 leaves nothing to use. The probe
    // treats that like a missing entry point and leaves the feature off.
    fake_gl_set_floats(GL_MAX_TEXTURE_MAX_ANISOTROPY_EXT, {0});
    Cvar_Set("gl_ext_texture_filter_anisotropic", "1");
    std::string out = start();
    EXPECT_TRUE(contains(out, "...GL_EXT_texture_filter_anisotropic not properly supported!\n")) << out;
    EXPECT_FALSE(glConfig.anisotropic);
}

// No extension string is set in either half. Whether swap control is on depends on the window
// system accepting an interval, which the fake refuses until swap_interval_works is set.
TEST_F(renderer_fixture, SwapControlIsWhatTheWindowSystemTakes) {
    std::string out = start();
    EXPECT_TRUE(contains(out, "...WGL_EXT_swap_control not found\n")) << out;
    EXPECT_FALSE(glConfig.swap_control);
    fresh();
    fake_window().swap_interval_works = true;
    Cvar_Set("gl_swapinterval", "0");
    out = start();
    EXPECT_TRUE(contains(out, "...enabling WGL_EXT_swap_control\n")) << out;
    EXPECT_TRUE(glConfig.swap_control);
    EXPECT_EQ(fake_window_now().swap_interval, 0);
    run("gl_swapinterval 1\n");
    // Typing the new value does not reach the window system by itself. R_BeginFrame is what passes
    // it on.
    R_BeginFrame(0);
    EXPECT_EQ(fake_window_now().swap_interval, 1) << "a change is applied at the next frame";
}

TEST_F(renderer_fixture, MaxAnisotropyChangesAreHeldToTheDriversRange) {
    fake_gl_set_string(GL_EXTENSIONS, "GL_EXT_texture_filter_anisotropic");
    Cvar_Set("gl_ext_texture_filter_anisotropic", "1");
    start();
    // Values are held between 0 and the driver's maximum of 16, so 40 becomes 16 and -1 becomes 0.
    // The correction is made as soon as the command runs, with no frame in between, unlike the
    // swap interval.
    const std::pair<const char*, const char*> rows[] = {{"8", "8"}, {"40", "16"}, {"-1", "0"}, {"16", "16"}};
    for (auto [typed, kept] : rows) {
        run(std::string("gl_ext_max_anisotropy ") + typed + "\n");
        EXPECT_STREQ(Cvar_String("gl_ext_max_anisotropy"), kept) << typed;
    }
}

// ---------------------------------------------------------------------------
// Texture units, GL errors, default state

TEST_F(renderer_fixture, TextureUnits) {
    struct row {
        const char* why;
        const char* extensions;
        GLenum query;
        int reported;
        int units;
        bool multitexture;
        bool complaint;
    };
    // The reported number matters only when a multitexture extension is in use: 8 units without
    // one still count as 1. ARB and SGIS are asked through different queries, and a row that set
    // the wrong one would leave its reported number unread. The result is capped at two units, so
    // 3 and 4 both give 2.
    const row rows[] = {
        {"no multitexture", "", GL_MAX_TEXTURE_UNITS_ARB, 8, 1, false, false},
        {"two units", "GL_ARB_multitexture", GL_MAX_TEXTURE_UNITS_ARB, 2, 2, true, false},
        {"four units count as two", "GL_ARB_multitexture", GL_MAX_TEXTURE_UNITS_ARB, 4, 2, true, false},
        {"SGIS units", "GL_SGIS_multitexture", GL_MAX_TEXTURES_SGIS, 3, 2, true, false},
        // A broken driver: one unit with the extension. The renderer starts
        // with one unit and no multitexture instead of raising an error
        // that would leave it half started.
        {"one unit with multitexture", "GL_ARB_multitexture", GL_MAX_TEXTURE_UNITS_ARB, 1, 1, false, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.why);
        fresh();
        fake_gl_set_string(GL_EXTENSIONS, r.extensions);
        fake_gl_set_integers(r.query, {r.reported});
        std::string out = start();
        EXPECT_EQ(glConfig.max_texture_units, r.units);
        EXPECT_EQ(glConfig.multitexture_arb || glConfig.multitexture_sgis, r.multitexture);
        const char* complaint =
            "R_Init: glConfig.maxTextureUnits = 1, broken driver, contact your video card vendor\n";
        EXPECT_EQ(contains(out, complaint), r.complaint)
            << out;
        // After the complaint the entry points are cleared along with the flags, so code that
        // tests the pointer and code that tests glConfig agree that there is no second unit.
        if (r.complaint) {
            EXPECT_EQ(kgl.glActiveTextureARB, nullptr);
        }
        EXPECT_TRUE(contains(out, "Maximum Texture Size: 2048x2048\n")) << out;
    }
}

TEST_F(renderer_fixture, SmallTextureSizeIsRaisedTo256) {
    fake_gl_set_integers(GL_MAX_TEXTURE_SIZE, {64});
    std::string out = start();
    // 256 is a floor: the driver's 64 is replaced, and the printed size is the raised one.
    EXPECT_EQ(glConfig.max_texture_size, 256);
    EXPECT_TRUE(contains(out, "Maximum Texture Size: 256x256\n")) << out;
}

TEST_F(renderer_fixture, StartUpGlErrorIsNamed) {
    const std::pair<GLenum, std::string> rows[] = {
        {GL_NO_ERROR, ""},
        {GL_INVALID_ENUM, "glGetError() = 'INVALID ENUM' (0x500)\n"},
        {GL_INVALID_OPERATION, "glGetError() = 'INVALID OPERATION' (0x502)\n"},
        {GL_OUT_OF_MEMORY, "glGetError() = 'OUT OF MEMORY' (0x505)\n"},
        {0x1234, "glGetError() = 'unknown' (0x1234)\n"},
    };
    for (const auto& [error, line] : rows) {
        fresh();
        // Queued after fresh() and before start(), so the error is waiting when the start asks for
        // it. start() still expects R_Init to succeed, which means a GL error at start-up is
        // reported and is not fatal. A code without a known name is printed as 'unknown' with its
        // number.
        fake_gl_queue_errors({error});
        std::string out = start();
        if (line.empty())
            EXPECT_FALSE(contains(out, "glGetError()")) << out;
        else
            EXPECT_TRUE(contains(out, line)) << out;
    }
}

TEST_F(renderer_fixture, DefaultState) {
    // Looks for at least one call with exactly these arguments, whatever its position or number.
    // The comparison is exact and the recorded values are floats widened to double, so expected
    // fractions need the f suffix: 0.2f matches where 0.2 would not.
    auto has_call = [](const std::string& name, std::vector<double> args) {
        for (const fake_gl_call& c : fake_gl_calls_named(name))
            if (c.args == args) return true;
        return false;
    };
    start();
    EXPECT_TRUE(has_call("glClearColor", {1, 0.2f, 0, 1}));
    EXPECT_TRUE(has_call("glColor4f", {1, 1, 1, 1}));
    EXPECT_TRUE(has_call("glPolygonMode", {GL_FRONT_AND_BACK, GL_FILL}));
    EXPECT_TRUE(has_call("glAlphaFunc", {GL_GREATER, 0.666f}));
    EXPECT_TRUE(has_call("glEnable", {GL_ALPHA_TEST}));
    EXPECT_TRUE(has_call("glDisable", {GL_DEPTH_TEST}));
    EXPECT_TRUE(has_call("glDisable", {GL_CULL_FACE}));
    EXPECT_TRUE(has_call("glCullFace", {GL_FRONT}));
    EXPECT_TRUE(has_call("glDisable", {GL_STENCIL_TEST})) << "the fake format has 8 stencil bits";
    EXPECT_TRUE(has_call("glDisable", {GL_FOG}));
    EXPECT_TRUE(has_call("glEnable", {GL_TEXTURE_2D}));
    EXPECT_TRUE(has_call("glTexParameteri", {GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT}));
    EXPECT_TRUE(has_call("glTexParameteri", {GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT}));
    EXPECT_TRUE(has_call("glBlendFunc", {GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA}));
    // Calling these functions without the extension would go through null pointers, so the default
    // state has to skip them when point parameters are off.
    EXPECT_EQ(fake_gl_count("glPointParameterfEXT"), 0) << "point parameters are off by default";
    EXPECT_FALSE(has_call("glEnable", {GL_POINT_SMOOTH}));

    fresh();
    fake_gl_set_string(GL_EXTENSIONS, "GL_EXT_point_parameters");
    // Must follow fresh(), which installs the fake window system anew, and come before start(),
    // which picks the format.
    fake_window().format.stencil_bits = 0;
    Cvar_Set("gl_ext_pointparameters", "1");
    Cvar_Set("gl_particle_min_size", "3");
    start();
    EXPECT_TRUE(has_call("glEnable", {GL_POINT_SMOOTH}));
    // The minimum of 3 comes from the variable set above. The maximum of 40 on the next line was
    // not set here, so it is the variable's default.
    EXPECT_TRUE(has_call("glPointParameterfEXT", {GL_POINT_SIZE_MIN_EXT, 3}));
    EXPECT_TRUE(has_call("glPointParameterfEXT", {GL_POINT_SIZE_MAX_EXT, 40}));
    EXPECT_TRUE(has_call("glPointParameterfvEXT", {GL_DISTANCE_ATTENUATION_EXT, 0.01f, 0, 0.01f}));
    EXPECT_FALSE(has_call("glDisable", {GL_STENCIL_TEST})) << "no stencil, no stencil state";
    EXPECT_FALSE(glConfig.have_stencil);
}

// ---------------------------------------------------------------------------
// The frame bracket

TEST_F(renderer_fixture, FrontBufferDrawingStaysSelectedAndSkipsTheSwap) {
    start();
    R_BeginFrame(0);
    GLimp_EndFrame();
    EXPECT_EQ(count_with_first("glDrawBuffer", GL_BACK), 1);
    // The fake's swap count keeps adding up and is not cleared with the GL calls. That is why the
    // same 1 is expected again after the three front-buffer frames.
    EXPECT_EQ(fake_window_now().swaps, 1);

    run("gl_drawbuffer gl_front\n");
    fake_gl_clear_calls();
    // Three frames are needed to tell the cases apart. A renderer that selected the buffer only
    // when the variable changed would pass with one frame and show a count of 1 here.
    for (int frame = 0; frame < 3; frame++) {
        R_BeginFrame(0);
        GLimp_EndFrame();
    }
    EXPECT_EQ(count_with_first("glDrawBuffer", GL_FRONT), 3) << "every frame draws to the front buffer";
    EXPECT_EQ(count_with_first("glDrawBuffer", GL_BACK), 0);
    EXPECT_EQ(fake_window_now().swaps, 1) << "nothing is swapped";
}

TEST_F(renderer_fixture, StereoEyesDrawToTheirBackBuffers) {
    fake_window().stereo_available = true;
    Cvar_Set("cl_stereo", "1");
    start();
    // The sign of the separation chooses the eye: negative is left, positive is right, and zero is
    // the ordinary single view, which draws to both back buffers through GL_BACK.
    const std::pair<float, GLenum> rows[] = {{-1, GL_BACK_LEFT}, {1, GL_BACK_RIGHT}, {0, GL_BACK}};
    for (auto [separation, buffer] : rows) {
        fake_gl_clear_calls();
        R_BeginFrame(separation);
        EXPECT_EQ(count_with_first("glDrawBuffer", buffer), 1) << separation;
    }
}

TEST_F(renderer_fixture, FrameStartsWithThe2DViewAndClears) {
    Cvar_Set("gl_scale", "2");
    start();
    fake_gl_clear_calls();
    R_BeginFrame(0);
    ASSERT_EQ(fake_gl_count("glOrtho"), 1);
    // With a scale of 2 the 640 by 480 window has a 320 by 240 2D screen, while the viewport keeps
    // the full window size. Bottom is 240 and top is 0, so y runs downwards from the top left
    // corner.
    EXPECT_EQ(fake_gl_calls_named("glOrtho")[0].args, (std::vector<double>{0, 320, 240, 0, -99999, 99999}));
    EXPECT_EQ(fake_gl_calls_named("glViewport")[0].args, (std::vector<double>{0, 0, 640, 480}));
    ASSERT_EQ(fake_gl_count("glClear"), 1);
    EXPECT_EQ(fake_gl_calls_named("glClear")[0].args[0], GL_DEPTH_BUFFER_BIT);
    EXPECT_EQ(fake_gl_calls_named("glDepthRange")[0].args, (std::vector<double>{0, 1}));

    struct row {
        std::vector<std::pair<const char*, const char*>> settings;
        GLbitfield bits;
        bool stencil_128;
    };
    // There is no fresh() between these rows, so settings add up. The third row still has gl_clear
    // 0 from the second and changes only gl_shadows. The stencil buffer is cleared, to 128, for
    // gl_shadows 2 but not for 1.
    const row rows[] = {
        {{{"gl_clear", "1"}}, GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, false},
        {{{"gl_clear", "0"}, {"gl_shadows", "2"}}, GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT, true},
        {{{"gl_shadows", "1"}}, GL_DEPTH_BUFFER_BIT, false},
    };
    for (const row& r : rows) {
        for (auto [name, value] : r.settings) Cvar_Set(name, value);
        fake_gl_clear_calls();
        R_BeginFrame(0);
        ASSERT_EQ(fake_gl_count("glClear"), 1);
        EXPECT_EQ(fake_gl_calls_named("glClear")[0].args[0], r.bits);
        EXPECT_EQ(count_with_first("glClearStencil", 128), r.stencil_128 ? 1 : 0);
    }
}

TEST_F(renderer_fixture, DepthTrickAlternatesHalvesWithoutClearingDepth) {
    start();
    Cvar_Set("gl_ztrick", "1");
    // The trick is tested with a world marked as loaded. The flag is set directly because no map
    // is loaded here, and it is put back after the loop so that later tests do not inherit it.
    r_world_loaded = true;
    std::vector<std::vector<double>> ranges;
    std::vector<double> functions;
    for (int frame = 0; frame < 4; frame++) {
        fake_gl_clear_calls();
        R_BeginFrame(0);
        EXPECT_EQ(fake_gl_count("glClear"), 0) << "nothing to clear";
        // at() is used because it throws when the call was not made, which GoogleTest reports as a
        // failure. Plain indexing into an empty vector would be undefined.
        ranges.push_back(fake_gl_calls_named("glDepthRange").at(0).args);
        functions.push_back(fake_gl_calls_named("glDepthFunc").at(0).args[0]);
    }
    r_world_loaded = false;
    // Odd frames map depth from 1 down to 0.5 and keep the greater value, even frames map it from
    // 0 up to 0.49999 and keep the lesser. Whatever the previous frame left lies in the other half
    // and loses against anything new, which is why depth needs no clearing. The cast keeps the
    // float's rounding, since 0.49999 as a double is a different number.
    std::vector<double> odd = {1, 0.5}, even = {0, static_cast<double>(0.49999f)};
    EXPECT_EQ(ranges, (std::vector<std::vector<double>>{odd, even, odd, even}));
    EXPECT_EQ(functions, (std::vector<double>{GL_GEQUAL, GL_LEQUAL, GL_GEQUAL, GL_LEQUAL}));
}

TEST_F(renderer_fixture, ModeChangesAskForARestartAtTheNextFrame) {
    start();
    R_BeginFrame(0);
    // A mode set during the start does not count as a change, or the first frame after each start
    // would ask for another restart.
    EXPECT_EQ(restart_requests, 0);
    run("gl_mode 4\n");
    R_BeginFrame(0);
    // The request comes from R_BeginFrame, not from the console command. With this fixture nobody
    // answers it, so the renderer carries on in the old mode.
    EXPECT_EQ(restart_requests, 1);
    fresh();
    start();
    run("vid_fullscreen 1\n");
    R_BeginFrame(0);
    EXPECT_EQ(restart_requests, 1);
}

TEST_F(renderer_fixture, ViewsNeedAWorldUnlessTheySayOtherwise) {
    start();
    render_view view{};
    view.width = 640;
    view.height = 480;
    std::string error;
    // The error arrives as a com_abort exception, and its text is fetched separately. If nothing
    // is thrown, `error` stays empty and the comparison below fails.
    try {
        R_RenderFrame(&view);
    } catch (const com_abort&) {
        error = Com_ErrorMessage();
    }
    EXPECT_EQ(error, "R_RenderView: NULL worldmodel");

    // Two separate ways to do without a world: the view says it has none, or r_norefresh stops the
    // drawing before the world is looked for. The flag is cleared in between so that the second is
    // tested alone.
    view.rdflags = RDF_NOWORLDMODEL;
    EXPECT_NO_THROW(R_RenderFrame(&view));
    view.rdflags = 0;
    run("r_norefresh 1\n");
    EXPECT_NO_THROW(R_RenderFrame(&view)) << "nothing is drawn, so nothing is missing";
}

TEST_F(renderer_fixture, FullScreenBlend) {
    start();
    render_view view{};
    view.rdflags = RDF_NOWORLDMODEL;
    const float blend[4] = {1, 0, 0, 0.5f};
    std::copy(blend, blend + 4, view.blend);
    fake_gl_clear_calls();
    R_RenderFrame(&view);
    ASSERT_EQ(fake_gl_count("glColor4fv"), 1);
    EXPECT_EQ(fake_gl_calls_named("glColor4fv")[0].args, (std::vector<double>{1, 0, 0, 0.5}));
    EXPECT_EQ(fake_gl_count("glVertex2f"), 4);
    auto corners = fake_gl_calls_named("glVertex2f");
    // The third corner of the quad is the one opposite the origin. At scale 1 the 2D screen is the
    // size of the window, so it lies at 640 by 480.
    EXPECT_EQ(corners[2].args, (std::vector<double>{640, 480})) << "over the whole 2D screen";

    // Either condition is enough to skip the blend: an alpha as faint as 0.005 with gl_polyblend
    // on, or gl_polyblend off with an alpha that was drawn a moment ago.
    const std::pair<const char*, float> off[] = {{"1", 0.005f}, {"0", 0.5f}};
    for (auto [polyblend, alpha] : off) {
        run(std::string("gl_polyblend ") + polyblend + "\n");
        view.blend[3] = alpha;
        fake_gl_clear_calls();
        R_RenderFrame(&view);
        EXPECT_EQ(fake_gl_count("glColor4fv"), 0) << polyblend << " " << alpha;
    }
}

TEST_F(renderer_fixture, FogAndFinishAndSpeeds) {
    start();
    render_view view{};
    view.rdflags = RDF_NOWORLDMODEL;
    // One string holds four commands, all executed before the GL log is cleared and the capture
    // begins. What follows therefore contains only the view's own calls and output.
    run("gl_fog 1\ngl_fog_density 4\ngl_finish 1\nr_speeds 1\n");
    fake_gl_clear_calls();
    print_capture capture;
    R_RenderFrame(&view);
    EXPECT_EQ(fake_gl_count("glFinish"), 1);
    EXPECT_EQ(count_with_first("glFogi", GL_FOG_MODE), 1);
    EXPECT_EQ(fake_gl_calls_named("glFogi")[0].args[1], GL_EXP2);
    // The density the player types is divided by 2048, so 4 reaches GL as 0.001953125. The other
    // fog values checked here are the defaults.
    EXPECT_EQ(fake_gl_calls_named("glFogf")[0].args, (std::vector<double>{GL_FOG_DENSITY, 4.0f / 2048.0f}));
    EXPECT_EQ(fake_gl_calls_named("glFogfv")[0].args, (std::vector<double>{GL_FOG_COLOR, 0.09f, 0.1f, 0.12f, 1}));
    EXPECT_EQ(capture.text(), "   0 wpoly    0 epoly 0 tex 0 lmaps 0 leafs\n");
    // The 2D part of the frame is never fogged.
    auto calls = fake_gl_calls();
    // Both start at -1, meaning not seen. Only the last switch each way matters: a final glDisable
    // after the final glEnable means that fog is off when the view returns.
    int last_enable = -1, last_disable = -1;
    for (int i = 0; i < static_cast<int>(calls.size()); i++) {
        if (calls[i].name == "glEnable" && calls[i].args[0] == GL_FOG) last_enable = i;
        if (calls[i].name == "glDisable" && calls[i].args[0] == GL_FOG) last_disable = i;
    }
    EXPECT_GT(last_disable, last_enable);
}

TEST_F(renderer_fixture, PaletteForRawPictures) {
    start();
    uint8_t palette[768];
    // The product is cut to 8 bits, so the bytes wrap: 255 * 7 is 1785 and is stored as 249.
    // Neighbouring components differ, so a swap of red and blue would show.
    for (int i = 0; i < 768; i++) palette[i] = static_cast<uint8_t>(i * 7);
    fake_gl_clear_calls();
    R_SetPalette(palette);
    // Red goes in the lowest byte, then green, then blue, with alpha fixed at 255. Bytes 0, 7 and
    // 14 give 0xFF0E0700.
    EXPECT_EQ(r_rawpalette[0], 0xFF000000u | (14u << 16) | (7u << 8) | 0u);
    // The last entry uses bytes 765 to 767 of the palette. 5355, 5362 and 5369 wrap to 235, 242
    // and 249, which makes 0xFFF9F2EB.
    EXPECT_EQ(r_rawpalette[255], 0xFF000000u | (uint8_t(767 * 7) << 16) | (uint8_t(766 * 7) << 8) | uint8_t(765 * 7));
    auto calls = fake_gl_calls();
    // The order matters: the clear colour becomes black, the colour buffer is cleared, and the
    // clear colour from DefaultState is put back. Without the last step later frames that use
    // gl_clear would clear to black.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "glClearColor");
    EXPECT_EQ(calls[0].args, (std::vector<double>{0, 0, 0, 0}));
    EXPECT_EQ(calls[1].name, "glClear");
    EXPECT_EQ(calls[1].args[0], GL_COLOR_BUFFER_BIT);
    EXPECT_EQ(calls[2].args, (std::vector<double>{1, 0.2f, 0, 1}));
}

// ---------------------------------------------------------------------------
// gl_strings, the library variable, shutdown

TEST_F(renderer_fixture, GlStringsPrintsTheWholeExtensionList) {
    // Longer than one print holds (a real driver's list is about 7800 bytes).
    std::string extensions;
    // Each name carries its own number, so a lost, cut or repeated piece of the list would break
    // the exact comparison below. None of the names is a real extension, so the probes find
    // nothing to use.
    for (int i = 0; extensions.size() < 7805; i++) extensions += "GL_EXT_made_up_" + std::to_string(i) + " ";
    fake_gl_set_string(GL_EXTENSIONS, extensions);
    fake_gl_set_string(GL_VENDOR, "Vendor V");
    start();
    std::string out = run("gl_strings\n");
    EXPECT_EQ(out, "GL_VENDOR: Vendor V\nGL_RENDERER: Fake Renderer\nGL_VERSION: 1.1 Fake\nGL_EXTENSIONS: " +
                       extensions + "\n");
}

TEST_F(renderer_fixture, OnlyThePlayerSetsTheDriverLibrary) {
    // With remote commands allowed, the refusals below come from the variable's own protection and
    // not from a general ban on server commands.
    CL_AllowRemoteCommands();  // what a server's text may run on the client
    // A server's text before the renderer registered the variable: the
    // registration drops what it set.
    run("set gl_driver /tmp/evil.so\n", ORIGIN_REMOTE);
    start();
    EXPECT_STREQ(Cvar_String("gl_driver"), "opengl32");
    EXPECT_EQ(fake_window_now().load_attempts, std::vector<std::string>{"<system>"});
    // And after it.
    std::string out = run("set gl_driver /tmp/evil.so\n", ORIGIN_REMOTE);
    EXPECT_EQ(out, "gl_driver can only be changed locally.\n");
    out = run("gl_driver /tmp/evil.so\n", ORIGIN_REMOTE);
    EXPECT_TRUE(contains(out, "gl_driver can only be changed locally.\n")) << out;
    cvar_record* var = Cvar_Find("gl_driver");
    ASSERT_NE(var, nullptr);
    EXPECT_STREQ(var->string, "opengl32");
    // The refused value must not wait as a latched one either, since the next restart would then
    // load it.
    EXPECT_EQ(var->latched_string, nullptr);
    // The player's own console: taken at the next restart.
    run("set gl_driver libmine.so\n");
    // Even the player's own change leaves the current string alone and is held in latched_string
    // until the variable is registered again.
    ASSERT_NE(var->latched_string, nullptr);
    EXPECT_STREQ(var->latched_string, "libmine.so");
    // R_Shutdown is used here and not fresh(), because fresh() resets the core and would lose the
    // latched value. For the same reason the load attempts have to be cleared by hand on the next
    // line.
    R_Shutdown();
    fake_window_now().load_attempts.clear();
    start();
    EXPECT_EQ(fake_window_now().load_attempts, std::vector<std::string>{"libmine.so"});
}

TEST_F(renderer_fixture, RestartsLeaveNothingBehind) {
    // The core is kept through all five rounds, so commands and variables left by one round are
    // still there in the next. With fresh() in the loop such leftovers would be wiped and go
    // unseen.
    for (int i = 0; i < 5; i++) {
        start();
        EXPECT_TRUE(Cmd_Exists("gl_strings"));
        R_Shutdown();
    }
    const fake_window_state& w = fake_window_now();
    EXPECT_EQ(w.windows_created, 5);
    // As many windows destroyed as created, so no restart leaves one open.
    EXPECT_EQ(w.windows_destroyed, 5);
    EXPECT_FALSE(w.window);
    EXPECT_EQ(w.library, "");
    EXPECT_EQ(kgl.glBegin, nullptr);
    EXPECT_FALSE(Cmd_Exists("gl_strings"));
    EXPECT_FALSE(Cmd_Exists("modelist"));
    EXPECT_EQ(glConfig.renderer_string, nullptr);
    EXPECT_EQ(glState.window_width, 0);
    // A change handler left attached would run on a stopped renderer.
    EXPECT_EQ(Cvar_Find("gl_scale")->changed, nullptr);
}

// ---------------------------------------------------------------------------
// The video glue

std::vector<std::string> quits;
// Records the command in place of ending the process, which would take the test run down with it.
void record_quit() { quits.push_back("quit"); }

// Puts the screen and video code on top of the bare renderer. Tests here go through VID_Init and
// frame(), so restart requests are carried out and can be seen in the fake's window counts.
struct video_fixture : renderer_fixture {
    void SetUp() override {
        renderer_fixture::SetUp();
        quits.clear();
        // Has to follow the base SetUp, which resets the core. A command added before that would
        // not outlast the reset.
        Cmd_AddCommand("quit", record_quit);
        SCR_Init();
    }
    void TearDown() override {
        // Taken down from the top: the screen, then the video glue, and last the renderer with its
        // window system, which the two above it use.
        SCR_Reset();
        VID_Reset();
        renderer_fixture::TearDown();
    }
    // One client frame's video part: the window's events and restarts, then
    // the screen drawn and presented.
    void frame() {
        // Events and restarts come before the drawing. A mode change noticed while the screen is
        // drawn therefore waits for the next call, which is why some tests below call frame()
        // twice.
        VID_Frame();
        SCR_UpdateScreen();
    }
    std::string init() {
        print_capture capture;
        VID_Init();
        return capture.text();
    }
};

TEST_F(video_fixture, StartsTheRendererInItsWindow) {
    std::string out = init();
    EXPECT_TRUE(contains(out, "-------- [Loading Renderer] --------\n")) << out;
    EXPECT_TRUE(contains(out, "Maximum Texture Size: 2048x2048\n------------------------------------\n")) << out;
    EXPECT_TRUE(fake_window_now().window);
    EXPECT_EQ(viddef.width, 640);
    EXPECT_EQ(viddef.height, 480);
    // Checks that the screen is not left disabled once the renderer has started, since a leftover
    // count would keep frames from being drawn.
    EXPECT_EQ(cls.disable_screen, 0);
}

TEST_F(video_fixture, RestartsWhenAskedAndWhenTheModeChanges) {
    init();
    frame();
    EXPECT_EQ(fake_window_now().windows_created, 1) << "no restart without a reason";
    EXPECT_EQ(fake_window_now().swaps, 1) << "each frame is presented";

    run("vid_restart\n");
    frame();
    EXPECT_EQ(fake_window_now().windows_created, 2);
    // Two windows created and one destroyed means the old window went away and exactly one is
    // open.
    EXPECT_EQ(fake_window_now().windows_destroyed, 1);

    // A mode change is seen by the frame, which asks for the restart the
    // next frame carries out.
    run("gl_mode 4\n");
    frame();
    frame();
    EXPECT_EQ(fake_window_now().windows_created, 3);
    EXPECT_EQ(fake_window_now().width, 800);
    EXPECT_EQ(viddef.width, 800);

    // A latched variable takes its new value at the restart.
    run("gl_ext_multitexture 0\n");
    // The new value is typed but the old one is still in force, because the extension is probed
    // only when the renderer starts.
    EXPECT_STREQ(Cvar_String("gl_ext_multitexture"), "1");
    run("vid_restart\n");
    frame();
    EXPECT_STREQ(Cvar_String("gl_ext_multitexture"), "0");
}

TEST_F(video_fixture, WindowEvents) {
    init();
    // Closing the window quits.
    fake_window_now().pending_events.push_back([](const ws_event_sink* s) { s->close_requested(); });
    frame();
    // The frame only queues the quit as console text. It runs when the command buffer is next
    // executed, so without this line nothing would be recorded.
    Cbuf_Execute();
    EXPECT_EQ(quits.size(), 1u);

    // Moving it remembers the place without moving it back.
    fake_window_now().pending_events.push_back([](const ws_event_sink* s) { s->moved(100, 200); });
    frame();
    EXPECT_STREQ(Cvar_String("vid_xpos"), "100");
    EXPECT_STREQ(Cvar_String("vid_ypos"), "200");
    // The stored position comes from the window itself. Left marked as modified, it would be taken
    // for a setting by the player and the window would be moved to where it already is.
    EXPECT_EQ(Cvar_Find("vid_xpos")->modified, 0);

    // Setting the position moves it.
    run("vid_xpos 30\n");
    // The move happens as the command runs, with no frame() in between. Only x was set, so y keeps
    // the 200 remembered from the move event.
    EXPECT_EQ(fake_window_now().x, 30);
    EXPECT_EQ(fake_window_now().y, 200);

    // Alt+Enter toggles fullscreen, which restarts the renderer.
    fake_window_now().pending_events.push_back([](const ws_event_sink* s) { s->toggle_fullscreen(); });
    // The first frame delivers the event, which does no more than change vid_fullscreen. The
    // restart that opens the second window comes with the next frame.
    frame();
    EXPECT_STREQ(Cvar_String("vid_fullscreen"), "1");
    frame();
    EXPECT_EQ(fake_window_now().windows_created, 2);
    EXPECT_TRUE(fake_window_now().fullscreen) << "640x480 fullscreen takes the display's 1024x768";

    // Losing the focus in fullscreen minimises; with vid_flip_on_switch the
    // desktop's mode comes back until the window is active again.
    run("vid_flip_on_switch 1\n");
    fake_window_now().pending_events.push_back([](const ws_event_sink* s) { s->activated(false, false); });
    frame();
    EXPECT_EQ(fake_window_now().minimize_requests, 1);
    // The display leaves fullscreen while the renderer keeps running. The next event, with its
    // second argument true, brings the fullscreen mode back.
    EXPECT_FALSE(fake_window_now().fullscreen);
    fake_window_now().pending_events.push_back([](const ws_event_sink* s) { s->activated(false, true); });
    frame();
    EXPECT_TRUE(fake_window_now().fullscreen);

    run("vid_front\nvid_minimize\n");
    EXPECT_EQ(fake_window_now().front_requests, 1);
    // The count includes the request made when the focus was lost, so the command itself adds just
    // one.
    EXPECT_EQ(fake_window_now().minimize_requests, 2);
}

}  // namespace
