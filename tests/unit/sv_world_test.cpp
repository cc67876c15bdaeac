// World links and queries, and the import entries that route messages, on
// the one-room map (inside -256..256 on x and y, floor at z 0).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/unit/sv_test_util.h"

namespace {

using sv_test::run;
using sv_test::server_dir;

// Checks entity links, box queries, traces, point contents and message imports, first on cases
// worked out by hand in one room, then by random changes compared with a plain scan. world_fixture
// starts a map and hands out blank entities; a test fills one in, links it with SV_LinkEdict and
// then queries the server. The arena further down keeps its own record of what is linked and in
// which list, updated with each link and unlink it makes, and computes the expected answers from
// that record. The tree, the entity array and the models are global server state.
struct world_fixture {
    server_dir server;
    int next_entity;
    world_fixture() {
        Cvar_ForceSet("deathmatch", "1");
        EXPECT_EQ(run("map base1"), "");
        // Entities are taken from the end of the module's array, so those the map spawned are left
        // alone. EXPECT is used above because ASSERT cannot return from a constructor.
        next_entity = ge->num_edicts;
    }
    // A fresh entity of the module's array.
    edict* entity(const float mins[3], const float maxs[3], const float origin[3], int solid) {
        edict* ent = EDICT_NUM(next_entity);
        // Zeroing also clears the link pointers and the link count, so the entity starts outside
        // the tree. The caller sets angles, flags or owner next and links it last, since linking
        // computes the box from these fields.
        memset(ent, 0, sizeof *ent);
        ent->inuse = 1;
        ent->s.number = next_entity++;
        // The array's count has to grow with each entity handed out, or the new one would lie
        // beyond the entities in use.
        ge->num_edicts = next_entity;
        memcpy(ent->mins, mins, sizeof ent->mins);
        memcpy(ent->maxs, maxs, sizeof ent->maxs);
        memcpy(ent->s.origin, origin, sizeof ent->s.origin);
        ent->solid = solid;
        return ent;
    }
};

const float player_mins[3] = {-16, -16, -24};
const float player_maxs[3] = {16, 16, 32};
// The player box reaches 24 below its origin, so at z 24 it stands exactly on the floor.
const float in_room[3] = {0, 0, 24};

// The packed value counts units of 8: the half width in the low 5 bits, the depth below the origin
// in the next 5, and the height plus 32 above them.
TEST(SvLink, PacksTheBoxClientsPredictWith) {
    struct pack_case {
        float mins[3], maxs[3];
        int solid, svflags, packed;
    };
    // For the player box these are 16 / 8 = 2, 24 / 8 = 3 and (32 + 32) / 8 = 8, which gives 8290.
    // A top of -40 would give -1 and is raised to 1, and the huge box is held to 31, 31 and 63.
    // Dead monsters, triggers and non-solids pack to 0, brush models to 31.
    const pack_case cases[] = {
        {{-16, -16, -24}, {16, 16, 32}, SOLID_BBOX, 0, 8 * 1024 + 3 * 32 + 2},  // 8290
        {{-16, -16, -24}, {16, 16, -40}, SOLID_BBOX, 0, 1 * 1024 + 3 * 32 + 2},  // zu never below 1
        {{-1000, -1000, -1000}, {1000, 1000, 1000}, SOLID_BBOX, 0, 63 * 1024 + 31 * 32 + 31},
        {{0, 0, 0}, {0, 0, 0}, SOLID_BBOX, 0, 4 * 1024 + 1 * 32 + 1},
        {{-16, -16, -24}, {16, 16, 32}, SOLID_BBOX, SVF_DEADMONSTER, 0},
        {{-16, -16, -24}, {16, 16, 32}, SOLID_TRIGGER, 0, 0},
        {{-16, -16, -24}, {16, 16, 32}, SOLID_BSP, 0, 31},
        {{-16, -16, -24}, {16, 16, 32}, SOLID_NOT, 0, 0},
    };
    world_fixture w;
    for (const pack_case& c : cases) {
        SCOPED_TRACE(c.packed);
        edict* ent = w.entity(c.mins, c.maxs, in_room, c.solid);
        ent->svflags = c.svflags;
        // A value no case expects, so a link that left the field alone would fail even where 0 is
        // wanted.
        ent->s.solid = 12345;
        SV_LinkEdict(ent);
        EXPECT_EQ(ent->s.solid, c.packed);
        EXPECT_EQ(ent->linkcount, 1);
        EXPECT_EQ(ent->size[2], c.maxs[2] - c.mins[2]);
        // A non-null area.prev is how these tests tell that an entity is in the tree.
        EXPECT_EQ(ent->area.prev != nullptr, c.solid != SOLID_NOT);
        // For the non-solid case this unlinks something that was never linked, which must leave
        // the pointer null.
        SV_UnlinkEdict(ent);
        EXPECT_EQ(ent->area.prev, nullptr);
    }
}

// Shows how linking derives the absolute box, with and without a turn, and which entities it
// leaves out of the tree.
TEST(SvLink, AbsoluteBoxesAndWhatIsNeverLinked) {
    world_fixture w;
    const float mins[3] = {-64, -8, -8}, maxs[3] = {64, 8, 8}, origin[3] = {0, 0, 100};
    edict* turned = w.entity(mins, maxs, origin, SOLID_BSP);
    turned->s.angles[1] = 90;
    SV_LinkEdict(turned);
    for (int i = 0; i < 3; i++) {
        // A turned brush model gets a cube that holds it at any angle: the largest extent, 64, on
        // every axis, plus 1. On z that is 35 to 165, although the model itself is only 16 high.
        EXPECT_EQ(turned->absmin[i], origin[i] - 65) << i;
        EXPECT_EQ(turned->absmax[i], origin[i] + 65) << i;
    }
    edict* box = w.entity(mins, maxs, origin, SOLID_BBOX);
    box->s.angles[1] = 90;  // boxes never turn
    SV_LinkEdict(box);
    // The plain box keeps its own extents and grows by 1 on each side, so y begins at -8 - 1 = -9
    // and z ends at 100 + 8 + 1 = 109.
    EXPECT_EQ(box->absmin[0], -65);
    EXPECT_EQ(box->absmin[1], -9);
    EXPECT_EQ(box->absmax[2], 109);
    // With a count below one the loop would check nothing and pass.
    ASSERT_GE(box->num_clusters, 1);
    for (int i = 0; i < box->num_clusters; i++) {
        EXPECT_LT(box->clusternums[i], CM_NumClusters());
        for (int j = 0; j < i; j++) EXPECT_NE(box->clusternums[i], box->clusternums[j]) << "clusters are distinct";
    }
    EXPECT_GT(box->areanum, 0);
    EXPECT_EQ(memcmp(box->s.old_origin, origin, sizeof origin), 0) << "the first link sets old_origin";

    // An entity not in use is skipped before anything is counted, so its link count stays 0.
    edict* unused = w.entity(mins, maxs, origin, SOLID_BBOX);
    unused->inuse = 0;
    SV_LinkEdict(unused);
    EXPECT_EQ(unused->linkcount, 0);
    // Entity 0 is the world, which traces test separately and which never enters the tree.
    SV_LinkEdict(ge->edicts);  // the world
    EXPECT_EQ(ge->edicts->area.prev, nullptr);
}

// An entity across a splitting plane must be found by a query that lies wholly on either side of
// it.
TEST(SvArea, StraddlingEntitiesAreFoundFromBothSidesAndTheCountIsCapped) {
    world_fixture w;
    // The root splits the square room at y = 0.
    const float mins[3] = {-8, -8, -8}, maxs[3] = {8, 8, 8};
    // Widened by 1, the middle box spans -9 to 9 on y and crosses the root plane, while the other
    // two lie wholly north and south of it.
    const float middle[3] = {0, 0, 24}, north[3] = {0, 128, 24}, south[3] = {0, -128, 24};
    edict* straddling = w.entity(mins, maxs, middle, SOLID_BBOX);
    edict* up = w.entity(mins, maxs, north, SOLID_BBOX);
    edict* trigger = w.entity(mins, maxs, south, SOLID_TRIGGER);
    for (edict* e : {straddling, up, trigger}) SV_LinkEdict(e);

    struct query_case {
        float mins[3], maxs[3];
        int areatype;
        std::vector<edict*> found;
    };
    // The first two queries stay on one side of y = 0 and both reach the straddling box. The last
    // two differ only in where they begin: 8 is still within its edge at 9, and 10 is past it.
    const query_case cases[] = {
        {{-100, 2, 0}, {100, 200, 100}, AREA_SOLID, {straddling, up}},
        {{-100, -200, 0}, {100, -2, 100}, AREA_SOLID, {straddling}},
        {{-100, -200, 0}, {100, -2, 100}, AREA_TRIGGERS, {trigger}},
        {{8, 8, 16}, {20, 20, 40}, AREA_SOLID, {straddling}},  // touching edges count (absmax is 9)
        {{10, 10, 16}, {20, 20, 40}, AREA_SOLID, {}},
    };
    for (const query_case& c : cases) {
        edict* list[8];
        int n = SV_AreaEdicts(c.mins, c.maxs, list, 8, c.areatype);
        std::vector<edict*> got(list, list + n);
        // The order of the result depends on the walk through the tree and is not promised, so
        // both lists are sorted before they are compared.
        std::sort(got.begin(), got.end());
        std::vector<edict*> want = c.found;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }

    print_capture capture;
    const float everywhere_min[3] = {-300, -300, -100}, everywhere_max[3] = {300, 300, 300};
    edict* list[1];
    // Two solid entities lie in this box and the list has room for one, so the count stops at 1
    // and the message is printed.
    EXPECT_EQ(SV_AreaEdicts(everywhere_min, everywhere_max, list, 1, AREA_SOLID), 1);
    EXPECT_NE(capture.text().find("SV_AreaEdicts: MAXCOUNT\n"), std::string::npos);
}

// Traces start with the world and go on to the entities. The entity passed in is ignored, and so
// are its owner and whatever it owns.
TEST(SvTrace, WorldFirstThenEntitiesWithOwnersPassing) {
    world_fixture w;
    edict* player = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);
    SV_LinkEdict(player);
    const float zero[3] = {0, 0, 0};
    // A point inside the player's box. If ownership were ignored, it or the player would stop the
    // traces that are meant to run free.
    edict* missile = w.entity(zero, zero, in_room, SOLID_BBOX);
    missile->owner = player;
    SV_LinkEdict(missile);
    edict* dead = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);
    dead->svflags = SVF_DEADMONSTER;
    dead->s.origin[0] = 100;
    SV_LinkEdict(dead);

    // The line enters the player's box at x -16 and ends at 50, short of the dead monster, whose
    // box begins at 84.
    const float from[3] = {-200, 0, 24}, to[3] = {50, 0, 24};
    struct trace_case {
        const char* what;
        edict* pass;
        int mask;
        bool hits_player;
    };
    const trace_case cases[] = {
        {"no pass entity", nullptr, MASK_PLAYERSOLID, true},
        {"the player's missile passes its owner", missile, MASK_PLAYERSOLID, false},
        {"the player passes itself", player, MASK_PLAYERSOLID, false},
        {"an unrelated entity does not pass", dead, MASK_PLAYERSOLID, true},
    };
    for (const trace_case& c : cases) {
        SCOPED_TRACE(c.what);
        // Null for mins and maxs traces a single point.
        trace t = SV_Trace(from, nullptr, nullptr, to, c.pass, c.mask);
        if (c.hits_player) {
            EXPECT_EQ(t.ent, player);
            // The trace stops slightly before the surface, hence the tolerance.
            EXPECT_NEAR(t.endpos[0], -16, 0.1);
        } else {
            // The world is also what a trace names when it hits nothing, so the fraction of 1 is
            // what proves the line was free.
            EXPECT_EQ(t.ent, ge->edicts);
            EXPECT_EQ(t.fraction, 1.0f);
        }
    }

    // Dead monsters block only traces that ask for them.
    const float past_start[3] = {60, 0, 24}, past_end[3] = {200, 0, 24};
    EXPECT_EQ(SV_Trace(past_start, nullptr, nullptr, past_end, nullptr, MASK_PLAYERSOLID).ent, ge->edicts);
    EXPECT_EQ(SV_Trace(past_start, nullptr, nullptr, past_end, nullptr, MASK_PLAYERSOLID | CONTENTS_DEADMONSTER).ent,
              dead);

    // A box placed in the floor: fraction 0 and the entities are not looked
    // at (the player's box overlaps this one: it would be found).
    const float in_floor[3] = {0, 0, -8};
    trace t = SV_Trace(in_floor, player_mins, player_maxs, in_floor, nullptr, MASK_PLAYERSOLID);
    EXPECT_EQ(t.fraction, 0.0f);
    EXPECT_TRUE(t.startsolid);
    EXPECT_EQ(t.ent, ge->edicts);

    EXPECT_NE(SV_PointContents(in_room), 0) << "inside the player's box";
    // Far from the three entities and above the floor, so neither the world nor a box adds
    // contents.
    const float empty[3] = {-150, -150, 100};
    EXPECT_EQ(SV_PointContents(empty), 0);
}

// Linked entities point into the tree. When a level change builds a new one, a pointer kept from
// the old would corrupt it at the next unlink.
TEST(SvLink, ASpawnForgetsEveryLinkOfTheOldTree) {
    world_fixture w;
    edict* kept = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);
    SV_LinkEdict(kept);
    ASSERT_NE(kept->area.prev, nullptr);
    // The number is kept across the level change and the entity looked up again from it, so the
    // test does not rely on the old pointer.
    int number = SV_EdictNumber(kept);
    ASSERT_EQ(run("gamemap base2"), "");
    // The module cleared its level entities; the engine has forgotten the links.
    edict* again = EDICT_NUM(number);
    EXPECT_EQ(again->area.prev, nullptr);
    // Unlinking an entity the server has already forgotten must do nothing; the empty query below
    // shows that the new tree still works.
    SV_UnlinkEdict(again);
    const float big_min[3] = {-300, -300, -100}, big_max[3] = {300, 300, 300};
    edict* list[4];
    EXPECT_EQ(SV_AreaEdicts(big_min, big_max, list, 4, AREA_SOLID), 0);
}

// Covers the visibility calls first, then prints to entities that are no clients, then the stream
// that each message to a client ends up in.
TEST(SvImports, VisibilityAndMessageRouting) {
    world_fixture w;
    const game_import* gi = SV_GameImports();
    const float a[3] = {-100, -100, 24}, b[3] = {100, 100, 24}, solid[3] = {0, 0, -8};
    EXPECT_EQ(gi->inPVS(a, b), 1);
    EXPECT_EQ(gi->inPHS(a, b), 1);
    EXPECT_EQ(gi->inPVS(a, solid), 0) << "a point in solid is seen by nobody";

    print_capture capture;
    edict* thing = w.entity(player_mins, player_maxs, in_room, SOLID_NOT);
    gi->cprintf(thing, PRINT_HIGH, "hello");
    EXPECT_NE(capture.text().find("WARNING: cprintf to a non-client (" + std::to_string(SV_EdictNumber(thing)) + ")\n"),
              std::string::npos);
    gi->cprintf(nullptr, PRINT_HIGH, "to the console %d\n", 7);
    EXPECT_NE(capture.text().find("to the console 7\n"), std::string::npos);
    gi->centerprintf(nullptr, "x");
    EXPECT_NE(capture.text().find("WARNING: PF_centerprintf to NULL ent, ignored\n"), std::string::npos);

    // A unicast nobody receives still empties the buffer.
    gi->WriteByte(svc_temp_entity);
    gi->WriteShort(3);
    // One byte and one short make 3. If they stayed behind after the unicast, they would be sent
    // in front of the next message.
    EXPECT_EQ(sv.multicast.cursize, 3);
    gi->unicast(thing, 1);
    EXPECT_EQ(sv.multicast.cursize, 0);

    // A client slot gets unicasts in the stream asked for.
    client_slot* cl = &svs.clients[0];
    cl->state = cs_spawned;
    SZ_Init(&cl->datagram, cl->datagram_buf, sizeof cl->datagram_buf);
    netadr loopback{};
    loopback.type = NA_LOOPBACK;
    Netchan_Setup(NS_SERVER, &cl->netchan, loopback, PROTOCOL_VERSION_DEFAULT, 0);
    gi->WriteByte(svc_layout);
    gi->WriteString("xv 0");
    gi->unicast(cl->edict, 0);
    // The code, four characters and the terminator make 6 bytes. A last argument of 0 asks for the
    // unreliable stream, so the channel's own message stays empty.
    EXPECT_EQ(cl->datagram.cursize, 6);
    EXPECT_EQ(cl->netchan.message.cursize, 0);
    // A centre print goes to the reliable stream, so it is read from the channel and not from the
    // datagram.
    gi->centerprintf(cl->edict, "centre %d", 1);
    EXPECT_EQ(cl->netchan.message.data[0], svc_centerprint);
    EXPECT_STREQ(reinterpret_cast<const char*>(cl->netchan.message.data + 1), "centre 1");
}

// A sound's bytes as every client gets them: volume, attenuation and time
// offset quantised to one byte each, never wrapping to a value that means
// something else (attenuation 4, the steepest, is not 0, "heard everywhere").
TEST(SvImports, SoundParametersKeepTheirMeaningOnTheWire) {
    world_fixture w;
    const game_import* gi = SV_GameImports();
    client_slot* cl = &svs.clients[0];
    cl->state = cs_spawned;
    SZ_Init(&cl->datagram, cl->datagram_buf, sizeof cl->datagram_buf);
    edict* source = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);

    // Volume, attenuation and time offset are optional on the wire, and one that has its default
    // value is left out.
    struct sound_case {
        float volume, attenuation, timeofs;
        std::vector<uint8_t> parameters;  // the bytes between the sound index and the entity
    };
    // Volume is scaled by 255, attenuation by 64 and the offset by 1000, with fractions dropped:
    // 0.5 gives 127 and 32, and 0.1 gives 100. An attenuation of 4 would be 256 and is held at
    // 255, since a single byte would turn it into 0.
    const sound_case cases[] = {
        {1, 1, 0, {}},
        {0.5f, 0.5f, 0.1f, {127, 32, 100}},
        {0, 3.5f, 0, {0, 224}},
        {1, 4, 0, {255}},
        {1, 3.999f, 0, {255}},
        {1, ATTN_NONE, 0, {0}},
    };
    for (const sound_case& c : cases) {
        SCOPED_TRACE(c.attenuation);
        // Each case is read from offset 0, so the bytes of the one before must be gone.
        SZ_Clear(&cl->datagram);
        gi->sound(source, CHAN_VOICE | CHAN_NO_PHS_ADD, 7, c.volume, c.attenuation, c.timeofs);
        ASSERT_GE(cl->datagram.cursize, 3);
        EXPECT_EQ(cl->datagram.data[0], svc_sound);
        EXPECT_EQ(cl->datagram.data[2], 7);
        // The parameters follow the sound index at byte 2. A missing or extra one also shifts the
        // entity field read below, so its check fails too.
        std::vector<uint8_t> got(cl->datagram.data + 3, cl->datagram.data + 3 + c.parameters.size());
        EXPECT_EQ(got, c.parameters);
        int ent = cl->datagram.data[3 + c.parameters.size()] | cl->datagram.data[4 + c.parameters.size()] << 8;
        // Entity number and channel share 16 bits, low byte first, with the channel in the low 3
        // bits. The CHAN_NO_PHS_ADD flag given above must not appear there.
        EXPECT_EQ(ent, SV_EdictNumber(source) << 3 | CHAN_VOICE);
    }
}

}  // namespace

// Many entities on the arena map, linked, moved, relinked and unlinked in a
// fixed pseudo-random order, with every query checked against a brute force
// over all linked entities: the box query (touching edges count, capped at
// the maximum), the trace (world first, then the nearest solid entity by its
// own hull) and the point contents (world ORed with every solid entity whose
// box holds the point).
namespace world_property {

// A xorshift generator: the same seed gives the same run. A state of 0 would yield 0 for ever, so
// the seed must not be zero.
struct rng {
    uint32_t state;
    uint32_t next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    // n must be above zero, since it is the divisor. The range below includes both ends, so
    // range(0, 64) draws from 65 values.
    int below(int n) { return static_cast<int>(next() % static_cast<uint32_t>(n)); }
    int range(int lo, int hi) { return lo + below(hi - lo + 1); }
};

// What the test knows about an entity: in the tree or not, and in which list.
struct tracked {
    edict* ent;
    bool in_tree;
    // Settled when the entity is linked. Changing its solid field afterwards does not move it to
    // the other list, so this can differ from what the field says now.
    bool in_trigger_list;
};

// Equal edges count as overlapping: a box that ends at 9 meets one that begins at 9.
bool overlaps(const edict* e, const float mins[3], const float maxs[3]) {
    for (int i = 0; i < 3; i++)
        if (e->absmin[i] > maxs[i] || e->absmax[i] < mins[i]) return false;
    return true;
}

// The splitting planes of the area tree, built the way the server builds it.
void split_planes(int depth, const float mins[3], const float maxs[3], std::vector<std::pair<int, float>>& out) {
    // Four levels of splits give 1 + 2 + 4 + 8 = 15 planes.
    if (depth == 4) return;
    // The longer side is split in the middle, and a square goes to y. This has to match the
    // server's tree, or the edge cases built from these planes would miss the real ones.
    int axis = maxs[0] - mins[0] > maxs[1] - mins[1] ? 0 : 1;
    float dist = 0.5f * (maxs[axis] + mins[axis]);
    out.emplace_back(axis, dist);
    float lo[3], hi[3];
    memcpy(lo, mins, sizeof lo);
    memcpy(hi, maxs, sizeof hi);
    hi[axis] = dist;
    split_planes(depth + 1, mins, hi, out);
    lo[axis] = dist;
    split_planes(depth + 1, lo, maxs, out);
}

// Runs the real server and a simple record of it side by side. Change entities through link and
// change, so that the record stays true; the check functions draw a random query and compare both
// answers.
struct arena {
    server_dir server;
    // A fixed seed makes a failure repeatable. Adding or removing a single draw changes everything
    // drawn after it.
    rng random{0x5eed1234u};
    std::vector<tracked> all;  // the module's linked entities, then the test's
    size_t first_own = 0;
    std::vector<std::pair<int, float>> planes;
    std::vector<int> inline_models;  // model indexes of the map's brush models
    float world_min[3], world_max[3];

    arena() {
        Cvar_ForceSet("deathmatch", "1");
        EXPECT_EQ(run("map arena"), "");
        const cm_model* world = sv.models[1];
        memcpy(world_min, world->mins, sizeof world_min);
        memcpy(world_max, world->maxs, sizeof world_max);
        split_planes(0, world_min, world_max, planes);
        // Model 1 is the world itself, so brush models start at 2 and end at the first empty slot.
        for (int i = 2; i < MAX_MODELS && sv.models[i]; i++) inline_models.push_back(i);
        // What the map spawned and linked also turns up in queries, so it has to be in the record.
        // Counting from 1 leaves out the world.
        for (int i = 1; i < ge->num_edicts; i++) {
            edict* e = EDICT_NUM(i);
            if (e->area.prev) all.push_back({e, true, e->solid == SOLID_TRIGGER});
        }
        // Entries from here on belong to the test, and only these are changed later.
        first_own = all.size();
    }

    // A whole number from 64 units outside the world on one side to 64 outside on the other, so
    // places beyond the map come up too.
    float coordinate(int axis) {
        return static_cast<float>(random.range(static_cast<int>(world_min[axis]) - 64, static_cast<int>(world_max[axis]) + 64));
    }

    // A new shape and place, of one of several kinds.
    void reshape(edict* e) {
        e->svflags = 0;
        memset(e->s.angles, 0, sizeof e->s.angles);
        e->s.modelindex = 0;
        for (int i = 0; i < 3; i++) {
            e->s.origin[i] = coordinate(i);
            e->mins[i] = static_cast<float>(-random.range(0, 64));
            e->maxs[i] = static_cast<float>(random.range(0, 64));
        }
        // Of 100 rolls, 40 give a box, 20 a trigger, 7 a huge shape, 7 a point, 10 a brush model,
        // 12 an edge on a plane and 4 a non-solid. If the map had no brush models, their rolls
        // would fall through to the plane kind.
        int kind = random.below(100);
        if (kind < 40) {
            e->solid = SOLID_BBOX;
            if (random.below(5) == 0) e->svflags = SVF_DEADMONSTER;
        } else if (kind < 60) {
            e->solid = SOLID_TRIGGER;
        } else if (kind < 67) {  // huge: solid ones are slabs, thin on one axis
            e->solid = random.below(3) ? SOLID_TRIGGER : SOLID_BBOX;
            for (int i = 0; i < 3; i++) {
                e->mins[i] = static_cast<float>(-random.range(500, 4000));
                e->maxs[i] = static_cast<float>(random.range(500, 4000));
            }
            // One axis is cut down to at most 8 on each side, where the full size would be at
            // least 1000 across.
            if (e->solid == SOLID_BBOX) {
                int thin = random.below(3);
                e->mins[thin] = static_cast<float>(-random.range(0, 8));
                e->maxs[thin] = static_cast<float>(random.range(0, 8));
            }
        } else if (kind < 74) {  // zero size
            e->solid = random.below(2) ? SOLID_BBOX : SOLID_TRIGGER;
            memset(e->mins, 0, sizeof e->mins);
            memset(e->maxs, 0, sizeof e->maxs);
        } else if (kind < 84 && !inline_models.empty()) {  // a brush model, moved and maybe turned
            e->solid = SOLID_BSP;
            // The index has to be set before linking and tracing, because the model's hull is
            // found through it.
            e->s.modelindex = inline_models[random.below(static_cast<int>(inline_models.size()))];
            const cm_model* model = sv.models[e->s.modelindex];
            memcpy(e->mins, model->mins, sizeof e->mins);
            memcpy(e->maxs, model->maxs, sizeof e->maxs);
            for (int i = 0; i < 3; i++) e->s.origin[i] = static_cast<float>(random.range(-600, 600));
            if (random.below(2)) e->s.angles[1] = static_cast<float>(random.range(1, 359));
            if (random.below(4) == 0) e->s.angles[0] = static_cast<float>(random.range(1, 359));
        } else if (kind < 96) {  // an edge exactly on a splitting plane
            e->solid = random.below(3) ? SOLID_BBOX : SOLID_TRIGGER;
            const auto& plane = planes[random.below(static_cast<int>(planes.size()))];
            int axis = plane.first;
            // absmin or absmax (the box widened by 1) lands on the plane.
            if (random.below(2))
                e->s.origin[axis] = plane.second - e->mins[axis] + 1;
            else
                e->s.origin[axis] = plane.second - e->maxs[axis] - 1;
        } else {
            e->solid = SOLID_NOT;
        }
    }

    edict* own(size_t i) { return all[first_own + i].ent; }
    size_t own_count() const { return all.size() - first_own; }

    // Links the entity and records what the server should have done with it. An unused or
    // non-solid one ends up outside the tree even if it was in it before, and then the list flag
    // means nothing.
    void link(tracked& t) {
        SV_LinkEdict(t.ent);
        t.in_tree = t.ent->inuse && t.ent->solid != SOLID_NOT;
        t.in_trigger_list = t.ent->solid == SOLID_TRIGGER;
    }

    void add(int count) {
        for (int n = 0; n < count; n++) {
            int number = ge->num_edicts;
            edict* e = EDICT_NUM(number);
            memset(e, 0, sizeof *e);
            e->inuse = 1;
            e->s.number = number;
            // Raised before the entity is linked, so that the server already counts it as part of
            // the array.
            ge->num_edicts = number + 1;
            reshape(e);
            all.push_back({e, false, false});
            link(all.back());
        }
        // Owners are given out only once all the entities exist, so one may own an entity made
        // before it, after it, or itself. Links do not depend on owners, so none has to be redone.
        for (size_t i = first_own; i < all.size(); i++)
            if (random.below(4) == 0) all[i].ent->owner = own(static_cast<size_t>(random.below(static_cast<int>(own_count()))));
    }

    // One change to a random entity of the test's.
    void change() {
        tracked& t = all[first_own + static_cast<size_t>(random.below(static_cast<int>(own_count())))];
        switch (random.below(6)) {
            case 0:  // moved a little and relinked
                for (int i = 0; i < 3; i++) t.ent->s.origin[i] += static_cast<float>(random.range(-40, 40));
                link(t);
                break;
            case 1:
                reshape(t.ent);
                link(t);
                break;
            case 2:  // unlinked, perhaps twice
                SV_UnlinkEdict(t.ent);
                // Unlinking a second time must be harmless.
                if (random.below(2)) SV_UnlinkEdict(t.ent);
                t.in_tree = false;
                break;
            case 3:  // linked again where it is
                link(t);
                break;
            case 4:  // taken out of use: a link unlinks it
                t.ent->inuse = 0;
                link(t);
                // Put back so that a later change can link the entity again. Until then the record
                // says it is out of the tree.
                t.ent->inuse = 1;
                break;
            case 5:  // made non-solid while linked: still listed, never counted
                // It stays in its list with the old box, and a later link takes it out. From then
                // on it stays out until it is reshaped into something solid.
                if (t.in_tree) t.ent->solid = SOLID_NOT;
                break;
        }
        EXPECT_EQ(t.ent->area.prev != nullptr, t.in_tree) << SV_EdictNumber(t.ent);
    }

    // A query box: random, a point, on an entity's edge or on a splitting plane.
    void query_box(float mins[3], float maxs[3]) {
        for (int i = 0; i < 3; i++) {
            float a = coordinate(i), b = a + static_cast<float>(random.range(0, 400));
            mins[i] = a;
            maxs[i] = b;
        }
        int kind = random.below(6);
        if (kind == 0) {
            memcpy(maxs, mins, 3 * sizeof(float));
        } else if (kind == 1 || kind == 2) {  // touching an entity's box from outside
            const edict* e = all[static_cast<size_t>(random.below(static_cast<int>(all.size())))].ent;
            int axis = random.below(3);
            float extent = maxs[axis] - mins[axis];
            if (kind == 1) {
                // The extent is kept while the box moves: with absmax at 9 and an extent of 40 it
                // covers 9 to 49, which only touches the entity.
                mins[axis] = e->absmax[axis];
                maxs[axis] = mins[axis] + extent;
            } else {
                maxs[axis] = e->absmin[axis];
                mins[axis] = maxs[axis] - extent;
            }
        } else if (kind == 3) {
            const auto& plane = planes[random.below(static_cast<int>(planes.size()))];
            float extent = maxs[plane.first] - mins[plane.first];
            // The box begins or ends exactly on the plane, so entities on both sides of it have to
            // be considered.
            if (random.below(2)) {
                mins[plane.first] = plane.second;
                maxs[plane.first] = plane.second + extent;
            } else {
                maxs[plane.first] = plane.second;
                mins[plane.first] = plane.second - extent;
            }
        }
    }

    // The expected answer, found by testing each recorded entity. The list is chosen by what was
    // recorded at link time, and one made non-solid since then is left out.
    std::vector<edict*> brute_area(const float mins[3], const float maxs[3], int areatype) const {
        std::vector<edict*> found;
        for (const tracked& t : all)
            if (t.in_tree && t.in_trigger_list == (areatype == AREA_TRIGGERS) && t.ent->solid != SOLID_NOT &&
                overlaps(t.ent, mins, maxs))
                found.push_back(t.ent);
        std::sort(found.begin(), found.end());
        return found;
    }

    void check_area(int areatype, int maxcount) {
        float mins[3], maxs[3];
        query_box(mins, maxs);
        std::vector<edict*> want = brute_area(mins, maxs, areatype);
        // One element more than the server is told about. It must still be null after the call.
        std::vector<edict*> list(static_cast<size_t>(maxcount) + 1, nullptr);
        print_capture capture;
        int n = SV_AreaEdicts(mins, maxs, list.data(), maxcount, areatype);
        bool printed = capture.text().find("SV_AreaEdicts: MAXCOUNT\n") != std::string::npos;
        std::vector<edict*> got(list.begin(), list.begin() + n);
        std::sort(got.begin(), got.end());
        SCOPED_TRACE(testing::Message() << "box " << mins[0] << " " << mins[1] << " " << mins[2] << " .. " << maxs[0]
                                        << " " << maxs[1] << " " << maxs[2] << " type " << areatype << " max "
                                        << maxcount);
        EXPECT_EQ(list[static_cast<size_t>(maxcount)], nullptr) << "written past the maximum";
        // Duplicates are neighbours once the list is sorted, so comparing adjacent elements is
        // enough.
        EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end()) << "an entity listed twice";
        if (static_cast<int>(want.size()) <= maxcount) {
            EXPECT_EQ(got, want);
        } else {
            EXPECT_EQ(n, maxcount);
            // Which entities make it into a full list depends on the walk, so only their
            // membership is checked. std::includes needs both lists sorted.
            EXPECT_TRUE(std::includes(want.begin(), want.end(), got.begin(), got.end()));
            EXPECT_TRUE(printed);
        }
        // When the matches fill the list exactly, neither printing nor silence is required, so
        // that case is left unchecked.
        if (static_cast<int>(want.size()) < maxcount) {
            EXPECT_FALSE(printed);
        }
    }

    // Brush models are traced against their own geometry and everything else against its box. The
    // angles below follow the same split, because boxes never turn.
    static int hull(const edict* e) {
        return e->solid == SOLID_BSP ? sv.models[e->s.modelindex]->headnode : CM_HeadnodeForBox(e->mins, e->maxs);
    }
    static const float* angles(const edict* e) { return e->solid == SOLID_BSP ? e->s.angles : vec3_origin; }

    // Repeats a trace by hand: the world alone first, then each entity that qualifies on its own,
    // and compares the best of these with what SV_Trace returns.
    void check_trace() {
        // Moves through a chosen entity's place, from either side of it.
        float start[3], end[3], mins[3] = {0, 0, 0}, maxs[3] = {0, 0, 0};
        edict* target = own(static_cast<size_t>(random.below(static_cast<int>(own_count()))));
        for (int i = 0; i < 3; i++) {
            // Start and end lie equally far from a point near the target: with a middle of 10 and
            // a reach of 50 the move runs from -40 to 60. The target may be unlinked at the time.
            float middle = target->s.origin[i] + static_cast<float>(random.range(-16, 16));
            float reach = static_cast<float>(random.range(0, 160));
            start[i] = middle - reach;
            end[i] = middle + reach;
        }
        if (random.below(4) == 0) memcpy(start, end, sizeof start);  // a box placed, not moved
        // 0 is a point, 1 the player's box and 2 a random box. The point is passed as null to the
        // server but as zeros in the comparison, and both must mean the same.
        int shape = random.below(3);
        if (shape == 1) {
            memcpy(mins, player_mins, sizeof mins);
            memcpy(maxs, player_maxs, sizeof maxs);
        } else if (shape == 2) {
            for (int i = 0; i < 3; i++) {
                mins[i] = static_cast<float>(-random.range(0, 24));
                maxs[i] = static_cast<float>(random.range(0, 24));
            }
        }
        const int masks[] = {MASK_PLAYERSOLID, MASK_PLAYERSOLID | CONTENTS_DEADMONSTER, CONTENTS_SOLID,
                             CONTENTS_MONSTER | CONTENTS_DEADMONSTER};
        int mask = masks[random.below(4)];
        // No pass entity, any, or one related to the target by ownership.
        edict* pass = nullptr;
        // The pass entity can stay null in more ways than the first case: the target may have no
        // owner, or own nothing.
        switch (random.below(4)) {
            case 1: pass = own(static_cast<size_t>(random.below(static_cast<int>(own_count())))); break;
            case 2: pass = target->owner; break;
            case 3:
                for (size_t i = 0; i < own_count() && !pass; i++)
                    if (own(i)->owner == target) pass = own(i);
                break;
        }

        trace got = SV_Trace(start, shape ? mins : nullptr, shape ? maxs : nullptr, end, pass, mask);
        SCOPED_TRACE(testing::Message() << "trace " << start[0] << " " << start[1] << " " << start[2] << " -> "
                                        << end[0] << " " << end[1] << " " << end[2] << " mask " << mask);

        trace world = CM_BoxTrace(start, end, mins, maxs, 0, mask);
        // When the world stops the move at once, the server returns that result, so comparing
        // entities would be wrong.
        if (world.fraction == 0 || world.allsolid) {  // no entity is looked at
            EXPECT_EQ(got.fraction, world.fraction);
            EXPECT_EQ(got.allsolid, world.allsolid);
            EXPECT_EQ(got.ent, ge->edicts);
            return;
        }
        float boxmin[3], boxmax[3];
        for (int i = 0; i < 3; i++) {
            // The box around the whole move, widened by 1. A move from 0 to 50 with extents of -16
            // and 16 gives -17 to 67.
            boxmin[i] = std::min(start[i], end[i]) + mins[i] - 1;
            boxmax[i] = std::max(start[i], end[i]) + maxs[i] + 1;
        }
        struct hit {
            edict* ent;
            trace t;
        };
        std::vector<hit> hits;
        for (const tracked& c : all) {
            edict* e = c.ent;
            if (!c.in_tree || c.in_trigger_list || e->solid == SOLID_NOT || e == pass) continue;
            // Testing pass first matters: with a null pass, every entity without an owner would
            // match it and be skipped.
            if (pass && (e->owner == pass || pass->owner == e)) continue;
            if (!(mask & CONTENTS_DEADMONSTER) && (e->svflags & SVF_DEADMONSTER)) continue;
            if (!overlaps(e, boxmin, boxmax)) continue;
            // Each entity is traced over the full move, not shortened by earlier hits, so the
            // result does not depend on their order. One that is missed is listed too, with a
            // fraction of 1.
            hits.push_back({e, CM_TransformedBoxTrace(start, end, mins, maxs, hull(e), mask, e->s.origin, angles(e))});
        }
        bool any_solid = false, any_allsolid = false;
        // Starting from the world's fraction means an entity counts only if it is nearer.
        float nearest = world.fraction;
        for (const hit& h : hits) {
            any_solid |= h.t.startsolid || h.t.allsolid;
            any_allsolid |= h.t.allsolid != 0;
            nearest = std::min(nearest, h.t.fraction);
        }
        // The record of the entity the server named. It stays null when that is the world, which
        // is not in the list.
        const hit* chosen = nullptr;
        for (const hit& h : hits)
            if (h.ent == got.ent) chosen = &h;
        if (!any_solid) {
            // Exact equality is fair because both sides come from the same trace functions with
            // the same input. On a tie the world wins; between entities that tie, either may be
            // named.
            EXPECT_EQ(got.fraction, nearest);
            EXPECT_EQ(got.startsolid != 0, world.startsolid != 0);
            if (world.fraction == nearest) {
                EXPECT_EQ(got.ent, ge->edicts) << "the world is nearest";
            } else {
                ASSERT_NE(chosen, nullptr) << "hit an entity not in the move's way: " << (got.ent ? SV_EdictNumber(got.ent) : -1);
                EXPECT_EQ(chosen->t.fraction, nearest);
            }
        } else {
            // If the move starts inside several entities, the order of the walk decides which is
            // named, so the result is compared with that entity's own trace and not with the
            // nearest.
            ASSERT_NE(chosen, nullptr) << "an entity the move starts in is missed";
            EXPECT_TRUE(got.startsolid);
            EXPECT_EQ(got.allsolid != 0, any_allsolid);
            EXPECT_EQ(got.fraction, chosen->t.fraction);
        }
        if (chosen) {
            for (int i = 0; i < 3; i++) EXPECT_EQ(got.endpos[i], chosen->t.endpos[i]);
        } else {
            for (int i = 0; i < 3; i++) EXPECT_EQ(got.endpos[i], world.endpos[i]);
        }
    }

    // Each axis picks its own kind of coordinate, so points fall on faces, edges and corners of a
    // box as well as near it and anywhere in the world.
    void check_point_contents() {
        float p[3];
        const edict* near = all[static_cast<size_t>(random.below(static_cast<int>(all.size())))].ent;
        for (int i = 0; i < 3; i++) {
            switch (random.below(4)) {
                case 0: p[i] = near->absmin[i]; break;
                case 1: p[i] = near->absmax[i]; break;
                case 2: p[i] = near->s.origin[i] + static_cast<float>(random.range(-40, 40)); break;
                default: p[i] = coordinate(i); break;
            }
        }
        // Or a point inside a (perhaps turned) brush model's own brushes.
        std::vector<const edict*> brushes;
        for (size_t i = 0; i < own_count(); i++)
            if (all[first_own + i].in_tree && own(i)->solid == SOLID_BSP) brushes.push_back(own(i));
        if (!brushes.empty() && random.below(3) == 0) {
            const edict* e = brushes[static_cast<size_t>(random.below(static_cast<int>(brushes.size())))];
            float local[3], forward[3], right[3], up[3];
            for (int i = 0; i < 3; i++)
                local[i] = e->mins[i] + 2 + (e->maxs[i] - e->mins[i] - 4) * static_cast<float>(random.below(1000)) / 1000;
            AngleVectors(e->s.angles, forward, right, up);
            for (int i = 0; i < 3; i++)
                p[i] = e->s.origin[i] + forward[i] * local[0] - right[i] * local[1] + up[i] * local[2];
        }
        // Contents are bit masks, so the world's value is the start and each solid entity that
        // holds the point adds its bits.
        int want = CM_PointContents(p, sv.models[1]->headnode);
        for (const tracked& c : all) {
            const edict* e = c.ent;
            // The point is passed as a box of no size, so one lying exactly on an edge still
            // counts.
            if (!c.in_tree || c.in_trigger_list || e->solid == SOLID_NOT || !overlaps(e, p, p)) continue;
            want |= CM_TransformedPointContents(p, hull(e), e->s.origin, angles(e));
        }
        EXPECT_EQ(SV_PointContents(p), want) << p[0] << " " << p[1] << " " << p[2];
    }
};

}  // namespace world_property

// Each round makes 25 changes and then 70 queries, so over 40 rounds the tree is checked after
// 1000 changes in 40 different states.
TEST(SvWorldProperty, QueriesAgreeWithABruteForceOverEveryLinkedEntity) {
    world_property::arena a;
    // Without brush models their kind would never be drawn, and the test would pass without
    // covering them.
    ASSERT_FALSE(a.inline_models.empty()) << "the arena has a door";
    a.add(400);
    // The small limits exercise the cut-off, and MAX_EDICTS leaves room for every match.
    const int maxcounts[] = {1, 3, 16, MAX_EDICTS};
    for (int round = 0; round < 40; round++) {
        for (int i = 0; i < 25; i++) a.change();
        for (int i = 0; i < 30; i++) a.check_area(i % 2 ? AREA_SOLID : AREA_TRIGGERS, maxcounts[a.random.below(4)]);
        for (int i = 0; i < 20; i++) a.check_trace();
        for (int i = 0; i < 20; i++) a.check_point_contents();
        // A failed ASSERT leaves only the check it is in, so the failure has to be asked for here.
        // Stopping after the round keeps one fault from filling the log.
        if (HasFailure()) break;
    }
}
