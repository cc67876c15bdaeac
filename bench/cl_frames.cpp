// Client figures: parsing one snapshot of about 1,400 bytes with 64
// entities (each coded against its baseline, the player state from nothing)
// in both protocols, and one prediction pass with 10 unacknowledged commands
// on the sample map "pool" (walking up its stairs), without and with solid
// entities in the frame. Prints the figures; nothing here asserts a time.
#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "mapc.h"
#include "tests/unit/cl_test_util.h"

namespace {

using namespace cl_test;

constexpr int SNAPSHOT_ENTITIES = 64;

// The snapshot: 64 moving, turning, animated entities in view.
std::vector<uint8_t> snapshot_bytes(int protocol, int* extrabits) {
    static entity_state baselines[MAX_EDICTS];
    frame_spec f;
    f.serverframe = 1000;
    f.baselines = baselines;
    f.areabits.assign(4, 0xFF);
    player_state& ps = f.ps;
    ps.pmove.origin[0] = 800, ps.pmove.origin[1] = -1200, ps.pmove.origin[2] = 192;
    ps.pmove.velocity[0] = 2400, ps.pmove.velocity[1] = -800;
    ps.pmove.gravity = 800;
    ps.pmove.pm_flags = PMF_ON_GROUND;
    ps.viewangles[0] = 10, ps.viewangles[1] = 135;
    ps.viewoffset[2] = 22;
    ps.gunoffset[0] = 1, ps.gunangles[1] = 2;
    ps.gunindex = 3, ps.gunframe = 7;
    ps.fov = 90;
    for (int i = 0; i < 16; i++) ps.stats[i] = static_cast<int16_t>(i * 37);
    for (int n = 1; n <= SNAPSHOT_ENTITIES; n++) {
        entity_state& b = baselines[n];
        b.number = n;
        b.modelindex = 1 + n % 40;
        b.origin[0] = n * 40.0f, b.origin[1] = -300, b.origin[2] = 24;
        entity_state e = b;
        e.origin[0] += 13.5f, e.origin[1] += n * 3.0f, e.origin[2] += 0.5f;
        e.angles[1] = n * 5.0f;
        e.angles[0] = 10;
        e.frame = n * 3;
        e.skinnum = n % 4;
        e.effects = n % 3 ? 0x10 : 0;
        e.renderfx = n % 5 ? 0 : 0x40;
        e.solid = 2 | (3 << 5) | (8 << 10);
        e.sound = n % 7;
        if (n % 3 == 0) e.old_origin[0] = e.origin[0] - 8;  // sent for entities entering view
        f.ents.push_back(e);
    }
    for (int n = 1; n <= SNAPSHOT_ENTITIES; n++) cl_entities[n].baseline = baselines[n];
    message m;
    *extrabits = protocol == PROTOCOL_VERSION_ENHANCED ? write_frame35(&m.buf, f) : (write_frame34(&m.buf, f), 0);
    return std::vector<uint8_t>(m.data, m.data + m.buf.cursize);
}

void BM_ParseSnapshot(benchmark::State& state) {
    int protocol = static_cast<int>(state.range(0));
    fresh_client(ca_connected, protocol, 1904);
    int extrabits = 0;
    std::vector<uint8_t> bytes = snapshot_bytes(protocol, &extrabits);
    message m;
    SZ_Write(&m.buf, bytes.data(), static_cast<int>(bytes.size()));
    for (auto _ : state) {
        m.rewind();
        CL_ParseFrame(&m.buf, extrabits);
        benchmark::DoNotOptimize(cl.frame.num_entities);
    }
    if (cl.frame.num_entities != SNAPSHOT_ENTITIES || !cl.frame.valid) state.SkipWithError("the snapshot did not parse");
    state.counters["bytes"] = static_cast<double>(bytes.size() + 1);  // with the command byte
    state.counters["entities"] = cl.frame.num_entities;
}

// The pool map, loaded into the collision model once.
bool load_pool() {
    static bool loaded = false;
    if (loaded) return true;
    std::ifstream in(std::string(T2_MAPS_DIR) + "/pool.map", std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bsp;
    std::string error;
    if (!mapc_compile(source, "pool", bsp, error)) return false;
    uint32_t checksum = 0;
    CM_LoadMapFromBuffer("maps/pool.bsp", bsp.data(), bsp.size(), &checksum);
    loaded = true;
    return true;
}

void BM_PredictMovement(benchmark::State& state) {
    fresh_client(ca_active);
    if (!load_pool()) {
        state.SkipWithError("pool did not compile");
        return;
    }
    Com_StrCopy(cl.configstrings[CS_MODELS + 1], "maps/pool.bsp", MAX_CONFIGSTRING_CHARS);
    // Walking towards the stairs of 16-unit steps, 10 commands unacknowledged.
    pmove_state& s = cl.frame.playerstate.pmove;
    s.origin[0] = -40 * 8, s.origin[1] = 208 * 8, s.origin[2] = 24 * 8;
    s.velocity[0] = 300 * 8;
    s.gravity = 800;
    s.pm_flags = PMF_ON_GROUND;
    cl.frame.valid = 1;
    // Solid boxes in the frame, standing about the room.
    int solids = static_cast<int>(state.range(0));
    cl.frame.parse_entities = 0;
    cl.frame.num_entities = solids;
    for (int i = 0; i < solids; i++) {
        entity_state& e = cl_parse_entities[i];
        e = entity_state{};
        e.number = i + 2;
        e.modelindex = 255;
        e.origin[0] = -600 + (i % 8) * 150.0f, e.origin[1] = -400 + (i / 8) * 150.0f, e.origin[2] = 24;
        e.solid = 2 | (3 << 5) | (8 << 10);
    }
    cls.netchan.incoming_acknowledged = 100;
    cls.netchan.outgoing_sequence = 111;
    for (uint32_t seq = 101; seq <= 110; seq++) {
        usercmd& c = cl.cmds[seq & CMD_MASK];
        c = usercmd{};
        c.msec = 16;
        c.forwardmove = 300;
    }
    for (auto _ : state) {
        CL_PredictMovement();
        benchmark::DoNotOptimize(cl.predicted_origin[0]);
    }
    state.counters["commands"] = 10;
    state.counters["solid_entities"] = solids;
}

}  // namespace

BENCHMARK(BM_ParseSnapshot)->Arg(34)->Arg(35);
BENCHMARK(BM_PredictMovement)->Arg(0)->Arg(32);
