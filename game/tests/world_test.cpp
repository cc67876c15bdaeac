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
