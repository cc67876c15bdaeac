// Operator commands about players, masters and maps: finding a player by
// slot or name, the status table, kick, user info, setmaster, and the map
// commands' refusals.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "tests/unit/sv_test_util.h"

namespace {

using sv_test::run;
using sv_test::server_dir;

// Types operator command lines at a server in this process and compares the printed text and the
// state left in svs, sv and the cvars. An empty result from run() means that no error was raised;
// what a command prints is caught separately by print_capture. The player tests start a map first
// and then write slots directly, so no client has to connect, and reliable_text shows what a
// slot's channel holds for its player. The map tests need a level running beforehand, because they
// check that a refused command leaves it untouched.
std::string reliable_text(const client_slot& cl) {
    return std::string(reinterpret_cast<const char*>(cl.netchan.message.data),
                       static_cast<size_t>(cl.netchan.message.cursize));
}

// A deathmatch server with players put into slots by hand: slot 0 "bob"
// spawned, slot 2 "ann" connecting, slot 5 a zombie; the rest free.
struct players : server_dir {
    // The map has to be up before place() is called, since that writes into svs.clients. The check
    // for 8 slots makes 0 to 7 the valid numbers, which the "Bad client slot: 8" case relies on.
    players() {
        Cvar_ForceSet("deathmatch", "1");
        EXPECT_EQ(run("map kvdm1"), "");
        EXPECT_EQ(sv_maxclients->integer, 8);
        place(0, "bob", cs_spawned, 127);
        place(2, "ann", cs_connected, 0);
        place(5, "", cs_zombie, 0);
    }
    // Gives each slot its own port and channel number, derived from the slot: slot 2 gets port
    // 27901 + 2 = 27903 and number 100 + 2 = 102. The status test expects exactly these values.
    void place(int slot, const char* name, int state, int last_octet) {
        client_slot& cl = svs.clients[slot];
        netadr adr{};
        adr.type = NA_IP;
        adr.ip[0] = 127;
        adr.ip[3] = static_cast<uint8_t>(last_octet);
        adr.port = htons(static_cast<uint16_t>(27901 + slot));
        Netchan_Setup(NS_SERVER, &cl.netchan, adr, 34, 100 + slot);
        Com_StrCopy(cl.name, name, sizeof cl.name);
        cl.state = state;
        Com_StrCopy(cl.userinfo, Com_FormatTemp("\\name\\%s\\rate\\15000", name), sizeof cl.userinfo);
    }
};

TEST(SvOpsPlayers, FindingAPlayerBySlotOrName) {
    players server;
    const struct {
        const char* argument;
        int slot;  // -1: nobody
        const char* message;
    } cases[] = {
        {"0", 0, ""},
        {"2", 2, ""},
        {"5", 5, ""},  // a zombie is still on the server
        {"bob", 0, ""},
        {"ann", 2, ""},
        {"3", -1, "Client 3 is not active\n"},
        {"8", -1, "Bad client slot: 8\n"},
        {"99999999999", -1, "Bad client slot: 2147483647\n"},
        {"Bob", -1, "Userid Bob is not on the server\n"},
        {"bo", -1, "Userid bo is not on the server\n"},
        {"-1", -1, "Userid -1 is not on the server\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        // Tokenizing without executing lets SV_SetPlayer read the argument directly, with no kick
        // following. Of the arguments, "99999999999" must be held at the largest int, and "-1" is
        // looked up as a name because it does not start with a digit.
        Cmd_TokenizeString(Com_FormatTemp("kick %s", c.argument), false);
        print_capture capture;
        client_slot* found = SV_SetPlayer();
        // Subtracting the array start turns the returned pointer back into a slot number, with -1
        // for null.
        EXPECT_EQ(found ? static_cast<int>(found - svs.clients) : -1, c.slot);
        EXPECT_EQ(capture.text(), c.message);
    }
    Cmd_TokenizeString("kick", false);
    EXPECT_EQ(SV_SetPlayer(), nullptr);
}

TEST(SvOpsPlayers, StatusShowsTheColumnsOfEverySlotInUse) {
    players server;
    gclient game_client{};
    game_client.ps.stats[STAT_FRAGS] = 17;
    // The score column is read through the edict's client, so a local stand-alone object supplies
    // the 17 frags.
    svs.clients[0].edict->client = &game_client;
    // Too wide for the four-character ping column; the table must show 9999 instead.
    svs.clients[0].ping = 12345;
    // The lastmsg column is realtime minus lastmessage: 5000 - 4750 = 250 for bob, and 5000 - 0
    // for the zombie whose time was not set. For ann 5000 - 9000 would be negative, and 0 is
    // expected.
    svs.realtime = 5000;
    svs.clients[0].lastmessage = 4750;
    svs.clients[2].lastmessage = 9000;  // from before the level started again

    print_capture capture;
    ASSERT_EQ(run("status"), "");
    // game_client is declared after server and so is destroyed before it; the edict must not keep
    // pointing at it during the server's teardown.
    svs.clients[0].edict->client = nullptr;
    const std::string expected =
        "map              : kvdm1\n"
        "num score ping name            lastmsg address               kport \n"
        "--- ----- ---- --------------- ------- --------------------- ------\n"
        "  0    17 9999 bob                 250 127.0.0.127:27901       100\n"
        "  2     0 CNCT ann                   0 127.0.0.0:27903         102\n"
        "  5     0 ZMBI                    5000 127.0.0.0:27906         105\n"
        "\n";
    EXPECT_NE(capture.text().find(expected), std::string::npos) << capture.text();
}

TEST(SvOpsPlayers, KickBySlotAndByNameDropsThatPlayer) {
    const struct {
        const char* line;
        int slot;
        bool broadcast;  // a spawned, named player is announced to everyone
    } cases[] = {
        {"kick bob", 0, true},
        {"kick 0", 0, true},
        {"kick ann", 2, false},
        {"kick 2", 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // A kick turns the slot into a zombie, so each case needs a freshly filled server.
        players server;
        // A spawned bystander, whose reliable buffer shows whether the kick was announced to
        // others.
        server.place(7, "eve", cs_spawned, 9);
        // Copied before the kick, so the check below does not depend on what is left in the slot.
        std::string name = svs.clients[c.slot].name;
        svs.realtime = 4321;
        ASSERT_EQ(run(c.line), "");
        const client_slot& kicked = svs.clients[c.slot];
        EXPECT_EQ(kicked.state, cs_zombie);
        EXPECT_EQ(kicked.lastmessage, 4321);
        std::string to_kicked = reliable_text(kicked);
        EXPECT_NE(to_kicked.find("You were kicked from the game\n"), std::string::npos);
        // The disconnect byte has to come last, after the kick text, or the player would be cut
        // off before reading the reason.
        EXPECT_EQ(to_kicked.back(), static_cast<char>(svc_disconnect));
        std::string to_watcher = reliable_text(svs.clients[7]);
        EXPECT_EQ(to_watcher.find(name + " was kicked\n") != std::string::npos, c.broadcast) << to_watcher;
        EXPECT_EQ(svs.clients[7].state, cs_spawned);
        // Looks at the other hand-placed player: after kicking slot 0 it is ann, still connecting,
        // otherwise bob, still spawned.
        EXPECT_EQ(svs.clients[c.slot == 0 ? 2 : 0].state, c.slot == 0 ? cs_connected : cs_spawned);
    }

    players server;
    const struct {
        const char* line;
        const char* message;
    } refusals[] = {
        {"kick 9", "Bad client slot: 9\n"},
        {"kick 4", "Client 4 is not active\n"},
        {"kick nobody", "Userid nobody is not on the server\n"},
        {"kick", "Usage: kick <userid>\n"},
        {"kick a b", "Usage: kick <userid>\n"},
    };
    // These rows can share one server because a refused kick changes no slot, which the two state
    // checks confirm each time.
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.line);
        print_capture capture;
        ASSERT_EQ(run(r.line), "");
        EXPECT_EQ(capture.text(), r.message);
        EXPECT_EQ(svs.clients[0].state, cs_spawned);
        EXPECT_EQ(svs.clients[2].state, cs_connected);
    }
}

TEST(SvOpsPlayers, WithoutAServerThePlayerCommandsSaySo) {
    server_dir server;
    for (const char* line : {"kick 0", "status", "dumpuser 0"}) {
        SCOPED_TRACE(line);
        print_capture capture;
        ASSERT_EQ(run(line), "");
        EXPECT_EQ(capture.text(), "No server running.\n");
    }
}

TEST(SvOpsPlayers, DumpuserPrintsTheUserInfo) {
    players server;
    print_capture capture;
    ASSERT_EQ(run("dumpuser ann"), "");
    // Each of the two heading lines is 9 characters with its newline, hence 18.
    EXPECT_EQ(capture.text().substr(0, 18), "userinfo\n--------\n");
    EXPECT_NE(capture.text().find("ann"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("15000"), std::string::npos) << capture.text();
    capture.clear();
    ASSERT_EQ(run("dumpuser"), "");
    EXPECT_EQ(capture.text(), "Usage: info <userid>\n");
}

// serverinfo lists the server-info variables.
TEST(SvOpsPlayers, ServerinfoListsTheServerInfoVariables) {
    players server;
    print_capture capture;
    ASSERT_EQ(run("serverinfo"), "");
    // rfind with position 0 can match at the very start alone, so this is a "begins with" test.
    // The names below are padded to 20 columns.
    EXPECT_EQ(capture.text().rfind("Server info settings:\n", 0), 0u) << capture.text();
    EXPECT_NE(capture.text().find("mapname             kvdm1\n"), std::string::npos) << capture.text();
    EXPECT_NE(capture.text().find("maxclients          8\n"), std::string::npos) << capture.text();
}

TEST(SvOpsMasters, SetmasterTakesTheAddressesThatParse) {
    server_dir server;
    Cvar_ForceSet("dedicated", "0");
    {
        print_capture capture;
        ASSERT_EQ(run("setmaster 127.0.0.1"), "");
        EXPECT_EQ(capture.text(), "Only dedicated servers use masters.\n");
    }
    Cvar_ForceSet("dedicated", "1");
    print_capture capture;
    ASSERT_EQ(run("setmaster 127.0.0.1 256.1.1.1 127.0.0.2:27999"), "");
    EXPECT_EQ(capture.text(),
              "Master server at 127.0.0.1:27900\nBad address: 256.1.1.1\nMaster server at 127.0.0.2:27999\n");
    EXPECT_EQ(master_adr[0].port, 0) << "the built-in slot is left empty";
    EXPECT_EQ(master_adr[1].ip[3], 1);
    EXPECT_EQ(ntohs(master_adr[1].port), 27900);
    EXPECT_EQ(master_adr[2].ip[3], 2);
    EXPECT_EQ(ntohs(master_adr[2].port), 27999);
    EXPECT_EQ(master_adr[3].port, 0);
    EXPECT_EQ(Cvar_IntValue("public"), 1);
    // A last heartbeat this far back makes more than 300000 ms seem to have passed, even with the
    // server clock near zero.
    EXPECT_LT(svs.last_heartbeat, -300000) << "the next frame sends a heartbeat";

    // At most seven operator masters.
    ASSERT_EQ(run("setmaster 127.0.0.1 127.0.0.2 127.0.0.3 127.0.0.4 127.0.0.5 127.0.0.6 127.0.0.7 127.0.0.8"), "");
    // The eighth address must be dropped, not written over the seventh: the last octet here would
    // otherwise be 8.
    EXPECT_EQ(master_adr[7].ip[3], 7);
}

TEST(SvOpsMaps, BadOrMissingLevelsKeepTheGameRunning) {
    server_dir server;
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(run("map kvdm1"), "");
    // Compared after every refusal: the name alone would not reveal that kvdm1 had been spawned
    // again.
    uint32_t spawncount = svs.spawncount;
    // Kept in a named string because the table stores its c_str() pointer, which must stay valid
    // through the loop.
    const std::string too_long = "demomap " + std::string(63, 'a');
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"map nomap", "Can't find maps/nomap.bsp\n"},
        {"map nomap$start", "Can't find maps/nomap.bsp\n"},
        {"map nomap+kvdm2", "Can't find maps/nomap.bsp\n"},
        {"gamemap nomap", "Can't find maps/nomap.bsp\n"},
        // A dot alone makes no cinematic, demo or picture: still a map.
        {"map kvdm1.x", "Can't find maps/kvdm1.x.bsp\n"},
        {"gamemap nomap.v2+kvdm2", "Can't find maps/nomap.v2.bsp\n"},
        {"map ../kvdm1", "Bad level name ../kvdm1"},
        {"map /abs", "Bad level name /abs"},
        {"map", "USAGE: map <mapname>\n"},
        {"gamemap", "USAGE: gamemap <map>\n"},
        {"demomap", "USAGE: demomap <demoname>\n"},
        {"demomap ../../x", "Bad demo name ../../x.dm2"},
        {"demomap nodemo", "Can't find demos/nodemo.dm2\n"},
        {too_long.c_str(), "Demomap: Demo name is too long\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        print_capture capture;
        // The empty result shows that a refusal is printed and not raised as an error, which would
        // take the running level down.
        ASSERT_EQ(run(c.line), "");
        EXPECT_NE(capture.text().find(c.message), std::string::npos) << capture.text();
        EXPECT_EQ(sv.state, ss_game);
        EXPECT_STREQ(sv.name, "kvdm1");
        EXPECT_EQ(svs.spawncount, spawncount);
    }

    // A level string with a next level checks only the map spawned now.
    ASSERT_EQ(run("map kvdm2+kvdm1"), "");
    EXPECT_STREQ(sv.name, "kvdm2");
    // The part after the plus sign is stored as a gamemap command for later, so kvdm2 runs now and
    // kvdm1 follows.
    EXPECT_EQ(std::string(Cvar_String("nextserver")), "gamemap \"kvdm1\"");
}

TEST(SvOpsMaps, KillserverAndTheModuleCommand) {
    server_dir server;
    {
        print_capture capture;
        ASSERT_EQ(run("sv calls"), "");
        EXPECT_EQ(capture.text(), "No game loaded.\n");
    }
    Cvar_ForceSet("deathmatch", "1");
    ASSERT_EQ(run("map kvdm1"), "");
    {
        print_capture capture;
        // With a module loaded the same line reaches the game, which answers with its own list of
        // calls, starting with Init.
        ASSERT_EQ(run("sv calls"), "");
        EXPECT_NE(capture.text().find("calls: Init;"), std::string::npos) << capture.text();
    }
    ASSERT_EQ(run("killserver"), "");
    EXPECT_FALSE(svs.initialized);
    EXPECT_EQ(sv.state, ss_dead);
    // A null ge shows that the game module was let go together with the server state.
    EXPECT_EQ(ge, nullptr);
}

}  // namespace
