// A saved single-player game with the sample game module and a scripted
// client over real UDP: after "load" the player is back where they stood,
// moved and looked when they saved, in the same server run and after the
// server was shut down in between; a damaged player record in the save is
// refused, applies nothing, and leaves the slot as it was.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "net/netadr.h"
#include "net/netchan.h"
#include "tests/support/script_client.h"
#include "tests/unit/sv_test_util.h"

namespace {

using sv_test::read_text;
using sv_test::run;
using sv_test::server_dir;

// The one start spot of arena, where a new player enters.
constexpr float ARENA_START[3] = {0, -400, 25};

std::string slot_file(const server_dir& server, const std::string& slot, const std::string& name) {
    return server.dir.path + "/basekv/save/" + slot + "/" + name;
}

// The server of a single-player game in this process, the sample game
// module loaded from the build, the socket on 127.0.0.1.
struct single_player_server {
    server_dir server{nullptr};
    unsigned last_clock = 0;

    single_player_server() {
        std::string module = std::string(T2_BUILD_DIR) + "/basekv/" + Sys_GameLibraryName();
        EXPECT_TRUE(std::filesystem::exists(module)) << module;
        server.dir.write(std::string("basekv/") + Sys_GameLibraryName(), read_text(module));
        NET_Init();
        NET_Shutdown();
        Netchan_Init();
        Cvar_FullSet("dedicated", "0", CV_NOSET);
        Cvar_ForceSet("deathmatch", "0");
        Cvar_ForceSet("coop", "0");
        Cvar_ForceSet("maxclients", "1");
    }

    // A single-player game opens no socket of its own; the scripted client
    // needs one.
    int open_socket() {
        NET_Config(NET_SERVER_SOCKET);
        netadr a{};
        EXPECT_TRUE(NET_LocalAddress(NS_SERVER, &a));
        last_clock = Sys_ClockMs();
        return ntohs(a.port);
    }

    void pump() {
        unsigned now = Sys_ClockMs();
        int msec = static_cast<int>(now - last_clock);
        if (msec <= 0) return;
        last_clock = now;
        try {
            SV_Frame(msec);
        } catch (const com_abort&) {
            ADD_FAILURE() << "server raised: " << Com_ErrorMessage();
        }
    }

    std::unique_ptr<script_client> join(int port) {
        auto c = std::make_unique<script_client>();
        c->set_server(port);
        c->pump = [this] { pump(); };
        c->auto_move = false;
        EXPECT_EQ(c->connect(script_userinfo("Ann")), "client_connect");
        EXPECT_TRUE(c->enter_game());
        return c;
    }
};

struct place {
    int16_t origin[3];
    int16_t velocity[3];
    float viewangles[3];
};

place place_of(const script_client& c) {
    place p{};
    const script_frame* f = c.latest();
    EXPECT_NE(f, nullptr);
    if (!f) return p;
    for (int i = 0; i < 3; i++) {
        p.origin[i] = f->ps.pmove.origin[i];
        p.velocity[i] = f->ps.pmove.velocity[i];
        p.viewangles[i] = f->ps.viewangles[i];
    }
    return p;
}

float distance_from_start(const place& p) {
    float d2 = 0;
    for (int i = 0; i < 3; i++) {
        float d = p.origin[i] * 0.125f - ARENA_START[i];
        d2 += d * d;
    }
    return std::sqrt(d2);
}

float angle_between(float a, float b) {
    float d = std::fmod(std::fabs(a - b), 360.0f);
    return d > 180 ? 360 - d : d;
}

// The player walks off the start spot, turned 45 degrees, and stops sending
// commands while still moving: what the save must keep is in the last
// snapshot.
place walk_away_and_save(script_client& c) {
    place start = place_of(c);
    EXPECT_LT(distance_from_start(start), 2.0f) << "a new player enters at the start spot";
    c.move_cmd = usercmd{};
    c.move_cmd.msec = 100;
    c.move_cmd.forwardmove = 300;
    c.move_cmd.angles[1] = 0x2000;  // 45 degrees left of the spot's view
    c.move_cmd.angles[0] = static_cast<int16_t>(-0x0800);  // looking a little up
    c.auto_move = true;
    c.run(800);
    c.auto_move = false;
    c.run(300);
    place saved = place_of(c);
    EXPECT_GT(distance_from_start(saved), 64.0f) << "the player walked away";
    EXPECT_NE(saved.velocity[0] | saved.velocity[1], 0) << "saved while moving";

    print_capture capture;
    EXPECT_EQ(run("save s1"), "");
    EXPECT_NE(capture.text().find("Saving game...\nDone.\n"), std::string::npos) << capture.text();
    // The snapshots after the save show the same state: nothing moved it.
    c.run(200);
    place after = place_of(c);
    for (int i = 0; i < 3; i++) EXPECT_EQ(after.origin[i], saved.origin[i]);
    return saved;
}

void expect_same_place(const place& got, const place& saved) {
    for (int i = 0; i < 3; i++) {
        // Both on the movement state's 1/8-unit grid: equal, not near.
        EXPECT_EQ(got.origin[i], saved.origin[i]) << "origin " << i;
        EXPECT_EQ(got.velocity[i], saved.velocity[i]) << "velocity " << i;
        EXPECT_NEAR(angle_between(got.viewangles[i], saved.viewangles[i]), 0, 0.1) << "view angle " << i;
    }
    EXPECT_GT(distance_from_start(got), 64.0f) << "not the start spot";
}

TEST(SvOpsRestore, LoadPutsThePlayerBackWhereTheySaved) {
    const struct {
        const char* what;
        bool restart;  // the server is shut down (module unloaded, socket closed) before the load
    } cases[] = {{"same server run", false}, {"after a restart", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        single_player_server sp;
        ASSERT_EQ(run("map arena"), "");
        ASSERT_EQ(sv.state, ss_game);
        int port = sp.open_socket();
        place saved;
        {
            auto player = sp.join(port);
            saved = walk_away_and_save(*player);
            if (c.restart) {
                ASSERT_EQ(run("killserver"), "");
                ASSERT_EQ(sv.state, ss_dead);
                ASSERT_FALSE(svs.initialized);
            }
        }
        print_capture capture;
        ASSERT_EQ(run("load s1"), "");
        EXPECT_NE(capture.text().find("Loading game...\n"), std::string::npos) << capture.text();
        ASSERT_EQ(sv.state, ss_game);
        EXPECT_STREQ(sv.name, "arena");
        if (c.restart) port = sp.open_socket();
        auto player = sp.join(port);
        expect_same_place(place_of(*player), saved);
        EXPECT_GT(player->latest()->ps.stats[STAT_HEALTH], 0);

        // The player plays on from there: the next moves start at the saved
        // place, not at the start spot.
        player->move_cmd = usercmd{};
        player->move_cmd.msec = 100;
        player->auto_move = true;
        player->run(300);
        EXPECT_GT(distance_from_start(place_of(*player)), 64.0f);
    }
}

TEST(SvOpsRestore, DamagedPlayerRecordIsRefusedAndLeavesTheSlotAsItWas) {
    single_player_server sp;
    ASSERT_EQ(run("map arena"), "");
    int port = sp.open_socket();
    place saved;
    {
        auto player = sp.join(port);
        saved = walk_away_and_save(*player);
    }
    const std::string level = slot_file(sp.server, "s1", "arena.sav");
    const std::string good = read_text(level);
    size_t record = good.find("entity 1 player origin ");
    ASSERT_NE(record, std::string::npos) << good;

    const struct {
        const char* what;
        const char* find;
        const char* replace;
        const char* error;
    } cases[] = {
        {"origin far outside the map", "player origin ", "player origin 99999 ", "bad player origin"},
        {"a key of another kind of entity", " view ", " angles ", "unknown key \"angles\" for a player"},
        {"a second player in a one-player game", "entity 1 player", "entity 2 player",
         "bad entity number 2 for a player"},
    };
    // The slot's checksum list catches any change before the running game
    // is given up.
    {
        std::string damaged = good;
        damaged.replace(damaged.find(cases[0].find, record), std::strlen(cases[0].find), cases[0].replace);
        sp.server.dir.write("basekv/save/s1/arena.sav", damaged);
        ASSERT_EQ(sv.state, ss_game);
        print_capture capture;
        EXPECT_EQ(run("load s1"), "");
        EXPECT_NE(capture.text().find("save/s1 is damaged (arena.sav changed after the game was saved)"),
                  std::string::npos)
            << capture.text();
        EXPECT_EQ(sv.state, ss_game) << "the running game goes on";
    }
    // Without the list (a slot made by hand) the module's own reader refuses
    // the record.
    std::filesystem::remove(slot_file(sp.server, "s1", SAVE_CHECKSUM_FILE));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = good;
        damaged.replace(damaged.find(c.find, record), std::strlen(c.find), c.replace);
        sp.server.dir.write("basekv/save/s1/arena.sav", damaged);
        const std::string game_file = read_text(slot_file(sp.server, "s1", "game.ssv"));
        const std::string server_file = read_text(slot_file(sp.server, "s1", "server.ssv"));

        std::string error = run("load s1");
        EXPECT_NE(error.find("ReadLevel: "), std::string::npos) << error;
        EXPECT_NE(error.find("arena.sav"), std::string::npos) << error;
        EXPECT_NE(error.find(c.error), std::string::npos) << error;
        // Nothing of the slot was rewritten; no half-loaded game was left.
        EXPECT_EQ(read_text(level), damaged);
        EXPECT_EQ(read_text(slot_file(sp.server, "s1", "game.ssv")), game_file);
        EXPECT_EQ(read_text(slot_file(sp.server, "s1", "server.ssv")), server_file);
        EXPECT_EQ(sv.state, ss_dead);
    }

    // The repaired slot loads and the player is back at the saved place.
    sp.server.dir.write("basekv/save/s1/arena.sav", good);
    ASSERT_EQ(run("load s1"), "");
    ASSERT_EQ(sv.state, ss_game);
    port = sp.open_socket();
    auto player = sp.join(port);
    expect_same_place(place_of(*player), saved);
}

}  // namespace
