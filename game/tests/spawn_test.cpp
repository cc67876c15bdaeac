// Building a level from entity text, and the status bar program.
#include "game/tests/fake_engine.h"

#include <cstring>
#include <sstream>

namespace {

// Builds levels from entity text through the module's export table, with a fake engine on the
// other side, and checks what ends up in game.entities, the configstrings, the model list and the
// linked set. A level needs GetGameAPI, then Init, then SpawnEntities; some tests make these calls
// by hand, the others begin with the fixture's Start. The two lookup helpers scan only the slots
// below num_edicts and skip those not in use, so leftovers in a freed slot do not count. The
// status bar test needs no level: it walks the program token by token and checks arguments,
// statistic numbers and if blocks.
int Count_Kind(int32_t kind) {
    int n = 0;
    for (int i = 0; i < game_exports.num_edicts; i++) n += game.entities[i].engine.inuse && game.entities[i].kind == kind;
    return n;
}

// Scans upwards from slot 0, so of several entities of one kind the lowest slot wins. Returns null
// when there is none, which a caller has to rule out before using the result.
game_entity* First_Kind(int32_t kind) {
    for (int i = 0; i < game_exports.num_edicts; i++)
        if (game.entities[i].engine.inuse && game.entities[i].kind == kind) return &game.entities[i];
    return nullptr;
}

TEST(GameApi, HandsBackTheTableWithTheEntityArray) {
    fake_engine engine;
    // This test has no fixture, so it points the global at its own local engine, and must clear it
    // again at the end, before that engine goes out of scope.
    fake = &engine;
    engine.Set_Cvar("maxclients", "6");
    game_import import = Fake_Import_Table();
    game_export* ex = GetGameAPI(&import);
    ASSERT_EQ(ex->apiversion, 3);
    EXPECT_EQ(ex->edict_size, static_cast<int32_t>(sizeof(game_entity)));
    ex->Init();
    ASSERT_NE(ex->edicts, nullptr);
    // Entity 0 is the world, followed by one slot for each client: 1 + 6 = 7, before a map has
    // been spawned.
    EXPECT_EQ(ex->num_edicts, 7);
    // Client slot n is entity n + 1, with its client record from the start.
    for (int slot = 0; slot < 6; slot++) {
        // Entities lie edict_size bytes apart, the size of a whole game_entity, so the address is
        // worked out in bytes. Indexing by the smaller engine part would land inside the wrong
        // entity.
        edict* e = reinterpret_cast<edict*>(reinterpret_cast<char*>(ex->edicts) + (slot + 1) * ex->edict_size);
        EXPECT_EQ(e->client, &game.clients[slot].engine);
        EXPECT_EQ(e->s.number, slot + 1);
    }
    ex->Shutdown();
    // Once the module has shut down, no memory block may be left under any tag; a leak shows up
    // here as a list that is not empty.
    for (auto& [tag, list] : engine.blocks) EXPECT_TRUE(list.empty());
    fake = nullptr;
}

TEST_F(game_fixture, SpawnsTheEntitiesOfTheMap) {
    Start(4, true, test_map_entities);
    EXPECT_EQ(engine.configstrings[CS_NAME], "Test Hall");
    EXPECT_EQ(engine.configstrings[CS_SKY], "kvsky");
    EXPECT_EQ(engine.configstrings[CS_MAXCLIENTS], "4");
    EXPECT_EQ(engine.configstrings[CS_STATUSBAR], status_bar_program);
    EXPECT_EQ(engine.configstrings[CS_ITEMS + ITEM_HEALTH], "Health");

    // These four counts add up to 4 + 1 + 1 + 2 = 8, the entities in the total checked below.
    EXPECT_EQ(Count_Kind(KIND_SPAWN_POINT), 4);
    EXPECT_EQ(Count_Kind(KIND_DOOR), 1);
    EXPECT_EQ(Count_Kind(KIND_PORTAL), 1);
    EXPECT_EQ(Count_Kind(KIND_ITEM), 2);
    // The light takes no slot: world, 4 clients, 8 entities.
    EXPECT_EQ(game_exports.num_edicts, 13);

    game_entity* door = First_Kind(KIND_DOOR);
    ASSERT_NE(door, nullptr);
    EXPECT_EQ(door->engine.solid, SOLID_BSP);
    // The model index is looked up in the fake's own list, so this checks the name the door
    // registered rather than a fixed number.
    EXPECT_EQ(engine.models[static_cast<size_t>(door->engine.s.modelindex)], "*1");
    EXPECT_TRUE(engine.linked.count(&door->engine));
    EXPECT_EQ(door->portal, 1);  // from the portal its "target" names
    EXPECT_FLOAT_EQ(door->pos_open[2], 120);  // 128 high, 8 lip, moving up
    EXPECT_EQ(door->door_state, DOOR_CLOSED);

    game_entity* item = First_Kind(KIND_ITEM);
    ASSERT_NE(item, nullptr);
    EXPECT_FLOAT_EQ(item->engine.s.origin[2], 15);  // dropped onto the floor
    EXPECT_EQ(item->engine.solid, SOLID_TRIGGER);
    EXPECT_EQ(item->engine.s.effects, EF_ROTATE);
    EXPECT_TRUE(engine.linked.count(&item->engine));

    game_entity* spot = First_Kind(KIND_SPAWN_POINT);
    EXPECT_EQ(spot->engine.svflags & SVF_NOCLIENT, SVF_NOCLIENT);
    EXPECT_FLOAT_EQ(spot->engine.s.angles[1], 90);

    // Only presence in the list matters here, not the index, so the order in which the module
    // registers its models may change.
    for (const char* name : {"players/male/tris.md2", "models/objects/rocket/tris.md2", "models/items/healing/tris.md2"})
        EXPECT_NE(std::find(engine.models.begin(), engine.models.end(), name), engine.models.end()) << name;
}

TEST_F(game_fixture, ASecondLevelReplacesTheFirstAndKeepsPlayers) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    exports->SpawnEntities("other", "{ \"classname\" \"worldspawn\" }", "");
    // World plus two client slots, 1 + 2 = 3: nothing of the first map is counted any more.
    EXPECT_EQ(game_exports.num_edicts, 3);
    EXPECT_EQ(Count_Kind(KIND_DOOR), 0);
    EXPECT_TRUE(Client(0)->connected);
    EXPECT_FALSE(Client(0)->in_game);  // until ClientBegin on the new level
    // The player's entity must also be out of the world until it begins on the new level, or
    // others could still touch it where it stood on the old one.
    EXPECT_FALSE(engine.linked.count(Player(0)));
    EXPECT_STREQ(Client(0)->netname, "Ann");
}

// One malformed entity text and a fragment its error message must contain. Both pointers are
// borrowed, so a text built at run time has to outlive the table.
struct bad_text_case {
    const char* text;
    const char* error;
};

TEST_F(game_fixture, BadEntityTextGivesAClearError) {
    const std::string long_value(100, 'x');
    // Kept in a named string because the table below stores its c_str().
    const std::string long_key = "{ \"classname\" \"worldspawn\" \"message\" \"" + long_value + "\" }";
    const bad_text_case cases[] = {
        {" // only a comment\n", "the map has no entities"},
        {"{ \"classname\" \"info_player_start\" }", "not worldspawn"},
        {"\"classname\"", "when expecting {"},
        {"{ \"classname\" \"worldspawn\"", "the text ends inside the entity"},
        {"{ \"classname\" \"worldspawn\" \"message\" \"unclosed", "a quote is not closed"},
        {"{ \"classname\" \"worldspawn\" \"message\" }", "has no value"},
        {"{ \"classname\" \"worldspawn\" { }", "{ inside an entity"},
        {long_key.c_str(), "too long"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"worldspawn\" }", "a second worldspawn"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"light\" \"origin\" \"1 2\" }", "bad vector"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"light\" \"origin\" \"1 2 nan\" }", "bad vector"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"light\" \"origin\" \"1 2 3 4\" }", "bad vector"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"func_door\" \"speed\" \"1e40\" }", "bad number"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"func_door\" }", "needs a brush model"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"func_door\" \"model\" \"*0\" }", "needs a brush model"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"func_areaportal\" \"style\" \"-3\" }", "bad portal number"},
        {"{ \"classname\" \"worldspawn\" } { \"classname\" \"func_areaportal\" \"style\" \"1.5\" }", "bad portal number"},
    };
    engine.Set_Cvar("maxclients", "2");
    exports = GetGameAPI(&import);
    exports->Init();
    // The module is initialised once and takes these texts one after another, so a failed spawn
    // must not leave anything behind that changes the next result.
    for (const bad_text_case& c : cases) {
        try {
            exports->SpawnEntities("bad", c.text, "");
            // Reached only if SpawnEntities returned normally; a refusal arrives as a fake_error
            // and skips this line.
            ADD_FAILURE() << "accepted: " << c.text;
        } catch (const fake_error& e) {
            EXPECT_NE(e.message.find("SpawnEntities: "), std::string::npos) << e.message;
            EXPECT_NE(e.message.find(c.error), std::string::npos) << c.text << " -> " << e.message;
        }
    }
}

// A cinematic, a picture or a demo level has no world: the engine spawns it
// with an empty entity text, and the module must take it.
TEST_F(game_fixture, ALevelWithoutAWorldSpawnsWithNoEntityText) {
    Start(2, true, "", "intro.cin");
    // World plus two client slots, even though the text named no worldspawn.
    EXPECT_EQ(game_exports.num_edicts, 3);
    EXPECT_TRUE(game.entities[0].engine.inuse);
    EXPECT_STREQ(level.mapname, "intro.cin");
    Join(0, "Ann");
    Frames(3);
    EXPECT_TRUE(Client(0)->in_game);
}

TEST_F(game_fixture, TooManyEntitiesIsAnErrorNotAnOverrun) {
    std::string text = "{ \"classname\" \"worldspawn\" }";
    // The world and 8 clients leave MAX_EDICTS - 9 free slots, so MAX_EDICTS + 10 spawn points are
    // 19 too many.
    for (int i = 0; i < MAX_EDICTS + 10; i++) text += "{ \"classname\" \"info_player_deathmatch\" \"origin\" \"0 0 24\" }";
    engine.Set_Cvar("maxclients", "8");
    exports = GetGameAPI(&import);
    exports->Init();
    try {
        exports->SpawnEntities("full", text.c_str(), "");
        ADD_FAILURE() << "accepted";
    } catch (const fake_error& e) {
        EXPECT_NE(e.message.find("no free entities"), std::string::npos) << e.message;
    }
    // The count must stop exactly at the limit, not one past it.
    EXPECT_EQ(game_exports.num_edicts, MAX_EDICTS);
}

TEST_F(game_fixture, UnknownClassesAndBadNextMapAreLeftOut) {
    Start(1, false,
          "{ \"classname\" \"worldspawn\" \"nextmap\" \"x;quit\" }"
          "{ \"classname\" \"monster_nobody\" \"origin\" \"1 2 3\" }"
          "{ \"classname\" \"info_player_start\" \"origin\" \"0 0 24\" }");
    // World, one client and the spawn point make 3; the unknown class took no slot, and the level
    // still loaded.
    EXPECT_EQ(game_exports.num_edicts, 3);
    EXPECT_STREQ(level.nextmap, "");
}

// The client drops the connection on a status bar that names a statistic
// outside 0..31 or a configstring outside the table, so check the program
// the way the client reads it.
TEST(StatusBar, IsAValidLayoutProgram) {
    std::string program = status_bar_program;
    // The program is spread over the configstrings from CS_STATUSBAR up to CS_AIRACCEL, so it must
    // fit their combined size, with 1 added for the terminator.
    EXPECT_LT(program.size() + 1, static_cast<size_t>((CS_AIRACCEL - CS_STATUSBAR) * MAX_CONFIGSTRING_CHARS));
    std::istringstream in(program);
    std::string token;
    // How many words follow each token. The loop needs the exact count, or it would take an
    // argument for the next token.
    const std::map<std::string, int> arguments = {{"xl", 1}, {"xr", 1}, {"xv", 1}, {"yt", 1}, {"yb", 1}, {"yv", 1},
                                                  {"pic", 1}, {"picn", 1}, {"num", 2}, {"hnum", 0}, {"anum", 0},
                                                  {"rnum", 0}, {"stat_string", 1}, {"if", 1}, {"endif", 0}};
    bool in_if = false;
    int tokens = 0;
    while (in >> token) {
        auto found = arguments.find(token);
        ASSERT_NE(found, arguments.end()) << "unknown token " << token;
        tokens++;
        std::vector<std::string> args(static_cast<size_t>(found->second));
        for (std::string& a : args) ASSERT_TRUE(in >> a) << token << " lacks an argument";
        auto stat = [&](const std::string& s) {
            int v = std::stoi(s);
            EXPECT_TRUE(v >= 0 && v < MAX_STATS) << token << " " << s;
        };
        if (token == "pic" || token == "stat_string" || token == "if") stat(args[0]);
        // In num the statistic is the second argument, unlike the tokens above, where it is the
        // first.
        if (token == "num") stat(args[1]);
        if (token == "if") {
            // One flag is enough to track blocks because a second if before the endif is already a
            // failure.
            EXPECT_FALSE(in_if) << "if blocks do not nest";
            in_if = true;
        }
        if (token == "endif") in_if = false;
    }
    EXPECT_FALSE(in_if) << "an if without endif";
    // An empty program would pass all the checks in the loop, so ask for a reasonable number of
    // tokens too.
    EXPECT_GT(tokens, 10);
    // Every endif is found by the client as " endif".
    for (size_t at = program.find("endif"); at != std::string::npos; at = program.find("endif", at + 1))
        EXPECT_EQ(program[at - 1], ' ');
}

}  // namespace
