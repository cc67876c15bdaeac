// The client's screen over a recording renderer: the layout interpreter
// (every command, every checked index and its drop error, the if/endif
// skip, number fields), the view rectangle, the crosshair, centre prints,
// the loading plaque, the download meter, the graph's guards and the screen
// commands.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "host/host.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"

namespace {

// What the screen drew, one line a call: "pic num_1 12 20",
// "string hi 160 120 7 low", "fill 0 0 10 10 4", "tile x y w h", "scaled ch50
// x y 1.5 r g b a", "view x y w h flags", "begin", "end".
std::vector<std::string> drawn;

// Joins the parts with single spaces and drops the last one. Numbers take the stream's default
// form, so 1.5f reads "1.5" and 1.0f reads "1", which the expected lines rely on. At least one
// part is needed, or there would be no character to remove.
template <typename... T>
void record(T... parts) {
    std::ostringstream line;
    ((line << parts << ' '), ...);
    std::string text = line.str();
    text.pop_back();
    drawn.push_back(text);
}

// The name is put before the position, and the last argument is left out of the line, so the tests
// do not depend on it.
void rec_pic(int x, int y, const char* name, float) { record("pic", name, x, y); }
void rec_string(int x, int y, const char* text, int colour, float, bool high) {
    record("string", text, x, y, colour, high ? "high" : "low");
}
void rec_fill(int x, int y, int w, int h, int c) { record("fill", x, y, w, h, c); }
void rec_tile(int x, int y, int w, int h, const char*) { record("tile", x, y, w, h); }
void rec_scaled(int x, int y, float scale, const char* name, float r, float g, float b, float a) {
    record("scaled", name, x, y, scale, r, g, b, a);
}
// Records the rectangle and the flags; the rest of the view is not compared.
void rec_view(const render_view* v) { record("view", v->x, v->y, v->width, v->height, v->rdflags); }
void rec_begin(float) { record("begin"); }
void rec_end() { record("end"); }
// Every picture is 24 x 24 except the missing one.
void rec_size(int* w, int* h, const char* name) {
    // A size of -1 is how the renderer reports a picture it does not have.
    bool missing = !strcmp(name, "missing");
    *w = missing ? -1 : 24;
    *h = missing ? -1 : 24;
}
void rec_set_sky(const char* name, float rotate, const float axis[3]) {
    record("sky", name, rotate, axis[0], axis[1], axis[2]);
}

// Gives each test a started client whose renderer writes to drawn instead of a screen. The state
// is global, so SetUp builds it in a fixed order and TearDown takes the recorders out again.
struct screen_fixture : testing::Test {
    temp_dir dir;
    void SetUp() override {
        // argv takes writable strings, hence the arrays and a string's own buffer rather than
        // literals.
        std::string base = dir.path;
        char exe[] = "exe", set[] = "+set", basedir[] = "basedir";
        char* argv[] = {exe, set, basedir, base.data()};
        Com_Init(4, argv);
        CL_RegisterVariables();
        // Fills the whole renderer table first; the assignments below replace the calls of
        // interest, and the others stay with the null renderer. The other way round it would
        // overwrite the recorders.
        R_InstallNull();
        S_InstallNull();
        CL_ClearState();
        SCR_Init();
        re.DrawPic = rec_pic;
        re.DrawString = rec_string;
        re.DrawFill = rec_fill;
        re.DrawTileClear = rec_tile;
        re.DrawScaledPic = rec_scaled;
        re.DrawGetPicSize = rec_size;
        re.RenderFrame = rec_view;
        re.BeginFrame = rec_begin;
        re.EndFrame = rec_end;
        re.SetSky = rec_set_sky;
        // The expected coordinates follow from this size. The virtual 320 x 240 screen of xv and
        // yv is centred in it, so its corner is at (640 - 320) / 2 = 160 and (480 - 240) / 2 =
        // 120.
        viddef = {640, 480};
        // Without this flag the layout interpreter draws nothing, as the first layout test checks
        // at its end.
        cl.refresh_prepped = 1;
        cls.state = ca_active;
        cls.disable_screen = 0;
        // Last, so that a test's first look at the list holds nothing from the setup.
        drawn.clear();
    }
    void TearDown() override {
        SCR_Reset();
        // Takes the recorders out of the table, so code run after this test no longer adds to
        // drawn.
        R_InstallNull();
        viddef = {};
        host = host_hooks{};
    }
    // Runs a layout program; "" or the drop error's text.
    std::string layout(const char* program) {
        // Cleared for each program, so drawn afterwards holds the calls of this one, including
        // those made before an error.
        drawn.clear();
        try {
            SCR_ExecuteLayoutString(program);
        } catch (const com_abort&) {
            // A drop error unwinds as an exception. Its text is kept by the error code and fetched
            // here, which lets the tables compare errors and successes alike.
            return Com_ErrorMessage();
        }
        return "";
    }
    std::string run(const char* line) {
        print_capture out;
        Cmd_ExecuteLine(line);
        return out.text();
    }
    // Points into the client's current frame, where the layout commands read their numbers; a
    // write takes effect at the next layout call.
    int16_t* stats() { return cl.frame.playerstate.stats; }
};

using lines = std::vector<std::string>;

// Each row starts from a fresh cursor. xr and yb count from the right and bottom edges, so -50 and
// -30 give 590 and 450. cstring centres in 320 units: four characters of 8 leave (320 - 32) / 2 =
// 144.
TEST_F(screen_fixture, LayoutCommandsDrawWhereTheCursorSays) {
    Com_StrCopy(cl.configstrings[CS_IMAGES + 9], "i_health", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(cl.configstrings[CS_GENERAL + 3], "red team", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(cl.clientinfo[7].name, "Kira", MAX_QPATH);
    // Client 7 has a name but no icon of its own, so its block falls back on this one.
    Com_StrCopy(cl.baseclientinfo.iconname, "/players/male/grunt_i.pcx", MAX_QPATH);
    cl.playernum = 7;
    struct row {
        const char* program;
        lines expected;
    } rows[] = {
        {"xl 10 yt 20 string hi", {"string hi 10 20 7 low"}},
        {"xr -50 yb -30 string2 hi", {"string hi 590 450 7 high"}},
        {"xv 5 yv 6 string hi", {"string hi 165 126 7 low"}},
        {"xl 4 yt 4 pic 2", {"pic i_health 4 4"}},     // stat 2 holds picture 9
        {"xl 4 yt 4 pic 0", {}},                        // picture 0 has no name
        {"xl 1 yt 2 picn inventory", {"pic inventory 1 2"}},
        {"xl 1 yt 2 picn ../../../etc/passwd", {}},     // never a path from the server
        {"xl 1 yt 2 picn /etc/passwd", {}},
        {"xl 1 yt 2 picn \\x", {}},
        {"xl 10 yt 20 num 3 7", {"pic num_1 12 20", "pic num_2 28 20", "pic num_3 44 20"}},  // 1234: first 3
        {"xl 10 yt 20 num 3 8", {"pic num_minus 28 20", "pic num_5 44 20"}},                   // -5 right-aligned
        {"xl 10 yt 20 num 0 7", {}},
        {"xl 0 yt 0 stat_string 6", {"string red team 0 0 7 low"}},
        {"xl 0 yt 0 cstring abcd", {"string abcd 144 0 7 low"}},
        {"xv 0 yv 0 if 4 xv 10 pic 2 endif string hi", {"string hi 160 120 7 low"}},
        {"xv 0 yv 0 if 9 xv 10 endif string hi", {"string hi 170 120 7 low"}},
        {"if 4 string hi", {}},  // no " endif": the program ends
        {"nonsense 1 2 xl 3 yt 4 string x", {"string x 3 4 7 low"}},
        {"client 0 0 7 12 34 56",
         {"string Kira 192 120 7 high", "string Score:  192 128 7 low", "string 12 248 128 7 high",
          "string Ping:  34 192 136 7 low", "string Time:  56 192 144 7 low",
          "pic /players/male/grunt_i.pcx 160 120"}},
        {"ctf 0 0 7 5 1200", {"string   5 999 Kira         160 120 7 high"}},
    };
    // pic goes through two lookups: the stat gives 9, and picture 9 in the configstrings gives the
    // name. Stat 0 is still 0, whose picture has no name.
    stats()[2] = 9;
    // A zero makes "if 4" skip to its endif, so the cursor stays at 160; stat 9 holds 1, and there
    // xv 10 runs and moves it to 170.
    stats()[4] = 0;
    // stat_string reads a configstring number from the stat, counted from the start of the whole
    // table, hence the base in the sum.
    stats()[6] = CS_GENERAL + 3;
    // A field has room for its width in digits and drops the rest at the end. It starts 2 units in
    // and takes 16 per digit: 12, 28, 44.
    stats()[7] = 1234;
    // The minus sign takes a place, so "-5" fills two of three and starts at 10 + 2 + 16 = 28.
    stats()[8] = -5;
    stats()[9] = 1;
    for (const row& r : rows) {
        EXPECT_EQ(layout(r.program), "") << r.program;
        EXPECT_EQ(drawn, r.expected) << r.program;
    }
    cl.refresh_prepped = 0;
    EXPECT_EQ(layout("xl 1 yt 1 string hi"), "");
    EXPECT_TRUE(drawn.empty()) << "nothing before the level is registered";
}

TEST_F(screen_fixture, EveryIndexFromTheServerIsChecked) {
    // One past the last picture, 255, while 2080 below is one past the last configstring: the
    // limits themselves must be refused, not just wild values.
    stats()[3] = 256;
    // Stats are signed, so an upper bound alone would let this one index in front of the table.
    stats()[5] = -1;
    stats()[6] = 2080;
    struct row {
        const char* program;
        const char* error;
    } rows[] = {
        {"pic 40", "Bad stats index 40 in block 'pic' whilst parsing layout string"},
        {"pic -1", "Bad stats index -1 in block 'pic' whilst parsing layout string"},
        {"pic 3", "Bad picture index 256 in block 'pic' whilst parsing layout string"},
        {"pic 5", "Bad picture index -1 in block 'pic' whilst parsing layout string"},
        {"num 3 32", "Bad stats index 32 in block 'num' whilst parsing layout string"},
        {"stat_string 99", "Bad stats index 99 in block 'stat_string' whilst parsing layout string"},
        {"stat_string 6", "Bad stat_string index 2080 whilst parsing layout string"},
        {"stat_string 5", "Bad stat_string index -1 whilst parsing layout string"},
        {"if 32 endif", "Bad stats index 32 in block 'if' whilst parsing layout string"},
        {"client 0 0 256 0 0 0", "Bad client index 256 in block 'client' whilst parsing layout string"},
        {"client 0 0 -1 0 0 0", "Bad client index -1 in block 'client' whilst parsing layout string"},
        {"ctf 0 0 300 0 0", "Bad client index 300 in block 'ctf' whilst parsing layout string"},
        {"pic", "Bad picture index 999 in block 'pic' whilst parsing layout string"},  // no argument: stat 0
    };
    // A missing argument reads as 0, a valid stat number. The error has to come from the value in
    // that stat, so the two checks are seen to be separate.
    stats()[0] = 999;
    for (const row& r : rows) EXPECT_EQ(layout(r.program), r.error) << r.program;
}

TEST_F(screen_fixture, HealthAmmoAndArmourFields) {
    struct row {
        int health, ammo, armour, flashes, serverframe;
        lines expected;
    } rows[] = {
        {100, 50, 0, 0, 0, {"pic num_1 2 0", "pic num_0 18 0", "pic num_0 34 0", "pic num_5 18 0", "pic num_0 34 0"}},
        {20, 3, 0, 0, 0, {"pic num_2 18 0", "pic num_0 34 0", "pic num_3 34 0"}},
        {20, 3, 0, 0, 4, {"pic anum_2 18 0", "pic anum_0 34 0", "pic anum_3 34 0"}},  // flashing every 4 frames
        {0, -1, 0, 0, 0, {"pic anum_0 34 0"}},                                          // dead; no ammo drawn
        {-5, 0, 7, 7, 0,
         {"pic field_3 0 0", "pic anum_minus 18 0", "pic anum_5 34 0", "pic field_3 0 0", "pic num_0 34 0",
          "pic field_3 0 0", "pic num_7 34 0"}},
    };
    // All four stats are written for each row, so nothing is left over from the one before. The
    // fields share one cursor and draw over each other, and the expected order is that of hnum,
    // anum and rnum in the program.
    for (const row& r : rows) {
        stats()[STAT_HEALTH] = static_cast<int16_t>(r.health);
        stats()[3] = static_cast<int16_t>(r.ammo);
        stats()[5] = static_cast<int16_t>(r.armour);
        // The value 7 sets the bits of all three fields, which puts the picture field_3 behind
        // each number.
        stats()[15] = static_cast<int16_t>(r.flashes);
        cl.frame.serverframe = r.serverframe;
        EXPECT_EQ(layout("hnum anum rnum"), "");
        EXPECT_EQ(drawn, r.expected) << r.health << " " << r.ammo << " " << r.armour;
    }
}

// The width is cut to a multiple of 8 and the height to an even number before centring. For 1366 x
// 768 at 90: 1229 becomes 1224 and 691 becomes 690, leaving (1366 - 1224) / 2 = 71 and (768 - 690)
// / 2 = 39.
TEST_F(screen_fixture, ViewRectangleFromViewsize) {
    struct row {
        int width, height;
        const char* size;
        screen_rect expected;
    } rows[] = {
        {640, 480, "95", {16, 12, 608, 456}},
        {640, 480, "100", {0, 0, 640, 480}},
        {640, 480, "10", {192, 144, 256, 192}},  // held at 40
        {1366, 768, "90", {71, 39, 1224, 690}},
    };
    for (const row& r : rows) {
        viddef = {r.width, r.height};
        Cvar_Set("viewsize", r.size);
        SCR_CalcVrect();
        const screen_rect& v = SCR_ViewRect();
        EXPECT_EQ(v.x, r.expected.x) << r.size;
        EXPECT_EQ(v.y, r.expected.y) << r.size;
        EXPECT_EQ(v.width, r.expected.width) << r.size;
        EXPECT_EQ(v.height, r.expected.height) << r.size;
    }
    // Read back without another calculation in between, so the limit must act on the variable
    // itself, not just on the rectangle.
    Cvar_Set("viewsize", "250");
    EXPECT_STREQ(Cvar_String("viewsize"), "100");
    // The steps are 10 wide and end at the limits: 85, 95, then 100 instead of 105; below, 55, 45,
    // then 40 instead of 35.
    Cvar_Set("viewsize", "85");
    run("sizeup");
    EXPECT_STREQ(Cvar_String("viewsize"), "95");
    run("sizeup");
    EXPECT_STREQ(Cvar_String("viewsize"), "100");
    Cvar_Set("viewsize", "55");
    run("sizedown");
    EXPECT_STREQ(Cvar_String("viewsize"), "45");
    run("sizedown");
    EXPECT_STREQ(Cvar_String("viewsize"), "40");
}

TEST_F(screen_fixture, AFrameDrawsTheViewTheHudAndTheBorderInOrder) {
    Cvar_Set("viewsize", "50");
    // These overlays would add strings of their own to the exact lists below.
    Cvar_Set("cl_fps", "0");
    Cvar_Set("cl_maptime", "0");
    Cvar_Set("cl_clock", "0");
    // The bar lies outside the half-size view, at y 480 - 24 = 456, and so gives the border
    // something to clean up.
    Com_StrCopy(cl.configstrings[CS_STATUSBAR], "xl 0 yb -24 picn bar", MAX_CONFIGSTRING_CHARS);
    cl.frame.valid = 1;
    SCR_UpdateScreen();
    // The view's rectangle, without a world model the entities only.
    lines expected = {"begin", "view 160 120 320 240 2", "pic bar 0 456", "end"};
    EXPECT_EQ(drawn, expected);
    // The next frame refills the border where the last one drew (the view
    // and the picture): below the view down to the picture's bottom, then
    // left of the view; nothing above it or to its right was touched.
    drawn.clear();
    // The touched area runs from the bar's left edge, 0, to the view's right edge, 480, and from
    // the view's top, 120, to 480. Taking out the view leaves 120 rows below it and 160 columns to
    // its left.
    SCR_UpdateScreen();
    expected = {"begin", "tile 0 360 480 120", "tile 0 120 160 240", "view 160 120 320 240 2", "pic bar 0 456", "end"};
    EXPECT_EQ(drawn, expected);

    // Only the picture below the view was touched: one band, no side band
    // of negative height.
    Cvar_Set("viewsize", "50");
    // An invalid frame stops the view from being drawn, while the status bar still is.
    cl.frame.valid = 0;
    drawn.clear();
    SCR_UpdateScreen();  // the view's area leaves the dirty rectangles
    SCR_UpdateScreen();
    SCR_UpdateScreen();
    drawn.clear();
    SCR_UpdateScreen();
    // The dirty area has shrunk to the 24 x 24 picture, and that is the whole refill.
    expected = {"begin", "tile 0 456 24 24", "pic bar 0 456", "end"};
    EXPECT_EQ(drawn, expected);

    // With the plaque up nothing is drawn until it times out.
    drawn.clear();
    // The field holds the time the plaque went up, so the current time means it has just begun and
    // is far from its limit.
    cls.disable_screen = static_cast<int32_t>(Sys_ClockMs());
    SCR_UpdateScreen();
    EXPECT_TRUE(drawn.empty());
}

TEST_F(screen_fixture, CrosshairIsHeldInRangeAndColouredByHealth) {
    Cvar_Set("crosshair", "70");
    SCR_UpdateScreen();
    EXPECT_STREQ(Cvar_String("crosshair"), "50");
    bool seen = false;
    // Compares the beginning of the line only. A 24 x 24 picture is centred at (640 - 24) / 2 =
    // 308 and (480 - 24) / 2 = 228.
    for (const std::string& line : drawn) seen |= line.rfind("scaled ch50 308 228 1.5 0 1 0 1", 0) == 0;
    EXPECT_TRUE(seen) << "ch50 centred in the view in green";

    struct row {
        int health;
        // The colour goes from black at 0 through red and yellow to white at 100. Health 45 gives
        // half green, and 80 gives a blue of 14 * 0.0303, about 0.42; the tolerance allows for
        // rounding in such fractions.
        float r, g, b;
    } rows[] = {{45, 1, 0.5f, 0}, {0, 0, 0, 0}, {100, 1, 1, 1}, {80, 1, 1, 14 * 0.030303031f}, {20, 1, 0, 0}};
    for (const row& r : rows) {
        float c[3];
        SCR_CrosshairColour(r.health, c);
        EXPECT_NEAR(c[0], r.r, 1e-5) << r.health;
        EXPECT_NEAR(c[1], r.g, 1e-5) << r.health;
        EXPECT_NEAR(c[2], r.b, 1e-5) << r.health;
    }
}

TEST_F(screen_fixture, CentrePrintsAreTrimmedEchoedOnceAndFade) {
    // The print notes this time as its start; the rows below are measured from it.
    cls.realtime = 10000;
    std::string out;
    {
        print_capture capture;
        SCR_CenterPrint("\n\nFIGHT  \n");
        out = capture.text();
    }
    EXPECT_STREQ(SCR_CentreText(), "FIGHT");
    // A bar of 40 (the smallest echo width), the word centred, the bar again.
    std::string bar = "\n\x1d" + std::string(38, '\x1e') + "\x1f\n\n";
    // The bar is 38 middle characters and two ends. The indent is (40 - 5) / 2 = 17, rounded down.
    EXPECT_EQ(out, bar + std::string(17, ' ') + "FIGHT\n" + bar);
    {
        print_capture capture;
        SCR_CenterPrint("FIGHT");
        EXPECT_EQ(capture.text(), "") << "the same text renews its time only";
    }
    // The text stays for 2500 ms and the end is exclusive: 12499 still shows it and 12500 does
    // not.
    struct row {
        int realtime;
        bool drawn;
    } rows[] = {{10000, true}, {12000, true}, {12499, true}, {12500, false}};
    for (const row& r : rows) {
        drawn.clear();
        cls.realtime = r.realtime;
        SCR_UpdateScreen();
        bool seen = false;
        // Five characters of 8 are 40 wide, so the line starts at (640 - 40) / 2 = 300.
        for (const std::string& line : drawn) seen |= line == "string FIGHT 300 168 7 low";
        EXPECT_EQ(seen, r.drawn) << r.realtime;
    }
    EXPECT_EQ(run("centerprint"), "usage: centerprint <text>\n");
}

// The refusals come first because a plaque that is up would leave disable_screen set, and the
// checks for 0 could no longer tell them apart.
TEST_F(screen_fixture, TheLoadingPlaqueRespectsTheConsoleAndDeveloperAndTimesOut) {
    cls.state = ca_connected;
    cls.key_dest = DEST_CONSOLE;
    SCR_BeginLoadingPlaque();
    EXPECT_EQ(cls.disable_screen, 0) << "not with the console open";
    cls.key_dest = DEST_GAME;
    Cvar_Set("developer", "1");
    SCR_BeginLoadingPlaque();
    EXPECT_EQ(cls.disable_screen, 0) << "not with developer set";
    Cvar_Set("developer", "0");
    SCR_BeginLoadingPlaque();
    EXPECT_NE(cls.disable_screen, 0);
    bool picture = false;
    for (const std::string& line : drawn) picture |= line == "pic loading 308 228";
    EXPECT_TRUE(picture) << "the loading picture is drawn once before the screen stops";

    // disable_screen holds the start time in milliseconds, so the clock is put one past the two
    // minutes allowed. The next update must then print the message and release the screen.
    Sys_SetManualClock(static_cast<unsigned>(cls.disable_screen) + 120001);
    print_capture capture;
    SCR_UpdateScreen();
    EXPECT_EQ(capture.text(), "Loading plaque timed out.\n");
    EXPECT_EQ(cls.disable_screen, 0);
}

TEST_F(screen_fixture, TheDownloadMeterHoldsThePercentInRange) {
    cls.state = ca_connected;
    // The meter shows the name without its directory.
    Com_StrCopy(cls.downloadname, "maps/arena.bsp", sizeof cls.downloadname);
    struct row {
        int percent;
        const char* text;
    } rows[] = {
        {250, "arena.bsp [====================] 100%"},
        {-7, "arena.bsp [                    ] 0%"},
        {45, "arena.bsp [=========           ] 45%"},
    };
    for (const row& r : rows) {
        // The bar has 20 places of 5 percent, so 45 fills 9. Both the bar and the figure use the
        // limited value: 250 fills all 20 and reads 100%, and -7 leaves it empty at 0%.
        cls.downloadpercent = r.percent;
        drawn.clear();
        SCR_UpdateScreen();
        bool seen = false;
        for (const std::string& line : drawn) seen |= line == std::string("string ") + r.text + " 8 468 7 low";
        EXPECT_TRUE(seen) << r.percent;
    }
}

TEST_F(screen_fixture, TheGraphSurvivesAZeroHeightAndForgedDropCounts) {
    Cvar_Set("netgraph", "1");
    // The height serves as a divisor when values are scaled into the graph, so zero has to be
    // dealt with before that.
    Cvar_Set("graphheight", "0");
    cls.netchan.dropped = 2000000000;  // from a forged packet header
    // Adds graph samples for dropped packets, so the count has to be bounded; taken as it stands,
    // it would mean two billion turns of the loop.
    CL_AddNetgraph();
    SCR_DebugGraph(5, 4);
    SCR_UpdateScreen();
    int fills = 0;
    for (const std::string& line : drawn) fills += line.rfind("fill", 0) == 0;
    EXPECT_EQ(fills, 640) << "one column per view column";
}

// With no argument the command prints its usage and the current sky; the second time it shows the
// name last set.
TEST_F(screen_fixture, SkyCommand) {
    Com_StrCopy(cl.configstrings[CS_SKY], "unit1_", MAX_CONFIGSTRING_CHARS);
    EXPECT_EQ(run("sky"), "Usage: sky <basename> <rotate> <axis x y z>\nCurrent:  Map default: unit1_\n");
    run("sky space 10 1 0 0");
    // A bare name takes the defaults, no rotation and the z axis, and does not keep the 10 and the
    // x axis given just before.
    run("sky night");
    EXPECT_EQ(drawn, (lines{"sky space 10 1 0 0", "sky night 0 0 0 1"}));
    EXPECT_EQ(run("sky"), "Usage: sky <basename> <rotate> <axis x y z>\nCurrent: night Map default: unit1_\n");
}

}  // namespace
