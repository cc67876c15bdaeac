// Saved games and levels: round trips, and damaged files that must end in a
// clear error with the game left as it was.
#include "game/tests/fake_engine.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>
#include <functional>

namespace {

// Drives the module's WriteGame, ReadGame, WriteLevel and ReadLevel exports against files in a
// temporary directory. Round trip tests write a file, respawn the map or load the module again,
// read the file back and compare. Damage tests change one piece of a good file and expect a
// certain error with the live state untouched. For a load into a new module the order matters:
// ReadGame comes before SpawnEntities, ReadLevel after it, and players join last. The tests
// inspect the module's own globals (game, level, game_exports) directly, and replace the exports
// pointer when they reload the module.
class save_fixture : public game_fixture {
protected:
    // Private to one test: SetUp creates it, and TearDown removes it with everything in it.
    std::string dir;
    void SetUp() override {
        game_fixture::SetUp();
        // A writable array rather than a string literal, because mkdtemp puts the real name over
        // the X's in place.
        char pattern[] = "/tmp/game_save_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        // Removal is recursive because tests leave several files, and one of them leaves a
        // subdirectory. The quotes keep the path a single shell word.
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        game_fixture::TearDown();
    }
    std::string Path(const char* name) { return dir + "/" + name; }
    // Returns the whole file byte for byte. A file that cannot be opened gives an empty string, so
    // a missing save shows up in the caller's text checks.
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Replaces any earlier contents. Binary mode and the string's own length let zero bytes
    // through, which the zero byte case needs.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    // Gives the lowest numbered entity in use of that kind, or nullptr. The pointer goes into
    // game.entities, so look it up again after the level is respawned.
    game_entity* Find(int32_t kind) {
        for (int i = 0; i < game_exports.num_edicts; i++)
            if (game.entities[i].engine.inuse && game.entities[i].kind == kind) return &game.entities[i];
        return nullptr;
    }
    // The readers report errors by an exception of type fake_error, whose text is returned. If
    // nothing is thrown, the test is marked failed but goes on, and the empty string then fails
    // the caller's own checks too.
    std::string Expect_Error(void (*reader)(const char*), const std::string& path) {
        try {
            reader(path.c_str());
        } catch (const fake_error& e) {
            return e.message;
        }
        ADD_FAILURE() << "no error for " << path;
        return "";
    }
};

// The word "secret" is both the server's password and part of the client's userinfo, so searching
// the file for it covers both ways it could be written.
TEST_F(save_fixture, GameFileCarriesPlayersIntoANewGame) {
    engine.Set_Cvar("password", "secret");
    Start(2, false, test_map_entities);
    char userinfo[MAX_INFO_TEXT] = "\\name\\Ann\\skin\\female/ranger\\password\\secret";
    ASSERT_TRUE(exports->ClientConnect(Player(0), userinfo));
    exports->ClientBegin(Player(0));
    Client(0)->health = 40;
    Client(0)->ammo[WEAPON_RIFLE] = 7;
    Client(0)->ammo[WEAPON_LAUNCHER] = 3;
    Client(0)->weapon = WEAPON_LAUNCHER;
    Client(0)->frags = 2;
    exports->WriteGame(Path("game.ssv").c_str(), 0);
    std::string text = Read(Path("game.ssv"));
    EXPECT_EQ(text.find("secret"), std::string::npos) << "the password was saved";
    // Searching backwards from position 0 can match only at the very start, so this demands that
    // the header comes first.
    EXPECT_EQ(text.rfind("kvgame 1\n", 0), 0u);

    // A new game: the module is loaded again and reads the file.
    exports->Shutdown();
    exports = GetGameAPI(&import);
    exports->Init();
    // Read before the map is spawned and before anyone connects: the values have to wait in the
    // player's slot through SpawnEntities and be picked up by ClientConnect and ClientBegin.
    exports->ReadGame(Path("game.ssv").c_str());
    exports->SpawnEntities("testmap", test_map_entities, "");
    char again[MAX_INFO_TEXT] = "\\name\\Ann\\skin\\female/ranger\\password\\secret";
    ASSERT_TRUE(exports->ClientConnect(Player(0), again));
    exports->ClientBegin(Player(0));
    EXPECT_EQ(Client(0)->health, 40);
    EXPECT_EQ(Client(0)->ammo[WEAPON_RIFLE], 7);
    EXPECT_EQ(Client(0)->ammo[WEAPON_LAUNCHER], 3);
    EXPECT_EQ(Client(0)->weapon, WEAPON_LAUNCHER);
    EXPECT_EQ(Client(0)->frags, 2);
    EXPECT_STREQ(Client(0)->netname, "Ann");
    // Nobody ever used the second slot, so reading the file must not mark it as connected.
    EXPECT_FALSE(Client(1)->connected);
}

TEST_F(save_fixture, LevelFileRestoresDoorsItemsAndRockets) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    game_entity* door = Find(KIND_DOOR);
    // Standing near the door sets it moving. The assertion after six frames makes sure that a door
    // in motion, not one at rest, is what gets saved.
    Teleport(0, 960, 0, 24);
    Frames(6);
    ASSERT_EQ(door->door_state, DOOR_OPENING);
    float door_height = door->engine.s.origin[2];
    Teleport(0, 0, 0, 24);
    Client_Command(0, {"use", "launcher"});
    // Fired at yaw 0, along +x, so the restored speed of 650 is looked for in the first velocity
    // component.
    Think(0, 0, BUTTON_ATTACK);
    game_entity* rocket = Find(KIND_ROCKET);
    ASSERT_NE(rocket, nullptr);
    // Numbers are kept rather than pointers, since the level is rebuilt below and each entity must
    // come back in the same slot.
    int rocket_number = Ent_Number(rocket);
    float rocket_x = rocket->engine.s.origin[0];
    game_entity* item = Find(KIND_ITEM);
    item->hidden = 1;
    // An uneven delay, so that a default respawn time cannot pass for the saved one.
    item->next_think = level.time + 12345;
    Item_Place(item);
    int item_number = Ent_Number(item);
    uint32_t time = level.time;
    int count = game_exports.num_edicts;
    exports->WriteLevel(Path("testmap.sav").c_str());

    // The level again from the map, then its saved state.
    exports->SpawnEntities("testmap", test_map_entities, "");
    // The rocket exists only because it was fired, so the map alone cannot supply it; ReadLevel
    // has to recreate it and bring the entity count back up.
    exports->ReadLevel(Path("testmap.sav").c_str());
    EXPECT_EQ(level.time, time);
    EXPECT_EQ(game_exports.num_edicts, count);
    door = Find(KIND_DOOR);
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->door_state, DOOR_OPENING);
    EXPECT_FLOAT_EQ(door->engine.s.origin[2], door_height);
    EXPECT_FLOAT_EQ(door->pos_open[2], 120);
    EXPECT_EQ(door->portal, 1);
    EXPECT_EQ(door->engine.s.sound, level.sound_door_move);
    EXPECT_TRUE(engine.linked.count(&door->engine));
    game_entity* restored = &game.entities[item_number];
    EXPECT_EQ(restored->kind, KIND_ITEM);
    EXPECT_TRUE(restored->hidden);
    EXPECT_EQ(restored->next_think, time + 12345);
    EXPECT_EQ(restored->engine.solid, SOLID_NOT);
    game_entity* r = &game.entities[rocket_number];
    EXPECT_EQ(r->kind, KIND_ROCKET);
    EXPECT_FLOAT_EQ(r->engine.s.origin[0], rocket_x);
    // The owner is a pointer in memory, so it has to be turned back into the address of the right
    // player's entity.
    EXPECT_EQ(r->engine.owner, Player(0));
    EXPECT_NEAR(r->velocity[0], 650, 0.01);

    // Writing again gives the same file.
    exports->WriteLevel(Path("again.sav").c_str());
    // Comparing the whole text also covers saved fields that have no check of their own above, and
    // numbers that would drift a little with each save.
    EXPECT_EQ(Read(Path("again.sav")), Read(Path("testmap.sav")));
}

// One edit to a good file. Only the first occurrence of the text is replaced, so it must be
// specific enough to hit the intended record.
struct damage_case {
    const char* find;     // text of the good file to replace ("" = the whole file)
    const char* replace;  // its replacement
    // A part of the expected message, not all of it; the reader's name in front is checked
    // separately.
    const char* error;
};

TEST_F(save_fixture, DamagedLevelFilesAreRefusedWithTheLevelUnchanged) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    exports->WriteLevel(Path("good.sav").c_str());
    const std::string good = Read(Path("good.sav"));
    // With two player slots, entities 1 and 2 belong to players, so giving a map entity number 2
    // is refused, as is 5000. Turning entity 4 into 3 makes a second 3. The space after each
    // number keeps "entity 3 " from matching entity 30. The value 1e30 is a valid finite number,
    // so it tests the range check rather than the parser.
    const damage_case cases[] = {
        {"", "", "the file ends too early"},
        {"kvlevel 2", "kvgame 2", "expected \"kvlevel\""},
        {"kvlevel 2", "kvlevel 1", "file version 1, this game reads 2"},
        {"map \"testmap\"", "map \"other\"", "saved on another map"},
        {"entity 3 ", "entity 2 ", "bad entity number"},
        {"entity 3 ", "entity 5000 ", "bad entity number"},
        {"entity 4 ", "entity 3 ", "an entity number twice"},
        {"spawn_point", "monster", "unknown kind"},
        {"deathmatch 1", "colour 1", "unknown key"},
        {"deathmatch 1", "deathmatch 7", "bad deathmatch flag"},
        {"origin 0 0 24", "origin 0 zero 24", "bad origin"},
        {"origin 0 0 24", "origin 0 nan 24", "bad origin"},
        {"origin 0 0 24", "origin 0 1e30 24", "bad origin"},
        {" model 1", "", "a door without its model"},
        {"item 1", "item 9", "bad item"},
        {"\nend\n", "\n", "the file ends too early"},
        {"\nend\n", "\nend\nentity\n", "text after \"end\""},
        {"\nend\n", "\nend \"open\n", "a quote is not closed"},
        {"targetname \"\"", "targetname \"open", "targetname is too long"},
        {"time ", "time -", "bad time"},
    };
    int count = game_exports.num_edicts;
    game_entity* door = Find(KIND_DOOR);
    // The level is not respawned between cases, so a change left behind by one refused file would
    // still be there for the checks that follow.
    for (const damage_case& c : cases) {
        std::string text = good;
        // An empty search text would be found at position 0 and replace nothing, leaving the good
        // file whole, so that case takes its text from the replacement alone.
        if (c.find[0]) {
            size_t at = text.find(c.find);
            ASSERT_NE(at, std::string::npos) << c.find;
            text.replace(at, std::strlen(c.find), c.replace);
        } else {
            text = c.replace;
        }
        Write(Path("bad.sav"), text);
        std::string message = Expect_Error(exports->ReadLevel, Path("bad.sav"));
        EXPECT_EQ(message.rfind("ReadLevel: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.find << " -> " << message;
        EXPECT_EQ(game_exports.num_edicts, count);
        EXPECT_TRUE(door->engine.inuse && door->kind == KIND_DOOR);
        EXPECT_TRUE(Client(0)->in_game);
    }
    // A zero byte, a file too large to be a save, no file at all.
    Write(Path("bad.sav"), good.substr(0, 20) + std::string(1, '\0') + good.substr(20));
    EXPECT_NE(Expect_Error(exports->ReadLevel, Path("bad.sav")).find("zero byte"), std::string::npos);
    // Two mebibytes of blanks add no words after "end", so size is the only reason to refuse this
    // file.
    Write(Path("bad.sav"), good + std::string(2 << 20, ' '));
    EXPECT_NE(Expect_Error(exports->ReadLevel, Path("bad.sav")).find("too large"), std::string::npos);
    EXPECT_NE(Expect_Error(exports->ReadLevel, Path("missing.sav")).find("couldn't read"), std::string::npos);
}

TEST_F(save_fixture, DamagedGameFilesAreRefusedWithThePlayersUnchanged) {
    Start(2, false, test_map_entities);
    Join(0, "Ann");
    // Differs from a new player's count, so a refused read that reset the player would be noticed.
    Client(0)->frags = 4;
    // Written with the autosave flag set, which puts the "autosave 1" into the file that the last
    // case edits.
    exports->WriteGame(Path("good.ssv").c_str(), 1);
    const std::string good = Read(Path("good.ssv"));
    // Slots count from 0, so with two of them "client 2" is one too far. Where the number after
    // "health" is removed, the next word, "ammo", stands in its place and fails as a number.
    const damage_case cases[] = {
        {"maxclients 2", "maxclients 3", "another number of player slots"},
        {"client 0", "client 2", "bad player slot"},
        {"\nend", "\nclient 0 health 1 ammo 1 1 weapon 0 frags 0 userinfo \"\"\nclient 0 health 1 ammo 1 1 weapon 0 "
                  "frags 0 userinfo \"\"\nend",
         "a player slot twice"},
        {"ammo 20", "ammo 2000", "bad ammunition"},
        {"weapon 0", "weapon 5", "bad weapon"},
        {"userinfo \"", "userinfo \"name\\\\x", "bad userinfo"},
        {"health 100", "health", "bad health"},
        {"autosave 1", "autosave yes", "bad autosave flag"},
    };
    for (const damage_case& c : cases) {
        std::string text = good;
        size_t at = text.find(c.find);
        ASSERT_NE(at, std::string::npos) << c.find;
        text.replace(at, std::strlen(c.find), c.replace);
        Write(Path("bad.ssv"), text);
        std::string message = Expect_Error(exports->ReadGame, Path("bad.ssv"));
        EXPECT_EQ(message.rfind("ReadGame: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.find << " -> " << message;
        EXPECT_EQ(Client(0)->frags, 4);
        EXPECT_TRUE(Client(0)->connected);
    }
}

// Players moved away from the spawn points, looking and moving their own
// ways; the second one crouching.
struct saved_player {
    // Multiples of 1/8, the step of the player movement state, so positions can come back exactly.
    float origin[3];
    float velocity[3];  // on the 1/8 grid
    // In degrees. A negative pitch may come back a full turn higher, so compare with
    // Angle_Between.
    float yaw, pitch;
    bool ducked;
    int health, rifle_ammo;
};
// Speeds are held in eighths as 16 bit numbers: -4096 times 8 is -32768, the lowest such value.
// The two players differ in every field, so swapped slots would show.
const saved_player saved_players[] = {
    {{300.5f, -120.25f, 24.125f}, {120, -40.5f, 0}, 30, -20, false, 64, 9},
    {{-700, 250.875f, 40}, {0, 0, -4096}, 200, 15, true, 12, 3},  // falling as fast as can be saved
};

// How far apart two angles are, in degrees (0..180).
float Angle_Between(float a, float b) {
    // Whole turns drop out first, then the shorter way round is taken: 350 and 10 differ by 340,
    // which gives 20, while 340 and -20 differ by 360, which gives 0.
    float d = std::fmod(std::fabs(a - b), 360.0f);
    return d > 180 ? 360 - d : d;
}

// Adds the full save and load sequences. Both use the names testmap.sav and game.ssv, so a test
// must call Play_And_Save or write these files itself before Load.
class restore_fixture : public save_fixture {
protected:
    // Single player or coop: the players join, go to their places and the
    // game is saved as the engine's "save" saves it (level, then game).
    void Play_And_Save(int players) {
        // Coop gets four slots for two players, so the files are also written with slots standing
        // empty.
        Start(players == 1 ? 1 : 4, false, test_map_entities);
        const char* names[] = {"Ann", "Bob"};
        for (int i = 0; i < players; i++) {
            Join(i, names[i]);
            // The spawn point first: players who share it telefrag each other.
            const saved_player& p = saved_players[i];
            Teleport(i, p.origin[0], p.origin[1], p.origin[2]);
            // A command with no buttons and no movement, sent only to turn the view.
            Think(i, p.yaw, 0, 0, p.pitch);
            // Velocity and crouching are set directly, and after Think, because a later command
            // would run movement and could change them. A speed of 120 is stored as 960.
            pmove_state& pm = Client(i)->engine.ps.pmove;
            for (int k = 0; k < 3; k++) pm.velocity[k] = Coord_To_Short(p.velocity[k]);
            if (p.ducked) pm.pm_flags |= PMF_DUCKED;
            Client(i)->health = p.health;
            Client(i)->ammo[WEAPON_RIFLE] = p.rifle_ammo;
        }
        exports->WriteLevel(Path("testmap.sav").c_str());
        exports->WriteGame(Path("game.ssv").c_str(), 0);
    }
    // A new game loads the files the way the engine's "load" does.
    void Load(bool with_game_file = true) {
        exports->Shutdown();
        exports = GetGameAPI(&import);
        exports->Init();
        if (with_game_file) exports->ReadGame(Path("game.ssv").c_str());
        exports->SpawnEntities("testmap", test_map_entities, "");
        // The map has already run for two frames when the level file is read, so ReadLevel must
        // replace a time and entities that have moved on.
        exports->RunFrame();
        exports->RunFrame();
        // No player has joined yet, so the saved places can only be kept with the slots until each
        // Join uses its own.
        exports->ReadLevel(Path("testmap.sav").c_str());
    }
    // Checks for an ordinary entry: the spawn point's position, the teleport event and no speed.
    // Positions are in eighths, so x is -2048 and z is 200. The or of the three speeds is zero
    // only if each one is.
    void Expect_Spawned(int slot) {
        const pmove_state& pm = Client(slot)->engine.ps.pmove;
        EXPECT_EQ(pm.origin[0], Coord_To_Short(-256)) << "slot " << slot;
        EXPECT_EQ(pm.origin[2], Coord_To_Short(25)) << "slot " << slot;
        EXPECT_EQ(Player(slot)->s.event, EV_PLAYER_TELEPORT);
        EXPECT_EQ(pm.velocity[0] | pm.velocity[1] | pm.velocity[2], 0);
    }
};

TEST_F(restore_fixture, LoadedGamePutsEachPlayerBackWhereTheyWere) {
    for (int players : {1, 2}) {
        SCOPED_TRACE(players == 1 ? "single player" : "coop");
        Play_And_Save(players);
        // Copied before Load shuts the module down. Comparing the stored integers makes the check
        // exact, with no rounding to allow for.
        pmove_state before[2];
        for (int i = 0; i < players; i++) before[i] = Client(i)->engine.ps.pmove;
        Load();
        const char* names[] = {"Ann", "Bob"};
        // Players come back in any order; each gets their own slot's place.
        for (int i = players - 1; i >= 0; i--) Join(i, names[i]);
        for (int i = 0; i < players; i++) {
            SCOPED_TRACE(names[i]);
            const saved_player& p = saved_players[i];
            const pmove_state& pm = Client(i)->engine.ps.pmove;
            for (int k = 0; k < 3; k++) {
                EXPECT_EQ(pm.origin[k], before[i].origin[k]) << k;
                EXPECT_EQ(pm.velocity[k], before[i].velocity[k]) << k;
                // The position is held twice, in the movement state and in the entity, and both
                // must agree.
                EXPECT_FLOAT_EQ(Player(i)->s.origin[k], pm.origin[k] * 0.125f) << k;
            }
            EXPECT_EQ(pm.pm_flags & PMF_DUCKED, p.ducked ? PMF_DUCKED : 0);
            EXPECT_EQ(pm.pm_flags & PMF_TIME_TELEPORT, 0) << "a restored player is not teleported";
            // An entry at a spawn point raises the teleport event; a restored player must raise
            // none.
            EXPECT_EQ(Player(i)->s.event, 0);
            // The box must follow the crouch flag, with its top at 4 when crouching and 32 when
            // standing.
            EXPECT_FLOAT_EQ(Player(i)->maxs[2], p.ducked ? 4.0f : 32.0f);
            EXPECT_NEAR(Angle_Between(Client(i)->engine.ps.viewangles[1], p.yaw), 0, 0.01);
            EXPECT_NEAR(Angle_Between(Client(i)->engine.ps.viewangles[0], p.pitch), 0, 0.01);
            EXPECT_EQ(Client(i)->health, p.health);
            EXPECT_EQ(Client(i)->ammo[WEAPON_RIFLE], p.rifle_ammo);
            EXPECT_TRUE(engine.linked.count(Player(i)));
            // The client's next command, with its own angles still zero,
            // looks the saved way.
            usercmd cmd{};
            // The command's angles stay zero, so the view is whatever the delta angles add: 0 plus
            // 30 gives Ann's yaw of 30. Without them this first command would turn her to 0.
            cmd.msec = 10;
            exports->ClientThink(Player(i), &cmd);
            EXPECT_NEAR(Angle_Between(Client(i)->engine.ps.viewangles[1], p.yaw), 0, 0.01) << "delta angles";
            EXPECT_NEAR(Angle_Between(Client(i)->engine.ps.viewangles[0], p.pitch), 0, 0.01) << "delta angles";
        }
        exports->Shutdown();
        // Cleared after the shutdown so that the old table is not used again; the next pass gets a
        // new one from Start.
        exports = nullptr;
    }
}

TEST_F(restore_fixture, PlayersWithoutASavedPlaceEnterAtASpawnPoint) {
    const struct {
        const char* what;
        // Runs after the player is placed and just before WriteLevel, to put them in a state whose
        // place must not be restored.
        std::function<void()> before_save;
        bool read_game;
    } cases[] = {
        // The engine hides players while it saves a level that is being left.
        {"level saved on leaving it", [] { game.entities[1].engine.inuse = 0; }, true},
        {"dead when saved", [] { game.clients[0].dead = 1; }, true},
        // A level reloaded on the way through a unit: no saved game read.
        {"level reloaded without a saved game", [] {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Start(1, false, test_map_entities);
        Join(0, "Ann");
        // Well away from the spawn point, so a place restored by mistake would fail the position
        // check.
        Teleport(0, 300, 300, 24);
        c.before_save();
        exports->WriteLevel(Path("testmap.sav").c_str());
        // Undoes the hiding of the first case, which is meant for the level file only; the game
        // file is written with the player present. The other cases already have it set.
        Player(0)->inuse = 1;
        exports->WriteGame(Path("game.ssv").c_str(), 0);
        Load(c.read_game);
        Join(0, "Ann");
        Expect_Spawned(0);
        exports->Shutdown();
        exports = nullptr;
    }

    // Deathmatch saves no places at all.
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    exports->WriteLevel(Path("testmap.sav").c_str());
    // The spaces match the kind word of a player record, as in "entity 1 player origin", and not a
    // longer name that contains it.
    EXPECT_EQ(Read(Path("testmap.sav")).find(" player "), std::string::npos);
}

TEST_F(restore_fixture, DamagedPlayerRecordsAreRefusedWithNothingChanged) {
    Play_And_Save(2);
    const std::string good = Read(Path("testmap.sav"));
    // Pins the exact wording of a record, since the edits below depend on it, and prints the whole
    // file if it differs.
    ASSERT_NE(good.find("entity 1 player origin 300.5 -120.25 24.125 velocity 120 -40.5 0 view "), std::string::npos)
        << good;
    // Four slots make entities 1 to 4 players, so 0, 5 and 9 are refused for a player and 2 for a
    // spawn point. Ann's record comes first and she stands, so "ducked 0" edits hers. An origin of
    // 4100 is just past the limit of 4096, and the same key is good in one kind of record and
    // unknown in another.
    const damage_case cases[] = {
        {"entity 1 player", "entity 9 player", "bad entity number 9 for a player"},
        {"entity 2 player", "entity 0 player", "bad entity number"},
        {"entity 1 player", "entity 2 player", "an entity number twice"},
        {"entity 5 spawn_point", "entity 5 player", "bad entity number 5 for a player"},
        {"entity 2 player", "entity 2 spawn_point", "bad entity number 2 for a spawn_point"},
        {"origin 300.5", "origin nan", "bad player origin"},
        {"origin 300.5", "origin 4100", "bad player origin \"4100\" (at most 4096)"},
        {"origin 300.5 -120.25 24.125", "origin 300.5 -120.25", "bad player origin"},
        {"velocity 120", "velocity -5000", "bad player velocity"},
        {"velocity 120 -40.5 0 ", "", "a player without origin, velocity and view"},
        {"view ", "view 720 ", "bad view angles"},
        {"ducked 0", "ducked 2", "bad ducked flag"},
        {"ducked 0", "ducked 0 health 100", "unknown key \"health\" for a player"},
        {"ducked 0", "ducked 0 origin 1 2 3", "a player with \"origin\" twice"},
        {"deathmatch 0", "deathmatch 0 view 0 0 0", "unknown key \"view\" for a spawn_point"},
    };
    // The game file was read; the level file decides the places.
    exports->Shutdown();
    exports = GetGameAPI(&import);
    exports->Init();
    exports->ReadGame(Path("game.ssv").c_str());
    exports->SpawnEntities("testmap", test_map_entities, "");
    int count = game_exports.num_edicts;
    for (const damage_case& c : cases) {
        std::string text = good;
        size_t at = text.find(c.find);
        ASSERT_NE(at, std::string::npos) << c.find;
        text.replace(at, std::strlen(c.find), c.replace);
        Write(Path("bad.sav"), text);
        std::string message = Expect_Error(exports->ReadLevel, Path("bad.sav"));
        EXPECT_EQ(message.rfind("ReadLevel: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.error), std::string::npos) << c.find << " -> " << message;
        // Neither player has joined, so a place kept from a bad file would show here. Ann's record
        // precedes Bob's, so when his is the damaged one hers has already been read and still must
        // not be kept.
        EXPECT_FALSE(Client(0)->has_saved_place);
        EXPECT_FALSE(Client(1)->has_saved_place);
        EXPECT_EQ(game_exports.num_edicts, count);
    }
    // Nothing of the damaged files stuck: the players enter at the spawn
    // point, with what the game file gave them.
    Join(0, "Ann");
    Expect_Spawned(0);
    // Health comes from the game file and place from the level file, so losing the place must not
    // cost the player the rest.
    EXPECT_EQ(Client(0)->health, saved_players[0].health);

    // And the good file still puts the other player back.
    exports->ReadLevel(Path("testmap.sav").c_str());
    // Bob has not joined yet, so his place is still waiting in his slot.
    EXPECT_TRUE(Client(1)->has_saved_place);
}

// Saving goes through a temporary name beside the target, and a directory of that name blocks it
// whatever the user's permissions. A failed write is only printed to the console, while a failed
// read raises an error.
TEST_F(save_fixture, AFailedWriteKeepsTheOldFile) {
    Start(1, false, test_map_entities);
    exports->WriteLevel(Path("level.sav").c_str());
    const std::string before = Read(Path("level.sav"));
    // The temporary file cannot be created: a directory stands in its way.
    ASSERT_EQ(mkdir(Path("level.sav.tmp").c_str(), 0700), 0);
    // Makes the new save differ from the old one; otherwise an overwritten file would look the
    // same and the test would prove nothing.
    level.time += 1000;
    // Leaves only what this write prints, so the last line can be taken as its message.
    engine.console.clear();
    exports->WriteLevel(Path("level.sav").c_str());
    EXPECT_EQ(Read(Path("level.sav")), before);
    ASSERT_FALSE(engine.console.empty());
    EXPECT_NE(engine.console.back().find("WriteLevel: couldn't write"), std::string::npos);
}

}  // namespace

namespace {

// Frags grow without bound in a long single game; the game file must give
// back whatever it wrote.
TEST_F(save_fixture, FragsOfAnyCountReadBack) {
    // INT32_MIN is the hard one: its size without the sign, 2147483648, does not fit an int32_t,
    // so digits cannot be read first and negated afterwards.
    for (int32_t frags : {150000, -150000, INT32_MAX, INT32_MIN}) {
        SCOPED_TRACE(frags);
        Start(2, false, test_map_entities);
        Join(0, "Ann");
        Client(0)->frags = frags;
        exports->WriteGame(Path("game.ssv").c_str(), 0);
        // Cleared so that the value checked below has to come from the file.
        Client(0)->frags = 0;
        EXPECT_NO_THROW(exports->ReadGame(Path("game.ssv").c_str()));
        EXPECT_EQ(Client(0)->frags, frags);
        exports->Shutdown();
        exports = nullptr;
    }
}

// A map's door may wait for hours; the level file must give it back.
TEST_F(save_fixture, ALongDoorWaitReadsBack) {
    const char* map = R"({ "classname" "worldspawn" }
{ "classname" "func_door" "model" "*1" "angle" "-1" "wait" "65536" })";
    Start(1, false, map);
    ASSERT_NE(Find(KIND_DOOR), nullptr);
    // The map gives seconds and the entity holds milliseconds: 65536 times 1000.
    EXPECT_EQ(Find(KIND_DOOR)->wait_ms, 65536000);
    exports->WriteLevel(Path("testmap.sav").c_str());
    exports->SpawnEntities("testmap", map, "");
    // Spawning the map has already set the same wait, so the point here is that the reader accepts
    // so large a number; the last check shows that it also leaves it intact.
    EXPECT_NO_THROW(exports->ReadLevel(Path("testmap.sav").c_str()));
    EXPECT_EQ(Find(KIND_DOOR)->wait_ms, 65536000);
}

}  // namespace

namespace {

// A player saved before their first move still looks along the spawn
// point's angle, which the map may give beyond a full turn.
TEST_F(save_fixture, APlayerJustSpawnedAtATurnedSpotReadsBack) {
    // Less whole turns, the pitch of -400 is -40 and the yaw of 450 is 90. The reader refuses
    // angles such as 720, so what is written for this player has to be within its range.
    const char* map = R"({ "classname" "worldspawn" }
{ "classname" "info_player_start" "origin" "0 0 24" "angles" "-400 450 0" })";
    Start(1, false, map);
    Join(0, "Ann");
    // Saved straight after joining, before the test sends any command that would set the view
    // anew.
    exports->WriteLevel(Path("testmap.sav").c_str());
    exports->SpawnEntities("testmap", map, "");
    // Only acceptance is checked here, not the angles that come back.
    EXPECT_NO_THROW(exports->ReadLevel(Path("testmap.sav").c_str()));
}

}  // namespace
