// The small server queries: `serverstatus`, `pingservers` and `rcon`, the
// table of pending requests that their answers ("print" and "info" packets)
// are matched against, and the status reply with its player table.
//
// A "print" packet is shown only when it answers a request, comes from the
// server being connected to, or comes from this machine; anything else is
// dropped, so a stranger cannot write on the console.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "client/cl_local.h"

namespace {

struct pending_request {
    int32_t type;  // 0: free
    netadr adr;
    uint32_t expires;  // realtime after which the entry is void
};

constexpr int REQUEST_RING = 32;  // a power of two: index = counter & 31
pending_request requests[REQUEST_RING];
uint32_t request_counter;
// The one entry for the broadcast address: every answer within its time
// takes it.
pending_request broadcast_request;

bool expired(const pending_request& r) {
    return static_cast<int32_t>(r.expires - static_cast<uint32_t>(cls.realtime)) < 0;
}

bool is_local_ip(const netadr& a) {
    return a.type == NA_IP && a.ip[0] == 127 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 1;
}

// The server an unrequested print may come from while connecting or loading.
bool from_current_server(const netadr& from) {
    if (cls.state != ca_connecting && cls.state != ca_connected) return false;
    const netadr* server = CL_ServerAddress();
    if (server) return NET_CompareAdr(from, *server);
    return cls.state == ca_connected && NET_CompareAdr(from, cls.netchan.remote_address);
}

// An address argument with the port 27910 when it names none; false (with
// the message) when it does not resolve.
bool resolve_argument(const char* text, netadr* out) {
    if (!NET_StringToAdr(text, out)) {
        Com_Print("Bad address: %s\n", text);
        return false;
    }
    if (out->type == NA_IP && !out->port) out->port = htons(static_cast<uint16_t>(CL_DEFAULT_PORT));
    return true;
}

}  // namespace

void CL_AddRequest(const netadr& adr, int type) {
    if (adr.type == NA_BROADCAST) {
        broadcast_request = {type, adr, static_cast<uint32_t>(cls.realtime) + 3000};
        return;
    }
    requests[request_counter++ & (REQUEST_RING - 1)] = {type, adr, static_cast<uint32_t>(cls.realtime) + 6000};
}

int CL_TakeRequest(const netadr& from) {
    uint32_t first = request_counter > REQUEST_RING ? request_counter - REQUEST_RING : 0;
    for (uint32_t i = first; i < request_counter; i++) {
        pending_request& r = requests[i & (REQUEST_RING - 1)];
        if (!r.type) continue;
        if (expired(r)) {
            r.type = 0;
            continue;
        }
        if (NET_CompareAdr(from, r.adr)) {
            int type = r.type;
            r.type = 0;
            return type;
        }
    }
    return 0;
}

bool CL_InfoRequested(const netadr& from) {
    if (broadcast_request.type == REQUEST_INFO && !expired(broadcast_request)) return true;
    for (const pending_request& r : requests)
        if (r.type == REQUEST_INFO && !expired(r) && NET_CompareAdr(from, r.adr)) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Status replies

bool CL_ParseStatusReply(const netadr& from, const char* text, status_reply* out) {
    memset(out, 0, sizeof *out);
    Com_StrCopy(out->address, NET_AdrToString(from), sizeof out->address);
    const char* newline = strchr(text, '\n');
    if (!newline) return false;
    size_t length = static_cast<size_t>(newline - text);
    if (length >= sizeof out->infostring) return false;
    memcpy(out->infostring, text, length);
    out->infostring[length] = 0;
    if (!strstr(out->infostring, "\\hostname\\")) return false;

    // One player a line: score, ping, "name".
    const char* line = newline + 1;
    while (out->numplayers < MAX_STATUS_PLAYERS && static_cast<unsigned char>(*line) >= ' ') {
        const char* end = strchr(line, '\n');
        size_t line_length = end ? static_cast<size_t>(end - line) : strlen(line);
        char copy[MAX_INFO_STRING];
        Com_StrCopy(copy, line, std::min(line_length + 1, sizeof copy));
        const char* cursor = copy;
        int score = atoi(Com_ParseToken(&cursor));
        int ping = atoi(Com_ParseToken(&cursor));
        const char* name = Com_ParseToken(&cursor);
        if (!name[0]) break;  // the reply ran out before the name
        status_player& p = out->players[out->numplayers++];
        Com_StrCopy(p.name, name, sizeof p.name);
        p.score = score;
        p.ping = ping;
        if (!end) break;
        line = end + 1;
    }
    std::sort(out->players, out->players + out->numplayers, [](const status_player& a, const status_player& b) {
        if (a.score != b.score) return a.score > b.score;
        return strcmp(a.name, b.name) < 0;
    });
    return true;
}

void CL_PrintStatusReply(const status_reply& reply) {
    Info_Print(reply.infostring);
    Com_Print("\nName            Score Ping\n--------------- ----- ----\n");
    for (int i = 0; i < reply.numplayers; i++)
        Com_Print("%-15s %5i %4i\n", reply.players[i].name, reply.players[i].score, reply.players[i].ping);
    if (!reply.numplayers) Com_Print("No players\n");
}

// ---------------------------------------------------------------------------
// Packets

void CL_PrintPacket(const netadr& from, sizebuf* msg) {
    char text[MAX_MSG_STRING];
    Com_StrCopy(text, MSG_ReadString(msg), sizeof text);

    int type = CL_TakeRequest(from);
    if (!type) {
        if (from_current_server(from)) {
            Com_Print("%s", text);
            return;
        }
        if (broadcast_request.type && !expired(broadcast_request)) {
            type = broadcast_request.type;
        } else if (from.type == NA_LOOPBACK || is_local_ip(from)) {
            // Any program on this machine may send one: within the budget.
            CL_PacketPrint(false, "%s", text);
            return;
        } else {
            CL_PacketPrint(true, "Dropped unrequested packet from %s\n", NET_AdrToString(from));
            return;
        }
    }

    static status_reply reply;  // large: kept off the stack
    switch (type) {
        case REQUEST_STATUS:
            if (CL_ParseStatusReply(from, text, &reply))
                CL_PrintStatusReply(reply);
            else
                Com_DPrint("Bad status reply from %s\n", NET_AdrToString(from));
            break;
        case REQUEST_BROWSER:
            // The server browser takes the record once the menus exist.
            CL_ParseStatusReply(from, text, &reply);
            break;
        case REQUEST_RCON:
            Com_Print("%s", text);
            // A long answer comes in several packets.
            CL_AddRequest(from, REQUEST_RCON);
            break;
        default:
            break;
    }
}

void CL_InfoPacket(const netadr& from, sizebuf* msg) {
    // Anyone may send a datagram: only the servers a ping went to are shown.
    if (!CL_InfoRequested(from)) {
        CL_PacketPrint(true, "Dropped unrequested info from %s\n", NET_AdrToString(from));
        return;
    }
    const char* text = MSG_ReadString(msg);
    Com_Print("%s%s", text, strchr(text, '\n') ? "" : "\n");
}

// ---------------------------------------------------------------------------
// Commands

void CL_ServerStatus_f() {
    netadr adr;
    if (Cmd_ArgCount() > 1) {
        NET_Config(NET_CLIENT_SOCKET);
        if (!resolve_argument(Cmd_Arg(1), &adr)) return;
    } else {
        if (cls.state < ca_connected) {
            Com_Print("Not connected to a server.\nUsage: %s [server]\n", Cmd_Arg(0));
            return;
        }
        adr = cls.netchan.remote_address;
    }
    CL_AddRequest(adr, REQUEST_STATUS);
    Netchan_OutOfBandPrint(NS_CLIENT, adr, "status");
}

void CL_PingServers_f() {
    NET_Config(NET_CLIENT_SOCKET);
    Com_Print("pinging broadcast...\n");
    netadr broadcast{};
    broadcast.type = NA_BROADCAST;
    broadcast.port = htons(static_cast<uint16_t>(CL_DEFAULT_PORT));
    CL_AddRequest(broadcast, REQUEST_INFO);
    Netchan_OutOfBandPrint(NS_CLIENT, broadcast, "info %i", PROTOCOL_VERSION_DEFAULT);

    for (cvar_record* var : adr_vars) {
        if (!var->string[0]) continue;
        Com_Print("pinging %s...\n", var->string);
        netadr adr;
        if (!resolve_argument(var->string, &adr)) continue;
        CL_AddRequest(adr, REQUEST_INFO);
        Netchan_OutOfBandPrint(NS_CLIENT, adr, "info %i", PROTOCOL_VERSION_DEFAULT);
    }
}

void CL_Rcon_f() {
    if (Cmd_ArgCount() < 2) {
        Com_Print("Usage: %s <command>\n", Cmd_Arg(0));
        return;
    }
    const char* password = cl_rcon_password->string;
    if (!password[0]) {
        Com_Print("You must set 'rcon_password' before issuing an rcon command.\n");
        return;
    }
    const char* command = Cmd_Args();
    if (strlen(password) + strlen(command) + 16 >= 1024) {
        Com_Print("Length of password + command exceeds maximum allowed length.\n");
        return;
    }
    NET_Config(NET_CLIENT_SOCKET);

    netadr to;
    if (cls.state >= ca_connected) {
        to = cls.netchan.remote_address;
    } else {
        if (!cl_rcon_address->string[0]) {
            Com_Print("You must either be connected,\nor set the 'rcon_address' cvar\nto issue rcon commands\n");
            return;
        }
        if (!resolve_argument(cl_rcon_address->string, &to)) return;
    }

    // The packet carries the password (that is its job); nothing prints it.
    char packet[1024];
    int length = Com_FormatBuf(packet, sizeof packet, "\xff\xff\xff\xffrcon %s %s", password, command);
    CL_AddRequest(to, REQUEST_RCON);
    NET_SendPacket(NS_CLIENT, length + 1, packet, to);
}

void CL_ResetQueries() {
    for (pending_request& r : requests) r = pending_request{};
    broadcast_request = pending_request{};
    request_counter = 0;
}
