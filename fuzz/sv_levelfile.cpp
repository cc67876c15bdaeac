// Fuzzes the server's level file reader: arbitrary bytes as the working
// slot's "<map>.sv2" (the configstrings and the area portal states) of a
// loaded map with five areas joined by six portals, one of them closing a
// loop. What the reader accepts must restore the bytes as they are (the
// table ending in a terminator), the areas must be connected exactly as the
// open portals join them, and a client entering the restored level must get
// through the handshake: every reply fits its channel and each round of
// configstrings moves on.
//
// Seeds are level files written by the server's own writer after spawns with
// different configstrings and portal states.
#include <cstring>
#include <string>
#include <vector>

#include "filesystem/filesystem.h"
#include "fuzz/fuzz_setup.h"
#include "fuzz/server_fuzz.h"
#include "tests/unit/cm_maps.h"

namespace {

using fuzz_setup::check;

constexpr int AREAS = 6;  // area 0 (solid) and the five rooms
struct portal_link {
    int portal, a, b;
};
constexpr portal_link PORTALS[] = {{1, 1, 2}, {2, 2, 3}, {3, 3, 4}, {4, 4, 5}, {5, 5, 1}, {6, 2, 4}};

// Five closed rooms in a row; each is one area, the portals join them as
// listed whatever the walls say (the area lumps alone decide).
std::vector<uint8_t> five_rooms() {
    cm_maps::map m;
    for (int i = 0; i < 5; i++) {
        float x0 = static_cast<float>(i * 512);
        cm_maps::add_room(m.world, x0, 0, 0, x0 + 256, 256, 128);
        m.regions.push_back(cm_maps::region{{x0, 0, 0}, {x0 + 256, 256, 128}, i + 1, i});
    }
    for (const portal_link& p : PORTALS) m.portals.push_back(cm_maps::portal{p.portal, p.a, p.b});
    return cm_maps::build(m);
}

std::string level_path() { return fuzz_setup::root + "/basekv/save/current/fuzz.sv2"; }

// The configstrings a spawn of the map sets.
void spawn_configstrings() {
    memset(sv.configstrings, 0, sizeof sv.configstrings);
    Com_StrCopy(sv.configstrings[CS_NAME], "Five Rooms", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(sv.configstrings[CS_MODELS + 1], "maps/fuzz.bsp", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(sv.configstrings[CS_MAPCHECKSUM], "12345", MAX_CONFIGSTRING_CHARS);
    Com_StrCopy(sv.configstrings[CS_AIRACCEL], "0", MAX_CONFIGSTRING_CHARS);
}

void set_portals(int open_mask) {
    for (const portal_link& p : PORTALS) CM_SetAreaPortalState(p.portal, (open_mask >> p.portal) & 1);
}

std::vector<std::string> level_seeds() {
    std::vector<std::string> seeds;
    sv.state = ss_loading;  // configstrings set while loading go to nobody
    auto add = [&]() {
        if (!SV_WriteLevelFile()) abort();
        seeds.push_back(fuzz_setup::read_file(level_path()));
    };
    spawn_configstrings();
    set_portals(0);
    add();
    // A status bar program that runs on over several slots, models, sounds
    // and pictures, a light style, two portals open.
    SV_SetConfigstring(CS_STATUSBAR,
                       "yb -24 xv 0 hnum xv 50 pic 0 if 2 xv 100 anum xv 150 pic 2 endif "
                       "if 4 xv 200 rnum xv 250 pic 4 endif yb -50 if 7 xv 0 pic 7 xv 26 yb -42 stat_string 8 endif");
    for (int i = 2; i < 12; i++) SV_SetConfigstring(CS_MODELS + i, Com_FormatTemp("*%i", i - 1));
    SV_SetConfigstring(CS_SOUNDS + 1, "weapons/rocklf1a.wav");
    SV_SetConfigstring(CS_IMAGES + 1, "i_health");
    SV_SetConfigstring(CS_LIGHTS, "abcdefghijklmnopqrrqponmlkjihgfedcba");
    set_portals((1 << 1) | (1 << 4));
    add();
    // Every portal open; a name of the full slot length; the last slot used.
    Com_StrCopy(sv.configstrings[CS_NAME], std::string(MAX_CONFIGSTRING_CHARS - 1, 'n').c_str(),
                MAX_CONFIGSTRING_CHARS);
    SV_SetConfigstring(MAX_CONFIGSTRINGS - 1, "the last slot");
    set_portals(0x7e);
    add();
    spawn_configstrings();
    set_portals(0);
    sv.state = ss_game;
    return seeds;
}

// Which areas the open portals join, by a plain search from `from`.
std::vector<bool> reachable(int from, const int32_t* open) {
    std::vector<bool> seen(AREAS, false);
    std::vector<int> todo{from};
    seen[size_t(from)] = true;
    while (!todo.empty()) {
        int a = todo.back();
        todo.pop_back();
        for (const portal_link& p : PORTALS) {
            if (!open[p.portal]) continue;
            int other = p.a == a ? p.b : p.b == a ? p.a : -1;
            if (other < 0 || seen[size_t(other)]) continue;
            seen[size_t(other)] = true;
            todo.push_back(other);
        }
    }
    return seen;
}

void check_areas(const uint8_t* portal_bytes) {
    int32_t open[MAX_PORTAL_STATES];
    for (int i = 0; i < MAX_PORTAL_STATES; i++) {
        const uint8_t* b = portal_bytes + i * 4;
        open[i] = static_cast<int32_t>(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
    }
    for (int a = 1; a < AREAS; a++) {
        std::vector<bool> seen = reachable(a, open);
        uint8_t bits[MAX_AREA_BYTES];
        int bytes = CM_WriteAreaBits(bits, a);
        check(bytes == (AREAS + 7) / 8);
        for (int b = 1; b < AREAS; b++) {
            check(CM_AreasConnected(a, b) == (seen[size_t(b)] ? 1 : 0));
            check(((bits[b >> 3] >> (b & 7)) & 1) == (seen[size_t(b)] ? 1 : 0));
        }
    }
}

// The start the reply's closing "cmd configstrings" asks for next, or
// MAX_CONFIGSTRINGS when it moves on to the baselines. The closing command
// is the last text of the reply.
int next_configstring_start(const sizebuf& message) {
    std::string text(reinterpret_cast<const char*>(message.data), static_cast<size_t>(message.cursize));
    const std::string baselines = std::string("cmd baselines 1 0\n") + '\0';
    if (text.size() >= baselines.size() && text.compare(text.size() - baselines.size(), baselines.size(), baselines) == 0)
        return MAX_CONFIGSTRINGS;
    const std::string ask = "cmd configstrings 1 ";
    size_t at = text.rfind(ask);
    check(at != std::string::npos);
    char* end = nullptr;
    long next = strtol(text.c_str() + at + ask.size(), &end, 10);
    check(end == text.c_str() + text.size() - 2 && end[0] == '\n');
    return static_cast<int>(next);
}

// A client enters the restored level: "new", every round of configstrings,
// the baselines. Each reply fits the channel and each round moves on.
void check_handshake() {
    client_slot* cl = server_fuzz::connect(0);
    server_fuzz::client_command(cl, "new");
    check(!cl->netchan.message.overflowed && cl->state == cs_connected);
    int start = 0;
    while (start < MAX_CONFIGSTRINGS) {
        cl = server_fuzz::connect(0);
        server_fuzz::client_command(cl, Com_FormatTemp("configstrings 1 %i", start));
        check(!cl->netchan.message.overflowed && cl->state == cs_connected);
        int next = next_configstring_start(cl->netchan.message);
        check(next > start);
        start = next;
    }
    cl = server_fuzz::connect(0);
    server_fuzz::client_command(cl, "baselines 1 0");
    check(!cl->netchan.message.overflowed && cl->state == cs_connected);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    fuzz_setup::make_game_tree();
    std::vector<uint8_t> map = five_rooms();
    fuzz_setup::write_file(fuzz_setup::root + "/basekv/maps/fuzz.bsp", std::string(map.begin(), map.end()));
    // The game module's half of the level; the engine reads its own half.
    fuzz_setup::write_file(fuzz_setup::root + "/basekv/save/current/fuzz.sav", "");
    FS_InitFilesystem();
    server_fuzz::start("fuzz", ss_game);
    uint32_t checksum = 0;
    sv.models[1] = CM_LoadMap("maps/fuzz.bsp", false, &checksum);
    fuzz_setup::write_seeds(*argc, *argv, level_seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    fuzz_setup::write_file(level_path(), std::string(reinterpret_cast<const char*>(data), size));
    FS_FlushListingCache();  // written behind the filesystem's back
    spawn_configstrings();
    set_portals(0);
    bool read = false;
    try {
        read = SV_ReadLevelFile();
    } catch (const com_abort&) {
        __builtin_trap();  // a damaged file is refused, never an error that ends the game
    }
    check(read == (SV_CheckLevelFile(static_cast<int>(size)) == nullptr));
    if (!read) return 0;

    // The table as the file holds it, ending in a terminator.
    constexpr size_t table = sizeof sv.configstrings;
    check(memcmp(sv.configstrings, data, table - 1) == 0);
    check(sv.configstrings[MAX_CONFIGSTRINGS - 1][MAX_CONFIGSTRING_CHARS - 1] == 0);
    check_areas(data + table);
    try {
        check_handshake();
    } catch (const com_abort&) {
        __builtin_trap();  // what a client asks for never raises an error
    }
    return 0;
}
