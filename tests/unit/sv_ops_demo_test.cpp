// Server demos: a recording of a game with a player in it, read back with
// the message and delta readers, and played back through the server to a
// scripted client.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "net/delta.h"
#include "tests/unit/sv_conn_fixture.h"
#include "tests/unit/sv_test_util.h"

namespace {

using conn_test::in_game;

// Binary mode keeps the demo's bytes as they are on disk. A file that cannot be opened reads as an
// empty string, which read_blocks then reports as not ended.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Captures only what is printed while this one line runs; output of commands it leaves in the
// command buffer comes later and is not in the result.
std::string run_line(const char* line) {
    print_capture capture;
    Cmd_ExecuteLine(line);
    return capture.text();
}

// One message of the demo, without the four length bytes that stand before it in the file.
struct demo_block {
    std::vector<uint8_t> bytes;
};

// The blocks of a demo file; `ended` when the -1 marker closed it.
std::vector<demo_block> read_blocks(const std::string& data, bool* ended) {
    std::vector<demo_block> blocks;
    *ended = false;
    size_t at = 0;
    while (at + 4 <= data.size()) {
        uint32_t n = 0;
        // Lengths are little-endian: bytes 05 01 00 00 give 5 + 256 = 261. The inner cast to
        // uint8_t keeps a byte such as 0xff from being sign-extended where char is signed.
        for (int i = 0; i < 4; i++) n |= static_cast<uint32_t>(static_cast<uint8_t>(data[at + i])) << (8 * i);
        at += 4;
        // Tested before the size limit, which the marker would fail too. Bytes after the marker
        // leave `ended` false, so a true result means the file stops exactly there.
        if (n == 0xffffffffu) {
            *ended = at == data.size();
            break;
        }
        // A length too large or running past the end of the data stops the reading; the blocks
        // found so far are returned with `ended` false.
        if (n > 4096 || at + n > data.size()) break;
        blocks.push_back({std::vector<uint8_t>(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n))});
        at += n;
    }
    return blocks;
}

// What the blocks of a recording hold, read with the protocol's readers.
struct demo_contents {
    // The starting values differ from those the recording test expects (1, 2 and -1), so a demo
    // without a serverdata message cannot pass by default.
    int serverdata = 0;
    int attractloop = -1, playernum = -99;
    std::string levelname;
    std::vector<std::pair<int, std::string>> configstrings;
    int frames = 0;
    int frames_with_player = 0;
    int errors = 0;
    size_t largest_block = 0;
};

// Reads each block as a message of its own and counts what it finds. After an error that leaves
// the reader out of step, the rest of that block is skipped and the next block is still read, so
// `errors` may cover several blocks.
demo_contents parse_demo(const std::vector<demo_block>& blocks) {
    demo_contents out;
    for (const demo_block& block : blocks) {
        out.largest_block = std::max(out.largest_block, block.bytes.size());
        sizebuf msg;
        // The reader takes a writable buffer and the blocks are const, so it works on a copy,
        // which lives until the block is done. The size is set by hand because the data is already
        // in the buffer.
        std::vector<uint8_t> copy = block.bytes;
        SZ_Init(&msg, copy.data(), static_cast<int>(copy.size()));
        msg.cursize = static_cast<int>(copy.size());
        MSG_BeginReading(&msg);
        while (msg.readcount < msg.cursize) {
            int op = MSG_ReadByte(&msg);
            if (op == svc_serverdata) {
                out.serverdata++;
                if (MSG_ReadLong(&msg) != 34) out.errors++;
                MSG_ReadLong(&msg);
                out.attractloop = MSG_ReadByte(&msg);
                MSG_ReadString(&msg);
                out.playernum = MSG_ReadShort(&msg);
                out.levelname = MSG_ReadString(&msg);
            } else if (op == svc_configstring) {
                // Read in a statement of its own: the order in which call arguments are evaluated
                // is not fixed, and the index comes before the string in the message.
                int index = MSG_ReadShort(&msg);
                out.configstrings.emplace_back(index, MSG_ReadString(&msg));
            } else if (op == svc_frame) {
                MSG_ReadLong(&msg);
                if (MSG_ReadLong(&msg) != -1) out.errors++;  // every frame stands alone
                MSG_ReadByte(&msg);
                int areabytes = MSG_ReadByte(&msg);
                // Checked before the read because the count comes from the file and areabits has
                // room for 32 bytes.
                if (areabytes < 0 || areabytes > 32) {
                    out.errors++;
                    break;
                }
                uint8_t areabits[32];
                MSG_ReadData(&msg, areabits, areabytes);
                if (MSG_ReadByte(&msg) != svc_playerinfo) {
                    out.errors++;
                    break;
                }
                player_state ps{};
                // The short is read as signed; the mask keeps its 16 bits alone, so -32768 becomes
                // 0x8000 and not 0xffff8000.
                unsigned flags = static_cast<unsigned>(MSG_ReadShort(&msg)) & 0xffff;
                MSG_ParseDeltaPlayerstate_Default(&msg, nullptr, &ps, flags);
                if (MSG_ReadByte(&msg) != svc_packetentities) {
                    out.errors++;
                    break;
                }
                bool player = false;
                int last = 0;
                // Number 0 ends the entity list. The numbers must rise strictly, so a repeated
                // entity counts as an error just as one out of order does.
                for (;;) {
                    uint32_t bits = 0;
                    int number = CL_ParseEntityBits(&msg, &bits);
                    if (!number) break;
                    if (number <= last) out.errors++;
                    last = number;
                    // Every entity is decoded against an all-zero state, not against an earlier
                    // frame or a baseline, in line with frames that stand alone.
                    static const entity_state zero{};
                    entity_state s{};
                    MSG_ParseDeltaEntity(&msg, &zero, &s, number, bits, NET_PROTOCOL_DEFAULT);
                    // Entity 1 belongs to the first client slot, which holds the one player of the
                    // recorded game; 255 is the model index this test takes as a player's.
                    if (number == 1 && s.modelindex == 255) player = true;
                }
                out.frames++;
                if (player) out.frames_with_player++;
            } else {
                out.errors++;
                break;
            }
            // Checked after each message, so one cut short by the end of its block is counted even
            // when the values read from it looked valid.
            if (MSG_ReadPastEnd(&msg)) {
                out.errors++;
                break;
            }
        }
    }
    return out;
}

// The list keeps every configstring message in order, so a text matches if it was sent at any
// time, even if a later message replaced it.
bool has_configstring(const demo_contents& d, int index, const std::string& text) {
    for (const auto& [i, t] : d.configstrings)
        if (i == index && t == text) return true;
    return false;
}

// Each refused line must print its reason, start no recording and leave no file behind.
TEST(SvOpsDemo, RecordingRefusals) {
    conn_test::server server;
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"serverrecord /tmp/x", "Bad demo name /tmp/x"},
        {"serverrecord ../x", "Bad demo name ../x"},
        {"serverrecord a/../../x", "Bad demo name a/../../x"},
        {"serverrecord c:x", "Bad demo name c:x"},
        {"serverrecord", "serverrecord <demoname>\n"},
        {"serverstop", "Not doing a serverrecord.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string printed = run_line(c.line);
        EXPECT_NE(printed.find(c.message), std::string::npos) << printed;
        EXPECT_FALSE(SV_DemoRecording());
    }
    // These are the places the refused names would lead to. From basekv/demos, both ../x and
    // a/../../x end up at basekv/x.dm2.
    EXPECT_FALSE(std::filesystem::exists("/tmp/x.dm2"));
    EXPECT_FALSE(std::filesystem::exists(server.game.dir.path + "/basekv/x.dm2"));
    EXPECT_FALSE(std::filesystem::exists(server.game.dir.path + "/x.dm2"));

    std::string printed = run_line("serverrecord d1");
    EXPECT_NE(printed.find("recording to "), std::string::npos) << printed;
    // d1 is still recording here, and it is stopped before the state changes, so the refusal of d3
    // below can only be due to the state.
    EXPECT_NE(run_line("serverrecord d2").find("Already recording.\n"), std::string::npos);
    EXPECT_NE(run_line("serverstop").find("Recording completed.\n"), std::string::npos);
    sv.state = ss_pic;
    EXPECT_NE(run_line("serverrecord d3").find("You must be in a level to record.\n"), std::string::npos);
    sv.state = ss_game;
}

// Records a live game, checks the file on its own, then plays it to the same client. Last, it lets
// the demo end twice, with and without a next server.
TEST(SvOpsDemo, RecordingOfAGameReadsBackAndPlaysToAClient) {
    conn_test::server server;
    script_client client;
    server.attach(client);
    ASSERT_TRUE(in_game(client, "bob"));

    ASSERT_NE(run_line("serverrecord d1").find("recording to "), std::string::npos);
    client.run(500);
    // A configstring change while recording goes into the frame's events.
    SV_SetConfigstring(CS_GENERAL + 10, "during recording");
    client.run(500);
    ASSERT_NE(run_line("serverstop").find("Recording completed.\n"), std::string::npos);

    std::string file = read_file(server.game.dir.path + "/basekv/demos/d1.dm2");
    bool ended = false;
    std::vector<demo_block> blocks = read_blocks(file, &ended);
    ASSERT_TRUE(ended) << "the file ends with the end marker";
    demo_contents d = parse_demo(blocks);
    EXPECT_EQ(d.errors, 0);
    EXPECT_EQ(d.serverdata, 1);
    EXPECT_EQ(d.attractloop, 2);
    EXPECT_EQ(d.playernum, -1) << "a server demo has no player of its own";
    EXPECT_EQ(d.levelname, "arena");
    EXPECT_TRUE(has_configstring(d, CS_NAME, "arena"));
    EXPECT_TRUE(has_configstring(d, CS_MODELS + 1, "maps/arena.bsp"));
    EXPECT_TRUE(has_configstring(d, CS_GENERAL + 10, "during recording"));
    EXPECT_GE(d.frames, 5);
    // The check for at least five frames above gives this one its meaning: with no frames at all,
    // 0 would equal 0.
    EXPECT_EQ(d.frames_with_player, d.frames) << "the player is in every frame";
    EXPECT_LE(d.largest_block, static_cast<size_t>(NETCHAN_RELIABLE_OLD)) << "a block fits one packet";

    // Played back through the server, the client reads every block.
    int frames_before = client.frames_received;
    ASSERT_EQ(run_line("demomap d1").find("Can't find"), std::string::npos);
    EXPECT_EQ(sv.state, ss_demo);
    EXPECT_TRUE(sv.attractloop);
    // The client already got the "during recording" string in the live game. Without this the
    // check below would pass even if the demo never sent it.
    client.configstrings.clear();
    // Stops as soon as the demo's frames have come, or after 3000 ms. The counter runs on from the
    // live game, hence frames_before.
    client.run(3000, [&] { return client.frames_received >= frames_before + d.frames; });
    EXPECT_EQ(client.parse_errors, 0);
    EXPECT_TRUE(client.got_serverdata);
    EXPECT_EQ(client.levelname, "arena");
    EXPECT_EQ(client.configstrings[CS_GENERAL + 10], "during recording");
    EXPECT_GE(client.frames_received, frames_before + d.frames);
    const script_frame* last = client.latest();
    ASSERT_NE(last, nullptr);
    // Asserted first, because at() throws when the entity is missing.
    ASSERT_EQ(last->entities.count(1), 1u);
    EXPECT_EQ(last->entities.at(1).modelindex, 255);

    // At its end the demo hands over to the next server: the queued command
    // runs and the variable is emptied; with none, the server stops.
    Cvar_Set("nextserver", "set demo_over 1");
    client.run(3000, [&] { return Cvar_String("nextserver")[0] == 0; });
    EXPECT_STREQ(Cvar_String("nextserver"), "");
    Cbuf_Execute();
    EXPECT_STREQ(Cvar_String("demo_over"), "1");
    ASSERT_EQ(run_line("demomap d1").find("Can't find"), std::string::npos);
    // Allows 100 ms a frame: a demo of 10 frames gets 2500 ms.
    client.run(d.frames * 100 + 1500);  // the whole demo and a little more
    Cbuf_Execute();
    EXPECT_EQ(sv.state, ss_dead) << "no next server: the demo's end stops the server";
}

// ---- playback of hand-made demo files through a server with the test module ----

std::string le32(int32_t n) {
    // The cast to unsigned makes the shifts of a negative number plain bit shifts: -1 gives ff ff
    // ff ff, the end marker, and 11 gives 0b 00 00 00.
    std::string out(4, '\0');
    for (int i = 0; i < 4; i++) out[static_cast<size_t>(i)] = static_cast<char>((static_cast<uint32_t>(n) >> (8 * i)) & 0xff);
    return out;
}

// Builds the layout read_blocks reads: {"abc"} gives 03 00 00 00, the three letters, then the
// marker, 11 bytes in all. Without the marker a test can append a length of its own choice.
std::string demo_file(const std::vector<std::string>& blocks, bool end_marker = true) {
    std::string out;
    for (const std::string& b : blocks) out += le32(static_cast<int32_t>(b.size())) + b;
    if (end_marker) out += le32(-1);
    return out;
}

// The lowest free file handle: handles are handed out lowest first, so this
// is one more than the number of handles held below it.
int free_handle() {
    int handle = 0;
    EXPECT_GE(FS_FOpenFile("probe.txt", &handle, FS_MODE_READ), 0);
    // Closed at once, so the probe does not change the count and repeated calls give the same
    // number.
    FS_FCloseFile(handle);
    return handle;
}

// A slot on the loopback channel that has just connected.
client_slot* loopback_client() {
    // Slot 0 is filled in by hand, without a challenge or connect. The loopback address makes the
    // server's packets arrive where loopback_received reads them.
    client_slot* cl = &svs.clients[0];
    cl->state = cs_connected;
    netadr loopback{};
    loopback.type = NA_LOOPBACK;
    Netchan_Setup(NS_SERVER, &cl->netchan, loopback, PROTOCOL_VERSION_DEFAULT, 0);
    return cl;
}

// A text command from the client, parsed as the server parses its packets.
void client_command(client_slot* cl, const char* text) {
    // Holds the command byte, the text and its closing zero, so a text may have at most 254
    // characters. The message goes straight to the parser, not through the netchan.
    uint8_t data[256];
    sizebuf msg;
    SZ_Init(&msg, data, sizeof data);
    MSG_WriteByte(&msg, clc_stringcmd);
    MSG_WriteString(&msg, text);
    MSG_BeginReading(&msg);
    SV_ReadClientMessage(cl, &msg);
}

// Everything waiting on the client side of the loopback, as one text.
std::string loopback_received() {
    std::string all;
    // The extra 64 bytes leave room for the packet header around a block of the full MAX_MSGLEN.
    uint8_t data[MAX_MSGLEN + 64];
    sizebuf msg;
    SZ_Init(&msg, data, sizeof data);
    netadr from{};
    // Reads until the channel is empty, so a call whose result is dropped serves to discard what
    // is waiting. Packets are added with their headers, which is why tests search the text and do
    // not compare it whole.
    while (NET_GetPacket(NS_CLIENT, &from, &msg) == 1) {
        all.append(reinterpret_cast<const char*>(msg.data), static_cast<size_t>(msg.cursize));
        SZ_Clear(&msg);
    }
    return all;
}

// A server directory with the network up, ready to play demo files. probe.txt has to be written
// before free_handle opens it, and `idle` is taken before any demo is open, so that idle + 1 later
// means exactly one handle is held.
struct demo_server {
    sv_test::server_dir server;
    int idle = 0;  // the lowest free handle with no demo open
    demo_server() {
        // Tests build several of these in one process; the command's presence tells that the
        // network is already up.
        if (!Cmd_Exists("net_restart")) NET_Init();
        Cvar_ForceSet("deathmatch", "1");
        server.dir.write("basekv/probe.txt", "probe\n");
        idle = free_handle();
    }
    // Starts playing demos/<name>.dm2 to a client that asked for the level.
    client_slot* play(const char* name) {
        EXPECT_EQ(sv_test::run(std::string("demomap ") + name), "");
        EXPECT_EQ(sv.state, ss_demo);
        client_slot* cl = loopback_client();
        client_command(cl, "new");
        // Drops the answer to "new", so that what is read later comes from the demo's blocks.
        loopback_received();
        return cl;
    }
};

// Sends one server frame's messages; "" or the drop error, read before the
// error is handled. `free_then` learns the lowest free handle at the time.
std::string send_messages(int* free_then = nullptr) {
    try {
        SV_SendClientMessages();
    } catch (const com_abort& abort) {
        std::string message = Com_ErrorMessage();
        // Measured before the abort is handled: the handling takes the server down, and a file
        // closed only then would look as if it had been closed before the error.
        if (free_then) *free_then = free_handle();
        Com_HandleAbort(abort);
        return message;
    }
    if (free_then) *free_then = free_handle();
    return "";
}

// Each case has a good first block, then the length under test. The first send must pass and the
// second must meet that length. Afterwards a sound demo is played to show that the server still
// works.
TEST(SvDemoPlayback, ABlockLengthTheBufferCannotHoldClosesTheFileAndDrops) {
    const struct {
        int32_t length;
        const char* error;
    } cases[] = {
        {-2, "SV_SendClientMessages: msglen < 0"},
        {INT_MIN, "SV_SendClientMessages: msglen < 0"},
        {MAX_MSGLEN + 1, "SV_SendClientMessages: msglen > MAX_MSGLEN"},
        {INT_MAX, "SV_SendClientMessages: msglen > MAX_MSGLEN"},
        {MAX_MSGLEN, ""},  // the largest block that fits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        demo_server s;
        bool fits = !c.error[0];
        // Bytes follow the bad length as well, so the error comes from the length itself and not
        // from the end of the file.
        std::string rest = fits ? std::string(MAX_MSGLEN, 'x') + demo_file({"after the largest"}) : std::string(16, 'y');
        s.server.dir.write("basekv/demos/bad.dm2", demo_file({"first block"}, false) + le32(c.length) + rest);
        s.server.dir.write("basekv/demos/good.dm2", demo_file({"good block"}));
        s.play("bad");
        ASSERT_EQ(free_handle(), s.idle + 1) << "the demo file is open";

        int free_then = 0;
        ASSERT_EQ(send_messages(&free_then), "");
        EXPECT_NE(loopback_received().find("first block"), std::string::npos);
        EXPECT_EQ(send_messages(&free_then), c.error);
        if (!fits) {
            EXPECT_EQ(free_then, s.idle) << "the file was closed before the error";
            EXPECT_EQ(sv.state, ss_dead);
        } else {
            EXPECT_EQ(sv.state, ss_demo);
            EXPECT_EQ(free_then, s.idle + 1);
            loopback_received();
            // The next block can be found only if exactly MAX_MSGLEN bytes were consumed; one more
            // or less and its length would be read from the wrong place.
            ASSERT_EQ(send_messages(), "");
            EXPECT_NE(loopback_received().find("after the largest"), std::string::npos) << "read past it whole";
            // In the other cases the drop has already stopped the server; here it still runs and
            // is stopped by hand before the next demo.
            SV_Shutdown("", false);
        }

        // The server goes on: the next demo plays to its end.
        s.play("good");
        ASSERT_EQ(send_messages(), "");
        EXPECT_NE(loopback_received().find("good block"), std::string::npos);
        ASSERT_EQ(send_messages(), "");  // the end marker
        EXPECT_EQ(free_handle(), s.idle) << "the end of the demo closes it";
        Cbuf_Execute();
        EXPECT_EQ(sv.state, ss_dead) << "no next server";
    }
}

// A second "new" while the demo plays starts it again from its first block
// on the one file handle.
TEST(SvDemoPlayback, ANewRequestRestartsTheDemoOnOneHandle) {
    // Two blocks are played first, so seeing "block one" again can only mean a restart.
    demo_server s;
    s.server.dir.write("basekv/demos/three.dm2", demo_file({"block one", "block two", "block three"}));
    client_slot* cl = s.play("three");
    ASSERT_EQ(free_handle(), s.idle + 1);
    ASSERT_EQ(send_messages(), "");
    EXPECT_NE(loopback_received().find("block one"), std::string::npos);
    ASSERT_EQ(send_messages(), "");
    EXPECT_NE(loopback_received().find("block two"), std::string::npos);

    for (int again = 0; again < 3; again++) {
        SCOPED_TRACE(again);
        client_command(cl, "new");
        // A handle left open would show as a rising number: idle + 2 after the first repeat, idle
        // + 3 after the second.
        EXPECT_EQ(free_handle(), s.idle + 1) << "the first handle was closed, not left open";
        ASSERT_EQ(send_messages(), "");
        EXPECT_NE(loopback_received().find("block one"), std::string::npos) << "the demo starts again";
    }
}

// However a demo level is left, the demo's file is closed and nothing more
// of it goes out.
TEST(SvDemoPlayback, LeavingADemoLevelClosesItsFile) {
    demo_server s;
    s.server.dir.write("basekv/demos/three.dm2", demo_file({"block one", "block two", "block three"}));
    const struct {
        const char* how;
        const char* line;
        int state;
    } leaving[] = {
        {"the server stops", "killserver", ss_dead},
        {"a level starts", "map arena", ss_game},
        {"another demo starts", "demomap other", ss_demo},
    };
    // Its text must not contain the word "block", since the search for that word below is what
    // detects leftovers of the old demo.
    s.server.dir.write("basekv/demos/other.dm2", demo_file({"other demo"}));
    for (const auto& l : leaving) {
        SCOPED_TRACE(l.how);
        client_slot* cl = s.play("three");
        ASSERT_EQ(free_handle(), s.idle + 1);
        EXPECT_EQ(sv_test::run(l.line), "");
        Cbuf_Execute();
        EXPECT_EQ(sv.state, l.state);
        // This holds for "demomap other" too: the new demo's file is opened when a client sends
        // "new", not when the level starts.
        EXPECT_EQ(free_handle(), s.idle) << "the demo file is closed";
        ASSERT_EQ(send_messages(), "");
        EXPECT_EQ(loopback_received().find("block"), std::string::npos) << "nothing more of the old demo";
        if (l.state == ss_demo) {
            client_command(cl, "new");
            ASSERT_EQ(send_messages(), "");
            EXPECT_NE(loopback_received().find("other demo"), std::string::npos);
        }
        // Two of the three cases leave a server running; stopping it lets the next case start from
        // the same state.
        SV_Shutdown("", false);
    }
}

}  // namespace
