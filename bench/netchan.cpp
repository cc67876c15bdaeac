// Packets per second through two channels: over the loopback queues (the
// listen-server path) and over UDP sockets on 127.0.0.1. Prints figures only.
#include <benchmark/benchmark.h>

#include <cstring>

#include "core/core.h"
#include "net/msg.h"
#include "net/netadr.h"
#include "net/netchan.h"

namespace {

// Both benchmarks call this, and the library may enter each several times, so the flag keeps the
// setup to one run per process.
void start_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Com_InitCommandCore();
    NET_Init();
    Netchan_Init();
    // Each exchange is one millisecond later on a clock the benchmark drives.
    Sys_SetManualClock(1000);
}

// Both ends of one connection. The payload must hold the largest length registered below, 1200;
// one receive buffer is enough because each packet is processed before the next is read.
struct pair_state {
    netchan client, server;
    uint8_t storage[LOOPBACK_PACKET_MAX];
    uint8_t unreliable[1200];
    uint64_t reliable_sent = 0;
};

// One round: the client sends a command packet (with a reliable line every
// tenth round), the server a snapshot-sized packet; each side reads what
// arrived.
bool exchange(pair_state& s, int unreliable_length, bool wait_for_socket) {
    // Rounds 0, 10, 20 and so on may queue a line, but only into an empty buffer. If round 10
    // finds text still waiting, the next chance is round 20, since the counter advances
    // regardless.
    if (s.client.message.cursize == 0 && (s.reliable_sent % 10) == 0) SZ_Print(&s.client.message, "say hello\n");
    s.reliable_sent++;
    if (Netchan_Transmit(&s.client, 40, s.unreliable) != 0) return false;
    if (Netchan_Transmit(&s.server, unreliable_length, s.unreliable) != 0) return false;
    sizebuf msg;
    SZ_Init(&msg, s.storage, sizeof s.storage);
    netadr from;
    int got = 0;
    // The limit on spins ends the wait when a UDP packet never arrives. Such a round still returns
    // true; only a failed transmit returns false.
    for (int spins = 0; got < 2 && spins < 100000; spins++) {
        if (NET_GetPacket(NS_SERVER, &from, &msg) == 1) {
            Netchan_Process(&s.server, &msg);
            got++;
        }
        if (NET_GetPacket(NS_CLIENT, &from, &msg) == 1) {
            Netchan_Process(&s.client, &msg);
            got++;
        }
        // Loopback gets a single pass, with no waiting for delivery.
        if (!wait_for_socket) break;
    }
    return true;
}

void BM_ChannelLoopback(benchmark::State& state) {
    start_once();
    NET_Config(0);
    static pair_state s;
    netadr loop{};
    loop.type = NA_LOOPBACK;
    Netchan_Setup(NS_CLIENT, &s.client, loop, 34, 1234);
    Netchan_Setup(NS_SERVER, &s.server, loop, 34, 1234);
    int length = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Sys_AdvanceManualClock(1);
        if (!exchange(s, length, false)) state.SkipWithError("transmit failed");
    }
    state.SetItemsProcessed(state.iterations() * 2);
    // Payload of both directions plus 20 bytes: a length of 400 counts 460 per round. Reliable
    // text is not included.
    state.SetBytesProcessed(state.iterations() * (length + 40 + 20));
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ChannelLoopback)->Arg(40)->Arg(400)->Arg(1200);

void BM_ChannelUdp(benchmark::State& state) {
    start_once();
    Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
    // Port 0 lets the system pick free ports, so the actual addresses are read back below before
    // the channels are set up.
    Cvar_FullSet("net_port", "0", 0);
    Cvar_FullSet("port", "0", CV_NOSET);
    NET_Config(0);
    NET_Config(NET_CLIENT_SOCKET | NET_SERVER_SOCKET);
    netadr client_adr, server_adr;
    if (!NET_LocalAddress(NS_CLIENT, &client_adr) || !NET_LocalAddress(NS_SERVER, &server_adr)) {
        state.SkipWithError("no sockets");
        return;
    }
    static pair_state s;
    // The addresses are crossed: each channel sends to the other side's socket.
    Netchan_Setup(NS_CLIENT, &s.client, server_adr, 34, 1234);
    Netchan_Setup(NS_SERVER, &s.server, client_adr, 34, 1234);
    int length = static_cast<int>(state.range(0));
    for (auto _ : state) {
        Sys_AdvanceManualClock(1);
        if (!exchange(s, length, true)) state.SkipWithError("transmit failed");
    }
    state.SetItemsProcessed(state.iterations() * 2);
    state.counters["packets/s"] = benchmark::Counter(static_cast<double>(state.iterations() * 2), benchmark::Counter::kIsRate);
    NET_Config(0);
}
BENCHMARK(BM_ChannelUdp)->Arg(400)->Arg(1200)->Iterations(100000);

}  // namespace
