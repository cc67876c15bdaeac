// Saved games on the dedicated server with the sample game module and
// scripted clients over UDP: two coop players walk apart and save; a fresh
// server process loads the slot and each player comes back at their own
// saved place. A damaged player record is refused and leaves the slot as it
// was; a deathmatch game is never saved.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

constexpr float ARENA_START[3] = {0, -400, 25};  // the start spot of arena

struct restore_tree {
    temp_dir dir;
    restore_tree() {
        std::string build = T2_BUILD_DIR;
        dir.write("basekv/pak0.pak", read_bytes(build + "/basekv/pak0.pak"));
        dir.write("basekv/gamex86_64.so", read_bytes(build + "/basekv/gamex86_64.so"));
        chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
    }
    std::string slot_file(const std::string& name) const { return dir.path + "/basekv/save/s1/" + name; }
};

std::vector<std::string> server_args(const restore_tree& tree, const char* map, bool coop) {
    return {"+set", "basedir", tree.dir.path, "+set", "coop", coop ? "1" : "0", "+set", "maxclients", "2",
            "+set", "rcon_password", "letmein", "+map", map};
}

bool ready(ded_server& server) {
    if (!server.wait_for("-------------------------------------\n", 15000)) return false;
    script_client probe;
    probe.set_server(server.port);
    for (int i = 0; i < 50; i++)
        if (probe.request("ping", 200) == "ack") return true;
    return false;
}

std::string rcon(int port, const std::string& command) {
    script_client op;
    op.set_server(port);
    return op.request("rcon letmein " + command, 5000);
}

std::unique_ptr<script_client> join(int port, const char* name) {
    auto c = std::make_unique<script_client>();
    c->set_server(port);
    c->auto_move = false;
    EXPECT_EQ(c->connect(script_userinfo(name)), "client_connect");
    EXPECT_TRUE(c->enter_game(8000)) << name;
    return c;
}

struct place {
    int16_t origin[3];
    float yaw;
};

place place_of(const script_client& c) {
    place p{};
    const script_frame* f = c.latest();
    EXPECT_NE(f, nullptr);
    if (!f) return p;
    std::memcpy(p.origin, f->ps.pmove.origin, sizeof p.origin);
    p.yaw = f->ps.viewangles[1];
    return p;
}

float distance(const place& a, const place& b) {
    float d2 = 0;
    for (int i = 0; i < 3; i++) {
        float d = (a.origin[i] - b.origin[i]) * 0.125f;
        d2 += d * d;
    }
    return std::sqrt(d2);
}

float distance_from_start(const place& p) {
    place start{};
    for (int i = 0; i < 3; i++) start.origin[i] = static_cast<int16_t>(ARENA_START[i] * 8);
    return distance(p, start);
}

// Walks for a while turned by `turn` (a 16-bit angle), then stops sending
// commands and lets the last snapshots arrive.
place walk(script_client& c, int16_t turn, int ms) {
    c.move_cmd = usercmd{};
    c.move_cmd.msec = 100;
    c.move_cmd.forwardmove = 300;
    c.move_cmd.angles[1] = turn;
    c.auto_move = true;
    c.run(ms);
    c.auto_move = false;
    c.run(400);
    return place_of(c);
}

}  // namespace

TEST(OpsRestore, CoopPlayersComeBackAtTheirOwnPlacesInAFreshServer) {
    restore_tree tree;
    place saved[2];
    {
        ded_server server(server_args(tree, "arena", true));
        ASSERT_TRUE(ready(server)) << server.output();
        // Ann leaves the start spot before Bob enters on it.
        auto ann = join(server.port, "Ann");
        saved[0] = walk(*ann, 0x2000, 800);
        auto bob = join(server.port, "Bob");
        saved[1] = walk(*bob, static_cast<int16_t>(-0x2000), 500);
        for (const place& p : saved) ASSERT_GT(distance_from_start(p), 64.0f);
        ASSERT_GT(distance(saved[0], saved[1]), 64.0f) << "the players stand apart";
        std::string reply = rcon(server.port, "save s1");
        ASSERT_NE(reply.find("Saving game...\nDone.\n"), std::string::npos) << reply << server.output();
    }
    for (const char* file : {"server.ssv", "game.ssv", "arena.sv2", "arena.sav"})
        ASSERT_TRUE(std::filesystem::exists(tree.slot_file(file))) << file;
    const std::string good = read_bytes(tree.slot_file("arena.sav"));
    size_t bob_record = good.find("entity 2 player origin ");
    ASSERT_NE(bob_record, std::string::npos) << good;

    // Bob's record damaged: a server started on another map refuses the
    // slot with the reason before it gives up its own game, leaves the slot
    // as it was and runs on to "quit".
    std::string damaged = good;
    damaged.replace(bob_record, std::strlen("entity 2 player origin "), "entity 2 player origin nan ");
    tree.dir.write("basekv/save/s1/arena.sav", damaged);
    std::vector<std::string> argv = server_args(tree, "city", true);
    argv.insert(argv.begin(), {ded_binary(), "+set", "ip", "127.0.0.1", "+set", "port", "0"});
    process_result refused = run_process(argv, "load s1\nstatus\nquit\n");
    EXPECT_EQ(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("save/s1 is damaged (arena.sav changed after the game was saved)"), std::string::npos)
        << refused.out;
    EXPECT_NE(refused.out.find("map              : city"), std::string::npos) << "the running game goes on"
                                                                               << refused.out;
    EXPECT_EQ(read_bytes(tree.slot_file("arena.sav")), damaged);

    // A slot without its checksum list (made by hand): the module's own
    // reader refuses the record; no half-loaded game is left.
    std::filesystem::remove(tree.slot_file("checksums.txt"));
    refused = run_process(argv, "load s1\nstatus\nquit\n");
    EXPECT_EQ(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("ReadLevel: "), std::string::npos) << refused.out;
    EXPECT_NE(refused.out.find("arena.sav: bad player origin \"nan\""), std::string::npos) << refused.out;
    EXPECT_EQ(refused.out.find("map              : arena"), std::string::npos) << "no half-loaded game" << refused.out;
    EXPECT_EQ(read_bytes(tree.slot_file("arena.sav")), damaged);

    // Repaired, the slot loads in a new server process, on another map.
    tree.dir.write("basekv/save/s1/arena.sav", good);
    ded_server server(server_args(tree, "city", true));
    ASSERT_TRUE(ready(server)) << server.output();
    std::string reply = rcon(server.port, "load s1");
    EXPECT_NE(reply.find("Loading game...\n"), std::string::npos) << reply << server.output();
    std::string status = rcon(server.port, "status");
    ASSERT_NE(status.find("map              : arena\n"), std::string::npos) << status << server.output();

    auto ann = join(server.port, "Ann");
    auto bob = join(server.port, "Bob");
    const script_client* players[2] = {ann.get(), bob.get()};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i == 0 ? "Ann" : "Bob");
        EXPECT_EQ(players[i]->playernum, i) << "each player has their own slot again";
        place back = place_of(*players[i]);
        for (int k = 0; k < 3; k++) EXPECT_EQ(back.origin[k], saved[i].origin[k]) << "origin " << k;
        float yaw_error = std::fmod(std::fabs(back.yaw - saved[i].yaw), 360.0f);
        EXPECT_LT(std::fmin(yaw_error, 360 - yaw_error), 0.1f);
    }
    // They see each other where they stand.
    ann->run(500);
    const script_frame* f = ann->latest();
    ASSERT_NE(f, nullptr);
    auto seen = f->entities.find(2);
    ASSERT_NE(seen, f->entities.end()) << "Ann sees Bob";
    EXPECT_NEAR(seen->second.origin[0], saved[1].origin[0] * 0.125f, 0.2);
    EXPECT_NEAR(seen->second.origin[1], saved[1].origin[1] * 0.125f, 0.2);
}

TEST(OpsRestore, DeathmatchIsNeverSaved) {
    restore_tree tree;
    ded_server server(server_args(tree, "arena", false));
    ASSERT_TRUE(ready(server)) << server.output();
    auto player = join(server.port, "Ann");
    walk(*player, 0, 300);
    std::string reply = rcon(server.port, "save s1");
    EXPECT_NE(reply.find("Can't savegame in a deathmatch\n"), std::string::npos) << reply;
    EXPECT_EQ(reply.find("Saving game"), std::string::npos) << reply;
    EXPECT_FALSE(std::filesystem::exists(tree.dir.path + "/basekv/save/s1"));
    EXPECT_FALSE(std::filesystem::exists(tree.dir.path + "/basekv/save/current/arena.sav"));
}
