// Saved games and levels: round trips, and damaged files that must end in a
// clear error with the game left as it was.
#include "game/tests/fake_engine.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <cstring>

namespace {

class save_fixture : public game_fixture {
protected:
    std::string dir;
    void SetUp() override {
        game_fixture::SetUp();
        char pattern[] = "/tmp/game_save_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override {
        std::string command = "rm -rf '" + dir + "'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        game_fixture::TearDown();
    }
    std::string Path(const char* name) { return dir + "/" + name; }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary);
        out << text;
    }
    game_entity* Find(int32_t kind) {
        for (int i = 0; i < game_exports.num_edicts; i++)
            if (game.entities[i].engine.inuse && game.entities[i].kind == kind) return &game.entities[i];
        return nullptr;
    }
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
    EXPECT_EQ(text.rfind("kvgame 1\n", 0), 0u);

    // A new game: the module is loaded again and reads the file.
    exports->Shutdown();
    exports = GetGameAPI(&import);
    exports->Init();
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
    EXPECT_FALSE(Client(1)->connected);
}

TEST_F(save_fixture, LevelFileRestoresDoorsItemsAndRockets) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    game_entity* door = Find(KIND_DOOR);
    Teleport(0, 960, 0, 24);
    Frames(6);
    ASSERT_EQ(door->door_state, DOOR_OPENING);
    float door_height = door->engine.s.origin[2];
    Teleport(0, 0, 0, 24);
    Client_Command(0, {"use", "launcher"});
    Think(0, 0, BUTTON_ATTACK);
    game_entity* rocket = Find(KIND_ROCKET);
    ASSERT_NE(rocket, nullptr);
    int rocket_number = Ent_Number(rocket);
    float rocket_x = rocket->engine.s.origin[0];
    game_entity* item = Find(KIND_ITEM);
    item->hidden = 1;
    item->next_think = level.time + 12345;
    Item_Place(item);
    int item_number = Ent_Number(item);
    uint32_t time = level.time;
    int count = game_exports.num_edicts;
    exports->WriteLevel(Path("testmap.sav").c_str());

    // The level again from the map, then its saved state.
    exports->SpawnEntities("testmap", test_map_entities, "");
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
    EXPECT_EQ(r->engine.owner, Player(0));
    EXPECT_NEAR(r->velocity[0], 650, 0.01);

    // Writing again gives the same file.
    exports->WriteLevel(Path("again.sav").c_str());
    EXPECT_EQ(Read(Path("again.sav")), Read(Path("testmap.sav")));
}

struct damage_case {
    const char* find;     // text of the good file to replace ("" = the whole file)
    const char* replace;  // its replacement
    const char* error;
};

TEST_F(save_fixture, DamagedLevelFilesAreRefusedWithTheLevelUnchanged) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    exports->WriteLevel(Path("good.sav").c_str());
    const std::string good = Read(Path("good.sav"));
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
    for (const damage_case& c : cases) {
        std::string text = good;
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
    Write(Path("bad.sav"), good + std::string(2 << 20, ' '));
    EXPECT_NE(Expect_Error(exports->ReadLevel, Path("bad.sav")).find("too large"), std::string::npos);
    EXPECT_NE(Expect_Error(exports->ReadLevel, Path("missing.sav")).find("couldn't read"), std::string::npos);
}

TEST_F(save_fixture, DamagedGameFilesAreRefusedWithThePlayersUnchanged) {
    Start(2, false, test_map_entities);
    Join(0, "Ann");
    Client(0)->frags = 4;
    exports->WriteGame(Path("good.ssv").c_str(), 1);
    const std::string good = Read(Path("good.ssv"));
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

TEST_F(save_fixture, AFailedWriteKeepsTheOldFile) {
    Start(1, false, test_map_entities);
    exports->WriteLevel(Path("level.sav").c_str());
    const std::string before = Read(Path("level.sav"));
    // The temporary file cannot be created: a directory stands in its way.
    ASSERT_EQ(mkdir(Path("level.sav.tmp").c_str(), 0700), 0);
    level.time += 1000;
    engine.console.clear();
    exports->WriteLevel(Path("level.sav").c_str());
    EXPECT_EQ(Read(Path("level.sav")), before);
    ASSERT_FALSE(engine.console.empty());
    EXPECT_NE(engine.console.back().find("WriteLevel: couldn't write"), std::string::npos);
}

}  // namespace
