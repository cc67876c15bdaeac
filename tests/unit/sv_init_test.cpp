// Starting a game, level strings, spawning, configstrings and indices, the
// module loader and errors raised inside the module.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "tests/unit/cm_maps.h"
#include "tests/unit/sv_test_util.h"

namespace {

using sv_test::configstring;
using sv_test::run;
using sv_test::server_dir;

// Calls SV_Map as the map commands do; returns "" or the drop error.
std::string map(const char* levelstring, bool attractloop = false) {
    // The message is copied before Com_HandleAbort runs, because handling the abort takes the
    // server down. Callers can then compare the text and look at the state after the drop. An
    // empty result means the level started.
    try {
        SV_Map(attractloop, levelstring, false);
    } catch (const com_abort& abort) {
        std::string message = Com_ErrorMessage();
        Com_HandleAbort(abort);
        return message;
    }
    return "";
}

// Runs the test module's own command and returns what it prints, a log of the entry points called
// so far, such as "Init;SpawnEntities(arena,);RunFrame;". A drop error here is only recorded as a
// failure, so the caller still gets the text.
std::string module_calls() {
    print_capture capture;
    EXPECT_EQ(run("sv calls"), "");
    return capture.text();
}

// Each row starts one level string on a fresh server and follows its parts into the configstrings,
// the server state, the cvars and the arguments of SpawnEntities. "base1$start2", for instance,
// must reach the module as "SpawnEntities(base1,start2);".
TEST(SvLevelString, PartsSelectMapSpawnPointStateAndNextServer) {
    struct level_case {
        const char* levelstring;
        int coop;
        const char* spawned;     // configstring 0
        const char* spawnpoint;  // what SpawnEntities got
        int state;
        const char* nextserver;
    };
    // The text after '+' becomes the nextserver command, the text after '$' the spawn point, and a
    // leading '*' is dropped from the name. The extension selects the state. The victory picture
    // gets a next level only in coop, in either spelling of its first letter.
    const level_case cases[] = {
        {"kvdm1+kvdm2", 0, "kvdm1", "", ss_game, "gamemap \"kvdm2\""},
        {"base1$start2", 0, "base1", "start2", ss_game, ""},
        {"*base2", 0, "base2", "", ss_game, ""},
        {"intro.cin", 0, "intro.cin", "", ss_cinematic, ""},
        {"attract.dm2", 0, "attract.dm2", "", ss_demo, ""},
        {"end.pcx", 0, "end.pcx", "", ss_pic, ""},
        {"victory.pcx", 1, "victory.pcx", "", ss_pic, "gamemap \"*base1\""},
        {"Victory.pcx", 1, "Victory.pcx", "", ss_pic, "gamemap \"*base1\""},
        {"victory.pcx", 0, "victory.pcx", "", ss_pic, ""},
        {".cin", 0, ".cin", "", ss_game, ""},  // too short for an extension: a map name
    };
    for (const level_case& c : cases) {
        SCOPED_TRACE(c.levelstring);
        // A new server for each row keeps the nextserver and mapname cvars of one case from
        // answering for the next.
        server_dir server;
        Cvar_ForceSet("coop", c.coop ? "1" : "0");
        Cvar_ForceSet("deathmatch", "0");
        std::string error = map(c.levelstring);
        // Taken as a map name, ".cin" leads to maps/.cin.bsp, which does not exist, so the drop
        // error naming that path is the proof. Nothing was spawned, so the remaining columns of
        // this row are not compared.
        if (strcmp(c.levelstring, ".cin") == 0) {
            EXPECT_NE(error.find("maps/.cin.bsp"), std::string::npos) << error;
            continue;
        }
        ASSERT_EQ(error, "");
        EXPECT_EQ(configstring(CS_NAME), c.spawned);
        EXPECT_EQ(sv.state, c.state);
        // The state is held twice, in sv and behind Com_GetServerState, and both copies must
        // agree.
        EXPECT_EQ(Com_GetServerState(), c.state);
        EXPECT_STREQ(Cvar_String("nextserver"), c.nextserver);
        EXPECT_STREQ(Cvar_String("mapname"), c.spawned);
        EXPECT_NE(module_calls().find(std::string("SpawnEntities(") + c.spawned + "," + c.spawnpoint + ");"),
                  std::string::npos);
        if (c.state == ss_game) {
            EXPECT_EQ(configstring(CS_MODELS + 1), std::string("maps/") + c.spawned + ".bsp");
            EXPECT_NE(configstring(CS_MAPCHECKSUM), "0");
        } else {
            // Cinematics, demos and pictures have no world model, so the first model slot stays
            // empty and the checksum stays "0".
            EXPECT_EQ(configstring(CS_MODELS + 1), "");
            EXPECT_EQ(configstring(CS_MAPCHECKSUM), "0");
        }
    }
}

TEST(SvLevelString, UnsafeOrUnfittingNamesAreRefusedBeforeAnythingChanges) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    // A level is started first so that the refusals meet a running server rather than an empty
    // one.
    ASSERT_EQ(map("arena"), "");
    const char* refused[] = {
        "base1+x\";quit",        // would end the quotes of the next-server command
        "base1;quit",            // would end the command
        "base1\nquit",           // a second line
        "",                      // nothing to spawn
    };
    for (const char* levelstring : refused) {
        SCOPED_TRACE(levelstring);
        // Only the prefix is matched, since the rest of the message may differ with the reason for
        // the refusal.
        EXPECT_NE(map(levelstring).find("SV_Map:"), std::string::npos);
    }
    // "maps/<name>.bsp" must fit the 63 characters of one configstring.
    std::string fits(54, 'a'), too_long(55, 'a');
    // "maps/" and ".bsp" take 9 characters, so 54 more make exactly 63, while 55 make 64 and leave
    // no room for the terminator.
    EXPECT_NE(map(too_long.c_str()).find("is too long"), std::string::npos);
    // No such map was written, so this call may well fail for another reason. Only the length
    // complaint has to be absent.
    EXPECT_EQ(map(fits.c_str()).find("is too long"), std::string::npos);
    // A refused name written at the console is a message and the game goes on.
    ASSERT_EQ(map("arena"), "");
    print_capture capture;
    // An empty result from run means no drop error was raised. The refusal shows up as printed
    // text instead, which is why the capture is opened before the command.
    EXPECT_EQ(run("map \"base1;quit\""), "");
    EXPECT_NE(capture.text().find("Bad level name"), std::string::npos);
    EXPECT_EQ(sv.state, ss_game);
    EXPECT_EQ(configstring(CS_NAME), "arena");
}

TEST(SvSpawn, ConfigstringsModelsBaselinesAndTheCallOrder) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    Cvar_ForceSet("sv_airaccelerate", "10");
    ASSERT_EQ(map("arena"), "");

    EXPECT_EQ(configstring(CS_NAME), "arena");
    EXPECT_EQ(configstring(CS_AIRACCEL), "10");
    EXPECT_EQ(configstring(CS_MODELS + 1), "maps/arena.bsp");
    EXPECT_EQ(configstring(CS_MODELS + 2), "*1");  // the door
    // The model pointer table uses the same index as the configstrings: the world is at 1 and
    // inline model "*1" at 2.
    EXPECT_EQ(sv.models[2], CM_InlineModel("*1"));
    // The configstring carries the cvar's number, 10, while the movement parameter reads 1 for it.
    // With the cvar out of effect both are 0, as checked at the end of this test.
    EXPECT_EQ(sv_pmove_params.airaccelerate, 1);
    // The module's precaches come after the inline models.
    EXPECT_EQ(configstring(CS_MODELS + 1 + CM_NumInlineModels()), "models/test/pad.md2");
    EXPECT_EQ(configstring(CS_SOUNDS + 1), "misc/test.wav");
    EXPECT_EQ(configstring(CS_IMAGES + 1), "pics/test");
    // The status bar runs on into the following slots.
    std::string bar(sv.configstrings[CS_STATUSBAR]);
    // Slots are 64 bytes and lie one after another, so reading a long text from the first slot
    // continues into the second. Character 64 of the whole is therefore character 0 of slot
    // CS_STATUSBAR + 1.
    EXPECT_GT(bar.size(), 63u);
    EXPECT_EQ(bar.substr(64, 4), std::string(sv.configstrings[CS_STATUSBAR + 1]).substr(0, 4));
    EXPECT_EQ(sv.time, 1000u);

    // The order matters: the module is initialised once, then gets the entities, then runs two
    // frames before the level is open for play.
    EXPECT_NE(module_calls().find("Init;SpawnEntities(arena,);RunFrame;RunFrame;"), std::string::npos);

    // Baselines: entities with a model, numbered, old_origin = origin.
    int with_baseline = 0;
    // Entity 0 is the world and has no baseline to compare, so the walk starts at 1.
    for (int e = 1; e < ge->num_edicts; e++) {
        edict* ent = EDICT_NUM(e);
        // A sound or an effect is enough to need a baseline, even without a model. An entity that
        // has none of the three, or is not in use, must leave its baseline number at 0.
        bool visible = ent->inuse && (ent->s.modelindex || ent->s.sound || ent->s.effects);
        EXPECT_EQ(sv.baselines[e].number, visible ? e : 0);
        if (!visible) continue;
        with_baseline++;
        EXPECT_EQ(memcmp(sv.baselines[e].old_origin, ent->s.origin, sizeof ent->s.origin), 0);
    }
    EXPECT_GE(with_baseline, 2);  // the door and the spawn points

    // Outside deathmatch the air acceleration configstring is 0.
    Cvar_ForceSet("deathmatch", "0");
    ASSERT_EQ(run("map arena"), "");
    EXPECT_EQ(configstring(CS_AIRACCEL), "0");
    EXPECT_EQ(sv_pmove_params.airaccelerate, 0);
}

// Model indices travel as one byte: the world and 254 inline models fill
// slots 1..255; one more inline model is refused before any of them is
// stored, and the server takes the next level.
TEST(SvSpawn, AMapWithMoreInlineModelsThanIndicesIsRefused) {
    // MAX_MODELS is 256, so the rows build 254, 255 and 296 inline models. The first is the
    // largest count that fits and the second is one too many.
    const struct {
        int inline_models;
        const char* error;
    } cases[] = {
        {MAX_MODELS - 2, ""},
        {MAX_MODELS - 1, "SpawnServer: map has too many inline models (255)"},
        {MAX_MODELS + 40, "SpawnServer: map has too many inline models (296)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.inline_models);
        server_dir server;
        Cvar_ForceSet("deathmatch", "1");
        cm_maps::map m;
        cm_maps::add_room(m.world, -64, -64, 0, 64, 64, 128);
        for (int i = 0; i < c.inline_models; i++) {
            // The boxes are 4 units wide and 7 apart, 16 to a row, so they never touch. With 254
            // of them the last row is i / 16 = 15, at y 45 to 49, still inside the room.
            float x = -60.0f + static_cast<float>(i % 16) * 7, y = -60.0f + static_cast<float>(i / 16) * 7;
            m.inline_models.push_back({cm_maps::box(x, y, 0, x + 4, y + 4, 4)});
        }
        std::vector<uint8_t> file = cm_maps::build(m);
        server.dir.write("basekv/maps/many.bsp", std::string(file.begin(), file.end()));
        // The big map is loaded over a running level, so a refusal also has to take down the game
        // that was there before.
        ASSERT_EQ(map("arena"), "");

        EXPECT_EQ(map("many"), c.error);
        if (c.error[0]) {
            EXPECT_EQ(sv.state, ss_dead);
            EXPECT_EQ(ge, nullptr);
            // The next level starts as usual.
            EXPECT_EQ(run("map arena"), "");
            EXPECT_EQ(sv.state, ss_game);
            EXPECT_EQ(configstring(CS_NAME), "arena");
            EXPECT_EQ(configstring(CS_MODELS + 2), "*1");
        } else {
            EXPECT_EQ(sv.state, ss_game);
            // Inline model n sits in slot n + 1, because the world holds slot 1. The last slot,
            // 255, therefore holds "*254".
            EXPECT_EQ(configstring(CS_MODELS + MAX_MODELS - 1), "*254");
            EXPECT_EQ(sv.models[MAX_MODELS - 1], CM_InlineModel("*254"));
        }
    }
}

// The cvars are set before the game starts and read back afterwards, since starting a game writes
// the corrected values into them.
TEST(SvInitGame, SlotRulesByGameMode) {
    struct rules_case {
        const char *deathmatch, *coop, *maxclients, *dedicated;
        int want_deathmatch, want_coop, want_maxclients;
        bool coop_disabled_message;
    };
    // Deathmatch turns a limit of 1 into 8 and caps 300 at 256. Coop turns 1 or anything above 4
    // into 4 and keeps 2 and 3. A single-player game has 1 slot. Deathmatch wins when both modes
    // are set, and a dedicated server with neither becomes deathmatch.
    const rules_case cases[] = {
        {"1", "0", "1", "0", 1, 0, 8, false},    {"1", "0", "300", "0", 1, 0, 256, false},
        {"1", "0", "16", "0", 1, 0, 16, false},  {"0", "1", "16", "0", 0, 1, 4, false},
        {"0", "1", "1", "0", 0, 1, 4, false},    {"0", "1", "3", "0", 0, 1, 3, false},
        {"0", "0", "16", "0", 0, 0, 1, false},   {"1", "1", "4", "0", 1, 0, 4, true},
        {"0", "0", "1", "1", 1, 0, 8, false},    {"0", "1", "2", "1", 0, 1, 2, false},
    };
    for (const rules_case& c : cases) {
        SCOPED_TRACE(std::string("deathmatch ") + c.deathmatch + " coop " + c.coop + " maxclients " + c.maxclients +
                     " dedicated " + c.dedicated);
        server_dir server;
        Cvar_ForceSet("deathmatch", c.deathmatch);
        Cvar_ForceSet("coop", c.coop);
        Cvar_ForceSet("maxclients", c.maxclients);
        Cvar_ForceSet("dedicated", c.dedicated);
        print_capture capture;
        ASSERT_EQ(map("base1"), "");
        // The value has done its work once the game has started. It is reset at once so the checks
        // and later tests do not run as a dedicated server.
        Cvar_ForceSet("dedicated", "0");
        EXPECT_EQ(Cvar_IntValue("deathmatch"), c.want_deathmatch);
        EXPECT_EQ(Cvar_IntValue("coop"), c.want_coop);
        EXPECT_EQ(Cvar_IntValue("maxclients"), c.want_maxclients);
        EXPECT_EQ(capture.text().find("Deathmatch and Coop both set, disabling Coop\n") != std::string::npos,
                  c.coop_disabled_message);
        // Every slot refers to its entity.
        for (int i = 0; i < c.want_maxclients; i++) {
            // Entity 0 is the world, so client slot i owns entity i + 1, and the entity's own
            // number must say the same.
            EXPECT_EQ(svs.clients[i].edict, EDICT_NUM(i + 1));
            EXPECT_EQ(svs.clients[i].edict->s.number, i + 1);
        }
        // Room is kept for a full entity table per client. With 256 clients and 1024 entities that
        // is 262144 states.
        EXPECT_EQ(svs.num_client_entities, static_cast<uint32_t>(c.want_maxclients) * MAX_EDICTS);
    }
}

// What dlopen itself says of a file, after the file's name.
std::string dlopen_refusal(const std::string& path) {
    // Asking the C library for the reason, rather than writing it into the test, keeps the
    // comparison independent of the library's wording.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) {
        dlclose(library);
        // No loader error contains this marker, so a file that unexpectedly loads makes the
        // caller's comparison fail.
        return "<loads>";
    }
    std::string why = dlerror();
    // rfind with position 0 tests for a prefix only. The extra 2 skips the ": " after the path,
    // because the loader's error puts the path in front itself.
    return why.rfind(path + ": ", 0) == 0 ? why.substr(path.size() + 2) : why;
}

TEST(SvModule, LoaderRefusesWhatIsNotAUsableModule) {
    struct module_case {
        const char* module;  // a test module, "text" for a file that is not one, null for none
        const char* error;   // the drop error, or how it starts
        const char* printed;
    };
    const module_case cases[] = {
        {nullptr, "failed to load game DLL (tried ", nullptr},
        {"version2", "game is version 2, not 3", nullptr},
        {"noentry", "failed to load game DLL (tried ", "GetProcAddress from "},
        {"text", "failed to load game DLL (tried ", "Sys_GetGameAPI: "},
    };
    for (const module_case& c : cases) {
        SCOPED_TRACE(c.module ? c.module : "none");
        bool text = c.module && strcmp(c.module, "text") == 0;
        // The text case starts without a module and then puts a plain file under the library's
        // name, so the loader finds something that dlopen turns down.
        server_dir server(text ? nullptr : c.module);
        if (text) server.dir.write(std::string("basekv/") + Sys_GameLibraryName(), "this is not a library\n");
        // Developer output is switched on while the map loads so that the loader's diagnostics can
        // be captured, and off again before the checks.
        Cvar_ForceSet("developer", "1");
        Cvar_ForceSet("deathmatch", "1");
        print_capture capture;
        std::string error = map("base1");
        Cvar_ForceSet("developer", "0");
        if (c.printed) {
            EXPECT_NE(capture.text().find(c.printed), std::string::npos) << capture.text();
        }
        // The error names every file tried and why it was not used.
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        // The loader looks in the release directory below the working directory as well as in the
        // game directory, so both full paths are needed to check its list.
        std::string release = std::string(cwd) + "/release/" + Sys_GameLibraryName();
        std::string module = server.dir.path + "/basekv/" + Sys_GameLibraryName();
        if (!c.module) {
            // The list is in search order: the release path comes first and ends with "; ", and
            // the game directory comes last and ends with the closing bracket.
            EXPECT_NE(error.find(release + ": No such file or directory; "), std::string::npos) << error;
            EXPECT_NE(error.find(module + ": No such file or directory)"), std::string::npos) << error;
        } else if (text) {
            EXPECT_NE(error.find(module + ": " + dlopen_refusal(module) + ")"), std::string::npos) << error;
        } else if (strcmp(c.module, "noentry") == 0) {
            EXPECT_NE(error.find(module + ": no GetGameAPI entry ("), std::string::npos) << error;
        }
        EXPECT_EQ(ge, nullptr);
        EXPECT_EQ(sv.state, ss_dead);
        // A refused module must leave no half-started game: no export table, no initialised flag
        // and no client memory.
        EXPECT_FALSE(svs.initialized);
        EXPECT_EQ(Z_TagStats(TAG_CLIENTS).blocks, 0);
        // A sound module afterwards loads: nothing was left loaded.
        server.install_module("good");
        EXPECT_EQ(map("base1"), "");
        EXPECT_EQ(sv.state, ss_game);
    }
}

TEST(SvModule, TheModDirectoryComesBeforeTheBaseGame) {
    server_dir server;  // a sound module in the base game
    // The mod gets a module that fails in a recognisable way. If the version error appears, the
    // mod's file was chosen, since the base game's module would have started the level.
    server.install_module("version2", "mymod");
    // The search path is built when the file system starts, so it has to be restarted for the new
    // game directory to count.
    FS_Shutdown();
    Cvar_ForceSet("game", "mymod");
    FS_InitFilesystem();
    Cvar_ForceSet("deathmatch", "1");
    EXPECT_EQ(map("base1"), "game is version 2, not 3");
    // Going back to the base game must find the sound module again, which also shows that the
    // refused one was not kept.
    FS_Shutdown();
    Cvar_ForceSet("game", "");
    FS_InitFilesystem();
    EXPECT_EQ(map("base1"), "");
}

TEST(SvModule, ImportTableIsInTheAgreedOrder) {
    const game_import* gi = SV_GameImports();
    // The module relies on positions, not names. Reading the table as an array of pointers pins an
    // entry to its slot, which a check by member name would not do if two entries of the same type
    // changed places.
    EXPECT_EQ(reinterpret_cast<const void* const*>(gi)[6], reinterpret_cast<const void*>(SV_SetConfigstring));
    EXPECT_EQ(gi->modelindex, SV_ModelIndex);
    EXPECT_EQ(gi->soundindex, SV_SoundIndex);
    EXPECT_EQ(gi->imageindex, SV_ImageIndex);
    EXPECT_EQ(gi->trace, SV_Trace);
    EXPECT_EQ(reinterpret_cast<const void* const*>(gi)[18], reinterpret_cast<const void*>(SV_LinkEdict));
    EXPECT_EQ(reinterpret_cast<const void* const*>(gi)[20], reinterpret_cast<const void*>(SV_AreaEdicts));
    EXPECT_EQ(gi->multicast, SV_Multicast);
    EXPECT_EQ(reinterpret_cast<const void* const*>(gi)[34], reinterpret_cast<const void*>(Z_FreeGame));
    // Every entry is filled.
    for (int i = 0; i < 44; i++) EXPECT_NE(reinterpret_cast<const void* const*>(gi)[i], nullptr) << i;
}

TEST(SvModule, ErrorRaisedInsideTheModuleShutsTheServerDownAndTheProgramGoesOn) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(map("arena"), "");
    print_capture capture;
    // The error starts in module code and has to unwind through the engine to run, which returns
    // its text. The "Game Error: " prefix is added on the way.
    EXPECT_EQ(run("sv error boom"), "Game Error: boom");
    EXPECT_NE(capture.text().find("ERROR: Game Error: boom"), std::string::npos);
    EXPECT_EQ(ge, nullptr);
    EXPECT_EQ(sv.state, ss_dead);
    EXPECT_EQ(Z_TagStats(TAG_DLL_GAME).blocks, 0);  // the module's Shutdown ran
    EXPECT_EQ(Z_TagStats(TAG_CLIENTS).blocks, 0);
    // Nothing is left loaded: the next game loads the module again.
    EXPECT_EQ(run("map arena"), "");
    EXPECT_EQ(sv.state, ss_game);
}

// The engine walks the module's entities up to the count the module
// reports; a count outside 0..MAX_EDICTS is a drop error raised before the
// walk starts, and the server shuts down cleanly with the count still bad.
TEST(SvModule, AnEntityCountOutsideTheTableIsRefusedBeforeAnyWalk) {
    // Two different walks are tested in the same way. Marks are set on the first and last entity,
    // the walk is run, and a surviving mark shows that the walk did not reach that entity.
    const struct {
        const char* walk;
        std::function<void()> run;
        std::function<void(edict*)> mark;     // leaves a trace the walk removes
        std::function<bool(edict*)> marked;
    } walks[] = {
        {"a server frame", [] { SV_Frame(1000); }, [](edict* e) { e->s.event = 7; },
         [](edict* e) { return e->s.event == 7; }},
        {"clearing the world", [] { SV_ClearWorld(); },
         [](edict* e) { e->area.prev = e->area.next = &e->area; },
         [](edict* e) {
             // A link pointing at itself is the mark. Asking also clears it, so a second question
             // about the same entity would answer false, and each path below asks once per entity.
             bool still = e->area.prev == &e->area;
             e->area.prev = e->area.next = nullptr;  // never followed after the test
             return still;
         }},
    };
    // MAX_EDICTS is the one valid count here. The others lie just outside the range on both sides
    // and at the two ends of int.
    const int counts[] = {MAX_EDICTS, -1, INT_MIN, MAX_EDICTS + 1, INT_MAX};
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    for (const auto& w : walks) {
        for (int count : counts) {
            SCOPED_TRACE(std::string(w.walk) + " with " + std::to_string(count) + " entities");
            // Needed in each round, because a refused count shuts the server down and unloads the
            // module whose entities are marked.
            ASSERT_EQ(map("arena"), "");
            edict* first = EDICT_NUM(1);
            edict* last = EDICT_NUM(MAX_EDICTS - 1);  // the module's table has MAX_EDICTS entries
            w.mark(first);
            w.mark(last);
            ge->num_edicts = count;
            std::string error;
            bool first_marked = false, last_marked = false;
            try {
                w.run();
            } catch (const com_abort& abort) {
                error = Com_ErrorMessage();
                // The marks are read before Com_HandleAbort. Handling the abort shuts the game
                // down, and the entity table belongs to the module, so the two pointers must not
                // be used afterwards.
                first_marked = w.marked(first);
                last_marked = w.marked(last);
                Com_HandleAbort(abort);
            }
            // The valid count raises nothing, so the server still runs and the marks can be read
            // here, outside the handler. Both must be gone.
            if (count == MAX_EDICTS) {
                EXPECT_EQ(error, "");
                EXPECT_FALSE(w.marked(first));
                EXPECT_FALSE(w.marked(last)) << "the walk covers the whole table";
                continue;
            }
            // The wording is the same for negative counts, so -1 gives "game entity count -1
            // exceeds 1024".
            EXPECT_EQ(error, "game entity count " + std::to_string(count) + " exceeds 1024");
            EXPECT_TRUE(first_marked && last_marked) << "nothing was walked";
            EXPECT_EQ(ge, nullptr);
            EXPECT_EQ(sv.state, ss_dead);
        }
    }
    // After the last refused count the server must still be able to start a level.
    ASSERT_EQ(map("arena"), "");
    EXPECT_EQ(sv.state, ss_game);
}

TEST(SvModule, VariablesGetOnlyTheLowFiveFlagsAndTheWeakKind) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(map("base1"), "");
    Cvar_ForceSet("developer", "1");
    print_capture capture;
    // 0x100 lies above the low five bits and must be cleared with a message, while the serverinfo
    // and archive bits lie within them and must survive.
    EXPECT_EQ(run("sv cvar tg_test 5 " + std::to_string(0x100 | CV_SERVERINFO | CV_ARCHIVE)), "");
    Cvar_ForceSet("developer", "0");
    EXPECT_NE(capture.text().find("Game DLL attemped to set extended flags on variable 'tg_test', cleared.\n"),
              std::string::npos);
    cvar_record* var = Cvar_Find("tg_test");
    ASSERT_NE(var, nullptr);
    EXPECT_EQ(var->flags & 0xFF, static_cast<int>(CV_SERVERINFO | CV_ARCHIVE));
    // The kind is kept in separate bits of the same field, so it is masked and compared apart from
    // the flags the module asked for.
    EXPECT_EQ(var->flags & CV_KIND_MASK, static_cast<int>(CV_KIND_WEAK));
}

// The module registers its join password with plain flags; it stays
// private, so remote text never expands it and lists never show it.
TEST(SvModule, TheJoinPasswordStaysPrivateWhateverTheModuleAsks) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(map("base1"), "");
    // The flags argument is 0, so a private bit found on the variable can only come from the
    // engine.
    EXPECT_EQ(run("sv cvar password letmein 0"), "");
    cvar_record* var = Cvar_Find("password");
    ASSERT_NE(var, nullptr);
    EXPECT_NE(var->flags & static_cast<int>(CV_PRIVATE), 0);
}

TEST(SvMemory, ChangingLevelLeavesTheZoneAsItWas) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(run("map arena"), "");
    // The totals are taken with arena loaded, and the list below ends on arena again. The same
    // level is compared with itself, so any difference is memory that a level change left behind.
    zone_stats first = Z_TotalStats();
    for (const char* line : {"map city", "map arena", "gamemap city", "gamemap arena"}) {
        SCOPED_TRACE(line);
        ASSERT_EQ(run(line), "");
        // "map " is 4 characters and "gamemap " is 8, so the first letter decides how much to cut
        // off to get the level name.
        EXPECT_EQ(configstring(CS_NAME), std::string(line).substr(line[0] == 'm' ? 4 : 8));
    }
    zone_stats again = Z_TotalStats();
    EXPECT_EQ(again.blocks, first.blocks);
    EXPECT_EQ(again.bytes, first.bytes);

    SV_Shutdown("bye\n", false);
    for (int tag : {TAG_CLIENTS, TAG_DLL_GAME, TAG_DLL_LEVEL}) EXPECT_EQ(Z_TagStats(tag).blocks, 0) << tag;
}

TEST(SvMapCommand, MissingMapIsReportedAndTheGameGoesOn) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(run("map arena"), "");
    print_capture capture;
    // The command checks for the file before the running game is touched, so a missing map is a
    // printed message and no drop error.
    EXPECT_EQ(run("map nosuchmap"), "");
    EXPECT_NE(capture.text().find("Can't find maps/nosuchmap.bsp\n"), std::string::npos);
    EXPECT_EQ(sv.state, ss_game);
    EXPECT_EQ(configstring(CS_NAME), "arena");
    // A damaged map file is a drop error: the server shuts down.
    server.dir.write("basekv/maps/broken.bsp", "KBSP but nothing more");
    // Here the file exists, so the command goes ahead and the failure comes while the map is being
    // read. By then it is a drop error and the running game is lost.
    EXPECT_NE(run("map broken"), "");
    EXPECT_EQ(sv.state, ss_dead);
    EXPECT_EQ(ge, nullptr);
    EXPECT_EQ(run("map arena"), "");
    EXPECT_EQ(sv.state, ss_game);
}

// A client slot that listens on the loopback channel: what the server
// broadcasts reliably lands in its message.
client_slot* connected_client() {
    // Only the state and the channel are set up, with no real connection sequence. That is enough
    // for broadcasts to reach slot 0.
    client_slot* cl = &svs.clients[0];
    cl->state = cs_connected;
    netadr loopback{};
    loopback.type = NA_LOOPBACK;
    Netchan_Setup(NS_SERVER, &cl->netchan, loopback, PROTOCOL_VERSION_DEFAULT, 0);
    return cl;
}

TEST(SvIndex, SameNameSameIndexOneBroadcastAndNoneWhileLoading) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(map("base1"), "");
    client_slot* cl = connected_client();

    int first = SV_ModelIndex("models/a.md2");
    int sent = cl->netchan.message.cursize;
    EXPECT_GT(sent, 0);
    EXPECT_EQ(cl->netchan.message.data[0], svc_configstring);
    // The index is sent as two bytes, low byte first. Bytes 0x23 and 0x01 would give 35 + 256 =
    // 291. The text starts after them, at offset 3.
    EXPECT_EQ(cl->netchan.message.data[1] | (cl->netchan.message.data[2] << 8), CS_MODELS + first);
    EXPECT_STREQ(reinterpret_cast<const char*>(cl->netchan.message.data + 3), "models/a.md2");
    EXPECT_EQ(SV_ModelIndex("models/a.md2"), first);
    EXPECT_EQ(cl->netchan.message.cursize, sent) << "a known name is not broadcast again";
    // The different spelling counts as a new name and takes the next free slot, one after the
    // first.
    EXPECT_EQ(SV_ModelIndex("models/A.md2"), first + 1) << "names compare case-sensitively";
    // With the last argument false the search only looks, so an unknown name gives 0 and takes no
    // slot. Null and empty names also give 0.
    EXPECT_EQ(SV_FindIndex("models/b.md2", CS_MODELS, MAX_MODELS, false), 0);
    EXPECT_EQ(SV_ModelIndex(nullptr), 0);
    EXPECT_EQ(SV_ModelIndex(""), 0);

    // The message is emptied first, so any size above 0 at the end can only come from the two
    // calls made while loading.
    SZ_Clear(&cl->netchan.message);
    sv.state = ss_loading;
    int loading = SV_SoundIndex("misc/new.wav");
    SV_SetConfigstring(CS_GENERAL, "stored quietly");
    sv.state = ss_game;
    EXPECT_EQ(configstring(CS_SOUNDS + loading), "misc/new.wav");
    EXPECT_EQ(configstring(CS_GENERAL), "stored quietly");
    EXPECT_EQ(cl->netchan.message.cursize, 0);
}

TEST(SvIndex, FullBlockAndOverLongNamesAreDropErrorsThatOverwriteNothing) {
    const struct {
        const char* kind;
        int block;
    } blocks[] = {{"model", CS_MODELS}, {"sound", CS_SOUNDS}, {"image", CS_IMAGES}};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.kind);
        server_dir server;
        Cvar_ForceSet("deathmatch", "1");
        ASSERT_EQ(map("base1"), "");
        // Counts from 1, as index 0 means no name, up to the first empty slot. If that is slot 4,
        // the fill command below adds 252 names and ends exactly at slot 255.
        int used = 1;
        while (used < MAX_MODELS && sv.configstrings[b.block + used][0]) used++;
        // The string just behind the block is remembered, so a name that spilled over the block's
        // end would show up in the last check.
        std::string next_block = configstring(b.block + MAX_MODELS);
        EXPECT_EQ(run("sv fill " + std::string(b.kind) + " " + std::to_string(MAX_MODELS - used)), "");
        EXPECT_NE(configstring(b.block + MAX_MODELS - 1), "");
        EXPECT_EQ(run("sv index " + std::string(b.kind) + " one/too/many"), "*Index: overflow");
        EXPECT_EQ(sv.state, ss_dead);

        ASSERT_EQ(map("base1"), "");
        // 64 characters are one more than a slot can hold with its terminator.
        std::string long_name(64, 'x');
        EXPECT_NE(run("sv index " + std::string(b.kind) + " " + long_name).find("*Index: name too long"),
                  std::string::npos);
        EXPECT_EQ(configstring(b.block + MAX_MODELS), next_block);
    }
}

TEST(SvConfigstring, RunOnBadIndexAndTheEndOfTheTable) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(map("base1"), "");
    std::string text(200, 'y');
    SV_SetConfigstring(CS_STATUSBAR, text.c_str());
    EXPECT_EQ(std::string(sv.configstrings[CS_STATUSBAR]), text);
    // 200 characters fill three slots of 64 and leave 8 for the fourth, so slot + 3 starts at
    // character 192.
    EXPECT_EQ(std::string(sv.configstrings[CS_STATUSBAR + 3]), text.substr(192));
    SV_SetConfigstring(CS_STATUSBAR, nullptr);
    EXPECT_EQ(configstring(CS_STATUSBAR), "");

    // The last slot keeps 63 characters; nothing is written past the table.
    SV_SetConfigstring(MAX_CONFIGSTRINGS - 1, text.c_str());
    EXPECT_EQ(configstring(MAX_CONFIGSTRINGS - 1), text.substr(0, 63));

    for (int bad : {-1, MAX_CONFIGSTRINGS}) {
        SCOPED_TRACE(bad);
        // Each bad index drops the server, so the second one needs a new level. The two values lie
        // directly below and directly above the table.
        ASSERT_EQ(map("base1"), "");
        EXPECT_EQ(run("sv cs " + std::to_string(bad) + " data"),
                  "configstring: bad index " + std::to_string(bad) + " (data: data)\n");
        EXPECT_EQ(sv.state, ss_dead);
    }
}

TEST(SvShutdown, ConnectedClientsGetTheFinalMessageTwice) {
    server_dir server;
    // The final message travels through the network layer's loopback queue, so the network has to
    // be up before the client is attached.
    NET_Init();
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(map("base1"), "");
    connected_client();
    // Start from an empty loopback queue.
    uint8_t scratch[MAX_MSGLEN];
    sizebuf drain;
    SZ_Init(&drain, scratch, sizeof scratch);
    netadr ignored{};
    while (NET_GetPacket(NS_CLIENT, &ignored, &drain) == 1) SZ_Clear(&drain);
    // The second argument asks clients to reconnect, which is why each copy below ends with
    // svc_reconnect after the printed text.
    SV_Shutdown("Server was killed.\n", true);

    // Read what reached the client side of the loopback.
    for (int copy = 0; copy < 2; copy++) {
        SCOPED_TRACE(copy);
        uint8_t data[MAX_MSGLEN];
        sizebuf msg;
        SZ_Init(&msg, data, sizeof data);
        netadr from{};
        // Stops the test if a copy is missing, since the reads below would then have no message to
        // work on.
        ASSERT_EQ(NET_GetPacket(NS_CLIENT, &from, &msg), 1);
        MSG_BeginReading(&msg);
        // The two longs are the channel header with the sequence numbers. They have to be read
        // past before the payload starts.
        MSG_ReadLong(&msg);
        MSG_ReadLong(&msg);
        EXPECT_EQ(MSG_ReadByte(&msg), svc_print);
        EXPECT_EQ(MSG_ReadByte(&msg), PRINT_HIGH);
        EXPECT_STREQ(MSG_ReadString(&msg), "Server was killed.\n");
        EXPECT_EQ(MSG_ReadByte(&msg), svc_reconnect);
    }
    EXPECT_EQ(svs.clients, nullptr);
    EXPECT_FALSE(svs.initialized);
}

}  // namespace
