// Delta encoding and decoding of a snapshot of 1,024 changing entities:
// entities per second and bytes per snapshot. Entity deltas have the same
// bytes under both protocols; decoding is measured in each form.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "net/delta.h"

namespace {

// Times the encoding of entity deltas between two generated frames, their decoding, and a player
// state written and read back. MakeFrame builds the frames for times 0 and 1, and EncodeSnapshot
// writes their differences into a message that the decoder rereads in each iteration. Decoding
// walks the old frame alongside the message, so entities must stay in ascending number order.
constexpr int kEntities = 1024;

// Entities 1..1023: every entity moves and turns a little each frame, a
// quarter also animate.
void MakeFrame(std::vector<entity_state>& frame, int time) {
    frame.resize(kEntities - 1);
    for (int i = 0; i < kEntities - 1; i++) {
        entity_state& e = frame[i];
        e = entity_state{};
        e.number = i + 1;
        // One step of time adds 0.1 radian on a circle of radius 1000, which moves an entity by
        // about 100 units.
        float phase = static_cast<float>(i) * 0.37f + static_cast<float>(time) * 0.1f;
        e.origin[0] = 1000.0f * std::sin(phase) + static_cast<float>(i);
        e.origin[1] = 1000.0f * std::cos(phase);
        e.origin[2] = static_cast<float>(i % 64);
        e.angles[1] = std::fmod(static_cast<float>(time * 7 + i), 360.0f);
        // Model, skin and solid depend on i alone, so they are equal in both frames.
        e.modelindex = 1 + i % 200;
        e.frame = (i % 4 == 0) ? time % 40 : 0;
        e.skinnum = i % 3;
        e.solid = 0x1F1F;
    }
}

// Pairs entities by index, so both frames need the same length and the same numbers in the same
// places.
int EncodeSnapshot(const std::vector<entity_state>& from, const std::vector<entity_state>& to, sizebuf* msg) {
    SZ_Clear(msg);
    for (size_t i = 0; i < to.size(); i++) MSG_WriteDeltaEntity(&from[i], &to[i], msg, false, false);
    MSG_WriteShort(msg, 0);  // end of the list
    return msg->cursize;
}

void BM_EncodeSnapshot(benchmark::State& state) {
    std::vector<entity_state> a, b;
    MakeFrame(a, 0);
    MakeFrame(b, 1);
    static uint8_t storage[1 << 16];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    int bytes = 0;
    for (auto _ : state) {
        bytes = EncodeSnapshot(a, b, &msg);
        benchmark::DoNotOptimize(storage);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.size()));
    state.counters["bytes_per_snapshot"] = bytes;
}
BENCHMARK(BM_EncodeSnapshot);

void BM_DecodeSnapshot(benchmark::State& state) {
    net_protocol protocol{static_cast<int>(state.range(0)), state.range(0) == 35 ? PROTOCOL_MINOR_MAX : 0};
    // Indexed by entity number, not by position, so it has 1,024 slots and slot 0 stays unused.
    std::vector<entity_state> a, b, out(kEntities);
    MakeFrame(a, 0);
    MakeFrame(b, 1);
    static uint8_t storage[1 << 16];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    int bytes = EncodeSnapshot(a, b, &msg);
    for (auto _ : state) {
        MSG_BeginReading(&msg);
        // Moves forward only, since numbers ascend. For number 5 it stops at index 4, whose entity
        // has number 5. A number above the last one in the old frame would leave it past the end,
        // so the message must come from these same frames.
        size_t old = 0;
        for (;;) {
            uint32_t bits = 0;
            int number = CL_ParseEntityBits(&msg, &bits);
            // The zero short that closes the list reads as number 0, which is why no entity may
            // use it.
            if (!number) break;
            while (old < a.size() && a[old].number < number) old++;  // unchanged entities
            MSG_ParseDeltaEntity(&msg, &a[old], &out[number], number, bits, protocol);
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(b.size()));
    state.counters["bytes_per_snapshot"] = bytes;
}
BENCHMARK(BM_DecodeSnapshot)->Arg(34)->Arg(35);

void BM_PlayerStateRoundTrip(benchmark::State& state) {
    player_state from{}, to{};
    to.pmove.origin[0] = 800;
    to.pmove.velocity[1] = -320;
    to.viewangles[1] = 123.4f;
    to.stats[1] = 100;
    static uint8_t storage[512];
    sizebuf msg;
    SZ_Init(&msg, storage, sizeof storage);
    player_state got;
    for (auto _ : state) {
        SZ_Clear(&msg);
        MSG_WriteDeltaPlayerstate_Default(&from, &to, &msg);
        MSG_BeginReading(&msg);
        // The flags come first in the message and are needed by the parser as an argument. The
        // mask removes sign extension: 0x8000 read as -32768 becomes 0x8000 again.
        unsigned flags = static_cast<unsigned>(MSG_ReadShort(&msg)) & 0xFFFF;
        MSG_ParseDeltaPlayerstate_Default(&msg, &from, &got, flags);
        benchmark::DoNotOptimize(got);
    }
    state.counters["bytes"] = msg.cursize;
}
BENCHMARK(BM_PlayerStateRoundTrip);

}  // namespace
