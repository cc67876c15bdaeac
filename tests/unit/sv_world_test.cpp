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

struct world_fixture {
    server_dir server;
    int next_entity;
    world_fixture() {
        Cvar_ForceSet("deathmatch", "1");
        EXPECT_EQ(run("map base1"), "");
        next_entity = ge->num_edicts;
    }
    // A fresh entity of the module's array.
    edict* entity(const float mins[3], const float maxs[3], const float origin[3], int solid) {
        edict* ent = EDICT_NUM(next_entity);
        memset(ent, 0, sizeof *ent);
        ent->inuse = 1;
        ent->s.number = next_entity++;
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
const float in_room[3] = {0, 0, 24};

TEST(SvLink, PacksTheBoxClientsPredictWith) {
    struct pack_case {
        float mins[3], maxs[3];
        int solid, svflags, packed;
    };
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
        ent->s.solid = 12345;
        SV_LinkEdict(ent);
        EXPECT_EQ(ent->s.solid, c.packed);
        EXPECT_EQ(ent->linkcount, 1);
        EXPECT_EQ(ent->size[2], c.maxs[2] - c.mins[2]);
        EXPECT_EQ(ent->area.prev != nullptr, c.solid != SOLID_NOT);
        SV_UnlinkEdict(ent);
        EXPECT_EQ(ent->area.prev, nullptr);
    }
}

TEST(SvLink, AbsoluteBoxesAndWhatIsNeverLinked) {
    world_fixture w;
    const float mins[3] = {-64, -8, -8}, maxs[3] = {64, 8, 8}, origin[3] = {0, 0, 100};
    edict* turned = w.entity(mins, maxs, origin, SOLID_BSP);
    turned->s.angles[1] = 90;
    SV_LinkEdict(turned);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(turned->absmin[i], origin[i] - 65) << i;
        EXPECT_EQ(turned->absmax[i], origin[i] + 65) << i;
    }
    edict* box = w.entity(mins, maxs, origin, SOLID_BBOX);
    box->s.angles[1] = 90;  // boxes never turn
    SV_LinkEdict(box);
    EXPECT_EQ(box->absmin[0], -65);
    EXPECT_EQ(box->absmin[1], -9);
    EXPECT_EQ(box->absmax[2], 109);
    ASSERT_GE(box->num_clusters, 1);
    for (int i = 0; i < box->num_clusters; i++) {
        EXPECT_LT(box->clusternums[i], CM_NumClusters());
        for (int j = 0; j < i; j++) EXPECT_NE(box->clusternums[i], box->clusternums[j]) << "clusters are distinct";
    }
    EXPECT_GT(box->areanum, 0);
    EXPECT_EQ(memcmp(box->s.old_origin, origin, sizeof origin), 0) << "the first link sets old_origin";

    edict* unused = w.entity(mins, maxs, origin, SOLID_BBOX);
    unused->inuse = 0;
    SV_LinkEdict(unused);
    EXPECT_EQ(unused->linkcount, 0);
    SV_LinkEdict(ge->edicts);  // the world
    EXPECT_EQ(ge->edicts->area.prev, nullptr);
}

TEST(SvArea, StraddlingEntitiesAreFoundFromBothSidesAndTheCountIsCapped) {
    world_fixture w;
    // The root splits the square room at y = 0.
    const float mins[3] = {-8, -8, -8}, maxs[3] = {8, 8, 8};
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
        std::sort(got.begin(), got.end());
        std::vector<edict*> want = c.found;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
    }

    print_capture capture;
    const float everywhere_min[3] = {-300, -300, -100}, everywhere_max[3] = {300, 300, 300};
    edict* list[1];
    EXPECT_EQ(SV_AreaEdicts(everywhere_min, everywhere_max, list, 1, AREA_SOLID), 1);
    EXPECT_NE(capture.text().find("SV_AreaEdicts: MAXCOUNT\n"), std::string::npos);
}

TEST(SvTrace, WorldFirstThenEntitiesWithOwnersPassing) {
    world_fixture w;
    edict* player = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);
    SV_LinkEdict(player);
    const float zero[3] = {0, 0, 0};
    edict* missile = w.entity(zero, zero, in_room, SOLID_BBOX);
    missile->owner = player;
    SV_LinkEdict(missile);
    edict* dead = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);
    dead->svflags = SVF_DEADMONSTER;
    dead->s.origin[0] = 100;
    SV_LinkEdict(dead);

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
        trace t = SV_Trace(from, nullptr, nullptr, to, c.pass, c.mask);
        if (c.hits_player) {
            EXPECT_EQ(t.ent, player);
            EXPECT_NEAR(t.endpos[0], -16, 0.1);
        } else {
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
    const float empty[3] = {-150, -150, 100};
    EXPECT_EQ(SV_PointContents(empty), 0);
}

TEST(SvLink, ASpawnForgetsEveryLinkOfTheOldTree) {
    world_fixture w;
    edict* kept = w.entity(player_mins, player_maxs, in_room, SOLID_BBOX);
    SV_LinkEdict(kept);
    ASSERT_NE(kept->area.prev, nullptr);
    int number = SV_EdictNumber(kept);
    ASSERT_EQ(run("gamemap base2"), "");
    // The module cleared its level entities; the engine has forgotten the links.
    edict* again = EDICT_NUM(number);
    EXPECT_EQ(again->area.prev, nullptr);
    SV_UnlinkEdict(again);
    const float big_min[3] = {-300, -300, -100}, big_max[3] = {300, 300, 300};
    edict* list[4];
    EXPECT_EQ(SV_AreaEdicts(big_min, big_max, list, 4, AREA_SOLID), 0);
}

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
    EXPECT_EQ(cl->datagram.cursize, 6);
    EXPECT_EQ(cl->netchan.message.cursize, 0);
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

    struct sound_case {
        float volume, attenuation, timeofs;
        std::vector<uint8_t> parameters;  // the bytes between the sound index and the entity
    };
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
        SZ_Clear(&cl->datagram);
        gi->sound(source, CHAN_VOICE | CHAN_NO_PHS_ADD, 7, c.volume, c.attenuation, c.timeofs);
        ASSERT_GE(cl->datagram.cursize, 3);
        EXPECT_EQ(cl->datagram.data[0], svc_sound);
        EXPECT_EQ(cl->datagram.data[2], 7);
        std::vector<uint8_t> got(cl->datagram.data + 3, cl->datagram.data + 3 + c.parameters.size());
        EXPECT_EQ(got, c.parameters);
        int ent = cl->datagram.data[3 + c.parameters.size()] | cl->datagram.data[4 + c.parameters.size()] << 8;
        EXPECT_EQ(ent, SV_EdictNumber(source) << 3 | CHAN_VOICE);
    }
}

}  // namespace
