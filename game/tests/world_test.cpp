// Doors with their area portals, and items.
#include "game/tests/fake_engine.h"

#include <algorithm>

namespace {

game_entity* Find(int32_t kind, int32_t item = ITEM_NONE) {
    for (int i = 0; i < game_exports.num_edicts; i++) {
        game_entity& e = game.entities[i];
        if (e.engine.inuse && e.kind == kind && (item == ITEM_NONE || e.item == item)) return &e;
    }
    return nullptr;
}

TEST_F(game_fixture, DoorOpensItsPortalWaitsAndCloses) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    game_entity* door = Find(KIND_DOOR);
    ASSERT_NE(door, nullptr);
    Frames(3);
    EXPECT_EQ(door->door_state, DOOR_CLOSED);  // nobody near
    EXPECT_TRUE(engine.portal_changes.empty());

    Teleport(0, 960, 0, 24);  // beside the door
    Frames(1);
    EXPECT_EQ(door->door_state, DOOR_OPENING);
    ASSERT_EQ(engine.portal_changes.size(), 1u);
    EXPECT_EQ(engine.portal_changes[0], std::make_pair(1, 1));
    EXPECT_EQ(door->engine.s.sound, level.sound_door_move);

    Frames(1);
    EXPECT_FLOAT_EQ(door->engine.s.origin[2], 10);  // 100 units a second
    Frames(12);
    EXPECT_EQ(door->door_state, DOOR_OPEN);
    EXPECT_FLOAT_EQ(door->engine.s.origin[2], 120);
    EXPECT_EQ(door->engine.s.sound, 0);

    // It stays open while the player is near, then closes after its wait.
    Frames(30);
    EXPECT_EQ(door->door_state, DOOR_OPEN);
    Teleport(0, 0, 0, 24);
    Frames(21);
    EXPECT_EQ(door->door_state, DOOR_CLOSING);
    Frames(13);
    EXPECT_EQ(door->door_state, DOOR_CLOSED);
    EXPECT_FLOAT_EQ(door->engine.s.origin[2], 0);
    ASSERT_EQ(engine.portal_changes.size(), 2u);
    EXPECT_EQ(engine.portal_changes[1], std::make_pair(1, 0));
}

TEST_F(game_fixture, DoorNeverClosesOnAPlayer) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    game_entity* door = Find(KIND_DOOR);
    Teleport(0, 960, 0, 24);
    Frames(14);
    ASSERT_EQ(door->door_state, DOOR_OPEN);
    Teleport(0, 0, 0, 24);
    Frames(21);
    ASSERT_EQ(door->door_state, DOOR_CLOSING);
    Frames(5);
    Teleport(0, 1008, 0, 24);  // under it: the top of the player is at 56
    float lowest = door->engine.s.origin[2];
    for (int i = 0; i < 5; i++) {
        Frames(1);
        lowest = std::min(lowest, door->engine.s.origin[2]);
    }
    EXPECT_EQ(door->door_state, DOOR_OPENING);
    EXPECT_GT(lowest, 56);
    // The portal stays open throughout.
    EXPECT_EQ(engine.portal_changes.size(), 1u);
}

struct pickup_case {
    int32_t item;
    int32_t health_before;
    int32_t rifle_ammo_before;
    bool taken;
    int32_t health_after;
    int32_t rifle_ammo_after;
};

TEST_F(game_fixture, ItemsAreTakenOnlyWhenUseful) {
    const int32_t full_ammo = weapon_table[WEAPON_RIFLE].max_ammo;
    const pickup_case cases[] = {
        {ITEM_HEALTH, 50, 20, true, 75, 20},
        {ITEM_HEALTH, 90, 20, true, 100, 20},
        {ITEM_HEALTH, 100, 20, false, 100, 20},
        {ITEM_AMMO, 100, 20, true, 100, 30},
        {ITEM_AMMO, 100, full_ammo - 3, true, 100, full_ammo},
    };
    for (const pickup_case& c : cases) {
        Start(2, true, test_map_entities);
        Join(0, "Ann");
        game_entity* item = Find(KIND_ITEM, c.item);
        ASSERT_NE(item, nullptr);
        Client(0)->health = c.health_before;
        Client(0)->ammo[WEAPON_RIFLE] = c.rifle_ammo_before;
        if (c.item == ITEM_AMMO && c.rifle_ammo_before == full_ammo - 3)
            Client(0)->ammo[WEAPON_LAUNCHER] = weapon_table[WEAPON_LAUNCHER].max_ammo;
        Teleport(0, item->engine.s.origin[0], item->engine.s.origin[1], 24);
        Think(0, 0, 0);
        EXPECT_EQ(item->hidden != 0, c.taken) << c.item << " " << c.health_before;
        EXPECT_EQ(Client(0)->health, c.health_after);
        EXPECT_EQ(Client(0)->ammo[WEAPON_RIFLE], c.rifle_ammo_after);
        if (c.taken) {
            EXPECT_EQ(item->engine.solid, SOLID_NOT);
            EXPECT_EQ(item->engine.svflags & SVF_NOCLIENT, SVF_NOCLIENT);
            Frames(1);
            EXPECT_EQ(Client(0)->engine.ps.stats[STAT_PICKUP_STRING], CS_ITEMS + c.item);
        }
        exports->Shutdown();
        exports = nullptr;
    }
}

TEST_F(game_fixture, ItemsComeBackInDeathmatchOnly) {
    for (bool deathmatch : {true, false}) {
        Start(1, deathmatch, test_map_entities);
        Join(0, "Ann");
        game_entity* item = Find(KIND_ITEM, ITEM_HEALTH);
        Client(0)->health = 10;
        Teleport(0, item->engine.s.origin[0], item->engine.s.origin[1], 24);
        Think(0, 0, 0);
        ASSERT_TRUE(item->hidden);
        Teleport(0, 0, 0, 24);
        Frames(299);
        EXPECT_TRUE(item->hidden);
        Frames(2);
        EXPECT_EQ(item->hidden == 0, deathmatch);
        if (deathmatch) {
            EXPECT_EQ(item->engine.solid, SOLID_TRIGGER);
            EXPECT_EQ(item->engine.s.event, EV_ITEM_RESPAWN);
        }
        exports->Shutdown();
        exports = nullptr;
    }
}

}  // namespace

namespace {

// An opening door must not move into a player in its way (below a door that
// opens downwards, on top of one that rises): it waits until they are gone.
// A player only touching it does not hold it up.
struct opening_case {
    const char* name;
    const char* model;
    float spread;  // how much larger than the brush its bounds are
    const char* angle;
    float player[3];  // Bob, standing still
    bool blocked;
};

TEST_F(game_fixture, OpeningDoorsWaitForAPlayerInTheirWay) {
    const opening_case cases[] = {
        {"down onto a player below", "*2", 0, "-2", {1008, 0, 24}, true},
        {"up into a player on top", "*1", 0, "-1", {1008, 0, 128 + 24 + 0.125f}, true},
        {"up past a player at its face", "*1", 0, "-1", {1000 - 16 - 0.125f, 0, 24}, false},
        // The bounds as the engine's collision model gives them: a unit
        // larger than the brush (1000..1016) on every side.
        {"up past a player at the face of a loaded brush", "*3", 1, "-1", {1000 - 16 - 0.125f, 0, 24}, false},
    };
    engine.inline_models[2] = {{1000, -64, 100}, {1016, 64, 228}};
    engine.inline_models[3] = {{999, -65, -1}, {1017, 65, 129}};
    for (const opening_case& c : cases) {
        SCOPED_TRACE(c.name);
        bool down = c.angle[1] == '2';
        std::string map = std::string(R"({ "classname" "worldspawn" }
{ "classname" "info_player_deathmatch" "origin" "-500 0 24" }
{ "classname" "info_player_deathmatch" "origin" "-500 300 24" }
{ "classname" "func_door" "model" ")") + c.model + R"(" "angle" ")" + c.angle + R"(" "wait" "-1" })";
        Start(2, true, map.c_str());
        Join(0, "Ann");
        Join(1, "Bob");
        game_entity* door = Find(KIND_DOOR);
        ASSERT_NE(door, nullptr);
        Teleport(1, c.player[0], c.player[1], c.player[2]);
        Teleport(0, 960, 0, down ? 150 : 24);  // beside it: the door opens
        bool overlapped = false;
        for (int i = 0; i < 20; i++) {
            Frames(1);
            bool overlap = true;
            for (int k = 0; k < 3; k++)
                overlap = overlap &&
                          door->engine.s.origin[k] + door->engine.mins[k] + c.spread < c.player[k] + Player(1)->maxs[k] &&
                          door->engine.s.origin[k] + door->engine.maxs[k] - c.spread > c.player[k] + Player(1)->mins[k];
            overlapped = overlapped || overlap;
        }
        EXPECT_FALSE(overlapped);
        EXPECT_EQ(door->door_state, c.blocked ? DOOR_OPENING : DOOR_OPEN);
        // Once the way is clear it goes on.
        Teleport(1, -800, 0, 24);
        Frames(15);
        EXPECT_EQ(door->door_state, DOOR_OPEN);
        exports->Shutdown();
        exports = nullptr;
        engine.linked.clear();
    }
}

}  // namespace

namespace {

// Two doors of one doorway share its area portal: it closes only when both
// are shut, so the room stays visible through the one still open.
TEST_F(game_fixture, APortalOfTwoDoorsClosesWhenBothAreShut) {
    engine.inline_models[3] = {{1000, 64, 0}, {1016, 192, 128}};
    const char* map = R"({ "classname" "worldspawn" }
{ "classname" "info_player_deathmatch" "origin" "-500 0 24" }
{ "classname" "info_player_deathmatch" "origin" "-500 300 24" }
{ "classname" "func_door" "model" "*1" "angle" "-1" "wait" "2" "target" "p1" }
{ "classname" "func_door" "model" "*3" "angle" "-1" "wait" "2" "target" "p1" }
{ "classname" "func_areaportal" "targetname" "p1" "style" "1" })";
    Start(2, true, map);
    Join(0, "Ann");
    Join(1, "Bob");
    game_entity* doors[2] = {};
    for (int i = 0, n = 0; i < game_exports.num_edicts; i++)
        if (game.entities[i].engine.inuse && game.entities[i].kind == KIND_DOOR) doors[n++] = &game.entities[i];
    ASSERT_NE(doors[1], nullptr);
    ASSERT_EQ(doors[1]->portal, 1);
    Teleport(0, 960, 64, 24);  // beside both
    Frames(14);
    ASSERT_EQ(doors[0]->door_state, DOOR_OPEN);
    ASSERT_EQ(doors[1]->door_state, DOOR_OPEN);
    Teleport(0, -800, 0, 24);
    Frames(21);
    ASSERT_EQ(doors[1]->door_state, DOOR_CLOSING);
    Frames(5);
    Teleport(1, 1008, 176, 24);  // under the second only: it goes back up
    Frames(10);
    EXPECT_EQ(doors[0]->door_state, DOOR_CLOSED);
    EXPECT_NE(doors[1]->door_state, DOOR_CLOSED);
    ASSERT_FALSE(engine.portal_changes.empty());
    EXPECT_EQ(engine.portal_changes.back().second, 1) << "the portal closed with a door still open";

    // Both shut: now it closes.
    Teleport(1, -800, 300, 24);
    Frames(60);
    EXPECT_EQ(doors[1]->door_state, DOOR_CLOSED);
    EXPECT_EQ(engine.portal_changes.back(), std::make_pair(1, 0));
}

}  // namespace

namespace {

// Level time starts again at 0 on every level: a player's timers from the
// last one (an item just taken, pain a moment ago) must not run on into the
// next, where they would hold for as long as the last level had lasted.
TEST_F(game_fixture, TimersOfTheLastLevelDoNotCarryIntoTheNext) {
    Start(1, true, test_map_entities);
    Join(0, "Ann");
    Frames(600);  // a minute in
    game_entity* item = Find(KIND_ITEM, ITEM_HEALTH);
    Client(0)->health = 50;
    Teleport(0, item->engine.s.origin[0], item->engine.s.origin[1], 24);
    Think(0, 0, 0);
    ASSERT_TRUE(item->hidden);
    Combat_Damage(&game.entities[1], nullptr, 10, nullptr, 0, MOD_RIFLE);  // pain

    exports->SpawnEntities("testmap", test_map_entities, "");
    exports->ClientBegin(Player(0));
    Frames(50);  // past the pickup display, but not past the last level's time
    EXPECT_EQ(Client(0)->engine.ps.stats[STAT_PICKUP_ICON], 0);
    EXPECT_EQ(Client(0)->engine.ps.stats[STAT_PICKUP_STRING], 0);
    engine.sounds_played.clear();
    Combat_Damage(&game.entities[1], nullptr, 10, nullptr, 0, MOD_RIFLE);
    bool pain = false;
    for (const fake_sound& s : engine.sounds_played)
        for (int32_t p : level.sound_pain) pain = pain || (s.entity == 1 && s.index == p);
    EXPECT_TRUE(pain);
}

}  // namespace
