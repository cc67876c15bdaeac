// Player movement: the stated edge cases with small worlds given as
// callbacks, and movement scenarios on maps built in code and loaded into
// the collision model.
#include <cmath>

#include "tests/unit/cm_test_util.h"

using namespace cm_test;

namespace {

// Turns degrees into the 16-bit angle of a command, where 65536 is a full turn. The mask makes the
// value wrap: 90 gives 16384, while 270 gives 49152, which an int16_t holds as -16384, the same
// direction.
int16_t angle_short(float degrees) { return int16_t(int(degrees * 65536.0f / 360.0f) & 0xffff); }

// ---- the collision model as the movement's world ----

trace cm_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    // The callback receives start, mins, maxs, end, but CM_BoxTrace wants both end points first,
    // so the order changes here. Node 0 is the root of the loaded world's tree.
    trace t = CM_BoxTrace(start, end, mins, maxs, 0, MASK_PLAYERSOLID);
    // The movement code files what it hits by entity, and the collision model knows only geometry,
    // so a hit or a start in solid is credited to the world. The touch list test depends on this.
    if (t.fraction < 1 || t.startsolid) t.ent = world_edict();
    return t;
}
int32_t cm_contents(const float p[3]) { return CM_PointContents(p, 0); }

// One simulated player. The state in pm.s carries over from step to step as it would between real
// commands, so a test may set velocity, flags or timers directly and then step on from there.
struct mover {
    pmove_context pm{};
    pmove_params params{0, 0, 1.0f};
    mover(float x, float y, float z) {
        // Origins are kept in whole eighths of a unit and the cast drops any finer part: 24.125
        // becomes 193. Starting heights in these tests are therefore multiples of 0.125 where the
        // exact spot matters.
        pm.s.origin[0] = int16_t(x * 8), pm.s.origin[1] = int16_t(y * 8), pm.s.origin[2] = int16_t(z * 8);
        pm.s.gravity = 800;
        pm.trace = cm_trace;
        pm.pointcontents = cm_contents;
    }
    void step(int forward, int side, int up, float yaw = 0, float pitch = 0, uint8_t msec = 16) {
        // The command is rebuilt from nothing on each step, so no button or angle of the last one
        // lingers. With the default msec, a step lasts 0.016 s.
        pm.cmd = usercmd{};
        pm.cmd.msec = msec;
        pm.cmd.forwardmove = int16_t(forward);
        pm.cmd.sidemove = int16_t(side);
        pm.cmd.upmove = int16_t(up);
        pm.cmd.angles[0] = angle_short(pitch);
        pm.cmd.angles[1] = angle_short(yaw);
        Pmove(&pm, &params);
    }
    void run(int frames, int forward, int side, int up, float yaw = 0, float pitch = 0) {
        for (int i = 0; i < frames; i++) step(forward, side, up, yaw, pitch);
    }
    float x() const { return pm.s.origin[0] * 0.125f; }
    float y() const { return pm.s.origin[1] * 0.125f; }
    float z() const { return pm.s.origin[2] * 0.125f; }
    bool on_ground() const { return pm.s.pm_flags & PMF_ON_GROUND; }
};

// Writes the built map to a game directory of its own and loads it. The collision model is global,
// so a new world_map replaces the previous one, and it must exist before a mover that uses the cm_
// callbacks takes its first step.
struct world_map {
    game_dir g;
    explicit world_map(const cm_maps::map& m) {
        g.write_map("w", cm_maps::build(m));
        CM_LoadMap("", false, nullptr);  // never reuse the previous row's map
        EXPECT_EQ(load_message("maps/w.bsp"), "");
    }
};

// A large slab whose top is at z 0. The player's box reaches 24 units below its origin, so a
// standing player has z near 24, and the usual start of 24.125 is one grid step above contact.
cm_maps::map floor_map() {
    cm_maps::map m;
    m.world.push_back(cm_maps::box(-2048, -2048, -64, 2048, 2048, 0));
    return m;
}

TEST(PmoveScenario, WalkingIntoAWallSlidesAlongIt) {
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(128, -1024, 0, 144, 1024, 256));
    world_map w(m);
    mover p(0, 0, 24.125f);
    p.run(5, 0, 0, 0);
    ASSERT_TRUE(p.on_ground());
    // Yaw 45 splits the push evenly between x and y. The wall takes the x part away, and 90 steps
    // (1.44 s) leave enough time to reach it and then slide.
    p.run(90, 400, 0, 0, 45);  // diagonally into the wall
    // The box is 16 units wide on each side of the origin, so contact with the wall face at 128
    // stops the origin at 112. The next check allows a quarter unit of gap.
    EXPECT_LE(p.x(), 128 - 16);
    EXPECT_GT(p.x(), 128 - 16 - 0.25f);
    EXPECT_GT(p.y(), 150);  // still moving along it
    EXPECT_LE(std::abs(p.pm.s.velocity[0]), 8);  // the overbounce pushes off by a hair
    EXPECT_GT(p.pm.s.velocity[1], 100 * 8);
    EXPECT_TRUE(p.on_ground());
}

TEST(PmoveScenario, StepsUpToEighteenUnitsAreClimbed) {
    // 18 is the highest step that can be climbed and 19 the first that can't, so these two rows
    // pin the limit itself. The others show that it holds on both sides.
    struct row {
        float height;
        bool climbed;
    } rows[] = {{8, true}, {16, true}, {18, true}, {19, false}, {20, false}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.height);
        cm_maps::map m = floor_map();
        m.world.push_back(cm_maps::box(64, -256, 0, 512, 256, r.height));
        world_map w(m);
        mover p(0, 0, 24.125f);
        p.run(5, 0, 0, 0);
        p.run(60, 400, 0, 0);
        if (r.climbed) {
            // The block starts at x 64, so 150 means the player is well on top of it and not
            // merely leaning over its edge.
            EXPECT_GT(p.x(), 150);
            EXPECT_NEAR(p.z(), r.height + 24, 0.25f);
            EXPECT_TRUE(p.on_ground());
        } else {
            EXPECT_LE(p.x(), 64 - 16);
            EXPECT_NEAR(p.z(), 24, 0.25f);
        }
    }
}

TEST(PmoveScenario, AJumpRisesAndLands) {
    world_map w(floor_map());
    mover p(0, 0, 24.125f);
    p.run(5, 0, 0, 0);
    float ground = p.z();
    p.step(0, 0, 200);
    // In numbers: 270 - 12.8 = 257.2 units/s, or 2057.6 eighths, cut to 2057. Gravity has thus
    // already acted for one frame within the step that jumps.
    EXPECT_EQ(p.pm.s.velocity[2], 2057);  // trunc((270 - 800 * 0.016) * 8)
    EXPECT_FALSE(p.on_ground());
    EXPECT_TRUE(p.pm.s.pm_flags & PMF_JUMP_HELD);
    float top = p.z();
    int frames = 0;
    // The limit of 200 steps, 3.2 s, ends the loop if the player never lands; the frame count
    // check below then fails instead of the test hanging.
    while (!p.on_ground() && frames < 200) {
        p.step(0, 0, 0);
        top = std::max(top, p.z());
        frames++;
    }
    // v^2 / 2g and 2v / g, less what the 1/8 grid and the frame steps take
    EXPECT_NEAR(top - ground, 270.0f * 270.0f / 1600.0f, 4.0f);
    // The formulas give a rise of 45.6 units and a flight of 0.675 s, which is 42.2 steps of 16
    // ms. The jump step itself is not in the count, one more reason for the tolerance of 4.
    EXPECT_NEAR(frames, 2 * 270 / 800.0 / 0.016, 4);
    EXPECT_NEAR(p.z(), ground, 0.125f);
    EXPECT_EQ(p.pm.s.velocity[2], 0);
}

TEST(PmoveScenario, ALadderIsClimbed) {
    struct row {
        const char* what;
        int forward, up;
        // Positive pitch looks down, so 330, the same as -30, looks up.
        float pitch;
        bool climbs;
    } rows[] = {
        {"looking up, forward", 200, 0, 330, true},
        {"level, jump held", 200, 200, 0, true},
        {"looking down, forward", 200, 0, 30, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        cm_maps::map m = floor_map();
        m.world.push_back(cm_maps::box(64, -64, 0, 80, 64, 512, CONTENTS_LADDER | CONTENTS_SOLID));
        world_map w(m);
        // The front of the box starts at x 56, 8 units short of the ladder, so the player must
        // first walk up to it. The brush is solid too, which is why a climber stays at x 48 or
        // less.
        mover p(40, 0, 24.125f);
        p.run(5, 0, 0, 0);
        p.run(60, r.forward, 0, r.up, 0, r.pitch);
        if (r.climbs) {
            EXPECT_GT(p.z(), 24 + 150);
            EXPECT_LE(p.x(), 64 - 16);
        } else {
            EXPECT_NEAR(p.z(), 24, 0.25f);
        }
    }
}

TEST(PmoveScenario, SwimmingUpAndSinking) {
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(-256, -256, 0, 256, 256, 256, CONTENTS_WATER));
    world_map w(m);
    mover p(0, 0, 100);
    // The water level and type are results of a move, so one step has to run before they can be
    // read.
    p.step(0, 0, 0);
    EXPECT_EQ(p.pm.waterlevel, 3);
    EXPECT_EQ(p.pm.watertype, CONTENTS_WATER);
    float start = p.z();
    p.run(30, 0, 0, 0);  // no input: a slow drift down
    EXPECT_LT(p.z(), start - 2);
    EXPECT_GT(p.z(), start - 40);
    float low = p.z();
    p.run(60, 0, 0, 200);
    EXPECT_GT(p.z(), low + 60);
    // Level 3 means the eyes are under water. Level 2 is accepted as well, since a swimmer who has
    // reached the surface may have them above it.
    EXPECT_GE(p.pm.waterlevel, 2);
}

TEST(PmoveScenario, AWaterJumpLeavesThePoolOntoTheLedge) {
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(-256, -256, 0, 256, 256, 40, CONTENTS_WATER));
    m.world.push_back(cm_maps::box(256, -256, 0, 512, 256, 40));
    world_map w(m);
    mover p(150, 0, 24.125f);
    p.run(5, 0, 0, 0);
    // Standing on the bottom puts the eyes at 24 + 22 = 46, above the surface at 40, while the
    // middle of the body is below it. That is level 2, wading deep enough for a water jump.
    EXPECT_EQ(p.pm.waterlevel, 2);
    bool jumped = false;
    for (int i = 0; i < 120; i++) {
        p.step(400, 0, 0);
        // The flag is set only for part of the jump, so it is looked at after each step; by the
        // end of the loop it would be gone.
        if (p.pm.s.pm_flags & PMF_TIME_WATERJUMP) jumped = true;
    }
    EXPECT_TRUE(jumped);
    // The ledge begins at 256, so past 272 the whole box is over it and no part hangs over the
    // water.
    EXPECT_GT(p.x(), 256 + 16);
    EXPECT_NEAR(p.z(), 40 + 24, 0.25f);
    EXPECT_EQ(p.pm.waterlevel, 0);
    EXPECT_TRUE(p.on_ground());
}

TEST(PmoveScenario, SlopesSteeperThanTheLimitAreSlidDown) {
    struct row {
        // The z part of the ramp's unit normal, which is the cosine of its angle: 0.866 is 30
        // degrees, 0.75 about 41, 0.6 about 53 and 0.5 is 60. The walkable limit lies between the
        // middle two.
        float normal_z;
        bool slides;
    } rows[] = {{0.866f, false}, {0.75f, false}, {0.6f, true}, {0.5f, true}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.normal_z);
        float s = std::sqrt(1 - r.normal_z * r.normal_z), tan = s / r.normal_z;
        cm_maps::map m = floor_map();
        // The slope reaches 400 * tan at the far end. The box is 8 units taller, so its flat top
        // lies above the slanted plane and the plane alone forms the surface.
        cm_maps::brush ramp = cm_maps::box(0, -256, 0, 400, 256, 400 * tan + 8);
        ramp.sloped = true;  // below z = x * tan
        // With distance 0 the plane is -s * x + normal_z * z = 0, hence z = x * tan. For normal_z
        // 0.6, s is 0.8 and the ramp rises 1.333 units per unit of x.
        ramp.slope_normal[0] = -s, ramp.slope_normal[1] = 0, ramp.slope_normal[2] = r.normal_z;
        ramp.slope_dist = 0;
        m.world.push_back(ramp);
        world_map w(m);
        // The uphill bottom edge of the box, at x 200 + 16, is what meets the ramp first. Its
        // height there is 216 * tan, then 24 up to the origin and 2 units of clearance. For
        // normal_z 0.6 that is 288 + 26 = 314.
        mover p(200, 0, 216 * tan + 24 + 2);
        bool ever_on_ground = false;
        for (int i = 0; i < 40; i++) {
            p.step(0, 0, 0);
            // Ground contact counts only well up the ramp. Near its foot at x 0 a sliding player
            // comes to the flat floor, which is walkable and would spoil the result.
            if (p.x() > 40 && p.on_ground()) ever_on_ground = true;
        }
        if (r.slides) {
            EXPECT_LT(p.x(), 200 - 20);
            EXPECT_FALSE(ever_on_ground);
        } else {
            EXPECT_NEAR(p.x(), 200, 10.0f);  // the landing itself slides a little
            EXPECT_TRUE(p.on_ground());
        }
    }
}

TEST(PmoveScenario, DuckingLowersTheBoxAndStandsUpWhenThereIsRoom) {
    cm_maps::map m = floor_map();
    // The gap is 40 units high. A standing box is 24 + 32 = 56 tall and can't enter; a ducked one
    // is 24 + 4 = 28 and fits.
    m.world.push_back(cm_maps::box(64, -256, 40, 512, 256, 64));  // a low ceiling ahead
    world_map w(m);
    mover p(0, 0, 24.125f);
    p.run(5, 0, 0, 0);
    p.run(120, 400, 0, -100);  // crawl in under it
    EXPECT_TRUE(p.pm.s.pm_flags & PMF_DUCKED);
    EXPECT_EQ(p.pm.maxs[2], 4);
    EXPECT_EQ(p.pm.viewheight, -2);
    EXPECT_GT(p.x(), 120);
    EXPECT_LT(p.x(), 0 + 100.0f * 120 * 0.016f + 1);  // duck speed cap
    // This command no longer asks to duck, but the player must stay ducked because the standing
    // box would be inside the ceiling.
    p.step(0, 0, 0);  // no room to stand here
    EXPECT_TRUE(p.pm.s.pm_flags & PMF_DUCKED);
    p.run(200, -400, 0, -100);  // back out
    p.step(0, 0, 0);
    EXPECT_FALSE(p.pm.s.pm_flags & PMF_DUCKED);
    EXPECT_EQ(p.pm.viewheight, 22);
}

TEST(PmoveScenario, SlickFloorsAndConveyors) {
    cm_maps::map m = floor_map();
    // The last argument of the ice box below, 1, is the index of this surface, so the two must
    // stay in step if more surfaces are added before it.
    m.surfaces.push_back(cm_maps::surface{"base/ice", SURF_SLICK});
    m.world.push_back(cm_maps::box(-2048, 512, -64, 2048, 1024, 1, CONTENTS_SOLID, 1));  // ice
    m.world.push_back(cm_maps::box(-2048, -1024, -64, 2048, -512, 1, CONTENTS_SOLID | CONTENTS_CURRENT_0));
    world_map w(m);

    // The two strips stand 1 unit above the common floor so that the player rests on them and not
    // on it; their movers start 1 unit higher for that reason.
    mover plain(0, 0, 24.125f), ice(0, 768, 25.125f), belt(0, -768, 25.125f);
    for (mover* p : {&plain, &ice, &belt}) {
        p->run(5, 0, 0, 0);
        // The speed is set after settling and no input follows, so what happens to it is due to
        // the floor alone.
        p->pm.s.velocity[0] = 300 * 8;
        p->run(40, 0, 0, 0);
    }
    EXPECT_EQ(plain.pm.s.velocity[0], 0);  // friction stopped it
    EXPECT_LT(plain.x(), 100);
    EXPECT_EQ(ice.pm.s.velocity[0], 300 * 8);
    // A step covers 4.8 units, or 38.4 eighths, of which 38 are kept. Forty steps of 4.75 make 190
    // instead of 192.
    EXPECT_GT(ice.x(), 300 * 40 * 0.016f - 4);  // less the grid's truncation
    belt.run(60, 0, 0, 0);
    // By now the plain floor would have stopped the initial 300 long ago, so the speed that is
    // left comes from the belt.
    EXPECT_GT(belt.pm.s.velocity[0], 90 * 8);  // carried along +x
}

// A current in the water carries a swimmer that gives no input.
TEST(PmoveScenario, AWaterCurrentCarriesTheSwimmer) {
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(-1024, -256, 0, 1024, 256, 256, CONTENTS_WATER | CONTENTS_CURRENT_90));
    world_map w(m);
    mover p(0, 0, 100);
    p.run(60, 0, 0, 0);
    EXPECT_EQ(p.pm.waterlevel, 3);
    EXPECT_GT(p.y(), 20) << "carried along +y";
    EXPECT_NEAR(p.x(), 0, 1);
}

// The touch list holds what the move met: the ground it stands on, and a
// wall it walks into; nothing while falling through open space.
TEST(PmoveScenario, TheTouchListNamesWhatTheMoveMet) {
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(128, -1024, 0, 144, 1024, 256));
    world_map w(m);
    mover falling(-512, 0, 512);
    falling.step(0, 0, 0);
    EXPECT_EQ(falling.pm.numtouch, 0);

    mover p(0, 0, 24.125f);
    p.run(5, 0, 0, 0);
    p.step(0, 0, 0);
    // The count for a player who only stands serves as the baseline for the wall check below.
    int standing = p.pm.numtouch;
    EXPECT_GE(standing, 1) << "the ground";
    for (int i = 0; i < 60 && p.x() < 128 - 16 - 0.25f; i++) p.step(400, 0, 0);
    // The list covers a single move. The loop can end as soon as the player is within a quarter
    // unit of the wall, so one more push makes sure that the last move meets it.
    p.step(400, 0, 0);
    EXPECT_GT(p.pm.numtouch, standing) << "the wall as well";
    // Floor and wall both belong to the world, so the same entity is listed more than once and
    // only the count tells them apart.
    for (int i = 0; i < p.pm.numtouch; i++) EXPECT_EQ(p.pm.touchents[i], world_edict()) << i;
}

// While the teleport timer runs the player does not move and looks only
// along the command's yaw.
TEST(PmoveScenario, TheTeleportPauseHoldsThePlayer) {
    world_map w(floor_map());
    mover p(0, 0, 24.125f);
    p.run(5, 0, 0, 0);
    p.pm.s.pm_flags |= PMF_TIME_TELEPORT;
    p.pm.s.pm_time = 50;  // 8 ms units: 400 ms
    p.pm.s.velocity[0] = 300 * 8;
    float x = p.x();
    p.step(400, 0, 0, 90, 30);
    // Neither the forward input nor the 300 units/s already in the state may move the player
    // during the pause.
    EXPECT_EQ(p.x(), x);
    EXPECT_NEAR(p.pm.viewangles[1], 90, 0.01f);
    EXPECT_EQ(p.pm.viewangles[0], 0) << "no pitch while teleporting";
    // A 16 ms step takes 2 units off the timer. After the step above 48 remain, so about 24 of
    // these 60 steps still wait and the rest walk along +y.
    p.run(60, 400, 0, 0, 90);  // the timer runs out, then the walk begins
    EXPECT_FALSE(p.pm.s.pm_flags & PMF_TIME_TELEPORT);
    EXPECT_GT(p.y(), 20);
}

TEST(PmoveScenario, TheSameCommandsGiveTheSameStatesOnEveryRun) {
    cm_maps::map m = floor_map();
    // A step at the climbing limit, a wall and a pool, so that the random walk can meet climbing,
    // sliding and swimming as well as plain ground.
    m.world.push_back(cm_maps::box(64, -256, 0, 512, 256, 18));
    m.world.push_back(cm_maps::box(-300, 300, 0, 300, 316, 200));
    m.world.push_back(cm_maps::box(-256, -700, 0, 256, -400, 40, CONTENTS_WATER));
    world_map w(m);
    // Each call starts a new player with the same seed on the map that is already loaded. Any
    // difference between two calls must come from state left behind elsewhere, such as in the
    // collision model.
    auto run = [](std::vector<pmove_state>& out) {
        mover p(0, 0, 24.125f);
        // Unsigned arithmetic wraps at 32 bits by definition, so this sequence is the same on
        // every platform.
        uint32_t seed = 12345;
        for (int i = 0; i < 600; i++) {
            seed = seed * 1664525u + 1013904223u;
            int forward = int((seed >> 8) % 801) - 400, side = int((seed >> 12) % 801) - 400;
            // About one command in seven jumps, and about one in nine of the others ducks.
            int up = (seed >> 20) % 7 == 0 ? 200 : ((seed >> 23) % 9 == 0 ? -200 : 0);
            float yaw = float(i * 7 % 360), pitch = float(int((seed >> 4) % 120) - 60);
            // The top four bits of the seed vary the step length from 8 to 23 ms, so rounding is
            // exercised at different frame times.
            p.step(forward, side, up, yaw, pitch, uint8_t(8 + (seed >> 28)));
            out.push_back(p.pm.s);
        }
    };
    std::vector<pmove_state> a, b;
    run(a);
    // unrelated queries in between change nothing
    float s[3] = {0, 0, 100}, e[3] = {500, 500, -100};
    for (int i = 0; i < 50; i++) CM_BoxTrace(s, e, vec3_origin, vec3_origin, 0, -1);
    run(b);
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(pmove_state)), 0);
    // and the run went somewhere
    EXPECT_NE(std::memcmp(&a.front(), &a.back(), sizeof(pmove_state)), 0);
}

#ifdef T2_HAVE_MAPC
// The same scenarios on the compiled sample map "pool": stairs, ramps, the
// ladder, the pool with its ledge and the slippery patch.
TEST(PmoveScenario, OnThePoolSampleMap) {
    game_dir g;
    load_sample(g, "pool");
    struct stairs {
        float y, top;
        bool climbed;
    } rows[] = {{208, 64, true}, {336, 72, true}, {448, 20, false}};
    for (const stairs& r : rows) {
        SCOPED_TRACE(r.y);
        mover p(-64, r.y, 24.125f);
        p.run(5, 0, 0, 0);
        float highest = 0;
        for (int i = 0; i < 80; i++) {
            p.step(400, 0, 0);
            highest = std::max(highest, p.z());
        }
        if (r.climbed) {
            EXPECT_NEAR(highest, r.top + 24, 0.25f);  // up the last step, then off the far end
            EXPECT_GT(p.x(), 128);
        } else {
            EXPECT_NEAR(p.z(), 24, 0.25f);
            // The front of the box is at or before x 0, so the player was held at the foot.
            EXPECT_LE(p.x(), -16);
        }
    }
    {
        SCOPED_TRACE("walkable ramp");
        mover p(-64, -384, 24.125f);
        float highest = 0;
        for (int i = 0; i < 80; i++) {
            p.step(400, 0, 0);
            highest = std::max(highest, p.z());
        }
        EXPECT_GT(p.x(), 128);
        EXPECT_NEAR(highest, 64 + 24, 0.25f);
    }
    {
        SCOPED_TRACE("too steep a ramp");
        mover p(-64, -64, 24.125f);
        p.run(80, 400, 0, 0);
        EXPECT_LT(p.x(), 64);
        EXPECT_LT(p.z(), 128);
    }
    {
        SCOPED_TRACE("ladder");
        mover p(700, 0, 24.125f);
        p.run(120, 200, 0, 0, 0, 330);
        EXPECT_GT(p.z(), 200);
    }
    {
        SCOPED_TRACE("out of the pool by a water jump");
        mover p(-300, 100, -60);
        bool jumped = false;
        // Swims forward and up until the player is out over the deck, or gives up after 4.8 s.
        for (int i = 0; i < 300 && p.x() < -100; i++) {
            p.step(400, 0, 100);
            if (p.pm.s.pm_flags & PMF_TIME_WATERJUMP) jumped = true;
        }
        // Lets the player come down from the jump, so that height and water level are read at
        // rest.
        p.run(10, 400, 0, 0);
        EXPECT_TRUE(jumped);
        EXPECT_GT(p.x(), -128 + 16);
        EXPECT_NEAR(p.z(), 24, 0.25f);
        EXPECT_EQ(p.pm.waterlevel, 0);
    }
    {
        SCOPED_TRACE("slippery patch");
        mover ice(300, -320, 26.125f), floor(300, 0, 24.125f);
        for (mover* p : {&ice, &floor}) {
            p->run(5, 0, 0, 0);
            p->pm.s.velocity[0] = 200 * 8;
            p->run(30, 0, 0, 0);
        }
        EXPECT_EQ(ice.pm.s.velocity[0], 200 * 8);
        EXPECT_EQ(floor.pm.s.velocity[0], 0);
    }
}
#endif

// ---- edge cases with worlds given as callbacks ----

// Open space; the box is stuck wherever `blocked` says.
bool (*blocked)(const float origin[3], const float maxs[3]);
// Far below any position in use, so there is no water until a test raises it. The callbacks take
// no user data, so this and the blocked pointer are globals, and a test that sets them puts them
// back at its end.
float water_top = -1e9f;

trace free_trace(const float start[3], const float, const float maxs[3], const float end[3]) {
    trace t{};
    t.fraction = 1;
    VectorCopy(end, t.endpos);
    t.surface = CM_NullSurface();
    // Only a trace that goes nowhere, the form used to ask whether a position is free, can be
    // blocked. A trace that moves always reaches its end, so the tests control snapping and
    // standing up without walls getting in the way.
    if (VectorCompare(start, end) && blocked && blocked(start, maxs)) t.allsolid = t.startsolid = 1, t.fraction = 0;
    return t;
}
trace free_trace_cb(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    return free_trace(start, mins[0], maxs, end);
}
int32_t water_below(const float p[3]) { return p[2] < water_top ? CONTENTS_WATER : 0; }

// A player in empty space without gravity: nothing but the given input, velocity and callbacks
// changes its state, and no map needs to be loaded.
struct callback_mover : mover {
    callback_mover(float x, float y, float z) : mover(x, y, z) {
        pm.trace = free_trace_cb;
        pm.pointcontents = water_below;
        pm.s.gravity = 0;
    }
};

TEST(Pmove, MsecZeroStillSnapsAndCountsDownTheTimer) {
    world_map w(floor_map());
    mover p(0, 0, 24.125f);
    p.run(3, 0, 0, 0);
    p.pm.s.pm_time = 5;
    p.pm.s.pm_flags |= PMF_TIME_LAND;
    pmove_state before = p.pm.s;
    p.step(0, 0, 0, 0, 0, 0);
    // A 16 ms step takes 2 units of 8 ms. At 0 ms that would round to nothing, but the timer still
    // drops by at least 1, so a pause can't last forever.
    EXPECT_EQ(p.pm.s.pm_time, 4);
    EXPECT_EQ(std::memcmp(p.pm.s.origin, before.origin, sizeof before.origin), 0);
    EXPECT_TRUE(p.on_ground());
}

TEST(Pmove, FreezeLeavesTheStateUntouched) {
    world_map w(floor_map());
    mover p(10, 20, 300);
    p.pm.s.pm_type = PM_FREEZE;
    p.pm.s.velocity[0] = 1234;
    p.pm.s.pm_time = 7;
    p.pm.s.pm_flags = PMF_TIME_LAND;
    pmove_state before = p.pm.s;
    p.step(400, 400, 400);
    // The player hangs in the air with velocity, input and a running timer, so gravity, movement
    // or the countdown would each show up in this comparison.
    EXPECT_EQ(std::memcmp(&p.pm.s, &before, sizeof before), 0);
}

TEST(Pmove, LandingPause) {
    struct row {
        int16_t velocity_z;
        int32_t no_landing_pause;
        bool pause;
        int time;
    } rows[] = {{-350 * 8, 0, true, 18}, {-450 * 8, 0, true, 25}, {-350 * 8, 1, false, 0},
                {-450 * 8, 1, false, 0}};
    world_map w(floor_map());
    for (const row& r : rows) {
        SCOPED_TRACE(r.velocity_z);
        // half a unit above the floor: a 1 ms fall ends close above it
        // without touching, and the ground test below finds the floor
        mover p(0, 0, 24.5f);
        p.params.no_landing_pause = r.no_landing_pause;
        p.pm.s.velocity[2] = r.velocity_z;
        // In 1 ms the player falls about 0.35 or 0.45 units, both less than the gap of 0.5. The
        // timer of 18 or 25 units, 144 or 200 ms, is read in the step that sets it, before any
        // countdown.
        p.step(0, 0, 0, 0, 0, 1);
        EXPECT_TRUE(p.on_ground());
        EXPECT_EQ(bool(p.pm.s.pm_flags & PMF_TIME_LAND), r.pause);
        EXPECT_EQ(p.pm.s.pm_time, r.time);
    }
}

TEST(Pmove, HoldingJumpJumpsOnce) {
    world_map w(floor_map());
    mover p(0, 0, 24.125f);
    // A landing pause would also hold back a second jump. With it off, only the held flag can be
    // the cause.
    p.params.no_landing_pause = 1;
    p.run(3, 0, 0, 0);
    p.step(0, 0, 0, 0, 0, 0);
    p.step(0, 0, 200, 0, 0, 0);  // msec 0: only the jump itself
    // No time passes, so gravity takes nothing off and the full 270 units/s is seen, unlike the
    // 2057 eighths after a 16 ms jump step.
    EXPECT_EQ(p.pm.s.velocity[2], 270 * 8);
    int frames = 0;
    do {
        p.step(0, 0, 200);
    } while (!p.on_ground() && ++frames < 200);
    p.run(10, 0, 0, 200);  // still held: no second jump
    EXPECT_TRUE(p.on_ground());
    EXPECT_EQ(p.pm.s.velocity[2], 0);
    p.step(0, 0, 5);  // released (below 10)
    EXPECT_FALSE(p.pm.s.pm_flags & PMF_JUMP_HELD);
    p.step(0, 0, 200);
    EXPECT_GT(p.pm.s.velocity[2], 0);
}

TEST(Pmove, PitchIsClampedShortOfStraightUpAndDown) {
    struct row {
        // From 89 up to 180 the pitch stops at 89, looking down; from 180 to 271 it stops at 271,
        // which is -89, looking up. The tolerance below covers the angle step of 360 / 65536,
        // about 0.0055 degrees.
        float pitch, expect;
    } rows[] = {{0, 0}, {45, 45}, {89, 89}, {100, 89}, {179, 89}, {200, 271}, {270, 271}, {300, 300}, {359, 359}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.pitch);
        callback_mover p(0, 0, 0);
        p.step(0, 0, 0, 0, r.pitch);
        EXPECT_NEAR(p.pm.viewangles[0], r.expect, 0.01f);
    }
    // the view angles are the command's plus the state's delta, wrapped
    callback_mover p(0, 0, 0);
    p.pm.s.delta_angles[1] = angle_short(90);
    p.step(0, 0, 0, 300);
    // 300 + 90 = 390 passes a full turn and comes out as 30.
    EXPECT_NEAR(p.pm.viewangles[1], 30, 0.01f);
}

bool blocked_at_x_one(const float origin[3], const float*) { return origin[0] == 1.0f; }

TEST(Pmove, SnapJittersAwayFromZeroOnlyOffTheGrid) {
    blocked = blocked_at_x_one;
    // ends at 1.01: 8 is blocked, 9 is tried next
    callback_mover off(1.0f, 0, 100);
    off.pm.s.velocity[0] = 80;  // 10 units/s for 1 ms
    off.step(0, 0, 0, 0, 0, 1);
    // 1.01 units is 8.08 eighths, which is cut to 8. A part was lost, so the next value away from
    // zero may be tried.
    EXPECT_EQ(off.pm.s.origin[0], 9);
    // ends at exactly 1.0: never jittered, so back to where it was
    callback_mover exact(2.0f, 0, 100);
    exact.pm.s.velocity[0] = -8000;  // -1000 units/s for 1 ms
    exact.step(0, 0, 0, 0, 0, 1);
    // The move ends on 8 eighths with nothing cut off, so there is no neighbour to try and the
    // player returns to 2.0 units, or 16.
    EXPECT_EQ(exact.pm.s.origin[0], 16);
    blocked = nullptr;
}

// 32 is the top of the standing box and 4 that of the ducked one, so just the standing box is
// refused. This keeps the ducked rows ducked although their command doesn't ask for it.
bool blocked_standing(const float*, const float maxs[3]) { return maxs[2] == 32; }

TEST(Pmove, WaterLevelSamples) {
    struct row {
        bool ducked;
        // Height of the surface relative to the origin, which is at 0. The rows lie close to
        // either side of each height where the level changes. At exactly 22 the eyes are on the
        // surface, and the strict comparison in water_below leaves them dry, hence level 2.
        float top;
        int level;
    } rows[] = {{false, -24, 0}, {false, -22.5f, 1}, {false, -1.5f, 1}, {false, -0.5f, 2},
                {false, 22, 2},    {false, 22.5f, 3},   {true, -22.5f, 1},  {true, -12.5f, 2},
                {true, -2.5f, 2},  {true, -1.5f, 3}};
    blocked = blocked_standing;  // no room to stand up
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.ducked << " " << r.top);
        water_top = r.top;
        callback_mover p(0, 0, 0);
        if (r.ducked) p.pm.s.pm_flags |= PMF_DUCKED;
        p.step(0, 0, 0, 0, 0, 0);
        EXPECT_EQ(p.pm.waterlevel, r.level);
        EXPECT_EQ(p.pm.watertype, r.level ? CONTENTS_WATER : 0);
    }
    blocked = nullptr;
    water_top = -1e9f;
}

TEST(Pmove, InitialSnapFindsTheFreeSpotNextToTheStart) {
    world_map w(floor_map());
    mover p(0, 0, 24.0f);  // the box touches the floor: not a free spot
    p.pm.snapinitial = 1;
    p.step(0, 0, 0, 0, 0, 0);
    // 24.0 is 192 eighths and touches the floor; one grid step up, 193, is free. No time passes,
    // so the search for a free spot is what moved the player.
    EXPECT_EQ(p.pm.s.origin[2], 193);
    EXPECT_TRUE(p.on_ground());
}

TEST(Pmove, SpectatorsFlyThroughWallsAtTheirSpeed) {
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(64, -256, 0, 80, 256, 256));
    world_map w(m);
    float distance[2];
    float speeds[2] = {1.0f, 2.0f};
    for (int i = 0; i < 2; i++) {
        mover p(0, 0, 48);
        p.pm.s.pm_type = PM_SPECTATOR;
        p.params.spectator_speed = speeds[i];
        p.run(40, 400, 0, 0);
        distance[i] = p.x();
        EXPECT_EQ(p.pm.viewheight, 22);
    }
    EXPECT_GT(distance[0], 80 + 16);  // through the wall
    // Twice the speed setting should give nearly twice the distance; 1.8 leaves room for the start
    // from rest and for rounding.
    EXPECT_GT(distance[1], distance[0] * 1.8f);
}

// Capped air acceleration adds accelerate x frame time x wish speed, in that
// order: the rounding of the product decides the 1/8-unit velocity that the
// server and the client's prediction must agree on.
TEST(Pmove, AirAccelerationRoundsAsTheGroundAcceleration) {
    struct row {
        uint8_t msec;
        // At 16 ms the gain is 10 * 0.016 * 25 = 4 units/s, so -40 should become -8. The float
        // product comes out slightly high, and cutting toward zero then gives -7. At 9 and 18 ms
        // the results are the exact -22 and -4, so another order of the factors can show up in
        // these rows.
        int16_t start_x, end_x;  // 1/8 units
    } rows[] = {{1, -6, -3}, {2, -6, -1}, {8, -40, -23}, {9, -40, -22}, {16, -40, -7}, {18, -40, -4}};
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.msec));
        callback_mover p(0, 0, 0);
        p.params.airaccelerate = 1;
        p.pm.s.velocity[0] = r.start_x;
        p.pm.s.velocity[2] = 200 * 8;  // rising: off the ground, and friction keeps the speed
        p.step(25, 0, 0, 0, 0, r.msec);
        EXPECT_EQ(p.pm.s.velocity[0], r.end_x);
        EXPECT_EQ(p.pm.s.velocity[2], 200 * 8);
    }
}

TEST(Pmove, DeadPlayersSlideToAStop) {
    world_map w(floor_map());
    mover p(0, 0, 24.125f);
    p.run(3, 0, 0, 0);
    p.pm.s.pm_type = PM_DEAD;
    p.pm.s.velocity[0] = 200 * 8;
    p.step(400, 0, 200);  // input is ignored
    // A dead player uses the low box of a ducked one, though the command asked for a jump.
    EXPECT_TRUE(p.pm.s.pm_flags & PMF_DUCKED);
    EXPECT_LT(p.pm.s.velocity[0], 200 * 8);
    // One step must slow the slide without ending it; the stop comes from friction over the
    // following steps.
    EXPECT_GT(p.pm.s.velocity[0], 0);
    EXPECT_EQ(p.pm.s.velocity[2], 0);
    p.run(100, 0, 0, 0);
    EXPECT_EQ(p.pm.s.velocity[0], 0);
}

}  // namespace
