// Fuzzes the server's demo playback: arbitrary bytes as "demos/fuzz.dm2",
// played by a demo level to a client on the loopback queue, one block per
// server frame. The playback must follow the file's blocks exactly (as read
// here on their own): each block that fits a packet goes out whole as the
// frame's packet, a block too large for the packet leaves the packet empty,
// the playback completes at the end marker or at the end of the data, and a
// block length beyond the message limit ends it with a drop error. However
// it ends, the file handle is given back.
//
// Seeds are recordings made by the server's own recorder ("serverrecord")
// of a few frames of a level with entities, events and long configstrings.
#include <cstring>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"
#include "fuzz/server_fuzz.h"

namespace {

using fuzz_setup::check;

std::string demo_path(const char* name) { return fuzz_setup::root + "/basekv/demos/" + name + ".dm2"; }

// Records `frames` frames of a level whose entities 3.. (`moving` of them)
// change every frame, with `events` bytes of events in each frame.
std::string record(int frames, int moving, int events) {
    sv.state = ss_game;
    Com_SetServerState(sv.state);
    memset(sv.configstrings, 0, sizeof sv.configstrings);
    SV_SetConfigstring(CS_NAME, "Recorded Level");
    SV_SetConfigstring(CS_MODELS + 1, "maps/fuzz.bsp");
    SV_SetConfigstring(CS_STATUSBAR, std::string(150, 's').c_str());
    for (int i = 2; i < 40; i++) SV_SetConfigstring(CS_MODELS + i, Com_FormatTemp("models/m%i/tris.md2", i));
    server_fuzz::exports.num_edicts = 3 + moving;
    SV_ServerRecord("seed");
    for (int f = 0; f < frames; f++) {
        sv.framenum = static_cast<uint32_t>(f + 1);
        for (int e = 3; e < 3 + moving; e++) {
            edict* ent = &server_fuzz::entities[e].e;
            ent->inuse = 1;
            ent->s.modelindex = e;
            ent->s.origin[0] = static_cast<float>(f * 16 + e);
            ent->s.angles[1] = static_cast<float>(f * 10);
            ent->s.frame = f;
            ent->s.event = (f + e) % 3 == 0 ? 1 : 0;
        }
        std::vector<uint8_t> event(static_cast<size_t>(events), static_cast<uint8_t>(f));
        if (events) SV_DemoMulticast(event.data(), events);
        SV_RecordDemoMessage();
    }
    SV_ServerStopRecording();
    for (int e = 3; e < server_fuzz::ENTITIES; e++) server_fuzz::entities[e].e = edict{};
    for (int e = 0; e < server_fuzz::ENTITIES; e++) server_fuzz::entities[e].e.s.number = e;
    server_fuzz::exports.num_edicts = server_fuzz::SLOTS + 1;
    std::string bytes = fuzz_setup::read_file(demo_path("seed"));
    std::filesystem::remove(demo_path("seed"));
    return bytes;
}

std::vector<std::string> demo_seeds() {
    std::vector<std::string> seeds;
    seeds.push_back(record(3, 2, 0));
    seeds.push_back(record(6, 20, 40));
    // A recording cut off inside its last block, without the end marker.
    std::string cut = record(2, 4, 8);
    seeds.push_back(cut.substr(0, cut.size() - 10));
    return seeds;
}

// How playback should go, read from the bytes alone: the blocks played,
// then whether the file ends (marker or end of data) or fails.
struct expected_playback {
    std::vector<std::string> blocks;
    bool fails = false;
};

expected_playback expect(const std::string& bytes) {
    expected_playback out;
    size_t at = 0;
    for (;;) {
        if (bytes.size() - at < 4) return out;
        uint32_t n = 0;
        for (int i = 0; i < 4; i++) n |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
        at += 4;
        int32_t length = static_cast<int32_t>(n);
        if (length == -1) return out;
        if (length < 0 || length > MAX_MSGLEN) {
            out.fails = true;
            return out;
        }
        if (bytes.size() - at < static_cast<size_t>(length)) return out;
        out.blocks.push_back(bytes.substr(at, static_cast<size_t>(length)));
        at += static_cast<size_t>(length);
    }
}

// The payload of the one packet the server sent the client since the last
// call (the channel header taken off).
std::string sent_payload() {
    uint8_t data[MAX_MSGLEN + 16];
    sizebuf message;
    SZ_Init(&message, data, sizeof data);
    netadr from;
    check(NET_GetPacket(NS_CLIENT, &from, &message) == 1);
    check(message.cursize >= NETCHAN_HEADER);
    std::string payload(reinterpret_cast<const char*>(data) + NETCHAN_HEADER,
                        static_cast<size_t>(message.cursize - NETCHAN_HEADER));
    check(NET_GetPacket(NS_CLIENT, &from, &message) == 0);  // one packet a frame
    return payload;
}

void check_handles_free() {
    int handles[MAX_FILE_HANDLES];
    for (int& h : handles) check(FS_FOpenFile("demos/fuzz.dm2", &h, FS_MODE_READ) >= 0);
    for (int h : handles) FS_FCloseFile(h);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::make_game_tree();
    FS_InitFilesystem();
    server_fuzz::start("fuzz.dm2", ss_demo);
    fuzz_setup::write_seeds(*argc, *argv, demo_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    std::string bytes(reinterpret_cast<const char*>(data), size);
    fuzz_setup::write_file(demo_path("fuzz"), bytes);
    FS_FlushListingCache();  // written behind the filesystem's back
    expected_playback expected = expect(bytes);

    sv.state = ss_demo;
    Com_SetServerState(sv.state);
    Com_StrCopy(sv.name, "fuzz.dm2", sizeof sv.name);
    Cvar_Set("nextserver", "");
    client_slot* cl = server_fuzz::connect(0, true);
    try {
        server_fuzz::client_command(cl, "new");
    } catch (const com_abort&) {
        __builtin_trap();  // the file is there: playback opens
    }

    // Room for a block behind the channel header in one packet.
    const int room = Netchan_PacketSize(&cl->netchan) - NETCHAN_HEADER;
    const uint32_t level = svs.spawncount;
    bool failed = false;
    for (size_t frame = 0; frame <= expected.blocks.size(); frame++) {
        try {
            SV_SendClientMessages();
        } catch (const com_abort&) {
            failed = true;
            // Only a bad block length after every good block ends it so.
            check(expected.fails && frame == expected.blocks.size());
            break;
        }
        std::string payload = sent_payload();
        if (frame < expected.blocks.size()) {
            const std::string& block = expected.blocks[frame];
            check(payload == (static_cast<int>(block.size()) <= room ? block : std::string()));
            check(svs.spawncount == level);  // still playing
        } else {
            check(payload.empty());
            check(svs.spawncount != level);  // completed: on to the next level
        }
    }
    check(failed == expected.fails);
    Cbuf_Init();  // the "killserver" the completion queued
    check_handles_free();
    return 0;
}
