// The server half of the client's link to the in-process server (see
// cl_server_link.h).
#include "tests/unit/cl_server_link.h"

#include "tests/unit/sv_conn_fixture.h"

namespace cl_test {

// Members are destroyed in reverse order, so player goes before the server it was attached to.
// slot is a borrowed pointer that nothing here frees, and it stays null until the player has
// entered the game.
struct server_link::impl {
    conn_test::server server;
    script_client player;
    client_slot* slot = nullptr;
    explicit impl(const char* map) : server(1, map) {}
};

server_link::server_link(const char* map) : p(new impl(map)) {
    p->server.attach(p->player);
    p->player.auto_move = false;
    // Leaving early keeps slot null, which is what ready() reports; check it before calling
    // anything that reads the slot.
    if (!conn_test::in_game(p->player, "predictor")) return;
    Cvar_Set("sv_enforcetime", "0");
    // The scripted client falls silent; what it sent last is read now.
    p->player.close_socket();
    SV_Frame(0);
    p->slot = p->server.slot(0);
}

server_link::~server_link() { delete p; }

bool server_link::ready() const { return p->slot != nullptr; }
// With packet 41 as the last one accepted, this returns 42.
uint32_t server_link::next_sequence() const { return p->slot->netchan.incoming_sequence + 1; }
const char* server_link::world_model() const { return sv.configstrings[CS_MODELS + 1]; }
const entity_state* server_link::baselines() const { return sv.baselines; }
pmove_params server_link::movement_params() const { return sv_pmove_params; }
pmove_state& server_link::player_pmove() { return p->server.player(0)->client->ps.pmove; }
int32_t server_link::client_lastframe() const { return p->slot->lastframe; }
int server_link::moves() const { return conn_test::ent_of(p->server.player(0))->think_count; }
int server_link::move_msec() const { return conn_test::ent_of(p->server.player(0))->msec_total; }

int server_link::deliver() {
    // moves() is a running total, so the result is a difference: 12 before and 15 after returns 3.
    int before = moves();
    uint8_t data[NETCHAN_PACKET_ENHANCED];
    sizebuf msg;
    SZ_Init(&msg, data, sizeof data);
    netadr from{};
    while (NET_GetPacket(NS_SERVER, &from, &msg)) {
        if (from.type != NA_LOOPBACK) continue;  // the scripted client keeps quiet
        // A packet the channel refuses, such as a duplicate, is dropped before its commands are
        // read and adds no moves.
        if (!Netchan_Process(&p->slot->netchan, &msg)) continue;
        p->slot->lastmessage = svs.realtime;  // what the server's read loop records
        SV_ReadClientMessage(p->slot, &msg);
    }
    return moves() - before;
}

std::vector<uint8_t> server_link::snapshot(uint32_t* acknowledged) {
    // Waiting packets go in first, so the frame reflects the newest moves and the acknowledged
    // sequence covers them.
    deliver();
    SV_Frame(100);
    SV_BuildClientFrame(p->slot);
    uint8_t data[NETCHAN_PACKET_OLD];
    sizebuf msg;
    SZ_Init(&msg, data, sizeof data);
    EXPECT_TRUE(SV_WriteFrameToClient(p->slot, &msg));
    EXPECT_EQ(data[0], svc_frame);
    *acknowledged = p->slot->netchan.incoming_sequence;
    // Skips the command byte: a cursize of 200 yields 199 bytes.
    return std::vector<uint8_t>(data + 1, data + msg.cursize);
}

}  // namespace cl_test
