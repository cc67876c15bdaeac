// The cost of the public limits per connectionless packet, next to the cost
// of handling the packet.
//
// - LimiterDecision: what the limits add to every answered request (the
//   clock read, the sender's entry in the address table, its bucket and the
//   total's), over 1, 1,000 and 100,000 sender addresses (the table holds
//   4,096: beyond that nearly every packet replaces an entry). "open": the
//   limits are set so high that every request passes (as for a server that
//   is not flooded); "defaults": the server's defaults with every packet in
//   the same millisecond, so nearly all are refused (as in a flood). No
//   packet is sent; the addresses are of the benchmarking range 198.18/15.
// - HandlePacket: SV_ConnectionlessPacket for one request, limits open, as
//   the server runs it after reading the packet (the limits' decision, the
//   parse and the reply sent over UDP on loopback to one of 64 sockets bound
//   to 127.9.0.x). Reading the packet from the socket is not counted, so the
//   real share of the limits is smaller still. The server has no players
//   (the smallest status text there is).
// - HandleRefused: the same request from one sender past its share: what a
//   flood packet costs the server.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "net/msg.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"
#include "server/sv_limits.h"

namespace {

constexpr int SINKS = 64;
std::vector<int> sink_fds;
std::vector<netadr> sinks;

void init_once() {
    static bool done = false;
    if (done) return;
    done = true;
    Com_InitCommandCore();
    NET_Init();
    Netchan_Init();
    Cvar_FullSet("ip", "127.0.0.1", CV_NOSET);
    Cvar_FullSet("port", "0", CV_NOSET);
    SV_Init();
    // Several slots, so that "info" is answered (a single-player server
    // answers nobody); no players.
    Cvar_FullSet("maxclients", "8", CV_SERVERINFO | CV_LATCH_GAME);
    Cvar_Set("hostname", "bench");
    NET_Config(NET_SERVER_SOCKET);
    for (int i = 0; i < SINKS; i++) {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(0x7f090000u | static_cast<uint32_t>(i + 1));
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            continue;
        }
        int big = 4 << 20;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        netadr n{};
        n.type = NA_IP;
        memcpy(n.ip, &a.sin_addr, 4);
        n.port = a.sin_port;
        sink_fds.push_back(fd);
        sinks.push_back(n);
    }
}

void drain_sinks() {
    char buffer[4096];
    for (int fd : sink_fds)
        while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
        }
}

void set_limits(bool open) {
    // Open: a billion a second and as many at once, so that every request
    // passes through both buckets and is granted.
    Cvar_Set("sv_query_rate", open ? "1e9" : "8");
    Cvar_Set("sv_query_burst", open ? "1e9" : "16");
    Cvar_Set("sv_query_total", open ? "1e9" : "500");
    SV_InitPublicLimits();  // empty tables
}

void BM_LimiterDecision(benchmark::State& state) {
    init_once();
    int addresses = static_cast<int>(state.range(0));
    bool open = state.range(1) != 0;
    set_limits(open);
    std::vector<netadr> from(static_cast<size_t>(addresses));
    for (int i = 0; i < addresses; i++) {
        from[static_cast<size_t>(i)].type = NA_IP;
        uint32_t word = 0xc6120000u + static_cast<uint32_t>(i);  // 198.18.0.0 on
        for (int b = 0; b < 4; b++) from[static_cast<size_t>(i)].ip[b] = static_cast<uint8_t>(word >> (24 - 8 * b));
        from[static_cast<size_t>(i)].port = htons(27901);
    }
    size_t next = 0;
    int64_t allowed = 0;
    for (auto _ : state) {
        allowed += SV_QueryAllowed(from[next], Sys_ClockMs());
        if (++next == from.size()) next = 0;
    }
    state.counters["allowed"] = benchmark::Counter(static_cast<double>(allowed) / static_cast<double>(state.iterations()));
    state.SetLabel(open ? "open" : "defaults");
}
BENCHMARK(BM_LimiterDecision)
    ->ArgNames({"addresses", "open"})
    ->Args({1, 1})
    ->Args({1000, 1})
    ->Args({100000, 1})
    ->Args({1, 0})
    ->Args({100000, 0});

const char* const requests[] = {"status", "info 34", "ping", "getchallenge"};

void handle(benchmark::State& state, bool open, int senders) {
    init_once();
    set_limits(open);
    std::string text = std::string("\xff\xff\xff\xff") + requests[state.range(0)];
    uint8_t storage[MAX_MSGLEN];
    sizebuf message;
    SZ_Init(&message, storage, sizeof storage);
    SZ_Write(&message, text.data(), static_cast<int>(text.size()));
    if (senders <= 0 || senders > static_cast<int>(sinks.size())) senders = static_cast<int>(sinks.size());
    int next = 0;
    uint64_t count = 0;
    for (auto _ : state) {
        SV_ConnectionlessPacket(sinks[static_cast<size_t>(next)], &message);
        if (++next == senders) next = 0;
        // A drain now and then keeps the sockets' queues from filling (a
        // full queue would make sending cheaper than it is).
        if ((++count & 4095) == 0) {
            state.PauseTiming();
            drain_sinks();
            state.ResumeTiming();
        }
    }
    drain_sinks();
    state.SetLabel(requests[state.range(0)]);
}

void BM_HandlePacket(benchmark::State& state) { handle(state, true, SINKS); }
BENCHMARK(BM_HandlePacket)->DenseRange(0, 3);

void BM_HandleRefused(benchmark::State& state) { handle(state, false, 1); }
BENCHMARK(BM_HandleRefused)->Arg(0);

}  // namespace
