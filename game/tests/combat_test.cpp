// Shooting, damage, death, frags, respawn and the end of a level.
#include "game/tests/fake_engine.h"

#include <cstring>

namespace {

// Two players facing each other along x: Ann at 0, Bob at 512.
class combat_fixture : public game_fixture {
protected:
    // Joining picks one of the two spots, so both players are then put at fixed places 512 apart.
    // Clearing messages and broadcasts removes the login flashes and the join lines, so a test
    // counts only what it causes itself. Sounds and client prints are not cleared.
    void Two_Players() {
        Start(2, true, test_map_entities);
        Join(0, "Ann");
        Join(1, "Bob");
        Teleport(0, 0, 0, 24);
        Teleport(1, 512, 0, 24);
        engine.messages.clear();
        engine.broadcasts.clear();
    }
    int Health(int slot) { return Client(slot)->health; }
};

TEST_F(combat_fixture, RifleShotLeavesATrailAndHurts) {
    Two_Players();
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);

    auto trails = Temp_Entities(TE_RAILTRAIL);
    ASSERT_EQ(trails.size(), 1u);
    // Reading starts at byte 2, after the temp entity code and its type.
    message_reader r{trails[0].bytes, 2};
    float from[3], to[3];
    r.Position(from);
    r.Position(to);
    EXPECT_NEAR(from[0], 0, 8);
    EXPECT_NEAR(to[0], 512 - 16, 0.5);  // the front of Bob's box
    // The origin is 24 above the floor and the eye 22 above that, hence 46.
    EXPECT_NEAR(to[2], 46, 0.5);        // at eye height
    EXPECT_EQ(trails[0].kind, MULTICAST_PHS);
    EXPECT_EQ(Temp_Entities(TE_BLOOD).size(), 1u);

    bool flashed = false;
    for (const fake_message& m : engine.messages)
        flashed = flashed || (m.bytes.size() == 4 && m.bytes[0] == svc_muzzleflash && m.bytes[3] == MZ_RAILGUN);
    EXPECT_TRUE(flashed);
    // One rifle hit takes 25, so four of them kill a player with 100 health. The loops of four
    // shots in later tests depend on this.
    EXPECT_EQ(Health(1), 75);
    EXPECT_EQ(Client(0)->ammo[WEAPON_RIFLE], weapon_table[WEAPON_RIFLE].start_ammo - 1);

    // Holding the trigger fires again only after the refire time.
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
    EXPECT_EQ(Health(1), 75);
    // A frame is 100 ms, so five frames give the rifle the 500 ms it needs between shots.
    Frames(5);
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
    EXPECT_EQ(Health(1), 50);
}

TEST_F(combat_fixture, AMissEndsAtTheWall) {
    Two_Players();
    // The wall now stands between the players: the shot has to end at 300, before it reaches the
    // front of Bob's box at 496.
    engine.wall_x = 300;
    Think(0, 0, BUTTON_ATTACK);
    auto trails = Temp_Entities(TE_RAILTRAIL);
    ASSERT_EQ(trails.size(), 1u);
    message_reader r{trails[0].bytes, 2};
    float from[3], to[3];
    r.Position(from);
    r.Position(to);
    EXPECT_NEAR(to[0], 300, 0.2);
    EXPECT_EQ(Temp_Entities(TE_GUNSHOT).size(), 1u);
    EXPECT_EQ(Health(1), 100);
}

TEST_F(combat_fixture, KillsScoreFragsAndTheDeadRespawn) {
    Two_Players();
    for (int shot = 0; shot < 4; shot++) {
        Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
        Frames(5);
    }
    EXPECT_TRUE(Client(1)->dead);
    EXPECT_EQ(Client(0)->frags, 1);
    EXPECT_EQ(Client(1)->frags, 0);
    EXPECT_EQ(Count_Prints_Containing("Bob was shot by Ann"), 1u);
    // A body that is not solid is skipped by the trace, which is why the fifth shot below cannot
    // score on it.
    EXPECT_EQ(Player(1)->solid, SOLID_NOT);
    EXPECT_EQ(Client(1)->engine.ps.stats[STAT_LAYOUTS] & 1, 1);  // scores while dead
    EXPECT_EQ(Client(0)->engine.ps.stats[STAT_FRAGS], 1);

    // A fifth shot passes over the body.
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
    EXPECT_EQ(Client(0)->frags, 1);

    // Fire respawns, but not at once.
    Client(1)->respawn_time = level.time + 500;
    Think(1, 0, BUTTON_ATTACK);
    EXPECT_TRUE(Client(1)->dead);
    Frames(5);
    // The button is let go for one command, so the next press is a new one and not the early press
    // still held.
    Think(1, 0, 0);
    Think(1, 0, BUTTON_ATTACK);
    EXPECT_FALSE(Client(1)->dead);
    EXPECT_EQ(Health(1), 100);
    EXPECT_EQ(Player(1)->solid, SOLID_BBOX);
    EXPECT_EQ(Player(1)->s.event, EV_PLAYER_TELEPORT);
}

TEST_F(combat_fixture, RocketFliesHitsAndSplashes) {
    Two_Players();
    Client_Command(0, {"use", "launcher"});
    ASSERT_EQ(Client(0)->weapon, WEAPON_LAUNCHER);
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);

    game_entity* rocket = nullptr;
    // With two client slots, entity 0 is the world and 1 and 2 are the players, so the search
    // starts at 3.
    for (int i = 3; i < game_exports.num_edicts; i++)
        if (game.entities[i].engine.inuse && game.entities[i].kind == KIND_ROCKET) rocket = &game.entities[i];
    ASSERT_NE(rocket, nullptr);
    EXPECT_EQ(rocket->engine.owner, Player(0));
    EXPECT_NEAR(rocket->velocity[0], 650, 0.5);
    EXPECT_EQ(rocket->engine.s.effects, EF_ROCKET);
    EXPECT_EQ(Health(1), 100);

    Frames(10);  // 480 units at 65 per frame
    // Entities are slots of one array, so the pointer can still be read after the rocket is freed;
    // only inuse changes.
    EXPECT_FALSE(rocket->engine.inuse);
    auto blasts = Temp_Entities(TE_ROCKET_EXPLOSION);
    ASSERT_EQ(blasts.size(), 1u);
    EXPECT_EQ(blasts[0].kind, MULTICAST_PHS);
    EXPECT_TRUE(Client(1)->dead);
    EXPECT_EQ(Client(0)->frags, 1);
    EXPECT_EQ(Count_Prints_Containing("Bob was hit by Ann's rocket"), 1u);
}

TEST_F(combat_fixture, ALauncherWithNoFreeEntityDoesNotFireNorEndTheLevel) {
    Two_Players();
    Client_Command(0, {"use", "launcher"});
    while (game_exports.num_edicts < game.maxentities) Ent_Spawn()->kind = KIND_SPAWN_POINT;
    // Each slot up to maxentities has been handed out by now, as entities of a kind that is not
    // the rocket the test looks for.
    int ammo = Client(0)->ammo[WEAPON_LAUNCHER];
    // The fake engine's error call throws, so a game that gave up for want of an entity would be
    // caught here. Ammo must not be spent on a rocket that was never made.
    EXPECT_NO_THROW(Think(0, Yaw_To(0, 1), BUTTON_ATTACK));
    EXPECT_EQ(Client(0)->ammo[WEAPON_LAUNCHER], ammo);
    for (int i = 0; i < game_exports.num_edicts; i++) EXPECT_NE(game.entities[i].kind, KIND_ROCKET) << i;

    // A slot set free (and past its reuse delay) lets the next shot go.
    Ent_Free(&game.entities[game.maxentities - 1]);
    Frames(6);
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
    EXPECT_EQ(Client(0)->ammo[WEAPON_LAUNCHER], ammo - 1);
    EXPECT_EQ(game.entities[game.maxentities - 1].kind, KIND_ROCKET);
}

TEST_F(combat_fixture, OwnRocketHurtsHalfAndPushes) {
    Two_Players();
    Client_Command(0, {"use", "launcher"});
    Think(0, 0, BUTTON_ATTACK, 0, 89);  // at the floor
    // The eye is 46 above the floor and a rocket covers 65 units in a frame, so one frame is
    // enough for it to hit.
    Frames(1);
    ASSERT_EQ(Temp_Entities(TE_ROCKET_EXPLOSION).size(), 1u);
    EXPECT_LT(Health(0), 100);
    EXPECT_GT(Health(0), 40);  // half of the splash
    EXPECT_FALSE(Client(0)->dead);
    EXPECT_GT(Client(0)->engine.ps.pmove.velocity[2], 0);  // thrown up
    EXPECT_EQ(Client(0)->frags, 0);
    EXPECT_EQ(Health(1), 100);  // far away
}

TEST_F(combat_fixture, EmptyWeaponClicksAndSwitches) {
    Two_Players();
    Client(0)->ammo[WEAPON_RIFLE] = 0;
    Think(0, 0, BUTTON_ATTACK);
    EXPECT_TRUE(Temp_Entities(TE_RAILTRAIL).empty());
    EXPECT_EQ(Client(0)->weapon, WEAPON_LAUNCHER);
    bool clicked = false;
    // The whole list is searched because it also holds sounds from before the shot.
    for (const fake_sound& s : engine.sounds_played) clicked = clicked || s.index == level.sound_noammo;
    EXPECT_TRUE(clicked);
}

TEST_F(combat_fixture, KillCommandIsASuicide) {
    Two_Players();
    Client_Command(0, {"kill"});
    EXPECT_TRUE(Client(0)->dead);
    EXPECT_EQ(Client(0)->frags, -1);
    EXPECT_EQ(Count_Prints_Containing("Ann gave up"), 1u);
}

TEST_F(combat_fixture, FraglimitEndsTheLevelOnce) {
    // This comes before the game starts: when the game asks for the cvar with its own default, a
    // value that is already set is kept.
    engine.Set_Cvar("fraglimit", "1");
    Two_Players();
    for (int shot = 0; shot < 4; shot++) {
        Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
        Frames(5);
    }
    EXPECT_EQ(level.intermission, 1);
    EXPECT_EQ(Count_Prints_Containing("Fraglimit hit."), 1u);
    EXPECT_EQ(Client(0)->engine.ps.pmove.pm_type, PM_FREEZE);
    // Ten seconds of frames are enough to leave the intermission, and they also show that the map
    // command is given once and not again in each frame.
    Frames(100);
    ASSERT_EQ(engine.commands.size(), 1u);
    EXPECT_EQ(engine.commands[0], "gamemap \"testmap\"\n");
}

TEST_F(game_fixture, SpawningOnAPlayerTelefragsThem) {
    Start(2, true,
          "{ \"classname\" \"worldspawn\" } { \"classname\" \"info_player_deathmatch\" \"origin\" \"0 0 24\" }");
    // The map has a single deathmatch spot, so Bob has to appear inside Ann. The frag goes to the
    // player who arrives.
    Join(0, "Ann");
    Join(1, "Bob");
    EXPECT_TRUE(Client(0)->dead);
    EXPECT_EQ(Client(1)->frags, 1);
    EXPECT_EQ(Count_Prints_Containing("Ann was telefragged by Bob"), 1u);
}

}  // namespace

namespace {

// Many solid entities (rockets in flight, say) around a player, all linked
// before the player: box queries that take only as many entities as there
// are client slots see them and miss the player.
enum crowded_query { CROWD_SPLASH, CROWD_DOOR, CROWD_TELEFRAG };
// The place in a row is used for the victim and for the whole crowd around them.
struct crowded_case {
    const char* name;
    crowded_query query;
    float at[3];  // where the victim stands
};

TEST_F(game_fixture, BoxQueriesFindAPlayerAmongManyEntities) {
    const crowded_case cases[] = {
        {"splash", CROWD_SPLASH, {300, 0, 24}},
        {"door trigger", CROWD_DOOR, {960, 0, 24}},
        {"telefrag", CROWD_TELEFRAG, {0, 0, 25}},
    };
    // The door is inline model 1, whose near face is at x 1000. Bob at 960 reaches to 976, so he
    // stands in front of it without touching it.
    const char* map = R"({ "classname" "worldspawn" }
{ "classname" "info_player_deathmatch" "origin" "0 0 24" }
{ "classname" "func_door" "model" "*1" "angle" "-1" })";
    for (const crowded_case& c : cases) {
        SCOPED_TRACE(c.name);
        Start(2, true, map);
        Join(0, "Ann");
        // Ann leaves the only spawn spot before Bob joins, or he would telefrag her.
        Teleport(0, -500, 0, 24);
        Join(1, "Bob");
        // This is more than there can be clients, so a query with room for MAX_CLIENTS entities is
        // full before it gets to Bob.
        for (int i = 0; i < MAX_CLIENTS + 50; i++) {
            game_entity* blocker = Ent_Spawn();
            edict& b = blocker->engine;
            b.solid = SOLID_BBOX;
            Vec_Set(b.mins, -2, -2, -2);
            Vec_Set(b.maxs, 2, 2, 2);
            Vec_Copy(c.at, b.s.origin);
            import.linkentity(&b);
        }
        // Linking gives a new stamp, and box queries return entities in stamp order. Moving Bob
        // after the crowd therefore puts him last.
        Teleport(1, c.at[0], c.at[1], c.at[2]);
        switch (c.query) {
        case CROWD_SPLASH: {
            const float blast[3] = {c.at[0], c.at[1], 10};
            Combat_Radius_Damage(blast, &game.entities[1], nullptr, 120, 120, MOD_SPLASH);
            EXPECT_LT(Client(1)->health, 100);
            break;
        }
        case CROWD_DOOR: {
            Frames(1);
            game_entity* door = nullptr;
            for (int i = 0; i < game_exports.num_edicts; i++)
                if (game.entities[i].engine.inuse && game.entities[i].kind == KIND_DOOR) door = &game.entities[i];
            ASSERT_NE(door, nullptr);
            EXPECT_EQ(door->door_state, DOOR_OPENING);
            break;
        }
        case CROWD_TELEFRAG:
            // Ann spawns again on the single spot, one unit above its 24, which is exactly where
            // Bob stands.
            Player_Spawn(&game.entities[1]);
            EXPECT_TRUE(Client(1)->dead);
            break;
        }
        exports->Shutdown();
        exports = nullptr;
        // The set holds pointers into the entity array of the game that was just shut down; the
        // next row gets a new array.
        engine.linked.clear();
    }
}

}  // namespace

namespace {

TEST_F(combat_fixture, ARocketOfAPlayerWhoLeftScoresForNobodyInTheirSlot) {
    Two_Players();
    Client_Command(0, {"use", "launcher"});
    Think(0, Yaw_To(0, 1), BUTTON_ATTACK);
    exports->ClientDisconnect(Player(0));
    // Someone new takes the slot while the rocket is on its way.
    Join(0, "Cid");
    // Cid is moved 300 units to the side, out of the rocket's path along y 0.
    Teleport(0, -500, 300, 24);
    // With one health left any hit kills, so the outcome does not depend on how much damage a
    // rocket does once its owner has gone.
    Client(1)->health = 1;
    Frames(10);
    ASSERT_TRUE(Client(1)->dead);
    EXPECT_EQ(Client(0)->frags, 0);
    EXPECT_EQ(Count_Prints_Containing("Cid's rocket"), 0u);
}

}  // namespace
