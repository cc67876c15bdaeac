// A hostile server against the real headless tarnex2, over real UDP on
// 127.0.0.1: the scripted server takes the client's connect like any server,
// then sends what no honest server sends. The client must refuse each with
// its drop error (back to the console, still running), run nothing a server
// may not make it run, and never put a secret in a packet it sends.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"
#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_server.h"

namespace {

constexpr const char* RCON_SECRET = "rcon-topsecret-41";

struct game_tree {
    temp_dir dir;
    game_tree() { install_game_data(dir, sample_module()); }
};

// A client connected to the scripted server (protocol 34), past the server
// data: the state where a server's game messages are read.
struct hostile_session {
    game_tree tree;
    script_server server;
    std::unique_ptr<headless_client> client;

    hostile_session() {
        server.protocol_offer = "";  // a protocol-34 server
        client = std::make_unique<headless_client>(std::vector<std::string>{
            "+set", "basedir", tree.dir.path, "+set", "net_port", "0", "+set", "developer", "1", "+set",
            "rcon_password", RCON_SECRET, "+set", "name", "Victim", "+connect",
            "127.0.0.1:" + std::to_string(server.port())});
    }
    bool connect() {
        if (!server.accept(10000)) return false;
        server.reliable(script_server::serverdata(34, 7, "basekv", 0, "Hostile"));
        server.transmit();
        return client->wait_for("Hostile");
    }
    // Sends one reliable message and lets the client read it.
    void send(const std::vector<uint8_t>& message) {
        server.reliable(message);
        server.transmit();
        server.run(1500);
    }
    // Whether any datagram the client sent holds `text`.
    bool client_sent(const std::string& text) const {
        for (const std::vector<uint8_t>& d : server.datagrams)
            if (std::string(d.begin(), d.end()).find(text) != std::string::npos) return true;
        return false;
    }
};

struct hostile_case {
    const char* what;
    std::function<std::vector<uint8_t>()> message;
    const char* error;  // the drop error the client must print
};

std::vector<uint8_t> baseline_with_number(int number) {
    return script_server::build([&](sizebuf* msg) {
        MSG_WriteByte(msg, svc_spawnbaseline);
        // The bits byte with U_NUMBER16 (and U_MOREBITS1 to reach it), then
        // a 16-bit entity number and nothing else.
        MSG_WriteByte(msg, static_cast<int>(U_MOREBITS1));
        MSG_WriteByte(msg, static_cast<int>(U_NUMBER16 >> 8));
        MSG_WriteShort(msg, number);
    });
}

TEST(HostileServer, EachBadMessageIsADropErrorAndTheClientGoesOn) {
    const hostile_case cases[] = {
        {"a configstring index past the table", [] { return script_server::configstring(5000, "x"); },
         "configstring > MAX_CONFIGSTRINGS"},
        {"a baseline for entity 2000", [] { return baseline_with_number(2000); },
         "CL_ParseEntityBits: Bad entity number 2000"},
        {"a compressed packet that claims to hold nothing",
         [] {
             return script_server::build([](sizebuf* msg) {
                 MSG_WriteByte(msg, 21);  // svc_zpacket
                 MSG_WriteShort(msg, 4);
                 MSG_WriteShort(msg, 0);
                 MSG_WriteLong(msg, 0);
             });
         },
         "CL_ParseZPacket: uncompressed_len <= 0"},
        {"an opcode no protocol has",
         [] { return script_server::build([](sizebuf* msg) { MSG_WriteByte(msg, 30); }); },
         "CL_ParseServerMessage: Unknown command byte 30"},
        {"a sound for entity 1500",
         [] {
             return script_server::build([](sizebuf* msg) {
                 MSG_WriteByte(msg, svc_sound);
                 MSG_WriteByte(msg, 0x08);  // with the entity and channel word
                 MSG_WriteByte(msg, 1);
                 MSG_WriteShort(msg, (1500 << 3) | 1);
             });
         },
         "CL_ParseStartSoundPacket: ent = 1500"},
    };
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_session s;
        ASSERT_TRUE(s.connect()) << s.client->output();
        s.send(c.message());
        EXPECT_TRUE(s.client->wait_for(std::string("ERROR: ") + c.error, 3000)) << s.client->output();
        // Back at the console, and still answering it.
        s.client->send("echo still here");
        EXPECT_TRUE(s.client->wait_for("still here")) << s.client->output();
        EXPECT_TRUE(s.client->running());
        EXPECT_FALSE(s.client_sent(RCON_SECRET));
        s.client->send("quit");
        EXPECT_EQ(s.client->wait_exit(), 0) << s.client->output();
    }
}

// Stuffed text runs as remote text: it cannot read a secret into a command
// the client sends back, cannot set a secret or a library variable, and
// cannot make the client contact another address.
TEST(HostileServer, StuffedTextCannotReachSecretsOrProtectedSettings) {
    hostile_session s;
    ASSERT_TRUE(s.connect()) << s.client->output();
    s.send(script_server::stufftext("cmd say $rcon_password\n"));
    s.send(script_server::stufftext("set rcon_password stolen\n"));
    s.send(script_server::stufftext("set game ../../tmp\n"));
    s.send(script_server::stufftext("rcon status\n"));
    s.send(script_server::stufftext("connect 127.0.0.1:9\n"));
    s.server.run(500);
    // What the client said back went through: the expansion was empty.
    bool said = false;
    for (const std::string& cmd : s.server.stringcmds) said = said || cmd.rfind("say", 0) == 0;
    EXPECT_TRUE(said) << s.client->output();
    EXPECT_FALSE(s.client_sent(RCON_SECRET));
    EXPECT_FALSE(s.client_sent("stolen"));

    s.client->send("echo secret is still $rcon_password");
    EXPECT_TRUE(s.client->wait_for(std::string("secret is still ") + RCON_SECRET)) << s.client->output();
    s.client->send("game");
    EXPECT_TRUE(s.client->wait_for("\"game\" is \"\"")) << s.client->output();
    // Still connected to this server: the stuffed connect did not run.
    EXPECT_EQ(s.client->output().find("Connecting to 127.0.0.1:9"), std::string::npos) << s.client->output();
    s.client->send("quit");
    EXPECT_EQ(s.client->wait_exit(), 0) << s.client->output();
}

}  // namespace
