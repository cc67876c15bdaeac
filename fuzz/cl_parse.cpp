// The client's server message parser fed arbitrary bytes, in both protocols
// and through the compressed container. The first input byte sets the
// scene: bit 0 protocol 35 (else 34), bits 1-2 its minor version (1902 +
// n, 3 also 1904), bit 3 the level prepared (configstrings then register
// models, sounds, pictures and players at once), bit 4 a server demo plays.
// The rest is one message as a server sends it. A drop error is the
// parser's answer to bad input; anything else that goes wrong (a sanitizer
// report, a fatal exit, a number left out of its range) is a fault.
//
// Seeds: messages made with the project's own writers (server data of both
// protocols with each tail, configstrings, baselines and a protocol-34
// frame from the delta writers, sounds, texts, effects, and the same inside
// compressed containers), written into the corpus when the target starts.
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "client/client.h"
#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"
#include "tests/support/image_files.h"
#include "tests/unit/cm_maps.h"

namespace {

using fuzz_setup::check;

// A map with one door, so "*1" names a real inline model.
std::vector<uint8_t> door_map() {
    cm_maps::map m;
    cm_maps::add_room(m.world, 0, 0, 0, 256, 256, 128);
    m.inline_models.push_back({cm_maps::box(100, 100, 0, 140, 110, 96)});
    return cm_maps::build(m);
}

void setup() {
    fuzz_setup::make_game_tree();
    for (const char* file : {"players/male/tris.md2", "players/male/weapon.md2", "players/male/grunt.pcx",
                             "players/male/grunt_i.pcx", "players/cyborg/tris.md2", "players/cyborg/oni911.pcx",
                             "models/box.md2", "pics/hud.pcx"}) {
        // Pictures must decode: the null renderer checks them.
        bool picture = strstr(file, ".pcx") != nullptr;
        fuzz_setup::write_file(fuzz_setup::root + "/basekv/" + file, picture ? image_files::pcx(2, 2, {1, 2, 3, 4}) : "data");
    }
    Com_RegisterVariables();
    FS_InitFilesystem();
    CL_RegisterVariables();
    R_InstallNull();
    S_InstallNull();
    std::vector<uint8_t> map = door_map();
    uint32_t checksum = 0;
    CM_LoadMapFromBuffer("maps/door.bsp", map.data(), map.size(), &checksum);
}

// The scene of one input: a client connected to a server of the chosen
// protocol, its game state empty.
void reset(uint8_t scene) {
    Cbuf_Init();
    CL_ClearState();
    int protocol = scene & 1 ? PROTOCOL_VERSION_ENHANCED : PROTOCOL_VERSION_DEFAULT;
    int minor_step = (scene >> 1) & 3;
    netadr server{};
    server.type = NA_LOOPBACK;
    Netchan_Setup(NS_CLIENT, &cls.netchan, server, protocol, 0);
    cls.state = ca_connected;
    cls.serverProtocol = protocol;
    cls.protocolMinor = protocol == PROTOCOL_VERSION_ENHANCED ? PROTOCOL_MINOR_MIN + (minor_step > 2 ? 2 : minor_step) : 0;
    cls.demoplayback = 0;
    Com_StrCopy(cls.lastservername, "127.0.0.1:27910", sizeof cls.lastservername);
    cl.refresh_prepped = (scene >> 3) & 1;
    cl.attractloop = (scene >> 4) & 1;
}

// ---- seeds ----

struct writer {
    uint8_t data[8192];
    sizebuf buf;
    writer() { SZ_Init(&buf, data, sizeof data); }
    std::string bytes(uint8_t scene) const {
        return std::string(1, static_cast<char>(scene)) +
               std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(buf.cursize));
    }
};

std::string raw_deflate(const uint8_t* data, int length) {
    z_stream s{};
    deflateInit2(&s, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&s, static_cast<uLong>(length)) + 16, '\0');
    s.next_in = const_cast<Bytef*>(data);
    s.avail_in = static_cast<uInt>(length);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

void serverdata(sizebuf* m, int protocol, int attractloop, int playernum) {
    MSG_WriteByte(m, svc_serverdata);
    MSG_WriteLong(m, protocol);
    MSG_WriteLong(m, 3);
    MSG_WriteByte(m, attractloop);
    MSG_WriteString(m, "");
    MSG_WriteShort(m, playernum);
    MSG_WriteString(m, "The Door");
}

void game_state(sizebuf* m) {
    const char* strings[][2] = {{"0", "The Door"},        {"30", "8"},          {"29", "1"},
                                {"33", "maps/door.bsp"},  {"34", "*1"},         {"35", "models/box.md2"},
                                {"36", "#w_gun.md2"},     {"289", "misc/a.wav"}, {"545", "hud"},
                                {"1312", "Bob\\cyborg/oni911"}, {"1313", "Ann\\male/grunt"}, {"5", "xv 0 yv 0 hnum"}};
    for (auto& s : strings) {
        MSG_WriteByte(m, svc_configstring);
        MSG_WriteShort(m, atoi(s[0]));
        MSG_WriteString(m, s[1]);
    }
    entity_state e{};
    e.number = 3;
    e.modelindex = 2;
    e.origin[0] = 120;
    e.renderfx = RF_BEAM;
    e.old_origin[2] = 64;
    MSG_WriteByte(m, svc_spawnbaseline);
    MSG_WriteDeltaEntity(nullptr, &e, m, true, true);
}

void texts_and_effects(sizebuf* m) {
    MSG_WriteByte(m, svc_print);
    MSG_WriteByte(m, PRINT_CHAT);
    MSG_WriteString(m, "Bob: hello\n");
    MSG_WriteByte(m, svc_stufftext);
    MSG_WriteString(m, "cmd configstrings 3 0\n");
    MSG_WriteByte(m, svc_centerprint);
    MSG_WriteString(m, "ACTION!");
    MSG_WriteByte(m, svc_layout);
    MSG_WriteString(m, "xv 32 yv 8 picn hud");
    MSG_WriteByte(m, svc_inventory);
    for (int i = 0; i < MAX_ITEMS; i++) MSG_WriteShort(m, i & 7);
    MSG_WriteByte(m, svc_sound);
    MSG_WriteByte(m, 0x1f);
    MSG_WriteByte(m, 1);
    MSG_WriteByte(m, 200);
    MSG_WriteByte(m, 64);
    MSG_WriteByte(m, 20);
    MSG_WriteShort(m, 3 << 3 | 1);
    const float at[3] = {16, 32, 48};
    MSG_WritePos(m, at);
    MSG_WriteByte(m, svc_muzzleflash);
    MSG_WriteShort(m, 1);
    MSG_WriteByte(m, 0x81);
    MSG_WriteByte(m, svc_temp_entity);
    MSG_WriteByte(m, 40);
    MSG_WriteShort(m, 5);
    MSG_WriteByte(m, 8);
    MSG_WritePos(m, at);
    MSG_WriteDir(m, at);
    MSG_WriteByte(m, 0xe0);
    MSG_WriteShort(m, 30);
    MSG_WriteLong(m, 1000);
    MSG_WriteByte(m, svc_setting);
    MSG_WriteLong(m, 1);
    MSG_WriteLong(m, 2);
    MSG_WriteByte(m, svc_nop);
    MSG_WriteByte(m, svc_ignored);
}

// A protocol-34 snapshot as the server writes one: the frame header, the
// player state and one entity from its baseline.
void frame34(sizebuf* m) {
    MSG_WriteByte(m, svc_frame);
    MSG_WriteLong(m, 100);
    MSG_WriteLong(m, -1);
    MSG_WriteByte(m, 0);
    MSG_WriteByte(m, 1);
    MSG_WriteByte(m, 0xff);
    MSG_WriteByte(m, svc_playerinfo);
    player_state ps{};
    ps.pmove.origin[0] = 800;
    ps.fov = 90;
    ps.stats[STAT_HEALTH] = 100;
    MSG_WriteDeltaPlayerstate_Default(nullptr, &ps, m);
    MSG_WriteByte(m, svc_packetentities);
    entity_state e{};
    e.number = 3;
    e.modelindex = 2;
    e.origin[1] = 40;
    MSG_WriteDeltaEntity(nullptr, &e, m, true, true);
    MSG_WriteShort(m, 0);
}

std::vector<std::string> make_seeds() {
    std::vector<std::string> seeds;
    {
        writer w;  // protocol 34: entering a level
        serverdata(&w.buf, 34, 0, 1);
        game_state(&w.buf);
        seeds.push_back(w.bytes(0));
        seeds.push_back(w.bytes(0x08));
    }
    for (int minor : {1901, 1902, 1903, 1904, 1905}) {
        writer w;  // protocol 35 with each tail
        serverdata(&w.buf, 35, 0, 2);
        MSG_WriteByte(&w.buf, 0);
        MSG_WriteShort(&w.buf, minor);
        if (minor >= 1903) {
            MSG_WriteByte(&w.buf, 0);
            MSG_WriteByte(&w.buf, 1);
        }
        game_state(&w.buf);
        seeds.push_back(w.bytes(0x01 | (minor == 1903 ? 2 : 4)));
    }
    {
        writer w;  // a server demo of another protocol
        serverdata(&w.buf, 26, 1, -1);
        seeds.push_back(w.bytes(0x10));
    }
    {
        writer w;
        texts_and_effects(&w.buf);
        seeds.push_back(w.bytes(0x08));
        seeds.push_back(w.bytes(0x11));
    }
    {
        writer w;
        frame34(&w.buf);
        seeds.push_back(w.bytes(0));
    }
    {
        // The game state and the texts inside a compressed container, and
        // a container inside one (refused).
        writer inner;
        game_state(&inner.buf);
        texts_and_effects(&inner.buf);
        std::string packed = raw_deflate(inner.data, inner.buf.cursize);
        writer w;
        MSG_WriteByte(&w.buf, svc_zpacket);
        MSG_WriteShort(&w.buf, static_cast<int>(packed.size()));
        MSG_WriteShort(&w.buf, inner.buf.cursize);
        SZ_Write(&w.buf, packed.data(), static_cast<int>(packed.size()));
        MSG_WriteByte(&w.buf, svc_nop);
        seeds.push_back(w.bytes(0x09));
        std::string twice = raw_deflate(w.data, w.buf.cursize);
        writer outer;
        MSG_WriteByte(&outer.buf, svc_zpacket);
        MSG_WriteShort(&outer.buf, static_cast<int>(twice.size()));
        MSG_WriteShort(&outer.buf, w.buf.cursize);
        SZ_Write(&outer.buf, twice.data(), static_cast<int>(twice.size()));
        seeds.push_back(outer.bytes(0x01));
    }
    return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::write_seeds(*argc, *argv, make_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = false;
    if (!ready) {
        setup();
        ready = true;
    }
    // One datagram (or one demo block) at most.
    if (size < 1 || size > CL_NET_MESSAGE_BYTES + 1) return 0;
    reset(data[0]);
    static uint8_t buffer[CL_NET_MESSAGE_BYTES];
    memcpy(buffer, data + 1, size - 1);
    sizebuf msg;
    SZ_Init(&msg, buffer, sizeof buffer);
    msg.cursize = static_cast<int>(size - 1);
    try {
        // Stuffed text stays queued (the next reset drops it): how remote
        // text runs is the exec target's; server data runs the queue itself.
        CL_ParseServerMessage(&msg);
    } catch (const com_abort&) {
        // A drop error or a disconnect: the parser refused the message.
    }
    // What the parser keeps stays within its tables.
    check(cl.playernum >= -1 && cl.playernum < MAX_CLIENTS);
    check(cl.maxclients >= 0 && cl.maxclients <= MAX_CLIENTS);
    check(memchr(cl.layout, 0, sizeof cl.layout) != nullptr);
    check(memchr(cls.mapname, 0, sizeof cls.mapname) != nullptr);
    check(reinterpret_cast<const char*>(cl.configstrings)[sizeof cl.configstrings - 1] == 0);
    return 0;
}
