// Prediction: the client's movement against the real server's on a compiled
// sample map (flat floor and stairs), the replay of the unacknowledged
// commands, solid entities of the frame blocking like the same brushes in
// the world, step smoothing, the prediction error, and a level whose map is
// not loaded yet.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/core_fixture.h"
#include "tests/unit/cl_link_client.h"
#include "tests/unit/cm_test_util.h"

using namespace cl_test;

namespace {

// The cast keeps the low 16 bits, so an angle from 180 degrees up is stored as a negative short;
// 90 degrees is 16384, a quarter of 65536.
int16_t angle_short(float degrees) { return static_cast<int16_t>(MSG_Angle16Bits(degrees)); }

usercmd walk(int forward, float yaw = 0, int side = 0, int up = 0, uint8_t msec = 16) {
    usercmd c{};
    c.msec = msec;
    c.forwardmove = static_cast<int16_t>(forward);
    c.sidemove = static_cast<int16_t>(side);
    c.upmove = static_cast<int16_t>(up);
    c.angles[1] = angle_short(yaw);
    return c;
}

// Makes a motionless state from world units. Origins are held in 1/8 units and the cast drops the
// rest, so 24.125 becomes 193. Gravity has to be given, since the zeroed state would have none.
// Coordinates must stay within 4096 units of the origin to fit 16 bits.
pmove_state standing(float x, float y, float z) {
    pmove_state s{};
    s.origin[0] = static_cast<int16_t>(x * 8), s.origin[1] = static_cast<int16_t>(y * 8);
    s.origin[2] = static_cast<int16_t>(z * 8);
    s.gravity = 800;
    return s;
}

// ---- the world alone, as a server without entities sees it ----
trace world_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    // Head node 0 is the world model, so inline models such as doors don't take part in this
    // trace.
    trace t = CM_BoxTrace(start, end, mins, maxs, 0, MASK_PLAYERSOLID);
    // A contact has to name an entity for the movement code to count it as ground or as something
    // touched. A start inside a solid is included because its fraction need not be below 1.
    if (t.fraction < 1 || t.startsolid) t.ent = cm_test::world_edict();
    return t;
}
int32_t world_contents(const float p[3]) { return CM_PointContents(p, 0); }

// Works out the expected answer by running the same Pmove over the commands in order, without the
// client's code around it. The result keeps its 1/8 units, so it can be compared with stored
// predictions exactly, and a list of one command advances the state by a single step.
pmove_state reference(const pmove_state& start, const std::vector<usercmd>& cmds, const pmove_params& params = {}) {
    pmove_context pm{};
    pm.s = start;
    pm.trace = world_trace;
    pm.pointcontents = world_contents;
    for (const usercmd& c : cmds) {
        // Only the command changes between turns: pm.s carries position and velocity from one
        // command to the next, as both the server and the replay need.
        pm.cmd = c;
        Pmove(&pm, &params);
    }
    return pm.s;
}

// A map built in code, loaded as the level "maps/<name>.bsp".
struct level {
    // Holds the game directory the maps are written to, so a level must outlive the loads made
    // through it. One level can load several maps in turn, each replacing the collision model
    // before it.
    cm_test::game_dir g;
    // Writes the map, loads it and names it as the client's level. The entity test reuses the name
    // "w" for different brushes, so each call has to read the file just written. It writes into
    // cl, so call it after fresh_client. The ASSERT needs a void function, and a failure leaves
    // before the level is named.
    void load(const char* name, const cm_maps::map& m) {
        g.write_map(name, cm_maps::build(m));
        CM_LoadMap("", false, nullptr);
        ASSERT_EQ(cm_test::load_message((std::string("maps/") + name + ".bsp").c_str()), "");
        // Prediction runs only while this configstring names the loaded map; the last test changes
        // the name to see prediction stop.
        Com_StrCopy(cl.configstrings[CS_MODELS + 1], (std::string("maps/") + name + ".bsp").c_str(),
                    MAX_CONFIGSTRING_CHARS);
    }
};

// A slab 4096 units square with its top at z 0. The player's box reaches 24 below its origin, so a
// start at z 24.125 is 1/8 above the floor.
cm_maps::map floor_map() {
    cm_maps::map m;
    m.world.push_back(cm_maps::box(-2048, -2048, -64, 2048, 2048, 0));
    return m;
}

// The client holding frame `start` with these entities, and these commands
// not yet acknowledged after sequence `ack`.
void predict_from(const pmove_state& start, const std::vector<usercmd>& cmds, const entity_list& ents = {},
                  uint32_t ack = 100) {
    cl.frame.valid = 1;
    cl.frame.playerstate.pmove = start;
    // The frame's entities begin at the current write position of the entity ring and are found
    // from there by number, so this index must match the one used for the copy below.
    cl.frame.parse_entities = cl.parse_entities;
    cl.frame.num_entities = static_cast<int>(ents.size());
    // The mask wraps the index at the end of the ring, so a list may begin near its end and go on
    // at slot 0.
    for (size_t i = 0; i < ents.size(); i++)
        cl_parse_entities[(cl.parse_entities + i) & (MAX_PARSE_ENTITIES - 1)] = ents[i];
    cls.netchan.incoming_acknowledged = ack;
    // The acknowledged command is in the frame already: it must not run again.
    cl.cmds[ack & CMD_MASK] = walk(300, 45, 0, 0, 100);
    // The commands take the numbers after ack. Masking also keeps the slot right when the numbers
    // pass 2^32: from 0xFFFFFFFC, seven commands use 0xFFFFFFFD to 0xFFFFFFFF and then 0 to 3.
    for (size_t i = 0; i < cmds.size(); i++) cl.cmds[(ack + 1 + i) & CMD_MASK] = cmds[i];
    // The outgoing sequence is the number of the command still being built, one past the last
    // stored one. With ack 100 and seven commands it is 108, eight ahead of the acknowledgement.
    cls.netchan.outgoing_sequence = ack + 1 + static_cast<uint32_t>(cmds.size());
    CL_PredictMovement();
}

// Full speed in one direction: 60 frames cover at most 300 * 0.96 = 288 units, which bounds how
// long the obstacles in the tests need to be.
std::vector<usercmd> run_forward(int frames, float yaw = 0) {
    std::vector<usercmd> cmds(static_cast<size_t>(frames), walk(300, yaw));
    return cmds;
}

// The client publishes its prediction in world units, while the reference is in 1/8 units.
// Multiplying by 0.125 is exact in a float, so no tolerance hides a difference of one step.
void expect_at(const pmove_state& want, const char* where) {
    for (int i = 0; i < 3; i++) EXPECT_FLOAT_EQ(cl.predicted_origin[i], want.origin[i] * 0.125f) << where << " axis " << i;
}

}  // namespace

// ---------------------------------------------------------------------------
// Against the real server

TEST(ClPredServer, PredictionMatchesTheServersMovementOnFloorAndStairs) {
    server_link link("pool");
    ASSERT_TRUE(link.ready());
    start_link_client(link);
    // In front of the stairs of 16-unit steps, on the floor, facing +x.
    link.player_pmove() = standing(-120, 208, 24.125f);
    // Set before the first snapshot, together with the capture, so that a miss on any snapshot of
    // the walk ends up in the text checked at the end.
    Cvar_Set("cl_showmiss", "1");
    print_capture out;
    link_snapshot(link);
    ASSERT_EQ(cls.state, ca_active);

    // The keys of a leg are executed once, at its start, and stay held into later legs: forward is
    // pressed in the second leg and released in the sixth. A leg with no keys therefore goes on
    // walking and changes at most its direction.
    struct leg {
        const char* what;
        const char* keys;  // commands for the buttons
        float yaw;
        int frames;
    } legs[] = {
        {"standing", "", 0, 6},
        {"along the floor", "+forward 30 0\n", 0, 25},
        {"turning to the 18-unit stairs", "", 90, 27},
        {"up the stairs and down their far side", "", 0, 50},
        {"jumping", "+moveup 33 0\n", 0, 30},
        {"strafing", "-moveup 33 0\n-forward 30 0\n+moveleft 32 0\n", 0, 20},
    };
    int moves = 0;
    float highest = 0;
    for (const auto& l : legs) {
        // The buttons and the yaw must be in place before the leg's first client_frame, which
        // builds the command from them.
        Cbuf_AddText(l.keys);
        Cbuf_Execute();
        cl.viewangles[1] = l.yaw;
        for (int f = 0; f < l.frames; f++) {
            // The prediction follows the frame so that it includes the command just made, and
            // deliver then gives the server the same command to move with.
            client_frame(16);
            CL_PredictMovement();
            moves += link.deliver();
            // The client's prediction of its newest command is where the
            // server's movement put the player.
            uint32_t newest = cls.netchan.outgoing_sequence - 1;
            for (int i = 0; i < 3; i++)
                ASSERT_EQ(cl.predicted_origins[newest & CMD_MASK][i], link.player_pmove().origin[i])
                    << l.what << ", frame " << f << ", axis " << i;
            // The peak runs over all six legs, so the jump after the stairs must not rise above
            // their top either.
            highest = std::max(highest, cl.predicted_origin[2]);
            // A snapshot every sixth frame moves the prediction's start on.
            if (f % 6 == 5) link_snapshot(link);
        }
    }
    // One server move for each client frame: 6 + 25 + 27 + 50 + 30 + 20 = 158. A lost or doubled
    // command would show here even if the positions agreed.
    EXPECT_EQ(moves, 158);
    // Complements the position checks: the comparison the client itself makes when a snapshot
    // arrives must have found no difference.
    EXPECT_EQ(out.text().find("prediction miss"), std::string::npos) << out.text();
    // The walk went over the top of the 18-unit stairs (72 high) and beyond.
    EXPECT_NEAR(highest, 72 + 24, 0.25f);
    EXPECT_GT(cl.predicted_origin[0], 128);
    EXPECT_GT(cl.predicted_origin[1], 336 + 20);  // and to the left
}

// ---------------------------------------------------------------------------
// The replay

TEST(ClPred, ReplaysTheCommandsTheServerHasNotAcknowledged) {
    level lv;
    // Comes before the load, because the load records the level's name in the client state.
    fresh_client(ca_active);
    lv.load("w", floor_map());
    pmove_state start = standing(0, 0, 24.125f);
    std::vector<usercmd> cmds;
    // Speed, direction and strafe differ in each command, from 100 forward at yaw 0 to 280 forward
    // and 120 sideways at yaw 60, so a command skipped, repeated or run out of order changes the
    // end position.
    for (int i = 0; i < 7; i++) cmds.push_back(walk(100 + 30 * i, 10.0f * i, 20 * i));

    // Eight ahead: the seven stored commands.
    predict_from(start, cmds);
    expect_at(reference(start, cmds), "seven commands");
    // Each intermediate position is checked too, in slots 101 to 107, because the error check
    // later compares the server's origin with the slot of whichever command was acknowledged.
    pmove_state step = start;
    for (int i = 0; i < 7; i++) {
        step = reference(step, {cmds[static_cast<size_t>(i)]});
        for (int k = 0; k < 3; k++) EXPECT_EQ(cl.predicted_origins[(101 + i) & CMD_MASK][k], step.origin[k]) << i;
    }

    // And the command being accumulated, with the keys held now.
    cl.cmd = walk(0, 60);
    // The non-zero duration is what brings the unfinished command into the replay; above, cl.cmd
    // was still empty and added nothing.
    cl.cmd.msec = 20;
    VectorSet(cl.move, 400, -50, 0);  // more than a command may carry: clamped as when it is finished
    predict_from(start, cmds);
    std::vector<usercmd> with_pending = cmds;
    // What the pending command should amount to: forward 400 held to 300, sideways -50 unchanged,
    // and the yaw and 20 ms of cl.cmd.
    usercmd pending = walk(300, 60, -50, 0, 20);
    with_pending.push_back(pending);
    expect_at(reference(start, with_pending), "seven and the pending one");
    // Emptied again so that the wrap check at the end replays stored commands alone.
    cl.cmd = usercmd{};

    // 64 or more ahead: the old prediction stays.
    Cvar_Set("cl_showmiss", "1");
    print_capture out;
    float before[3];
    VectorCopy(cl.predicted_origin, before);
    // Moves the frame far from the old prediction, so that a replay, or a plain copy of the
    // server's origin, would be noticed. 74 - 10 = 64 is the first distance refused.
    cl.frame.playerstate.pmove = standing(500, 500, 24.125f);
    cls.netchan.incoming_acknowledged = 10;
    cls.netchan.outgoing_sequence = 74;
    CL_PredictMovement();
    EXPECT_EQ(out.text(), "exceeded CMD_BACKUP\n");
    EXPECT_TRUE(VectorCompare(before, cl.predicted_origin));

    // Sequence numbers that wrap round 2^32.
    predict_from(start, cmds, {}, 0xFFFFFFFCu);
    expect_at(reference(start, cmds), "across the wrap");
}

// Each row is run three times over one set of commands: on the bare floor, predicted by the client
// with the entities, and by the reference with the obstacle built into the world. The last two
// must agree, and the first tells whether the obstacle mattered at all.
TEST(ClPred, EntitiesOfTheFrameBlockLikeTheSameBrushesInTheWorld) {
    // The player runs along +x from the origin for one second.
    const pmove_state start = standing(0, 0, 24.125f);

    // Packs a box into the 16-bit solid field in units of 8: five bits of half width, five of
    // depth below the origin, six of height above it plus 32. Half 16, down 0, up 64 gives 2 | 0 |
    // 12 << 10 = 12290. Sizes must be multiples of 8, or the division shortens them; 248 is the
    // largest half width.
    auto packed = [](int number, float x, int half, int down, int up, float z = 0) {
        entity_state e{};
        e.number = number;
        e.origin[0] = x;
        e.origin[2] = z;
        e.modelindex = 1;
        e.solid = (half / 8) | ((down / 8) << 5) | (((up + 32) / 8) << 10);
        return e;
    };
    // Solid 31 as a whole value marks a brush model instead of a packed size; its shape comes from
    // the clip model stored under modelindex. With the origin at 0 the brushes stay where the map
    // has them.
    auto brush_entity = [](int number, int model) {
        entity_state e{};
        e.number = number;
        e.modelindex = model;
        e.solid = 31;
        return e;
    };
    struct row {
        const char* name;
        cm_maps::map with_entities;  // the level the client predicts in
        entity_list ents;
        cm_maps::map reference;  // the same obstacles as world brushes
        bool changes;            // the obstacle changes the move
        float yaw = 0;           // the direction of the run
    } rows[] = {
        {"a packed box", floor_map(), {packed(5, 96, 16, 0, 64)},
         [] {
             cm_maps::map m = floor_map();
             // The packed box unpacked: x 96 - 16 to 96 + 16, y 16 to either side, z 0 to 64.
             m.world.push_back(cm_maps::box(80, -16, 0, 112, 16, 64));
             return m;
         }(),
         true},
        {"a low packed box is climbed like a step", floor_map(), {packed(5, 344, 248, 8, 8, 8)},
         [] {
             cm_maps::map m = floor_map();
             // x 344 - 248 = 96 to 592, z 8 - 8 = 0 to 8 + 8 = 16. A top at 16 is within the 18
             // units a player steps up, and the box is long enough for the run to end on it.
             m.world.push_back(cm_maps::box(96, -248, 0, 592, 248, 16));
             return m;
         }(),
         true},
        {"a hanging packed box", floor_map(), {packed(5, 96, 16, 80, 0, 100)},
         [] {
             cm_maps::map m = floor_map();
             // The box hangs from z 100 - 80 = 20 up to 100. A standing player reaches from 0 to
             // 56, so its lower edge is in the way and too high to step on.
             m.world.push_back(cm_maps::box(80, -16, 20, 112, 16, 100));
             return m;
         }(),
         true},
        {"a door (an inline model)",
         [] {
             cm_maps::map m = floor_map();
             m.inline_models.push_back({cm_maps::box(80, -64, 0, 96, 64, 96)});
             return m;
         }(),
         {brush_entity(6, 2)},
         [] {
             cm_maps::map m = floor_map();
             m.world.push_back(cm_maps::box(80, -64, 0, 96, 64, 96));
             return m;
         }(),
         true},
        {"water in an inline model",
         [] {
             cm_maps::map m = floor_map();
             // Water doesn't stop the player's trace, so this row can only change the move if the
             // client's point contents look into entity models as well.
             m.inline_models.push_back({cm_maps::box(40, -256, 0, 600, 256, 40, CONTENTS_WATER)});
             return m;
         }(),
         {brush_entity(6, 2)},
         [] {
             cm_maps::map m = floor_map();
             m.world.push_back(cm_maps::box(40, -256, 0, 600, 256, 40, CONTENTS_WATER));
             return m;
         }(),
         true},
        {"a door turned a quarter turn",
         [] {
             cm_maps::map m = floor_map();
             m.inline_models.push_back({cm_maps::box(80, -64, 0, 96, 64, 96)});
             return m;
         }(),
         [&] {
             entity_state e = brush_entity(6, 2);
             // The trace has to be turned into the model's own axes and its result turned back.
             e.angles[1] = 90;
             return entity_list{e};
         }(),
         [] {
             cm_maps::map m = floor_map();
             // The door after a quarter turn: (x, y) goes to (-y, x), so x 80 to 96 becomes y 80
             // to 96 and y -64 to 64 becomes x -64 to 64. The row runs at yaw 90 to meet it.
             m.world.push_back(cm_maps::box(-64, 80, 0, 64, 96, 96));
             return m;
         }(),
         true, 90},
        {"the player's own box", floor_map(), {packed(1, 0, 248, 248, 248)}, floor_map(), false},
        {"an entity that is not solid", floor_map(),
         [&] {
             entity_state e = packed(5, 96, 16, 0, 64);
             // The same box as in the first row, where it does block, so the cleared solid field
             // alone makes the difference.
             e.solid = 0;
             return entity_list{e};
         }(),
         floor_map(), false},
        {"a brush entity whose model the level lacks", floor_map(), {brush_entity(6, 3)}, floor_map(), false},
    };
    level lv;
    for (const auto& r : rows) {
        fresh_client(ca_active);
        const std::vector<usercmd> cmds = run_forward(60, r.yaw);
        lv.load("open", floor_map());
        // The baseline for the changes column, taken while the bare floor is the loaded map.
        const pmove_state open = reference(start, cmds);
        // Player 0 is entity 1, the number of the box in the row of the player's own box. That box
        // surrounds the start, so clipping against it would hold the player fast.
        cl.playernum = 0;
        lv.load("w", r.with_entities);
        // Must follow the load, since the clip model belongs to the map now loaded. Model index 2
        // stands for the first inline model; index 3 stays unset for the row whose model is
        // lacking.
        if (CM_NumInlineModels() > 1) cl.model_clip[2] = CM_InlineModel("*1");
        predict_from(start, cmds, r.ents);
        float got[3];
        // Saved before the reference map takes the place of the level the client predicted in.
        VectorCopy(cl.predicted_origin, got);

        lv.load("ref", r.reference);
        pmove_state want = reference(start, cmds);
        for (int i = 0; i < 3; i++) EXPECT_FLOAT_EQ(got[i], want.origin[i] * 0.125f) << r.name << " axis " << i;
        // Keeps a row from passing for nothing: an obstacle the run never met would give equal
        // positions with or without the entity code.
        bool changed = want.origin[0] != open.origin[0] || want.origin[1] != open.origin[1] ||
                       want.origin[2] != open.origin[2];
        EXPECT_EQ(changed, r.changes) << r.name;
    }
}

// ---------------------------------------------------------------------------
// Step smoothing

TEST(ClPred, AStepUpIsSmoothedAndAStepDownIsNot) {
    level lv;
    fresh_client(ca_active);
    cm_maps::map m = floor_map();
    m.world.push_back(cm_maps::box(64, -256, 0, 160, 256, 18));  // up 18, and down again at 160
    lv.load("step", m);

    // The client predicts every frame while the server acknowledges nothing.
    pmove_state start = standing(0, 0, 24.125f);
    cl.frame.playerstate.pmove = start;
    cl.frame.valid = 1;
    // Starts with no command outstanding: 11 is the number of the first one to be made.
    cls.netchan.incoming_acknowledged = 10;
    cls.netchan.outgoing_sequence = 11;
    cls.frametime = 0.016f;
    cls.realtime = 5000;
    int up_steps = 0;
    float highest = 0;
    // The acknowledgement stays at 10, so each turn replays one command more than the last. At the
    // end 71 - 10 = 61, still below the 64 at which prediction gives up.
    for (int f = 0; f < 60; f++) {
        cl.cmds[cls.netchan.outgoing_sequence & CMD_MASK] = walk(300);
        cls.netchan.outgoing_sequence++;
        cls.realtime += 16;
        // A step is recognised by this number changing, since predicted_step keeps its value after
        // the step.
        int32_t before = cl.predicted_step_frame;
        CL_PredictMovement();
        if (cl.predicted_step_frame != before) {
            up_steps++;
            EXPECT_FLOAT_EQ(cl.predicted_step, 18) << f;
            EXPECT_EQ(cl.predicted_step_time, static_cast<uint32_t>(cls.realtime - 8));  // frametime x 500
            EXPECT_EQ(cl.predicted_step_frame, static_cast<int32_t>(cls.netchan.outgoing_sequence - 1));
        }
        highest = std::max(highest, cl.predicted_origin[2]);
    }
    // Later frames replay the climb again and again, yet it counts once, when the newest command
    // makes it.
    EXPECT_EQ(up_steps, 1);
    EXPECT_NEAR(highest, 18 + 24, 0.25f);
    EXPECT_GT(cl.predicted_origin[0], 160 + 16);  // came down the far side: no second step
    EXPECT_NEAR(cl.predicted_origin[2], 24, 0.25f);
}

// ---------------------------------------------------------------------------
// The prediction error

TEST(ClPred, TheErrorIsMeasuredWhenAFrameArrives) {
    struct row {
        const char* name;
        int dz;  // server - predicted, 1/8 units
        bool server_demo;
        float error;
        const char* printed;
    } rows[] = {
        {"no miss", 0, false, 0, ""},
        {"a small miss is smoothed", 24, false, 3, "prediction miss on 42: 24\n"},
        {"a miss of 700 in a live game is a teleport", 700, false, 0, ""},
        {"the same miss in a server-side demo is smoothed", 700, true, 87.5f, "prediction miss on 42: 700\n"},
    };
    for (const auto& r : rows) {
        fresh_client(ca_active);
        // No level is loaded here, so the client is told that its level is whatever map the
        // collision code holds; otherwise the name check could turn prediction off.
        Com_StrCopy(cl.configstrings[CS_MODELS + 1], CM_MapName(), MAX_CONFIGSTRING_CHARS);
        Cvar_Set("cl_showmiss", "1");
        cl.attractloop = r.server_demo;
        // A stale error on each axis, so the checks for 0 prove it was cleared or measured anew.
        VectorSet(cl.prediction_error, 9, 9, 9);
        cl.frame.serverframe = 42;
        cl.frame.playerstate.pmove = standing(10, 20, 30);
        cls.netchan.incoming_acknowledged = 77;
        int16_t* slot = cl.predicted_origins[77 & CMD_MASK];
        for (int i = 0; i < 3; i++) slot[i] = cl.frame.playerstate.pmove.origin[i];
        // Lowers the stored prediction, so the server is dz higher: 24 eighths give an error of 3
        // units and 700 give 87.5.
        slot[2] = static_cast<int16_t>(slot[2] - r.dz);
        print_capture out;
        CL_CheckPredictionError();
        EXPECT_FLOAT_EQ(cl.prediction_error[2], r.error) << r.name;
        EXPECT_FLOAT_EQ(cl.prediction_error[0], 0) << r.name;
        EXPECT_EQ(out.text(), r.printed) << r.name;
        if (r.error != 0) {
            // A smoothed miss also puts the server's origin into the slot of the acknowledged
            // command.
            EXPECT_EQ(slot[2], cl.frame.playerstate.pmove.origin[2]) << r.name;
        }
    }
}

// ---------------------------------------------------------------------------
// When there is nothing to predict

TEST(ClPred, WithoutPredictionTheViewFollowsTheServer) {
    level lv;
    fresh_client(ca_active);
    lv.load("w", floor_map());
    pmove_state start = standing(40, 0, 24.125f);
    // The view is the client's own angles plus this offset: yaw 20 + 90 = 110, while pitch stays
    // 10.
    start.delta_angles[1] = angle_short(90);
    VectorSet(cl.viewangles, 10, 20, 0);

    struct row {
        const char* name;
        void (*set)();
    } rows[] = {
        {"cl_predict 0", [] { Cvar_Set("cl_predict", "0"); }},
        {"the server forbids it", [] { cl.frame.playerstate.pmove.pm_flags |= PMF_NO_PREDICTION; }},
        // The first frame can come while the level's map is still being
        // fetched: the loaded collision model is another level's.
        {"the level's map is not loaded", [] { Com_StrCopy(cl.configstrings[CS_MODELS + 1], "maps/next.bsp", 64); }},
    };
    for (const auto& r : rows) {
        // Undoes what the row before changed, the flag in the frame included, and only then
        // applies the row's own change, so each row has one reason not to predict.
        Cvar_Set("cl_predict", "1");
        Com_StrCopy(cl.configstrings[CS_MODELS + 1], "maps/w.bsp", 64);
        cl.frame.playerstate.pmove = start;
        r.set();
        VectorSet(cl.prediction_error, 5, 5, 5);
        // Passes the frame's own state rather than start, because predict_from writes its argument
        // into the frame and would wipe out the no-prediction flag.
        predict_from(cl.frame.playerstate.pmove, run_forward(10));
        // The server's x, although ten forward commands are waiting to be replayed.
        EXPECT_FLOAT_EQ(cl.predicted_origin[0], 40) << r.name;
        EXPECT_NEAR(cl.predicted_angles[1], 110, 0.01) << r.name;
        EXPECT_FLOAT_EQ(cl.predicted_angles[0], 10) << r.name;
        EXPECT_FLOAT_EQ(cl.prediction_error[0], 0) << r.name;
    }
    Cvar_Set("cl_predict", "1");

    // Paused, or not in the game yet: nothing changes.
    Cvar_ForceSet("paused", "1");
    // A marker that is neither the server's 40 nor a predicted position, to tell "left alone" from
    // "follows the server".
    VectorSet(cl.predicted_origin, 1, 2, 3);
    predict_from(start, run_forward(10));
    EXPECT_FLOAT_EQ(cl.predicted_origin[0], 1);
    // Lifted before the state is changed, so the second check depends on the connection state
    // alone.
    Cvar_ForceSet("paused", "0");
    cls.state = ca_connected;
    predict_from(start, run_forward(10));
    EXPECT_FLOAT_EQ(cl.predicted_origin[0], 1);
}
