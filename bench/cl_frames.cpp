// Client figures: parsing one snapshot of about 1,400 bytes with 64
// entities (each coded against its baseline, the player state from nothing)
// in both protocols; one prediction pass with 10 unacknowledged commands
// on the sample map "pool" (walking up its stairs), without and with solid
// entities in the frame; and the client's whole frame on "arena" with 32
// other players running in view. Prints the figures; nothing here asserts a
// time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "mapc.h"
#include "platform/platform.h"
#include "tests/unit/cl_test_util.h"
#include "world/world.h"

// Counts the allocations made while `counting` is set: the client's frame
// must make none.
namespace {
bool counting;
long allocations;
}  // namespace

void* operator new(size_t size) {
    if (counting) allocations++;
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
// GCC takes the free inside the replaced operators for a mismatch.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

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

// A sample map compiled from tools/maps/<name>.map and loaded into the
// collision model as "maps/<name>.bsp" (again only when another was loaded
// since).
bool load_map(const std::string& name) {
    const std::string loaded_name = "maps/" + name + ".bsp";
    if (loaded_name == CM_MapName()) return true;
    std::ifstream in(std::string(T2_MAPS_DIR) + "/" + name + ".map", std::ios::binary);
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bsp;
    std::string error;
    if (!mapc_compile(source, name, bsp, error)) return false;
    uint32_t checksum = 0;
    CM_LoadMapFromBuffer(loaded_name.c_str(), bsp.data(), bsp.size(), &checksum);
    return true;
}

void BM_PredictMovement(benchmark::State& state) {
    fresh_client(ca_active);
    if (!load_map("pool")) {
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

// ---------------------------------------------------------------------------
// The whole client frame with 32 players in view

constexpr int OTHER_PLAYERS = 32;
constexpr int FRAME_MS = 11;  // cl_maxfps 90
constexpr float RUN_SPEED = 300;
constexpr float TURN_PER_FRAME = 140.0f * FRAME_MS / 1000;  // cl_yawspeed's degrees, as a mouse turns
constexpr int32_t PLAYER_BOX = 2 | (3 << 5) | (8 << 10);  // 32 x 32 x 56, packed as the server packs it
constexpr int PLAYER_MODEL = 255;                          // drawn with the player's own model
constexpr int EV_FOOTSTEP = 2;

const int world_hit = 0;
// The world's trace as the server's movement sees it here: no other solid
// is near the viewer's path.
trace world_trace(const float start[3], const float mins[3], const float maxs[3], const float end[3]) {
    trace t = CM_BoxTrace(start, end, mins, maxs, 0, MASK_PLAYERSOLID);
    if (t.fraction < 1.0f) t.ent = reinterpret_cast<edict*>(const_cast<int*>(&world_hit));
    return t;
}
int32_t world_contents(const float point[3]) { return CM_PointContents(point, 0); }

// The server's side of the benchmark: its end of the loopback channel, the
// viewer's movement (run from the commands the client sent, with the same
// movement code), and 32 other players running in circles across the north
// half of the hall, each with its animation frame, its turn and a footstep
// now and then.
struct loopback_server {
    netchan chan;
    int protocol = PROTOCOL_VERSION_DEFAULT;
    uint32_t moved_to = 0;  // the client's last command the server ran
    pmove_state viewer{};
    int32_t serverframe = 0;
    player_state ps{}, last_ps{};
    entity_list ents, last_ents;

    void start(int protocol_in) {
        protocol = protocol_in;
        netadr client{};
        client.type = NA_LOOPBACK;
        Netchan_Setup(NS_SERVER, &chan, client, protocol, 7);
        // info_player_start of arena, facing north.
        viewer.origin[0] = 0, viewer.origin[1] = -400 * 8, viewer.origin[2] = 24 * 8;
        viewer.gravity = 800;
        viewer.pm_flags = PMF_ON_GROUND;
    }

    // Takes the client's packets and runs the commands they brought.
    void take_moves() {
        uint8_t data[NETCHAN_PACKET_ENHANCED];
        sizebuf packet;
        SZ_Init(&packet, data, sizeof data);
        netadr from{};
        while (NET_GetPacket(NS_SERVER, &from, &packet)) {
            if (!Netchan_Process(&chan, &packet)) continue;
            // The packet numbered n carried the command the client keeps at n.
            for (; moved_to != chan.incoming_sequence; moved_to++) {
                pmove_context pm{};
                pm.trace = world_trace;
                pm.pointcontents = world_contents;
                pm.s = viewer;
                pm.cmd = cl.cmds[(moved_to + 1) & CMD_MASK];
                Pmove(&pm, &cl.movement_params);
                viewer = pm.s;
                for (int i = 0; i < 3; i++) ps.viewangles[i] = pm.viewangles[i];
            }
        }
    }

    // The next snapshot, against the previous one (the first from nothing),
    // to the client's loopback queue.
    void send_snapshot() {
        serverframe++;
        last_ps = ps;
        last_ents = ents;
        ps.pmove = viewer;
        ps.viewoffset[2] = 22;
        ps.fov = 90;
        ps.gunindex = 3;
        ps.gunframe = serverframe % 10;
        ps.stats[1] = 100;

        ents.clear();
        entity_state me{};
        me.number = 1;
        me.modelindex = PLAYER_MODEL;
        for (int i = 0; i < 3; i++) me.origin[i] = viewer.origin[i] * 0.125f;
        me.angles[1] = ps.viewangles[1];
        me.frame = 40 + serverframe % 6;
        me.solid = PLAYER_BOX;
        ents.push_back(me);
        for (int p = 0; p < OTHER_PLAYERS; p++) {
            entity_state e{};
            e.number = 2 + p;
            e.modelindex = PLAYER_MODEL;
            e.skinnum = p + 1;
            // Circles of 48 units about points 128 apart in x, 180 in y.
            float centre_x = -448 + 128.0f * (p % 8), centre_y = 150 + 180.0f * (p / 8);
            float turn = (serverframe * 0.1f * RUN_SPEED / 48) + p;
            e.origin[0] = centre_x + 48 * std::cos(turn);
            e.origin[1] = centre_y + 48 * std::sin(turn);
            e.origin[2] = 24;
            e.angles[1] = std::fmod(turn * 57.29578f + 90, 360.0f);
            e.frame = 40 + (serverframe + p) % 6;  // the run
            e.solid = PLAYER_BOX;
            if ((serverframe + p) % 4 == 0) e.event = EV_FOOTSTEP;
            ents.push_back(e);
        }

        frame_spec f;
        f.serverframe = serverframe;
        f.deltaframe = serverframe > 1 ? serverframe - 1 : -1;
        f.areabits.assign(1, 0xFF);
        f.ps = ps;
        if (serverframe > 1) {
            f.from_ps = &last_ps;
            f.from_ents = &last_ents;
        }
        f.ents = ents;
        message m;
        if (protocol == PROTOCOL_VERSION_ENHANCED) {
            int at = m.buf.cursize;
            MSG_WriteByte(&m.buf, svc_frame);
            int extrabits = write_frame35(&m.buf, f);
            m.buf.data[at] = static_cast<uint8_t>(svc_frame | (extrabits << 5));
        } else {
            MSG_WriteByte(&m.buf, svc_frame);
            write_frame34(&m.buf, f);
        }
        Netchan_Transmit(&chan, m.buf.cursize, m.data);
    }
};

// A client in the game on "arena" over the loopback channel: the level's
// map loaded, the player running forward and turning right, as a mouse and
// a held key would have it (the input device of the full program is not
// built; the keys' timing runs on the wall clock).
bool start_arena_client(loopback_server& server, int protocol) {
    fresh_client(ca_active, protocol, PROTOCOL_MINOR_MAX);
    if (!load_map("arena")) return false;
    static uint8_t message_bytes[CL_NET_MESSAGE_BYTES + 1];
    SZ_Init(&net_message, message_bytes, CL_NET_MESSAGE_BYTES);
    Com_StrCopy(cl.configstrings[CS_MODELS + 1], "maps/arena.bsp", MAX_CONFIGSTRING_CHARS);
    cl.playernum = 0;
    cl.viewangles[1] = 90;
    Sys_SetManualClock(100000);
    server.start(protocol);
    // The level entry's first frame, then a second to make it a delta base.
    for (int i = 0; i < 2; i++) {
        server.send_snapshot();
        Sys_AdvanceManualClock(FRAME_MS);
        CL_Frame(FRAME_MS);
        server.take_moves();
    }
    return cl.frame.valid && cl.frame.num_entities == OTHER_PLAYERS + 1;
}

// One client frame of 11 ms: the packets (a snapshot every `snapshot_every`
// frames), the command and its packet, the prediction, the sound listener,
// then the interpolation and the view the screen update asks for. Only the
// client's part is timed; the server's side runs between frames.
void BM_ClientFrame(benchmark::State& state) {
    int protocol = static_cast<int>(state.range(0));
    int snapshot_every = static_cast<int>(state.range(1));
    loopback_server server;
    if (!start_arena_client(server, protocol)) {
        state.SkipWithError("the client did not take the first frames");
        return;
    }
    long frames = 0, snapshots = 0, frame_allocations = 0;
    double snapshot_seconds = 0;
    int64_t unacknowledged = 0;
    long misses = 0;
    for (auto _ : state) {
        bool snapshot = frames % snapshot_every == 0;
        if (snapshot) server.send_snapshot();
        cl.cmd.forwardmove = static_cast<int16_t>(RUN_SPEED);
        cl.viewangles[1] -= TURN_PER_FRAME;
        Sys_AdvanceManualClock(FRAME_MS);

        allocations = 0;
        counting = true;
        auto start = std::chrono::steady_clock::now();
        CL_Frame(FRAME_MS);
        CL_AddEntities();
        auto end = std::chrono::steady_clock::now();
        counting = false;
        frame_allocations += allocations;

        double seconds = std::chrono::duration<double>(end - start).count();
        state.SetIterationTime(seconds);
        if (snapshot) snapshot_seconds += seconds, snapshots++;
        unacknowledged += cls.netchan.outgoing_sequence - cls.netchan.incoming_acknowledged - 1;
        if (snapshot && (cl.prediction_error[0] || cl.prediction_error[1] || cl.prediction_error[2])) misses++;
        frames++;
        server.take_moves();
    }
    if (cls.state != ca_active || !cl.frame.valid || cl.frame.num_entities != OTHER_PLAYERS + 1)
        state.SkipWithError("the client lost the game");
    state.counters["players_in_view"] = OTHER_PLAYERS;
    state.counters["snapshot_frame_us"] = snapshots ? snapshot_seconds / static_cast<double>(snapshots) * 1e6 : 0;
    state.counters["allocations_per_frame"] = frames ? static_cast<double>(frame_allocations) / frames : 0;
    state.counters["unacked_commands"] = frames ? static_cast<double>(unacknowledged) / frames : 0;
    // The server's movement and the prediction agree: no misses.
    state.counters["prediction_misses"] = static_cast<double>(misses);
}

}  // namespace

BENCHMARK(BM_ParseSnapshot)->Arg(34)->Arg(35);
BENCHMARK(BM_PredictMovement)->Arg(0)->Arg(32);
// Protocol, and one snapshot every so many frames: every frame (the frame
// that parses a snapshot), and every 9th (90 frames a second against the
// server's 10).
BENCHMARK(BM_ClientFrame)->Args({34, 1})->Args({35, 1})->Args({34, 9})->UseManualTime();
