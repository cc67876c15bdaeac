// Everything the server receives, sorted: connectionless text commands (ping,
// status, info, challenges, connects, the remote console) and channel packets
// routed to their client slot; the connection handshake, slot reuse,
// zombies and timeouts; the server frame with its pacing and clamps; and the
// heartbeats to master servers.
//
// Every byte of a packet is outside input. Connectionless lines are split
// into words without `$` expansion, numbers are parsed with range checks,
// and nothing a peer sends can raise an error that stops the server.
//
// Connectionless requests go through the public limits (sv_limits.h): what
// one sender and all senders together may get, the waits after wrong rcon
// passwords and the log budget; their text is printed only with its secrets
// masked.
//
// Sections, in order:
//   Numbers and user info from outside
//   Dropping and timeouts
//   Status and info
//   Challenges and connects
//   Remote console
//   The connectionless dispatcher
//   Reading packets
//   The server frame
//   Master servers
#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cctype>
#include <cstring>

#include "net/netadr.h"
#include "net/netchan.h"
#include "server/server.h"
#include "server/sv_limits.h"

sizebuf sv_net_message;
static uint8_t sv_net_message_buf[MAX_MSGLEN];

void SV_InitPacketBuffer() { SZ_Init(&sv_net_message, sv_net_message_buf, sizeof sv_net_message_buf); }

namespace {

constexpr int HEARTBEAT_MSEC = 300 * 1000;
// With sv_enforcetime set, a client's moves may run ahead of the server's
// clock by at most this much: room for network jitter and for one long
// (255 ms) move that arrives just before the frame that pays for it.
constexpr int COMMAND_MSEC_ALLOWANCE = 500;
constexpr int RCON_BUFFER = 4080;
constexpr int STATUS_MAX = 4080;  // the text holds at most 4079 characters
constexpr int REDIRECT_PACKET = 1;
constexpr const char* RCON_MASK = "********";

int client_count() { return svs.clients ? sv_maxclients->integer : 0; }

bool is_local(const netadr& a) {
    return a.type == NA_LOOPBACK || (a.type == NA_IP && a.ip[0] == 127 && a.ip[1] == 0 && a.ip[2] == 0 && a.ip[3] == 1);
}

// Equality that takes as long for every guess of the same length: the time
// depends on the length of the secret only.
bool secret_equals(const char* guess, const char* secret) {
    size_t guess_length = strlen(guess);
    size_t secret_length = strlen(secret);
    unsigned diff = guess_length == secret_length ? 0u : 1u;
    for (size_t i = 0; i < secret_length; i++) {
        unsigned char g = i < guess_length ? static_cast<unsigned char>(guess[i]) : 0;
        diff |= g ^ static_cast<unsigned char>(secret[i]);
    }
    return diff == 0;
}

// A challenge number nobody can predict from earlier ones: 1..0x7fffffff
// (0 marks an empty table entry). Clients echo it as a decimal number.
int32_t new_challenge() {
    uint32_t value = 0;
    while (value == 0) {
        if (getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) value = Com_Random();
        value &= 0x7fffffffu;
    }
    return static_cast<int32_t>(value);
}

// Texts for the remote console go back to the sender as out-of-band prints.
netadr redirect_address;
char redirect_buffer[RCON_BUFFER];

void flush_redirect(int target, char* buffer) {
    if (target == REDIRECT_PACKET && buffer[0])
        Netchan_OutOfBandPrint(NS_SERVER, redirect_address, "print\n%s", buffer);
}

}  // namespace



// ---------------------------------------------------------------------------
// Numbers and user info from outside

int SV_ParseInt(const char* text) {
    if (!text) return 0;
    errno = 0;
    char* end = nullptr;
    long long value = strtoll(text, &end, 10);
    if (end == text) return 0;
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

bool SV_SetUserinfoAddress(char* userinfo, const netadr& from) {
    // Every "ip" pair goes first, so a forged one can never stand in front
    // of the real address.
    const char* address = NET_AdrToString(from);
    char text[32];
    Com_StrCopy(text, address, sizeof text);
    Info_RemoveKey(userinfo, "ip");
    Info_SetValueForKey(userinfo, "ip", text);
    return strcmp(Info_ValueForKey(userinfo, "ip"), text) == 0;
}

void SV_UserinfoChanged(client_slot* cl) {
    if (ge && cl->edict) ge->ClientUserinfoChanged(cl->edict, cl->userinfo);

    const char* name = Info_ValueForKey(cl->userinfo, "name");
    size_t i = 0;
    for (; i < sizeof cl->name - 1 && name[i]; i++) cl->name[i] = static_cast<char>(name[i] & 127);
    cl->name[i] = 0;

    const char* rate = Info_ValueForKey(cl->userinfo, "rate");
    if (rate[0]) {
        int value = SV_ParseInt(rate);
        cl->rate = value < 100 ? 100 : value > 15000 ? 15000 : value;
    } else {
        cl->rate = 5000;
    }

    const char* msg = Info_ValueForKey(cl->userinfo, "msg");
    if (msg[0]) cl->messagelevel = SV_ParseInt(msg);
}

// ---------------------------------------------------------------------------
// Dropping and timeouts

void SV_DropClient(client_slot* cl) {
    // The disconnect goes with the next packet, which zombies still get.
    MSG_WriteByte(&cl->netchan.message, svc_disconnect);
    if (cl->state == cs_spawned && ge && cl->edict) ge->ClientDisconnect(cl->edict);
    SV_CloseDownload(cl);
    cl->name[0] = 0;
    cl->state = cs_zombie;
}

static void SV_CheckTimeouts() {
    double droppoint = svs.realtime - 1000.0 * sv_timeout->value;
    double zombiepoint = svs.realtime - 1000.0 * sv_zombietime->value;
    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        // Stamps from before a level change (realtime starts again at 0)
        // count as now.
        if (cl->lastmessage > svs.realtime) cl->lastmessage = svs.realtime;
        if (cl->state == cs_zombie && cl->lastmessage < zombiepoint) {
            cl->state = cs_free;
            continue;
        }
        if ((cl->state == cs_connected || cl->state == cs_spawned) && cl->lastmessage < droppoint) {
            SV_BroadcastPrintf(PRINT_HIGH, "%s timed out\n", cl->name);
            SV_DropClient(cl);
            cl->state = cs_free;  // no zombie period after a timeout
        }
    }
}

// ---------------------------------------------------------------------------
// Status and info

const char* SV_StatusString() {
    static char status[STATUS_MAX];
    Com_StrCopy(status, Cvar_Serverinfo(), sizeof status);
    Com_StrCat(status, "\n", sizeof status);
    size_t length = strlen(status);
    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state != cs_connected && cl->state != cs_spawned) continue;
        // A name cannot forge more lines or close the quotes early.
        char name[sizeof cl->name];
        size_t n = 0;
        for (; n < sizeof name - 1 && cl->name[n]; n++) {
            unsigned char c = static_cast<unsigned char>(cl->name[n]);
            name[n] = (c < 32 || c == '"' || c == 127) ? '.' : static_cast<char>(c);
        }
        name[n] = 0;
        int frags = (cl->edict && cl->edict->client) ? cl->edict->client->ps.stats[STAT_FRAGS] : 0;
        char line[128];
        int line_length = Com_FormatBuf(line, sizeof line, "%i %i \"%s\"\n", frags, cl->ping, name);
        if (line_length < 0 || length + static_cast<size_t>(line_length) >= sizeof status) break;
        memcpy(status + length, line, static_cast<size_t>(line_length) + 1);
        length += static_cast<size_t>(line_length);
    }
    return status;
}

static void SVC_Info(const netadr& from) {
    if (sv_maxclients->integer == 1) return;  // single player answers nobody
    int version = SV_ParseInt(Cmd_Arg(1));
    char text[256];
    if (version != PROTOCOL_VERSION_DEFAULT) {
        Com_FormatBuf(text, sizeof text, "%s: wrong version\n", sv_hostname->string);
    } else {
        int players = 0;
        int count = client_count();
        for (int i = 0; i < count; i++)
            if (svs.clients[i].state >= cs_connected) players++;
        Com_FormatBuf(text, sizeof text, "%16s %8s %2i/%2i\n", sv_hostname->string, sv.name, players,
                      sv_maxclients->integer);
    }
    Netchan_OutOfBandPrint(NS_SERVER, from, "info\n%s", text);
}

// ---------------------------------------------------------------------------
// Challenges and connects

// A challenge is good for sv_challenge_time seconds and for one connect:
// an expired or used entry is as good as empty.
static bool challenge_live(const challenge_entry& entry, uint32_t now) {
    if (!entry.challenge) return false;
    uint32_t lifetime = SV_ChallengeLifetimeMs();
    return lifetime == 0 || now - static_cast<uint32_t>(entry.time) < lifetime;
}

// The live challenge entry of the sender's address (the port plays no
// part), or -1.
static int find_challenge(const netadr& from, uint32_t now) {
    for (int i = 0; i < MAX_CHALLENGES; i++)
        if (challenge_live(svs.challenges[i], now) && NET_CompareBaseAdr(from, svs.challenges[i].adr)) return i;
    return -1;
}

static void SVC_GetChallenge(const netadr& from, uint32_t now) {
    int oldest = 0;
    uint32_t oldest_age = 0;
    int found = -1;
    for (int i = 0; i < MAX_CHALLENGES; i++) {
        challenge_entry& entry = svs.challenges[i];
        bool live = challenge_live(entry, now);
        if (live && NET_CompareBaseAdr(from, entry.adr)) {
            found = i;
            break;
        }
        // Empty, used and expired entries are the oldest of all; the first
        // of the oldest is taken.
        uint32_t age = live ? now - static_cast<uint32_t>(entry.time) : UINT32_MAX;
        if (i == 0 || age > oldest_age) {
            oldest_age = age;
            oldest = i;
        }
    }
    if (found < 0) {
        found = oldest;
        svs.challenges[found].adr = from;
        svs.challenges[found].challenge = new_challenge();
        svs.challenges[found].time = static_cast<int32_t>(now);
    }
    Netchan_OutOfBandPrint(NS_SERVER, from, "challenge %i", svs.challenges[found].challenge);
}

// A refusal goes out only within the total for all senders: refusals are
// what a forged connect gets.
static void refuse(const netadr& from, uint32_t now, const char* text) {
    if (SV_ReplyAllowed(from, now)) Netchan_OutOfBandPrint(NS_SERVER, from, "print\n%s", text);
}

static void SVC_DirectConnect(const netadr& from, uint32_t now) {
    Com_DPrint("SVC_DirectConnect ()\n");

    int version = SV_ParseInt(Cmd_Arg(1));
    if (version != PROTOCOL_VERSION_DEFAULT) {
        char text[64];
        Com_FormatBuf(text, sizeof text, "Server is version %4.2f.\n", atof(T2_VERSION_NUMBER));
        refuse(from, now, text);
        Com_DPrint("    rejected connect from version %i\n", version);
        return;
    }

    // Routing compares 16 bits, so the slot keeps 16 bits.
    int kport = SV_ParseInt(Cmd_Arg(2)) & 0xffff;
    int challenge = SV_ParseInt(Cmd_Arg(3));

    char userinfo[MAX_INFO_TEXT];
    Com_StrCopy(userinfo, Cmd_Arg(4), sizeof userinfo);
    if (!SV_SetUserinfoAddress(userinfo, from)) {
        refuse(from, now, "Userinfo too long.\n");
        return;
    }

    bool local = is_local(from);
    if (sv.attractloop && !local) {
        if (SV_LogAllowed(now)) Com_Print("Remote connect in attract loop.  Ignored.\n");
        refuse(from, now, "Connection refused.\n");
        return;
    }

    if (!local) {
        int i = find_challenge(from, now);
        if (i < 0) {
            refuse(from, now, "No challenge for address.\n");
            return;
        }
        // A wrong number leaves the entry for its owner: a forged connect
        // cannot take a player's challenge away.
        if (svs.challenges[i].challenge != challenge) {
            refuse(from, now, "Bad challenge.\n");
            return;
        }
        // Used once: a second connect needs a new challenge.
        svs.challenges[i].challenge = 0;
    }
    int count = client_count();
    client_slot* newcl = nullptr;

    // A client that connects again from the same place takes its old slot.
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state == cs_free) continue;
        if (!NET_CompareBaseAdr(from, cl->netchan.remote_address)) continue;
        if (cl->netchan.kport != kport && cl->netchan.remote_address.port != from.port) continue;
        // A stamp from before a level change (realtime restarts) is long ago.
        double since = static_cast<double>(svs.realtime) - cl->lastconnect;
        if (!local && cl->lastconnect <= svs.realtime && since < sv_reconnect_limit->value * 1000.0) {
            Com_DPrint("%s:reconnect rejected : too soon\n", NET_AdrToString(from));
            return;
        }
        if (SV_LogAllowed(now)) Com_Print("%s:reconnect\n", NET_AdrToString(from));
        newcl = cl;
        break;
    }

    if (!newcl) {
        for (int i = 0; i < count; i++) {
            if (svs.clients[i].state == cs_free) {
                newcl = &svs.clients[i];
                break;
            }
        }
    }
    if (!newcl) {
        refuse(from, now, "Server is full.\n");
        Com_DPrint("Rejected a connection.\n");
        return;
    }

    SV_CloseDownload(newcl);
    int slot = static_cast<int>(newcl - svs.clients);
    memset(newcl, 0, sizeof *newcl);
    edict* ent = EDICT_NUM(slot + 1);
    newcl->edict = ent;
    newcl->challenge = challenge;
    newcl->lastframe = -1;

    if (!ge->ClientConnect(ent, userinfo)) {
        const char* rejmsg = Info_ValueForKey(userinfo, "rejmsg");
        char text[MAX_INFO_STRING + 32];
        Com_FormatBuf(text, sizeof text, "%s%sConnection refused.\n", rejmsg, rejmsg[0] ? "\n" : "");
        refuse(from, now, text);
        Com_DPrint("Game rejected a connection.\n");
        return;
    }

    Com_StrCopy(newcl->userinfo, userinfo, sizeof newcl->userinfo);
    SV_UserinfoChanged(newcl);

    Netchan_OutOfBandPrint(NS_SERVER, from, "client_connect");
    Netchan_Setup(NS_SERVER, &newcl->netchan, from, PROTOCOL_VERSION_DEFAULT, kport);
    newcl->state = cs_connected;
    SZ_Init(&newcl->datagram, newcl->datagram_buf, sizeof newcl->datagram_buf);
    newcl->datagram.allowoverflow = 1;
    newcl->lastmessage = svs.realtime;
    newcl->lastconnect = svs.realtime;
}

// ---------------------------------------------------------------------------
// Remote console

// A variable whose value is a secret: private ones, and any name that says
// it holds a password (set may create one that is not registered yet).
static bool names_secret(const char* name) {
    if (const cvar_record* v = Cvar_Find(name); v && (v->flags & CV_PRIVATE)) return true;
    char lower[MAX_CMD_LINE];
    Com_StrCopy(lower, name, sizeof lower);
    for (char* c = lower; *c; c++) *c = (char)tolower((unsigned char)*c);
    return strstr(lower, "password") != nullptr;
}

static void SVC_RemoteCommand(const netadr& from, uint32_t now) {
    // A sender that waits after wrong passwords gets no answer and no line.
    if (!SV_RconAllowed(from, now)) return;
    const char* password = sv_rcon_password->string;
    bool valid = password[0] && secret_equals(Cmd_Arg(1), password);
    uint32_t wait_ms = 0;
    if (valid)
        SV_RconSucceeded(from, now);
    else
        SV_RconFailed(from, now, &wait_ms);

    // The log shows who asked for what, never the password given nor a
    // secret the command sets.
    char shown[MAX_CMD_LINE];
    int name_at = Com_StrCaseCmp(Cmd_Arg(2), "set") == 0 ? 3 : 2;
    if (Cmd_ArgCount() > name_at + 1 && names_secret(Cmd_Arg(name_at)))
        Com_FormatBuf(shown, sizeof shown, "%s %s %s%s%s %s", Cmd_Arg(0), RCON_MASK, name_at == 3 ? Cmd_Arg(2) : "",
                      name_at == 3 ? " " : "", Cmd_Arg(name_at), RCON_MASK);
    else
        Com_FormatBuf(shown, sizeof shown, "%s %s %s", Cmd_Arg(0), RCON_MASK, Cmd_ArgsFrom(2));
    // A secret may also stand anywhere in the command's text.
    SV_MaskPrivateValues(shown, sizeof shown);
    // The right password is always logged; wrong ones within the log budget.
    if (valid) {
        Com_Print("Rcon from %s:\n%s\n", NET_AdrToString(from), shown);
    } else if (SV_LogAllowed(now)) {
        char waits[96] = "";
        if (wait_ms)
            Com_FormatBuf(waits, sizeof waits, "That sender's next rcon is looked at in %.1f s.\n", wait_ms / 1000.0);
        Com_Print("Bad rcon from %s:\n%s\n%s", NET_AdrToString(from), shown, waits);
    }

    redirect_address = from;
    Com_BeginRedirect(REDIRECT_PACKET, redirect_buffer, sizeof redirect_buffer, flush_redirect);
    if (!valid) {
        Com_Print("Bad rcon_password.\n");
    } else {
        char command[MAX_CMD_LINE];
        command[0] = 0;
        for (int i = 2; i < Cmd_ArgCount(); i++) {
            Com_StrCat(command, Cmd_Arg(i), sizeof command);
            Com_StrCat(command, " ", sizeof command);
        }
        // The operator's own text: it runs with every right local text has.
        Cmd_ExecuteLineFrom(command, ORIGIN_LOCAL);
    }
    Com_EndRedirect();
}

// ---------------------------------------------------------------------------
// The connectionless dispatcher

// The catch-all line, within the log budget: without control bytes (so a
// packet cannot fake console lines) and without secrets (a refused rcon or
// connect line holds a password).
static void print_bad_packet(const netadr& from, const char* line, uint32_t now) {
    if (!SV_LogAllowed(now)) return;
    char shown[MAX_MSG_STRING];
    SV_MaskSecrets(line, shown, sizeof shown);
    Com_Print("bad connectionless packet from %s:\n%s\n", NET_AdrToString(from), shown);
}

void SV_ConnectionlessPacket(const netadr& from, sizebuf* message) {
    uint32_t now = Sys_ClockMs();
    MSG_BeginReading(message);
    MSG_ReadLong(message);  // the -1 marker
    char line[MAX_MSG_STRING];
    Com_StrCopy(line, MSG_ReadStringLine(message), sizeof line);

    // A line the tokenizer would refuse (and print about, once per packet)
    // is a bad packet straight away.
    if (strnlen(line, MAX_CMD_LINE) >= MAX_CMD_LINE) {
        print_bad_packet(from, line, now);
        return;
    }
    Cmd_TokenizeString(line, false);
    const char* command = Cmd_Arg(0);
    // The debug line names the command only, masked like any other text.
    if (com_developer && com_developer->integer) {
        char shown[MAX_CMD_LINE];
        SV_MaskSecrets(command, shown, sizeof shown);
        Com_DPrint("Packet %s : %s\n", NET_AdrToString(from), shown);
    }

    if (!strcmp(command, "ping")) {
        if (SV_QueryAllowed(from, now)) Netchan_OutOfBandPrint(NS_SERVER, from, "ack");
    } else if (!strcmp(command, "ack")) {
        if (SV_LogAllowed(now)) Com_Print("Ping acknowledge from %s\n", NET_AdrToString(from));
    } else if (!strcmp(command, "status")) {
        if (SV_QueryAllowed(from, now)) Netchan_OutOfBandPrint(NS_SERVER, from, "print\n%s", SV_StatusString());
    } else if (!strcmp(command, "info")) {
        if (SV_QueryAllowed(from, now)) SVC_Info(from);
    } else if (!strcmp(command, "getchallenge")) {
        if (SV_QueryAllowed(from, now)) SVC_GetChallenge(from, now);
    } else if (!strcmp(command, "connect")) {
        if (svs.clients && ge && SV_ConnectAllowed(from, now)) SVC_DirectConnect(from, now);
    } else if (!strcmp(command, "rcon")) {
        SVC_RemoteCommand(from, now);
    } else {
        print_bad_packet(from, line, now);
    }
}

// ---------------------------------------------------------------------------
// Reading packets

void SV_ReadPackets() {
    netadr from;
    for (;;) {
        // A packet may change the server under this loop (the remote
        // console runs "killserver" or a "map" with fewer slots): the slots
        // are counted again for every packet, and none are left to read once
        // the server is gone.
        if (!svs.initialized) return;
        int count = client_count();
        SZ_Clear(&sv_net_message);
        int got = NET_GetPacket(NS_SERVER, &from, &sv_net_message);
        if (got == 0) {
            SV_ReportPublicLimits(Sys_ClockMs());
            break;
        }

        if (got == -1) {
            // The peer's port is unreachable: the error names it with its
            // port. A zombie is gone already (its disconnect is what bounced).
            for (int i = 0; i < count; i++) {
                client_slot* cl = &svs.clients[i];
                if (cl->state <= cs_zombie || !NET_CompareAdr(from, cl->netchan.remote_address)) continue;
                SV_BroadcastPrintf(PRINT_HIGH, "%s was dropped, reason: connection reset by peer\n", cl->name);
                if (cl->state != cs_spawned)
                    SV_ClientPrintf(cl, PRINT_HIGH, "You were dropped, reason: connection reset by peer\n");
                SV_DropClient(cl);
                break;
            }
            continue;
        }

        if (sv_net_message.cursize >= 4 && !memcmp(sv_net_message.data, "\xff\xff\xff\xff", 4)) {
            SV_ConnectionlessPacket(from, &sv_net_message);
            continue;
        }

        // A channel packet: the two words, then the 16-bit kport.
        MSG_BeginReading(&sv_net_message);
        MSG_ReadLong(&sv_net_message);
        MSG_ReadLong(&sv_net_message);
        int kport = MSG_ReadShort(&sv_net_message) & 0xffff;
        if (MSG_ReadPastEnd(&sv_net_message)) continue;

        for (int i = 0; i < count; i++) {
            client_slot* cl = &svs.clients[i];
            if (cl->state == cs_free) continue;
            if (!NET_CompareBaseAdr(from, cl->netchan.remote_address)) continue;
            if (cl->netchan.kport != kport) continue;
            // The new port is adopted only for a packet the channel accepts,
            // so a stray or replayed packet cannot redirect the snapshots.
            if (Netchan_Process(&cl->netchan, &sv_net_message)) {
                if (cl->netchan.remote_address.port != from.port) {
                    Com_Print("SV_ReadPackets: fixing up a translated port\n");
                    cl->netchan.remote_address.port = from.port;
                }
                if (cl->state != cs_zombie) {
                    cl->lastmessage = svs.realtime;
                    SV_ReadClientMessage(cl, &sv_net_message);
                }
            }
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The server frame

static void SV_CalcPings() {
    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state != cs_spawned) continue;
        int total = 0, samples = 0;
        for (int j = 0; j < LATENCY_COUNTS; j++) {
            if (cl->frame_latency[j] > 0) {
                samples++;
                total += cl->frame_latency[j];
            }
        }
        cl->ping = samples ? total / samples : 0;
        if (cl->edict && cl->edict->client) cl->edict->client->ping = cl->ping;
    }
}

// Each frame pays every client the frame's time towards its moves, up to the
// allowance: moves never cover more time than has passed plus the allowance,
// however they are sent (long moves, many packets, claimed losses), and time
// a client did not use is not saved up beyond it.
static void SV_GiveMsec() {
    int count = client_count();
    for (int i = 0; i < count; i++) {
        client_slot* cl = &svs.clients[i];
        if (cl->state == cs_free) continue;
        cl->command_msec = std::min(cl->command_msec + SERVER_FRAME_MSEC, COMMAND_MSEC_ALLOWANCE);
    }
}

static void SV_RunGameFrame() {
    if (com_host_speeds->integer) time_before_game = static_cast<int>(Sys_ClockMs());

    sv.framenum++;
    sv.time = sv.framenum * SERVER_FRAME_MSEC;

    // A paused single-player game stands still.
    if (!(sv_paused->integer && sv_maxclients->integer == 1)) {
        ge->RunFrame();
        // The clock never runs ahead of the level.
        if (static_cast<int64_t>(sv.time) < svs.realtime) {
            if (sv_showclamp->integer) Com_Print("sv highclamp\n");
            svs.realtime = static_cast<int32_t>(sv.time);
        }
    }

    if (com_host_speeds->integer) time_after_game = static_cast<int>(Sys_ClockMs());
}

// Events last one frame.
static void SV_PrepWorldFrame() {
    int count = SV_NumEdicts();
    for (int i = 0; i < count; i++) EDICT_NUM(i)->s.event = 0;
}

void SV_Frame(int msec) {
    time_before_game = time_after_game = 0;
    if (!svs.initialized || !ge) return;

    svs.realtime = static_cast<int32_t>(static_cast<uint32_t>(svs.realtime) + static_cast<uint32_t>(msec));
    Com_Random();  // keeps the generator moving with time

    SV_CheckTimeouts();
    SV_ReadPackets();
    if (!svs.initialized || !ge) return;  // a packet's command stopped the server

    // Wait for the next 100 ms step unless demos run as fast as they can.
    if (!sv_timedemo->integer) {
        int64_t gap = static_cast<int64_t>(sv.time) - svs.realtime;
        if (gap > 0) {
            if (gap > SERVER_FRAME_MSEC) {
                if (sv_showclamp->integer) Com_Print("sv lowclamp\n");
                svs.realtime = static_cast<int32_t>(sv.time - SERVER_FRAME_MSEC);
                gap = SERVER_FRAME_MSEC;
            }
            NET_Sleep(static_cast<int>(gap));
            return;
        }
    }

    SV_CalcPings();
    SV_GiveMsec();
    SV_RunGameFrame();
    SV_SendClientMessages();
    SV_RecordDemoMessage();
    Master_Heartbeat();
    SV_PrepWorldFrame();
}

// ---------------------------------------------------------------------------
// Master servers

// Only a public dedicated server talks to masters. The shutdown may come
// before the server's start-up registered `public` (a fatal start-up error).
static bool announcing() {
    return com_dedicated && com_dedicated->integer && sv_public && sv_public->integer;
}

void Master_Heartbeat() {
    if (!announcing()) return;
    if (svs.last_heartbeat > svs.realtime) svs.last_heartbeat = svs.realtime;
    if (static_cast<int64_t>(svs.realtime) - svs.last_heartbeat < HEARTBEAT_MSEC) return;
    svs.last_heartbeat = svs.realtime;

    const char* status = SV_StatusString();
    for (int i = 0; i < MAX_MASTERS; i++) {
        if (!master_adr[i].port) continue;
        Com_Print("Sending heartbeat to %s\n", NET_AdrToString(master_adr[i]));
        Netchan_OutOfBandPrint(NS_SERVER, master_adr[i], "heartbeat\n%s", status);
    }
}

void Master_Shutdown() {
    if (!announcing()) return;
    for (int i = 0; i < MAX_MASTERS; i++) {
        if (!master_adr[i].port) continue;
        if (i > 0) Com_Print("Sending heartbeat to %s\n", NET_AdrToString(master_adr[i]));
        Netchan_OutOfBandPrint(NS_SERVER, master_adr[i], "shutdown");
    }
}
