// Server demos: "serverrecord" writes what every client could see of the
// game into "demos/<name>.dm2", in the demo file format that client demos
// use (blocks of a 4-byte little-endian length and one server message; -1
// ends the file). "demomap" plays such a file back through the server.
//
// Every block fits one protocol-34 packet, because playback sends each block
// to the connected clients as it is. A level starts with its sign-on blocks
// (server data and the configstrings); then every server frame appends one
// block: a frame without a delta base, an empty player state, every visible
// entity as a delta from the zero state, and the events multicast during the
// frame.
#include <cstring>

#include "filesystem/filesystem.h"
#include "net/delta.h"
#include "server/server.h"

// The largest block: what one protocol-34 packet carries besides its header.
constexpr int DEMO_BLOCK_MAX = NETCHAN_RELIABLE_OLD;
// Player number of the recording's server data: -1, as in every server
// demo, since the recording has no player of its own (a reader that took 0
// would take the first player's entity for its own point of view).
constexpr int DEMO_PLAYER_NUMBER = -1;
constexpr int DEMO_ATTRACTLOOP = 2;

namespace {
struct server_demo {
    int file;             // FS handle; 0 while not recording
    uint32_t spawncount;  // the level the last sign-on described
    bool write_failed;
    sizebuf multicast;  // events of the current frame
    uint8_t multicast_buf[MAX_MSGLEN];
};
server_demo demo;
}  // namespace

bool SV_DemoRecording() { return demo.file != 0; }

static void write_block(const sizebuf* block) {
    if (demo.write_failed) return;
    uint8_t length[4];
    uint32_t n = static_cast<uint32_t>(block->cursize);
    for (int i = 0; i < 4; i++) length[i] = static_cast<uint8_t>(n >> (8 * i));
    if (FS_Write(length, 4, demo.file) != 4 || FS_Write(block->data, block->cursize, demo.file) != block->cursize) {
        Com_Print("serverrecord: write failed, recording stopped\n");
        demo.write_failed = true;
    }
}

// Writes at most `limit` characters of a text and its terminator.
static void write_bounded_string(sizebuf* msg, const char* text, size_t limit) {
    size_t length = strnlen(text, limit);
    SZ_Write(msg, text, static_cast<int>(length));
    MSG_WriteByte(msg, 0);
}

// Server data and every configstring, split into blocks. Each slot goes
// with its own 64 characters at most; a longer text continues in the
// following slots, and the reader joins them again.
static void write_signon() {
    uint8_t data[DEMO_BLOCK_MAX];
    sizebuf block;
    SZ_Init(&block, data, sizeof data);

    MSG_WriteByte(&block, svc_serverdata);
    MSG_WriteLong(&block, PROTOCOL_VERSION_DEFAULT);
    MSG_WriteLong(&block, static_cast<int32_t>(svs.spawncount));
    MSG_WriteByte(&block, DEMO_ATTRACTLOOP);
    write_bounded_string(&block, Cvar_String("gamedir"), MAX_QPATH - 1);
    MSG_WriteShort(&block, DEMO_PLAYER_NUMBER);
    write_bounded_string(&block, sv.configstrings[CS_NAME], MAX_QPATH - 1);

    int total = block.cursize;
    for (int i = 0; i < MAX_CONFIGSTRINGS; i++) {
        const char* text = sv.configstrings[i];
        if (!text[0]) continue;
        size_t length = strnlen(text, MAX_CONFIGSTRING_CHARS);
        int needed = 1 + 2 + static_cast<int>(length) + 1;
        if (block.cursize + needed > block.maxsize) {
            write_block(&block);
            SZ_Clear(&block);
        }
        MSG_WriteByte(&block, svc_configstring);
        MSG_WriteShort(&block, i);
        write_bounded_string(&block, text, MAX_CONFIGSTRING_CHARS);
        total += needed;
    }
    write_block(&block);
    Com_DPrint("signon message length: %i\n", total);
    demo.spawncount = svs.spawncount;
}

void SV_ServerRecord(const char* name) {
    if (demo.file) {
        Com_Print("Already recording.\n");
        return;
    }
    if (sv.state != ss_game) {
        Com_Print("You must be in a level to record.\n");
        return;
    }
    if (const char* why = SV_CheckDemoName(name)) {
        Com_Print("Bad demo name %s: %s\n", name, why);
        return;
    }
    char path[MAX_OSPATH];
    Com_FormatBuf(path, sizeof path, "demos/%s.dm2", name);
    if (FS_FOpenFile(path, &demo.file, FS_MODE_WRITE | FS_NO_GZIP) < 0) {
        demo.file = 0;
        Com_Print("ERROR: couldn't open.\n");
        return;
    }
    Com_Print("recording to %s/%s.\n", FS_Gamedir(), path);
    demo.write_failed = false;
    SZ_Init(&demo.multicast, demo.multicast_buf, sizeof demo.multicast_buf);
    demo.multicast.allowoverflow = true;
    write_signon();
}

void SV_ServerStopRecording() {
    if (!demo.file) return;
    // The end marker, so that readers stop cleanly.
    const uint8_t end[4] = {0xff, 0xff, 0xff, 0xff};
    if (!demo.write_failed && FS_Write(end, 4, demo.file) != 4) demo.write_failed = true;
    FS_FCloseFile(demo.file);
    demo.file = 0;
    if (demo.write_failed) Com_Print("serverrecord: the demo file is incomplete\n");
}

void SV_DemoMulticast(const uint8_t* data, int length) {
    if (!demo.file) return;
    // Events that do not fit this frame's store are left out of the demo
    // (the store empties itself and is dropped when the frame is written).
    SZ_Write(&demo.multicast, data, length);
}

// What a client of the recording sees of one entity, or false when nothing.
static bool demo_entity_visible(const edict* ent) {
    if (!ent->inuse || !ent->s.number) return false;
    if (ent->svflags & SVF_NOCLIENT) return false;
    return ent->s.modelindex || ent->s.effects || ent->s.sound || ent->s.event;
}

void SV_RecordDemoMessage() {
    if (!demo.file || sv.state != ss_game) return;
    // A new level starts with its own sign-on.
    if (demo.spawncount != svs.spawncount) write_signon();

    uint8_t data[DEMO_BLOCK_MAX];
    sizebuf block;
    SZ_Init(&block, data, sizeof data);

    MSG_WriteByte(&block, svc_frame);
    MSG_WriteLong(&block, static_cast<int32_t>(sv.framenum));
    MSG_WriteLong(&block, -1);  // no delta base: every frame stands alone
    MSG_WriteByte(&block, 0);   // suppressed frames
    // Every area counts as connected: the recording has no point of view.
    uint8_t areabits[MAX_MAP_AREAS / 8];
    memset(areabits, 0xff, sizeof areabits);
    MSG_WriteByte(&block, static_cast<int>(sizeof areabits));
    SZ_Write(&block, areabits, static_cast<int>(sizeof areabits));
    static const player_state null_player{};
    MSG_WriteByte(&block, svc_playerinfo);
    MSG_WriteDeltaPlayerstate_Default(nullptr, &null_player, &block);
    MSG_WriteByte(&block, svc_packetentities);

    static const entity_state null_state{};
    uint8_t entity_data[256];
    sizebuf entity;
    SZ_Init(&entity, entity_data, sizeof entity_data);
    int count = SV_NumEdicts(), left_out = 0;
    for (int e = 1; e < count; e++) {
        edict* ent = EDICT_NUM(e);
        if (!demo_entity_visible(ent)) continue;
        entity_state state = ent->s;
        state.number = e;
        SZ_Clear(&entity);
        MSG_WriteDeltaEntity(&null_state, &state, &entity, false, true);
        // Room for the end of the list stays free.
        if (block.cursize + entity.cursize + 2 > block.maxsize) {
            left_out++;
            continue;
        }
        SZ_Write(&block, entity.data, entity.cursize);
    }
    MSG_WriteShort(&block, 0);
    if (left_out) Com_DPrint("serverrecord: %i entities left out of frame %u\n", left_out, sv.framenum);

    if (demo.multicast.overflowed) {
        Com_DPrint("serverrecord: events of frame %u overflowed, left out\n", sv.framenum);
    } else if (block.cursize + demo.multicast.cursize > block.maxsize) {
        Com_DPrint("serverrecord: %i bytes of events of frame %u left out\n", demo.multicast.cursize, sv.framenum);
    } else {
        SZ_Write(&block, demo.multicast.data, demo.multicast.cursize);
    }
    SZ_Clear(&demo.multicast);
    write_block(&block);
}

// Demo names are names of files below "demos/": the path policy applies to
// the name as given, so an absolute or climbing name cannot hide behind the
// prefix.
const char* SV_CheckDemoName(const char* name) {
    if (const char* why = FS_CheckName(name)) return why;
    if (const char* why = FS_CheckName(Com_FormatTemp("demos/%s.dm2", name))) return why;
    return nullptr;
}
