// The server's readers of outside input: the connectionless handler and the
// client command stream of a spawned or an entering client, fed arbitrary
// bytes. The first input byte chooses which; the rest is the packet (after
// the -1 marker for connectionless ones, after the channel header for the
// stream).
//
// Seeds: text seeds for the connectionless handler in fuzz/seeds/sv_packets/;
// the stream's seeds (the handshake's commands, a user info) are written by
// the message writer when the target starts.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"
#include "net/netchan.h"
#include "server/server.h"

namespace {

// The server steps through entities by edict_size, which setup takes from this struct, so the
// edict has to stay its first member.
struct fuzz_entity {
    edict e;
};
fuzz_entity entities[8];
gclient clients[8];
game_export exports;
constexpr int SLOTS = 4;

void nothing() {}
void spawn(const char*, const char*, const char*) {}
void path(const char*) {}
void write_game(const char*, int32_t) {}
// Returning 1 accepts the player. The entity number picks the client record, so it relies on the
// numbering done in setup and must stay below the size of clients.
int32_t connect(edict* e, char*) {
    e->client = &clients[e->s.number];
    return 1;
}
void edict_call(edict*) {}
void userinfo(edict*, char*) {}
void think(edict*, usercmd*) {}

void setup() {
    Com_InitCommandCore();
    sys_console_output = false;  // the log of a run would only slow it down
    NET_Init();
    Netchan_Init();
    Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
    SV_Init();
    Cvar_FullSet("maxclients", "4", CV_SERVERINFO | CV_LATCH_GAME);
    Cvar_Set("rcon_password", "fuzz");
    svs.initialized = true;
    svs.clients = static_cast<client_slot*>(Z_TagMalloc(sizeof(client_slot) * SLOTS, TAG_CLIENTS));
    memset(svs.clients, 0, sizeof(client_slot) * SLOTS);
    svs.num_client_entities = SLOTS * MAX_EDICTS;
    svs.client_entities =
        static_cast<entity_state*>(Z_TagMalloc(sizeof(entity_state) * svs.num_client_entities, TAG_CLIENTS));
    exports.apiversion = GAME_API_VERSION;
    exports.Init = exports.Shutdown = exports.RunFrame = exports.ServerCommand = nothing;
    exports.SpawnEntities = spawn;
    exports.WriteGame = write_game;
    exports.ReadGame = exports.WriteLevel = exports.ReadLevel = path;
    exports.ClientConnect = connect;
    exports.ClientBegin = exports.ClientDisconnect = exports.ClientCommand = edict_call;
    exports.ClientUserinfoChanged = userinfo;
    exports.ClientThink = think;
    exports.edicts = &entities[0].e;
    exports.edict_size = sizeof(fuzz_entity);
    exports.num_edicts = SLOTS + 1;
    ge = &exports;
    for (int i = 0; i <= SLOTS; i++) entities[i].e.s.number = i;
    sv.state = ss_game;
    Com_StrCopy(sv.name, "fuzz", sizeof sv.name);
    Com_StrCopy(sv.configstrings[CS_NAME], "fuzz", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(sv.configstrings[CS_MODELS + 1], "maps/fuzz.bsp", MAX_CONFIGSTRING_CHARS);
    // A baseline as the spawn builds it: the state of an entity in use, with
    // its own number (the delta writer refuses entity 0).
    entities[3].e.inuse = 1;
    entities[3].e.s.modelindex = 2;
    sv.baselines[3] = entities[3].e.s;
    SZ_Init(&sv.multicast, sv.multicast_buf, sizeof sv.multicast_buf);
}

// Slot 0: a spawned client from 127.0.0.1:27901; slot 1 only connected.
void reset_clients() {
    for (int i = 0; i < SLOTS; i++) {
        client_slot* cl = &svs.clients[i];
        // Comes before the memset, which would wipe the slot's record of a download still open
        // from the previous input.
        SV_CloseDownload(cl);
        memset(cl, 0, sizeof *cl);
    }
    netadr from{};
    from.type = NA_IP;
    from.ip[0] = 127, from.ip[3] = 1;
    from.port = 0x3d6d;
    for (int i = 0; i < 2; i++) {
        client_slot* cl = &svs.clients[i];
        cl->edict = &entities[i + 1].e;
        // These slots are filled in directly, without the connect callback, so the link from edict
        // to client is made here.
        cl->edict->client = &clients[i + 1];
        // Both channels share one address; the last argument, 0 or 1, is what tells them apart.
        Netchan_Setup(NS_SERVER, &cl->netchan, from, PROTOCOL_VERSION_DEFAULT, i);
        SZ_Init(&cl->datagram, cl->datagram_buf, sizeof cl->datagram_buf);
        // A full datagram must not raise an error here, because the handler in
        // LLVMFuzzerTestOneInput traps on one.
        cl->datagram.allowoverflow = 1;
        cl->state = i == 0 ? cs_spawned : cs_connected;
        cl->lastframe = -1;
        Com_StrCopy(cl->userinfo, "\\name\\fuzzer", sizeof cl->userinfo);
        Com_StrCopy(cl->name, "fuzzer", sizeof cl->name);
    }
}

// A stream packet for the entering client (first byte '4') or the spawned
// one ('1'): each command as the client's message writer sends it.
std::string stream_seed(char which, const std::vector<std::pair<int, std::string>>& commands) {
    uint8_t buf[MAX_MSGLEN];
    sizebuf msg;
    SZ_Init(&msg, buf, sizeof buf);
    MSG_WriteByte(&msg, which);
    for (const auto& [op, text] : commands) {
        MSG_WriteByte(&msg, op);
        if (op != clc_nop) MSG_WriteString(&msg, text.c_str());
    }
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(msg.cursize));
}

std::vector<std::string> stream_seeds() {
    return {
        stream_seed('4', {{clc_stringcmd, "new"}}),
        stream_seed('4', {{clc_stringcmd, "configstrings 0 0"}}),
        stream_seed('4', {{clc_stringcmd, "baselines 0 0"}, {clc_stringcmd, "begin 0"}}),
        stream_seed('1', {{clc_userinfo, "\\name\\renamed\\rate\\25000\\msg\\1"}, {clc_nop, ""}}),
        stream_seed('1', {{clc_stringcmd, "download maps/fuzz.bsp"}, {clc_stringcmd, "nextdl"}}),
        stream_seed('1', {{clc_stringcmd, "info"}, {clc_stringcmd, "disconnect"}}),
    };
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::write_seeds(*argc, *argv, stream_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    // The selector byte is required. The upper limit leaves room for the marker: the
    // connectionless path writes size + 3 bytes, at most MAX_MSGLEN - 5, into buf.
    if (size < 1 || size > MAX_MSGLEN - 8) return 0;
    reset_clients();
    uint8_t buf[MAX_MSGLEN];
    sizebuf msg;
    SZ_Init(&msg, buf, sizeof buf);
    // Remainder 1 is the client stream; 0 and 2 are both connectionless and differ only in the
    // sender's address.
    int which = data[0] % 3;
    netadr from = svs.clients[0].netchan.remote_address;
    if (which == 2) from.ip[3] = 2;  // a remote address (challenge rules apply)
    try {
        if (which == 1) {
            memcpy(buf, data + 1, size - 1);
            msg.cursize = static_cast<int>(size - 1);
            MSG_BeginReading(&msg);
            // Bit 2 of the selector picks the slot: byte 1 gives the spawned client, while byte 4
            // (4 % 3 is 1, bit set) gives the one only connected.
            SV_ReadClientMessage(&svs.clients[data[0] & 4 ? 1 : 0], &msg);
            SV_SendClientMessages();
        } else {
            memset(buf, 0xff, 4);
            memcpy(buf + 4, data + 1, size - 1);
            // Four marker bytes plus size - 1 of input: a 10-byte input makes a 13-byte packet.
            msg.cursize = static_cast<int>(size + 3);
            SV_ConnectionlessPacket(from, &msg);
        }
    } catch (const com_abort&) {
        // No client input may raise an error.
        __builtin_trap();
    }
    return 0;
}
