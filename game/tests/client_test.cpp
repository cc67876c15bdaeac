// Players joining, their user info, and movement through the engine.
#include "game/tests/fake_engine.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

struct connect_case {
    // A row gives what the client sends, the server's password and the outcome. rejmsg is only a
    // piece of the expected reason: strstr finds an empty string in any text, so rows that are let
    // in leave the reason unchecked.
    const char* userinfo;
    const char* password;
    bool accepted;
    const char* rejmsg;
};

TEST_F(game_fixture, ConnectChecksUserInfoAndPassword) {
    // User info with little room left for the refusal's reason.
    std::string full = "\\name\\Ann";
    // The text starts at 9 characters and each pass adds 3 plus up to 60 more: seven passes give
    // 450, the eighth is cut to 50 and ends at 503. The userinfo buffer below must hold that and
    // the final zero.
    for (char k = 'a'; full.size() < 500; k++)
        full += std::string("\\") + k + "\\" + std::string(std::min<size_t>(60, 500 - full.size()), 'v');
    // Malformed rows have a quote, a key without a value, no leading backslash or a semicolon.
    // "secre" and "secrets" check that the password is compared over its whole length, not as a
    // prefix either way. A password cvar of "none" asks for nothing, like an empty one.
    const connect_case cases[] = {
        {"\\name\\Ann\\skin\\male/grunt", "", true, ""},
        {"", "", true, ""},
        {"\\name\\Ann\\skin\\male/grunt\"", "", false, "malformed"},
        {"\\name\\Ann\\skin", "", false, "malformed"},
        {"name\\Ann", "", false, "malformed"},
        {"\\name\\Ann;quit", "", false, "malformed"},
        {"\\name\\Ann", "secret", false, "Password required"},
        {"\\name\\Ann\\password\\wrong", "secret", false, "Password required"},
        {"\\name\\Ann\\password\\secre", "secret", false, "Password required"},
        {"\\name\\Ann\\password\\secrets", "secret", false, "Password required"},
        {"\\name\\Ann\\password\\secret", "secret", true, ""},
        {"\\name\\Ann", "none", true, ""},
        {full.c_str(), "secret", false, "Password required"},
    };
    Start(2, true, test_map_entities);
    for (const connect_case& c : cases) {
        engine.Set_Cvar("password", c.password);
        // ClientConnect gets a writable copy because the reason for a refusal comes back in the
        // same text, under the key rejmsg.
        char userinfo[MAX_INFO_TEXT] = {};
        std::strcpy(userinfo, c.userinfo);
        EXPECT_EQ(exports->ClientConnect(Player(0), userinfo) != 0, c.accepted) << c.userinfo;
        char rejmsg[MAX_KEY_TEXT] = {};
        Info_Value(userinfo, "rejmsg", rejmsg, sizeof rejmsg);
        EXPECT_NE(std::strstr(rejmsg, c.rejmsg), nullptr) << c.userinfo << " -> " << rejmsg;
        if (c.accepted) {
            EXPECT_EQ(std::strstr(Client(0)->userinfo, "password"), nullptr) << "kept the password";
        }
        // The rows share slot 0, so it is given up after each one, even where the player was
        // refused.
        exports->ClientDisconnect(Player(0));
    }
}

// The first three fields are sent; the others are what the client must hold afterwards. The team
// is the part of the kept skin before the slash.
struct userinfo_case {
    const char* name;
    const char* skin;
    const char* fov;
    const char* netname;
    const char* skin_kept;
    const char* team;
    float fov_kept;
};

TEST_F(game_fixture, UserInfoSetsNameSkinTeamAndFov) {
    // Names keep 15 characters and lose control bytes. A skin without exactly one slash, or with a
    // space in it, becomes male/grunt. A fov of 500 is held to 160, while an empty, zero or
    // negative one gives 90. In the high-bit row 0xdc masked with 0x7f is 0x5c, the backslash, so
    // the byte is dropped.
    const userinfo_case cases[] = {
        {"Ann", "female/ranger", "110", "Ann", "female/ranger", "female", 110},
        {"\x01"
         "B\x7fob",
         "../../etc/x", "", "Bob", "male/grunt", "male", 90},
        {"", "male", "500", "player", "male/grunt", "male", 160},
        {"averyveryverylongname", "male/scout", "0", "averyveryverylo", "male/scout", "male", 90},
        {"Cid", "male/a b", "-5", "Cid", "male/grunt", "male", 90},
        {"Dee", "male/x/y", "90", "Dee", "male/grunt", "male", 90},
        // A high-bit byte masks down to a plain character, but never to the
        // backslash that ends the name in the skin configstring.
        {"Al\xdc"
         "x",
         "male/grunt", "", "Alx", "male/grunt", "male", 90},
        // Name and skin share one 64-byte configstring: a skin that could
        // not fit beside the longest name would run into the next player's.
        {"averyveryverylongname", "abcdefghijklmnopqrstuvwx/abcdefghijklmnopqrstuvwx", "", "averyveryverylo",
         "male/grunt", "male", 90},
        {"averyveryverylongname", "abcdefghijklmnopqrstuvwx/abcdefghijklmnopqrstuv", "", "averyveryverylo",
         "abcdefghijklmnopqrstuvwx/abcdefghijklmnopqrstuv", "abcdefghijklmnopqrstuvwx", 90},
    };
    Start(2, true, test_map_entities);
    // The rows change the same client one after another, so a value that is not reset shows up in
    // the next row: the empty fov of the second row must give 90, not the 110 left by the first.
    for (const userinfo_case& c : cases) {
        char userinfo[MAX_INFO_TEXT];
        std::snprintf(userinfo, sizeof userinfo, "\\name\\%s\\skin\\%s\\fov\\%s", c.name, c.skin, c.fov);
        exports->ClientUserinfoChanged(Player(1), userinfo);
        EXPECT_STREQ(Client(1)->netname, c.netname);
        EXPECT_STREQ(Client(1)->skin, c.skin_kept);
        EXPECT_STREQ(Client(1)->team, c.team);
        EXPECT_FLOAT_EQ(Client(1)->engine.ps.fov, c.fov_kept);
        EXPECT_EQ(engine.configstrings[CS_PLAYERSKINS + 1], std::string(c.netname) + "\\" + c.skin_kept);
        // The longest pair that fits is a 15-character name, the backslash and a 47-character
        // skin: 63, which leaves one byte for the final zero. The refused skin of 49 characters
        // would have made it 65.
        EXPECT_LT(engine.configstrings[CS_PLAYERSKINS + 1].size(), static_cast<size_t>(MAX_CONFIGSTRING_CHARS));
    }
}

TEST_F(game_fixture, PlayersKeepTheirSkinConfigstringOnTheNextLevel) {
    Start(2, true, test_map_entities);
    Join(0, "Ann", "female/ranger");
    Join(1, "Bob", "male/scout");
    // The engine clears every configstring when it spawns a level; players
    // who stay connected only enter it again.
    engine.configstrings.assign(MAX_CONFIGSTRINGS, "");
    // There is no new ClientConnect or user info after this, so ClientBegin has to write the names
    // and skins again from what the game kept about each client.
    exports->SpawnEntities("nextmap", test_map_entities, "");
    Frames(2);
    exports->ClientBegin(Player(0));
    exports->ClientBegin(Player(1));
    EXPECT_EQ(engine.configstrings[CS_PLAYERSKINS], "Ann\\female/ranger");
    EXPECT_EQ(engine.configstrings[CS_PLAYERSKINS + 1], "Bob\\male/scout");
}

TEST_F(game_fixture, BeginPutsThePlayerAtASpawnPoint) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    edict* e = Player(0);
    EXPECT_TRUE(e->inuse);
    EXPECT_EQ(e->s.modelindex, 255);
    EXPECT_EQ(e->s.skinnum, 0);
    EXPECT_EQ(e->s.event, EV_PLAYER_TELEPORT);
    EXPECT_EQ(e->solid, SOLID_BBOX);
    EXPECT_TRUE(engine.linked.count(e));
    // One of the two deathmatch spots, one unit up, in 1/8 units.
    const pmove_state& pm = Client(0)->engine.ps.pmove;
    EXPECT_TRUE(pm.origin[0] == 0 || pm.origin[0] == 512 * 8) << pm.origin[0];
    EXPECT_EQ(pm.origin[2], 25 * 8);
    EXPECT_EQ(pm.pm_flags & PMF_TIME_TELEPORT, PMF_TIME_TELEPORT);
    EXPECT_EQ(Count_Prints_Containing("Ann entered the game"), 1u);
    ASSERT_FALSE(engine.messages.empty());
    // The login flash has to be the last message of the join; anything sent after it would be
    // picked up here instead.
    const fake_message& flash = engine.messages.back();
    ASSERT_EQ(flash.bytes.size(), 4u);
    EXPECT_EQ(flash.bytes[0], svc_muzzleflash);
    // The entity number is sent low byte first. Slot 0 is entity 1, since entity 0 is the world.
    EXPECT_EQ(flash.bytes[1] | (flash.bytes[2] << 8), 1);
    EXPECT_EQ(flash.bytes[3], MZ_LOGIN);
    EXPECT_EQ(flash.kind, MULTICAST_PVS);

    // The view looks the way the spot faces, whatever the client's angles.
    float spot_yaw = pm.origin[0] == 0 ? 90 : 180;
    EXPECT_FLOAT_EQ(Client(0)->engine.ps.viewangles[1], spot_yaw);
    // A view angle is the command's angle plus this delta. With a command angle of zero the delta
    // alone has to turn the player to the spot's yaw.
    EXPECT_EQ(pm.delta_angles[1], Angle_To_Short(spot_yaw));
}

TEST_F(game_fixture, SingleGamesUseTheNamedStartSpot) {
    struct spot_case {
        const char* spawnpoint;
        float x;
    };
    // The map has a start named west at -256 and an unnamed one at -512. An empty or unknown name
    // must also lead to -256, the start that comes first in the entity text.
    for (const spot_case& c : {spot_case{"west", -256}, spot_case{"", -256}, spot_case{"nowhere", -256}}) {
        Start(1, false, test_map_entities, "testmap", c.spawnpoint);
        Join(0, "Ann");
        EXPECT_FLOAT_EQ(Player(0)->s.origin[0], c.x) << c.spawnpoint;
        exports->Shutdown();
        // TearDown shuts down whatever exports still points to, so it is cleared to keep the last
        // game from being shut down twice.
        exports = nullptr;
    }
}

TEST_F(game_fixture, ThinkMovesThroughTheEngineWithThePlayerMask) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    // The player's box reaches 24 down from the origin, so this height puts the feet exactly on
    // the floor at 0.
    Teleport(0, 0, 0, 24);
    engine.traces.clear();
    Think(0, 0, 0, 200);
    ASSERT_EQ(engine.pmoves.size(), 1u);
    EXPECT_EQ(engine.pmoves[0].snapinitial, 1);  // the game placed the player
    EXPECT_EQ(engine.pmoves[0].trace != nullptr && engine.pmoves[0].pointcontents != nullptr, true);
    // Every trace the movement made used the prediction's mask and skipped the player.
    int movement_traces = 0;
    // Traces with other masks are passed over, as the game may make some of its own during the
    // same call.
    for (auto& [passent, mask] : engine.traces) {
        if (mask == MASK_PLAYERSOLID) {
            movement_traces++;
            EXPECT_EQ(passent, Player(0));
        }
    }
    // The fake movement traces once for the step and once for the ground.
    EXPECT_GE(movement_traces, 2);
    EXPECT_NEAR(Player(0)->s.origin[0], 10, 0.2);  // 200 units/s for 50 ms
    EXPECT_EQ(Client(0)->groundentity, &game.entities[0].engine);
    EXPECT_FLOAT_EQ(Client(0)->engine.ps.viewoffset[2], 22);

    Think(0, 0, 0, 200);
    ASSERT_EQ(engine.pmoves.size(), 2u);
    EXPECT_EQ(engine.pmoves[1].snapinitial, 0);  // moved only by movement since
    EXPECT_NEAR(Player(0)->s.origin[0], 20, 0.2);

    // A wall stops the walk.
    engine.wall_x = 40;
    for (int i = 0; i < 10; i++) Think(0, 0, 0, 300);
    // Ten steps of 15 units would go far past the wall. The box is 16 wide on each side of the
    // origin, so the origin must stop at 24; the slack covers rounding to 1/8 unit.
    EXPECT_LE(Player(0)->s.origin[0], 40 - 16 + 0.2f);
}

TEST_F(game_fixture, DisconnectFreesTheSlotAndItsSkin) {
    Start(2, true, test_map_entities);
    Join(0, "Ann");
    exports->ClientDisconnect(Player(0));
    EXPECT_FALSE(Player(0)->inuse);
    // An entity left linked would still be found by traces and box queries after the player has
    // gone.
    EXPECT_FALSE(engine.linked.count(Player(0)));
    EXPECT_EQ(engine.configstrings[CS_PLAYERSKINS], "");
    EXPECT_EQ(Count_Prints_Containing("Ann disconnected"), 1u);
    EXPECT_FALSE(Client(0)->connected);
}

}  // namespace
