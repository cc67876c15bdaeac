// The client's message parser on what the real dedicated server sends: a
// scripted client enters the sample game on tarnex2-ded over UDP, and every
// message of the level entry (server data, configstring and baseline rounds,
// the stuffed handshake lines) also goes through CL_ParseServerMessage. The
// parser must take all of it without an error and end up with the game state
// the scripted client read with its own reader.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

std::vector<std::string> ran;

void record_command() {
    std::string words;
    for (int i = 0; i < Cmd_ArgCount(); i++) words += (i ? " " : "") + std::string(Cmd_Arg(i));
    ran.push_back(words + "\n");
}

TEST(ClientParserOnTheServer, TakesTheWholeLevelEntry) {
    temp_dir dir;
    std::string build = T2_BUILD_DIR;
    dir.write("basekv/pak0.pak", file_bytes(build + "/basekv/pak0.pak"));
    dir.write("basekv/gamex86_64.so", file_bytes(build + "/basekv/gamex86_64.so"));
    chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
    ded_server server({"+set", "basedir", dir.path, "+set", "deathmatch", "1", "+map", "arena"});
    ASSERT_TRUE(server.wait_for("-------------------------------------\n", 15000)) << server.output();

    // The client's side: its records, variables, the null renderer and sound,
    // a connection over a protocol-34 channel.
    t2_core_init_for_tests();
    CL_RegisterVariables();
    R_InstallNull();
    S_InstallNull();
    CL_ClearState();
    netadr address{};
    address.type = NA_LOOPBACK;
    Netchan_Setup(NS_CLIENT, &cls.netchan, address, PROTOCOL_VERSION_DEFAULT, 0);
    cls.state = ca_connected;
    for (const char* name : {"cmd", "precache"}) Cmd_AddCommand(name, record_command);

    script_client client;
    client.set_server(server.port);
    // The socket is open once the level spawned; a ping proves it.
    bool answered = false;
    for (int i = 0; i < 50 && !answered; i++) answered = client.request("ping", 200) == "ack";
    ASSERT_TRUE(answered) << server.output();
    int messages = 0;
    std::string errors;
    client.on_message = [&](const uint8_t* data, int length) {
        if (client.spawned) return;  // frames are the entity code's
        std::vector<uint8_t> copy(data, data + length);
        sizebuf msg;
        SZ_Init(&msg, copy.data(), length);
        msg.cursize = length;
        try {
            CL_ParseServerMessage(&msg);
        } catch (const com_abort&) {
            errors += std::string(Com_ErrorMessage()) + "\n";
        }
        messages++;
    };
    ASSERT_EQ(client.connect(script_userinfo("parser")), "client_connect");
    ASSERT_TRUE(client.enter_game()) << server.output();

    EXPECT_EQ(errors, "");
    EXPECT_GT(messages, 2);
    EXPECT_EQ(cls.serverProtocol, PROTOCOL_VERSION_DEFAULT);
    EXPECT_EQ(cl.servercount, client.spawncount);
    EXPECT_EQ(cl.playernum, client.playernum);
    if (client.configstrings.count(CS_MAXCLIENTS)) {
        EXPECT_EQ(cl.maxclients, atoi(client.configstrings[CS_MAXCLIENTS].c_str()));
    }
    EXPECT_STREQ(cls.mapname, "arena");
    // Every slot as the server sent it: a text that runs on (the status bar)
    // arrives slot by slot, and the table holds the whole of it again.
    ASSERT_FALSE(client.configstrings.empty());
    for (const auto& [index, text] : client.configstrings) {
        ASSERT_LE(text.size(), static_cast<size_t>(MAX_CONFIGSTRING_CHARS)) << index;
        EXPECT_EQ(memcmp(cl.configstrings[index], text.data(), text.size()), 0) << index << ": " << text;
    }
    ASSERT_FALSE(client.baselines.empty());
    for (const auto& [number, state] : client.baselines)
        EXPECT_EQ(memcmp(&cl_entities[number].baseline, &state, sizeof state), 0) << number;

    // The stuffed handshake lines run as remote text: the commands they
    // name are among those a server may run.
    std::vector<std::string> entry;  // up to the precache line, after which the client began
    for (const std::string& text : client.stufftexts) {
        entry.push_back(text);
        if (text.rfind("precache ", 0) == 0) break;
    }
    ASSERT_FALSE(entry.empty());
    EXPECT_EQ(entry.back().rfind("precache ", 0), 0u) << entry.back();
    print_capture quiet;
    Cbuf_Execute();
    EXPECT_EQ(ran, entry);
    EXPECT_EQ(quiet.text().find("refused"), std::string::npos) << quiet.text();
}

}  // namespace
