// A hostile server against the real headless tarnex2, over real UDP on
// 127.0.0.1: the scripted server takes the client's connect like any server,
// then sends what no honest server sends. The client must refuse each with
// its drop error (back to the console, still running), run nothing a server
// may not make it run, write nothing outside its game directory, and never
// put a secret in a packet it sends.
//
// The cases are tables: one row per hostile record, each in a session of its
// own (tests/support/hostile_session.h). A row names the record, the bytes
// and the drop error. Where the bad record can have something behind it, a
// print follows it in the same message: a drop error must stop the message
// there, so that print never shows.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "client/client.h"
#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"
#include "tests/support/archive_writer.h"
#include "tests/support/hostile_session.h"

namespace {

using message_writer = std::function<void(sizebuf*)>;

constexpr const char* AFTER_THE_RECORD = "printed after the bad record";

struct hostile_case {
    const char* what;
    message_writer write;
    std::string error;        // the drop error the client must print (after "ERROR: ")
    bool cut_at_end = false;  // the record is cut off by the end of the message: nothing may follow it
    std::string never_printed = "";  // what the record would print if any of it were used
};

// Plays each row in a session of its own and checks what every hostile case
// must show.
void expect_drop_errors(const std::vector<hostile_case>& cases) {
    for (const hostile_case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_session s;
        ASSERT_TRUE(s.connect()) << s.client->output();
        s.send(script_server::build([&](sizebuf* msg) {
            c.write(msg);
            if (!c.cut_at_end) {
                MSG_WriteByte(msg, svc_print);
                MSG_WriteByte(msg, 2);
                MSG_WriteString(msg, (std::string(AFTER_THE_RECORD) + "\n").c_str());
            }
        }));
        EXPECT_TRUE(s.pump_until_printed(std::string("ERROR: ") + c.error)) << s.client->output();
        EXPECT_EQ(s.client->output().find(AFTER_THE_RECORD), std::string::npos) << s.client->output();
        if (!c.never_printed.empty()) {
            EXPECT_EQ(s.client->output().find(c.never_printed), std::string::npos) << s.client->output();
        }
        // Back at the console, and still answering it.
        EXPECT_TRUE(s.answers()) << s.client->output();
        EXPECT_EQ(s.leaked_secret(), "");
        EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
        EXPECT_EQ(s.quit(), 0) << s.client->output();
    }
}

// ---------------------------------------------------------------------------
// Builders of hostile records

void write_baseline_header(sizebuf* msg, int number, uint32_t more_bits = 0) {
    MSG_WriteByte(msg, svc_spawnbaseline);
    // The bits byte with U_MOREBITS1 to reach U_NUMBER16, then a 16-bit number.
    uint32_t bits = U_MOREBITS1 | U_NUMBER16 | more_bits;
    MSG_WriteByte(msg, static_cast<int>(bits & 0xff));
    MSG_WriteByte(msg, static_cast<int>((bits >> 8) & 0xff));
    MSG_WriteShort(msg, number);
}

// A temporary entity of `type` with `payload` bytes of zeros behind it.
message_writer temp_entity(int type, int payload) {
    return [=](sizebuf* msg) {
        MSG_WriteByte(msg, svc_temp_entity);
        MSG_WriteByte(msg, type);
        for (int i = 0; i < payload; i++) MSG_WriteByte(msg, 0);
    };
}

message_writer muzzle_flash(int op, int entity) {
    return [=](sizebuf* msg) {
        MSG_WriteByte(msg, op);
        MSG_WriteShort(msg, entity);
        MSG_WriteByte(msg, 1);
    };
}

// A frame header of protocol 34 up to and including the area bits.
void write_frame_header(sizebuf* msg, int32_t serverframe, int32_t deltaframe, int areabytes = 0) {
    MSG_WriteByte(msg, svc_frame);
    MSG_WriteLong(msg, serverframe);
    MSG_WriteLong(msg, deltaframe);
    MSG_WriteByte(msg, 0);  // suppress count
    MSG_WriteByte(msg, areabytes);
    for (int i = 0; i < areabytes; i++) MSG_WriteByte(msg, 0xff);
}

// An unchanged player state (no fields, no stats) behind its opcode.
void write_still_player(sizebuf* msg) {
    MSG_WriteByte(msg, svc_playerinfo);
    MSG_WriteShort(msg, 0);
    MSG_WriteLong(msg, 0);
}

// An entity header: no changed fields, the number in 8 or 16 bits.
void write_entity_header(sizebuf* msg, int number) {
    if (number >= 0 && number < 256) {
        MSG_WriteByte(msg, 0);
        MSG_WriteByte(msg, number);
        return;
    }
    MSG_WriteByte(msg, static_cast<int>(U_MOREBITS1));
    MSG_WriteByte(msg, static_cast<int>(U_NUMBER16 >> 8));
    MSG_WriteShort(msg, number);
}

// A whole frame whose entity list holds `numbers` in the order given.
message_writer frame_with_entities(std::vector<int> numbers) {
    return [=](sizebuf* msg) {
        write_frame_header(msg, 10, -1);
        write_still_player(msg);
        MSG_WriteByte(msg, svc_packetentities);
        for (int n : numbers) write_entity_header(msg, n);
        MSG_WriteShort(msg, 0);
    };
}

// A compressed container: the two lengths as stated, then `stream`.
message_writer zpacket(int compressed_len, int uncompressed_len, const std::string& stream) {
    return [=](sizebuf* msg) {
        MSG_WriteByte(msg, svc_zpacket);
        MSG_WriteShort(msg, compressed_len);
        MSG_WriteShort(msg, uncompressed_len);
        SZ_Write(msg, stream.data(), static_cast<int>(stream.size()));
    };
}

// The bytes `write` puts in a message, as a string.
std::string message_text(const message_writer& write) {
    std::vector<uint8_t> bytes = script_server::build(write);
    return std::string(bytes.begin(), bytes.end());
}

// A compressed container that holds the message `inner` with true lengths.
message_writer honest_zpacket(const message_writer& inner) {
    const std::string plain = message_text(inner);
    const std::string stream = raw_deflate(plain);
    return zpacket(static_cast<int>(stream.size()), static_cast<int>(plain.size()), stream);
}

message_writer print_text(const std::string& text) {
    return [=](sizebuf* msg) {
        MSG_WriteByte(msg, svc_print);
        MSG_WriteByte(msg, 2);
        MSG_WriteString(msg, text.c_str());
    };
}

// ---------------------------------------------------------------------------
// Numbers and indices outside their tables

TEST(HostileServer, EachBadMessageIsADropErrorAndTheClientGoesOn) {
    expect_drop_errors({
        {"a configstring index past the table",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, 5000);
             MSG_WriteString(msg, "x");
         },
         "configstring > MAX_CONFIGSTRINGS"},
        {"a configstring index below the table (the short 0xffff)",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, 0xffff);
             MSG_WriteString(msg, "x");
         },
         "configstring > MAX_CONFIGSTRINGS"},
        {"a baseline for entity 2000", [](sizebuf* msg) { write_baseline_header(msg, 2000); },
         "CL_ParseEntityBits: Bad entity number 2000"},
        {"a baseline for entity 1024, one past the last",
         [](sizebuf* msg) { write_baseline_header(msg, 1024); }, "CL_ParseEntityBits: Bad entity number 1024"},
        {"a compressed packet that claims to hold nothing", zpacket(4, 0, std::string(4, '\0')),
         "CL_ParseZPacket: uncompressed_len <= 0"},
        {"an opcode no protocol has", [](sizebuf* msg) { MSG_WriteByte(msg, 30); },
         "CL_ParseServerMessage: Unknown command byte 30"},
        {"a sound for entity 1500",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_sound);
             MSG_WriteByte(msg, 0x08);  // with the entity and channel word
             MSG_WriteByte(msg, 1);
             MSG_WriteShort(msg, (1500 << 3) | 1);
         },
         "CL_ParseStartSoundPacket: ent = 1500"},
        {"a sound whose entity word has its top bit set (never a negative entity)",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_sound);
             MSG_WriteByte(msg, 0x08);
             MSG_WriteByte(msg, 1);
             MSG_WriteShort(msg, 0xffff);
         },
         "CL_ParseStartSoundPacket: ent = 8191"},
        {"temporary entity type 31, a gap in the table", temp_entity(31, 12), "CL_ParseTEnt: bad type"},
        {"temporary entity type 32, a gap in the table", temp_entity(32, 12), "CL_ParseTEnt: bad type"},
        {"temporary entity type 56, one past the table", temp_entity(56, 12), "CL_ParseTEnt: bad type"},
        {"temporary entity type 255", temp_entity(255, 12), "CL_ParseTEnt: bad type"},
        {"a muzzle flash on entity 0 (the world)", muzzle_flash(svc_muzzleflash, 0),
         "CL_ParseMuzzleFlash: bad entity"},
        {"a muzzle flash on entity 1024", muzzle_flash(svc_muzzleflash, 1024), "CL_ParseMuzzleFlash: bad entity"},
        {"a monster muzzle flash on a negative entity", muzzle_flash(svc_muzzleflash2, -1),
         "CL_ParseMuzzleFlash2: bad entity"},
        {"frame data outside a frame", [](sizebuf* msg) { write_still_player(msg); }, "Out of place frame data"},
        {"server data of a protocol no server speaks",
         [](sizebuf* msg) {
             std::vector<uint8_t> b = script_server::serverdata(99, 8, "basekv", 0, "Other");
             SZ_Write(msg, b.data(), static_cast<int>(b.size()));
         },
         "Server is using unknown protocol 99."},
        {"server data that switches a protocol-34 connection to 35",
         [](sizebuf* msg) {
             std::vector<uint8_t> b = script_server::serverdata(35, 8, "basekv", 0, "Other", 1903);
             SZ_Write(msg, b.data(), static_cast<int>(b.size()));
         },
         "Server is using protocol 35 on a protocol 34 connection."},
    });
}

// ---------------------------------------------------------------------------
// Frames

TEST(HostileServer, FramesOutsideTheirRangesAreDropErrors) {
    expect_drop_errors({
        {"33 bytes of area bits, one more than a frame has",
         [](sizebuf* msg) { write_frame_header(msg, 10, -1, 33); }, "CL_ParseFrame: invalid areabits length"},
        {"area bits longer than the message",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_frame);
             MSG_WriteLong(msg, 10);
             MSG_WriteLong(msg, -1);
             MSG_WriteByte(msg, 0);
             MSG_WriteByte(msg, 32);  // 32 bytes of area bits, and one follows
             MSG_WriteByte(msg, 0xff);
         },
         "CL_ParseFrame: read past end of message", true},
        {"a frame whose player state is not announced",
         [](sizebuf* msg) {
             write_frame_header(msg, 10, -1);
             MSG_WriteByte(msg, svc_packetentities);
         },
         "CL_ParseFrame: 0x12 not playerinfo"},
        {"a frame whose entity list is not announced",
         [](sizebuf* msg) {
             write_frame_header(msg, 10, -1);
             write_still_player(msg);
             MSG_WriteByte(msg, svc_inventory);
         },
         "CL_ParseFrame: 0x05 not packetentities"},
        {"a player state whose stat mask names 32 stats and holds one",
         [](sizebuf* msg) {
             write_frame_header(msg, 10, -1);
             MSG_WriteByte(msg, svc_playerinfo);
             MSG_WriteShort(msg, 0);
             MSG_WriteLong(msg, -1);  // all 32 stats
             MSG_WriteShort(msg, 100);
         },
         "CL_ParseFrame: read past end of message", true},
        {"a player state whose flags name every field and that holds none",
         [](sizebuf* msg) {
             write_frame_header(msg, 10, -1);
             MSG_WriteByte(msg, svc_playerinfo);
             MSG_WriteShort(msg, 0xffff);
         },
         "CL_ParseFrame: read past end of message", true},
        {"a frame cut off inside its header",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_frame);
             MSG_WriteLong(msg, 10);
         },
         "CL_ParseFrame: read past end of message", true},
        {"entity 1024 in a frame's list", frame_with_entities({3, 1024}),
         "CL_ParseEntityBits: Bad entity number 1024"},
        // The 16-bit number is a signed short, taken as unsigned 32 bits.
        {"entity 0xffff in a frame's list", frame_with_entities({0xffff}),
         "CL_ParseEntityBits: Bad entity number 4294967295"},
        {"a frame's entities out of order", frame_with_entities({5, 3}), "CL_ParsePacketEntities: bad entity order"},
        {"one entity twice in a frame", frame_with_entities({5, 5}), "CL_ParsePacketEntities: bad entity order"},
        // Past the end every byte reads as 0xff: the missing header promises
        // a 16-bit number, which reads as -1.
        {"an entity list without its end",
         [](sizebuf* msg) {
             write_frame_header(msg, 10, -1);
             write_still_player(msg);
             MSG_WriteByte(msg, svc_packetentities);
             write_entity_header(msg, 3);
         },
         "CL_ParseEntityBits: Bad entity number 4294967295", true},
    });
}

// A frame of `entities` unchanged entities numbered from 1, a delta from
// `deltaframe` (0 or less: from nothing).
std::vector<uint8_t> still_frame(int32_t serverframe, int32_t deltaframe, int entities = 0) {
    return script_server::build([&](sizebuf* msg) {
        write_frame_header(msg, serverframe, deltaframe);
        write_still_player(msg);
        MSG_WriteByte(msg, svc_packetentities);
        for (int n = 1; n <= entities; n++) write_entity_header(msg, n);
        MSG_WriteShort(msg, 0);
    });
}

// A frame whose delta base is missing, overwritten or the frame itself is
// stored but never used: the client says so and asks for a full frame. A
// frame number the server moves backwards, or to the ends of its range, is
// the server's to choose and is taken.
TEST(HostileServer, FramesWithoutAUsableDeltaBaseAreNotAcknowledged) {
    struct frame_step {
        int32_t serverframe, deltaframe;
        int entities;
    };
    struct delta_case {
        const char* what;
        std::vector<frame_step> frames;
        const char* printed;  // "": no line about the delta base
        int32_t acknowledged;  // what the client's moves say they hold after the last frame
    };
    const delta_case cases[] = {
        {"a delta from the frame before (an honest server)", {{10, -1, 2}, {11, 10, 0}}, "", 11},
        {"a delta from a frame never sent", {{10, -1, 2}, {12, 11, 0}},
         "Delta from invalid frame (not supposed to happen!).", -1},
        {"a delta from a frame the ring has overwritten", {{10, -1, 2}, {26, -1, 0}, {27, 10, 0}},
         "Delta frame too old.", -1},
        {"a delta from a frame whose entities the entity ring has overwritten",
         {{10, -1, 1}, {11, -1, 250}, {12, -1, 250}, {13, -1, 250}, {14, -1, 250}, {15, 10, 0}},
         "Delta parse_entities too old.", -1},
        {"a delta from the frame itself", {{10, -1, 2}, {11, 11, 0}}, "Delta from current frame (should not happen).",
         -1},
        {"frame numbers going backwards, then a delta from a frame the older one replaced",
         {{20, -1, 2}, {21, 20, 0}, {5, -1, 0}, {22, 21, 0}}, "Delta frame too old.", -1},
        {"a full frame numbered below the last", {{20, -1, 2}, {5, -1, 0}}, "", 5},
        {"the largest frame number", {{0x7fffffff, -1, 2}}, "", 0x7fffffff},
        {"negative frame numbers (a base of 0 or below is no base)", {{-100, -1, 2}, {-99, -100, 0}}, "", -99},
    };
    for (const delta_case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_session s;
        ASSERT_TRUE(s.connect()) << s.client->output();
        for (const frame_step& f : c.frames) s.server.transmit(still_frame(f.serverframe, f.deltaframe, f.entities));
        s.send(script_server::print(2, std::string(AFTER_THE_RECORD) + "\n"));
        ASSERT_TRUE(s.pump_until_printed(AFTER_THE_RECORD)) << s.client->output();
        const size_t first = s.server.datagrams.size();
        s.server.run(400);
        const std::vector<int32_t> acknowledged = acknowledged_frames(s.server, first);
        ASSERT_FALSE(acknowledged.empty()) << s.client->output();
        EXPECT_EQ(acknowledged.back(), c.acknowledged) << s.client->output();
        if (c.printed[0]) {
            EXPECT_NE(s.client->output().find(c.printed), std::string::npos) << s.client->output();
        } else {
            EXPECT_EQ(s.client->output().find("Delta "), std::string::npos) << s.client->output();
        }
        EXPECT_EQ(s.client->output().find("ERROR: "), std::string::npos) << s.client->output();
        EXPECT_TRUE(s.answers()) << s.client->output();
        EXPECT_EQ(s.leaked_secret(), "");
        EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
        EXPECT_EQ(s.quit(), 0) << s.client->output();
    }
}

// ---------------------------------------------------------------------------
// Records cut off by the end of the message

TEST(HostileServer, ARecordCutOffMidwayIsADropError) {
    expect_drop_errors({
        {"a configstring without its text",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, CS_MODELS + 2);
         },
         "CL_ParseConfigString: read past end of message", true},
        {"a configstring whose text has no end",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, CS_MODELS + 2);
             SZ_Write(msg, "models/x", 8);
         },
         "CL_ParseConfigString: read past end of message", true},
        {"stuffed text without its end (it must not run)",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_stufftext);
             SZ_Write(msg, "echo cut-text-ran\n", 18);
         },
         "svc_stufftext: read past end of message", true, "cut-text-ran"},
        {"a print with its level and no text",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_print);
             MSG_WriteByte(msg, 2);
         },
         "svc_print: read past end of message", true},
        {"a layout without its end",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_layout);
             SZ_Write(msg, "xv 0 yv 0", 9);
         },
         "svc_layout: read past end of message", true},
        {"an inventory of 100 items of 256",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_inventory);
             for (int i = 0; i < 100; i++) MSG_WriteShort(msg, i);
         },
         "svc_inventory: read past end of message", true},
        {"a sound without its number",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_sound);
             MSG_WriteByte(msg, 0);
         },
         "CL_ParseStartSoundPacket: read past end of message", true},
        {"a positioned sound without its position",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_sound);
             MSG_WriteByte(msg, 0x04);
             MSG_WriteByte(msg, 1);
             MSG_WriteShort(msg, 8);
         },
         "CL_ParseStartSoundPacket: read past end of message", true},
        {"a baseline that promises a model and ends",
         [](sizebuf* msg) { write_baseline_header(msg, 5, U_MODEL); },
         "CL_ParseBaseline: read past end of message", true},
        {"a temporary entity without its whole position", temp_entity(0, 3), "CL_ParseTEnt: read past end of message",
         true},
        {"a muzzle flash without its weapon",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_muzzleflash);
             MSG_WriteShort(msg, 3);
         },
         "CL_ParseMuzzleFlash: read past end of message", true},
        {"server data that ends after the protocol",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_serverdata);
             MSG_WriteLong(msg, 34);
         },
         "CL_ParseServerData: read past end of message", true},
        {"a download block header that ends after the size",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_download);
             MSG_WriteShort(msg, 10);
         },
         "CL_ParseDownload: the message ends inside a block header", true},
        {"a compressed container header that ends after one length",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_zpacket);
             MSG_WriteShort(msg, 10);
         },
         "CL_ParseZPacket: read past end of message", true},
    });
}

// ---------------------------------------------------------------------------
// Compressed containers

TEST(HostileServer, ACompressedPacketThatLiesIsADropError) {
    const std::string big = raw_deflate(std::string(70000, '\0'));
    const std::string small_plain = message_text(print_text("inside\n"));
    const std::string small = raw_deflate(small_plain);
    const int small_size = static_cast<int>(small.size()), small_plain_size = static_cast<int>(small_plain.size());
    expect_drop_errors({
        {"a container that inflates past its 64 KB buffer", zpacket(static_cast<int>(big.size()), 0xffff, big),
         "ZLib data error! Error -5 on inflate."},
        {"a container inside a container", honest_zpacket(honest_zpacket(print_text("nested\n"))),
         "CL_ParseZPacket: compressed packet inside another"},
        {"a compressed length past the end of the message", zpacket(900, small_plain_size, small),
         "CL_ParseZPacket: compressed_len 900, but " + std::to_string(small_size) + " bytes left",
         true},
        {"a compressed length above the 4096 a container may hold", zpacket(5000, 10, small),
         "CL_ParseZPacket: compressed_len 5000 > 4096"},
        {"a compressed length that cuts the stream short", zpacket(small_size - 2, small_plain_size, small),
         "ZLib data error! Error -5 on inflate."},
        {"a compressed length that runs past the stream's end", zpacket(small_size + 3, small_plain_size, small + "xyz"),
         "CL_ParseZPacket: compressed_len " + std::to_string(small_size + 3) + ", but the stream ends after " +
             std::to_string(small_size)},
        {"an inflated length larger than the stream holds", zpacket(small_size, small_plain_size + 50, small),
         "CL_ParseZPacket: uncompressed_len " + std::to_string(small_plain_size + 50) + ", but the stream holds " +
             std::to_string(small_plain_size)},
        {"an inflated length smaller than the stream holds", zpacket(small_size, small_plain_size - 1, small),
         "CL_ParseZPacket: uncompressed_len " + std::to_string(small_plain_size - 1) + ", but the stream holds " +
             std::to_string(small_plain_size)},
        {"bytes that are no compressed stream", zpacket(16, 40, std::string(16, '\xff')),
         "ZLib data error! Error -3 on inflate."},
        {"a record cut off at the end of the inflated message",
         honest_zpacket([](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, CS_MODELS + 2);
         }),
         "CL_ParseConfigString: read past end of message"},
    });
}

// ---------------------------------------------------------------------------
// What is odd but in range: read on, stored within its room

TEST(HostileServer, OverlongTextsAreCutToTheirRoomAndTheMessageReadsOn) {
    const std::string long_text(1300, 'L');
    struct readable_case {
        const char* what;
        message_writer write;
    };
    const readable_case cases[] = {
        {"a layout of 1300 characters (its room is 1023)",
         [&](sizebuf* msg) {
             MSG_WriteByte(msg, svc_layout);
             MSG_WriteString(msg, long_text.c_str());
         }},
        {"a centre print of 1300 characters",
         [&](sizebuf* msg) {
             MSG_WriteByte(msg, svc_centerprint);
             MSG_WriteString(msg, long_text.c_str());
         }},
        {"the last configstring with 1300 characters (its room is 64 bytes)",
         [&](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, MAX_CONFIGSTRINGS - 1);
             MSG_WriteString(msg, long_text.c_str());
         }},
        {"the last status bar slot with 1300 characters",
         [&](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, CS_AIRACCEL - 1);
             MSG_WriteString(msg, long_text.c_str());
         }},
        {"a model configstring with 1300 characters",
         [&](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, CS_MODELS + 5);
             MSG_WriteString(msg, long_text.c_str());
         }},
        {"a player's configstring with 1300 characters",
         [&](sizebuf* msg) {
             MSG_WriteByte(msg, svc_configstring);
             MSG_WriteShort(msg, CS_PLAYERSKINS + 3);
             MSG_WriteString(msg, ("x\\" + long_text).c_str());
         }},
        {"a sound with the last sound number, which names nothing",
         [](sizebuf* msg) {
             MSG_WriteByte(msg, svc_sound);
             MSG_WriteByte(msg, 0x08);
             MSG_WriteByte(msg, 255);
             MSG_WriteShort(msg, (1023 << 3) | 7);
         }},
    };
    for (const readable_case& c : cases) {
        SCOPED_TRACE(c.what);
        hostile_session s;
        ASSERT_TRUE(s.connect()) << s.client->output();
        s.send(script_server::build([&](sizebuf* msg) {
            c.write(msg);
            print_text(std::string(AFTER_THE_RECORD) + "\n")(msg);
        }));
        EXPECT_TRUE(s.pump_until_printed(AFTER_THE_RECORD)) << s.client->output();
        EXPECT_EQ(s.client->output().find("ERROR: "), std::string::npos) << s.client->output();
        EXPECT_TRUE(s.answers()) << s.client->output();
        EXPECT_EQ(s.leaked_secret(), "");
        EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
        EXPECT_EQ(s.quit(), 0) << s.client->output();
    }
}

// ---------------------------------------------------------------------------
// Stuffed text

// Stuffed text runs as remote text: it cannot read a secret into a command
// the client sends back, cannot set a secret or a library variable, and
// cannot make the client contact another address.
TEST(HostileServer, StuffedTextCannotReachSecretsOrProtectedSettings) {
    hostile_session s;
    ASSERT_TRUE(s.connect()) << s.client->output();
    s.send(script_server::stufftext("cmd say $rcon_password $password\n"));
    s.send(script_server::stufftext("set rcon_password stolen\n"));
    s.send(script_server::stufftext("set game ../../tmp\n"));
    s.send(script_server::stufftext("rcon status\n"));
    s.send(script_server::stufftext("connect 127.0.0.1:9\n"));
    s.send(script_server::stufftext("echo stuffed text done\n"));
    ASSERT_TRUE(s.pump_until_printed("stuffed text done")) << s.client->output();
    s.server.run(300);
    // What the client said back went through: the expansion was empty.
    bool said = false;
    for (const std::string& cmd : s.server.stringcmds) said = said || cmd.rfind("say", 0) == 0;
    EXPECT_TRUE(said) << s.client->output();
    EXPECT_EQ(s.leaked_secret(), "");
    for (const std::vector<uint8_t>& d : s.server.datagrams)
        EXPECT_EQ(std::string(d.begin(), d.end()).find("stolen"), std::string::npos);

    s.client->send(std::string("echo secret is still $rcon_password"));
    EXPECT_TRUE(s.client->wait_for(std::string("secret is still ") + HOSTILE_RCON_SECRET)) << s.client->output();
    s.client->send("game");
    EXPECT_TRUE(s.client->wait_for("\"game\" is \"\"")) << s.client->output();
    // Still connected to this server: the stuffed connect did not run.
    EXPECT_EQ(s.client->output().find("Connecting to 127.0.0.1:9"), std::string::npos) << s.client->output();
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
    EXPECT_EQ(s.quit(), 0) << s.client->output();
}

// File names in stuffed text stay inside the game directory: a script
// beside it, above the base directory or named by its absolute path never
// runs, one in the game directory does.
TEST(HostileServer, StuffedExecRunsOnlyScriptsInsideTheGameDirectory) {
    hostile_session s;
    const std::string escaped = "echo a script outside the game directory ran\n";
    s.root.write("evil.cfg", escaped);
    s.root.write("home/base/evil.cfg", escaped);
    s.root.write("home/base/basekv/inside.cfg", "echo the script inside ran\n");
    s.listed_at_start = list_tree(s.root.path);  // the scripts are the test's own
    ASSERT_TRUE(s.connect()) << s.client->output();
    const std::string lines[] = {
        "exec ../evil.cfg",
        "exec ../../../evil.cfg",
        "exec ..\\evil.cfg",
        "exec " + s.root.path + "/evil.cfg",
        "exec " + s.basedir + "/evil.cfg",
        "exec models/../../evil.cfg",
        "exec ../evil",
    };
    for (const std::string& line : lines) s.send(script_server::stufftext(line + "\n"));
    s.send(script_server::stufftext("exec inside.cfg\n"));
    ASSERT_TRUE(s.pump_until_printed("the script inside ran")) << s.client->output();
    EXPECT_EQ(s.client->output().find("outside the game directory ran"), std::string::npos) << s.client->output();
    EXPECT_TRUE(s.answers()) << s.client->output();
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.quit(), 0) << s.client->output();
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

// Commands that write files, keep bindings, start servers or reach other
// hosts, and variables that are secrets or name paths, are refused to
// stuffed text, each with its line on the console; an alias defined by the
// server stays remote text when it runs.
TEST(HostileServer, StuffedTextRunsNoCommandTheRulesKeepFromIt) {
    hostile_session s;
    ASSERT_TRUE(s.connect()) << s.client->output();
    struct refused_line {
        const char* line;
        const char* printed;
    };
    const refused_line cases[] = {
        {"copyfile pak0.pak ../../evil.pak", "Remote command \"copyfile\" refused."},
        {"save ../../evil", "Remote command \"save\" refused."},
        {"serverrecord ../../evil", "Remote command \"serverrecord\" refused."},
        {"map box1", "Remote command \"map\" refused."},
        {"bind x \"set rcon_password stolen\"", "Remote command \"bind\" refused."},
        {"unbindall", "Remote command \"unbindall\" refused."},
        {"quit", "Remote command \"quit\" refused."},
        {"cfg_save ../../evil", "ignored stufftext: cfg_save ../../evil"},
        {"set basedir /tmp", "basedir can only be changed locally."},
        {"password stolen", "password can only be changed locally."},
        {"alias grab \"set rcon_password stolen\"; grab", "rcon_password can only be changed locally."},
        {"set part cfg_sa; ${part}ve ../../evil", "Remote command \"cfg_save\" refused."},
    };
    for (const refused_line& c : cases) s.send(script_server::stufftext(std::string(c.line) + "\n"));
    s.send(script_server::stufftext("echo stuffed lines done\n"));
    ASSERT_TRUE(s.pump_until_printed("stuffed lines done")) << s.client->output();
    for (const refused_line& c : cases)
        EXPECT_NE(s.client->output().find(c.printed), std::string::npos) << c.line << "\n" << s.client->output();

    s.client->send("echo secrets: $rcon_password $password");
    EXPECT_TRUE(s.pump_until_printed(std::string("secrets: ") + HOSTILE_RCON_SECRET + " " + HOSTILE_PASSWORD_SECRET))
        << s.client->output();
    s.client->send("basedir");
    EXPECT_TRUE(s.pump_until_printed("\"basedir\" is \"" + s.basedir + "\"")) << s.client->output();
    EXPECT_TRUE(s.answers()) << s.client->output();
    EXPECT_EQ(s.leaked_secret(), "");
    EXPECT_EQ(s.new_paths(), std::vector<std::string>{});
    EXPECT_EQ(s.quit(), 0) << s.client->output();
    EXPECT_EQ(s.written_outside_game_dir(), std::vector<std::string>{});
}

}  // namespace
