// The server frame: the clock, pacing against the level time, the game
// module's frame and what is cleared after it; and the master servers.
#include <cstring>

#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"

sizebuf sv_net_message;
static uint8_t sv_net_message_buf[MAX_MSGLEN];

void SV_InitPacketBuffer() { SZ_Init(&sv_net_message, sv_net_message_buf, sizeof sv_net_message_buf); }

// Runs the module's frame once the clock has reached the level time.
static void SV_RunGameFrame() {
    if (sv_host_speeds->integer) time_before_game = static_cast<int>(Sys_ClockMs());

    sv.framenum++;
    sv.time = sv.framenum * SERVER_FRAME_MSEC;

    // A paused single-player game stands still.
    if (!(sv_paused->integer && sv_maxclients->integer == 1)) {
        ge->RunFrame();
        // The clock never runs ahead of the level.
        if (static_cast<int32_t>(sv.time - static_cast<uint32_t>(svs.realtime)) < 0) {
            if (sv_showclamp->integer) Com_Print("sv highclamp\n");
            svs.realtime = static_cast<int32_t>(sv.time);
        }
    }

    if (sv_host_speeds->integer) time_after_game = static_cast<int>(Sys_ClockMs());
}

void SV_Frame(int msec) {
    time_before_game = time_after_game = 0;
    if (!svs.initialized || !ge) return;

    svs.realtime = static_cast<int32_t>(static_cast<uint32_t>(svs.realtime) + static_cast<uint32_t>(msec));
    Com_Random();  // keeps the generator moving with time

    // Wait until the next 100 ms step unless demos run as fast as they can.
    if (!sv_timedemo->integer) {
        int32_t gap = static_cast<int32_t>(sv.time - static_cast<uint32_t>(svs.realtime));
        if (gap > 0) {
            if (gap > SERVER_FRAME_MSEC) {
                if (sv_showclamp->integer) Com_Print("sv lowclamp\n");
                svs.realtime = static_cast<int32_t>(sv.time - SERVER_FRAME_MSEC);
                gap = SERVER_FRAME_MSEC;
            }
            NET_Sleep(gap);
            return;
        }
    }

    // Every 16 frames each client gets a fresh command-time budget.
    if (!(sv.framenum & 15)) {
        int maxclients = sv_maxclients->integer;
        for (int i = 0; i < maxclients; i++)
            if (svs.clients[i].state != cs_free) svs.clients[i].commandMsec = 1800;
    }

    SV_RunGameFrame();
    SV_SendClientMessages();

    // Events last one frame.
    int count = SV_NumEdicts();
    for (int i = 0; i < count; i++) EDICT_NUM(i)->s.event = 0;
}

void Master_Shutdown() {
    if (!Cvar_IntValue("dedicated") || !Cvar_IntValue("public")) return;
    for (int i = 0; i < MAX_MASTERS; i++) {
        if (!master_adr[i].port) continue;
        if (i > 0) Com_Print("Sending heartbeat to %s\n", NET_AdrToString(master_adr[i]));
        Netchan_OutOfBandPrint(NS_SERVER, master_adr[i], "shutdown");
    }
}
