// The client's driver: start-up and shut-down, the frame (its pacing and
// its steps), reading packets and the timeout, the connection state machine
// (connect, challenge, resend, reconnect, disconnect), the connectionless
// packets a client accepts and the commands of the connection. The server
// queries are in cl_queries.cpp; configuration files, user info, the
// variables' change rules, the macros and the version reply in
// cl_config.cpp.
//
// Index of this file:
//   Records and variables
//   Running without a window
//   The server address of a connection attempt
//   The loading plaque
//   Clearing, disconnecting, dropping
//   Forwarding commands to the server
//   Connecting: connect, the connect packet, resending, reconnecting
//   Connectionless packets
//   Reading packets and the timeout
//   The frame
//   Commands
//   Start-up and shut-down
//   Filesystem restart and cheats
#include <arpa/inet.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "client/cl_local.h"
#include "console/keys.h"
#include "filesystem/filesystem.h"

// ---------------------------------------------------------------------------
// Records and variables

client_static cls;
client_state cl;
centity cl_entities[MAX_EDICTS];
entity_state cl_parse_entities[MAX_PARSE_ENTITIES];

// One byte beyond the 4096 a packet may fill, so a text read from it can
// always be terminated.
static uint8_t net_message_buffer[CL_NET_MESSAGE_BYTES + 1];
sizebuf net_message;

cvar_record* cl_headless;

cvar_record *adr_vars[9], *cl_stereo_separation, *cl_stereo, *cl_blend, *cl_lights, *cl_particles,
    *cl_show_entities, *cl_gun, *cl_gun_x, *cl_gun_y, *cl_gun_z, *cl_footsteps, *cl_noskins, *cl_predict, *r_maxfps,
    *cl_maxfps, *cl_async, *cl_upspeed, *cl_forwardspeed, *cl_sidespeed, *cl_yawspeed, *cl_pitchspeed,
    *cl_anglespeedkey, *cl_run, *freelook, *lookspring, *lookstrafe, *sensitivity, *m_pitch, *m_yaw, *m_forward,
    *m_side, *cl_shownet, *cl_showmiss, *cl_showclamp, *cl_timeout, *cl_paused, *cl_timedemo, *cl_rcon_password,
    *cl_rcon_address, *cl_lightlevel, *info_password, *info_spectator, *cl_name, *cl_skin, *cl_rate, *cl_msg,
    *cl_hand, *cl_fov, *cl_gender, *cl_gender_auto, *cl_vwep, *cl_hudalpha, *cl_gunalpha, *cl_protocol,
    *cl_instantpacket, *cl_http_proxy, *cl_http_filelists, *cl_http_downloads, *cl_http_max_connections,
    *cl_avidemoformat, *cl_forceavidemo, *cl_nodelta, *cl_maxpackets;

void CL_RegisterVariables() {
    static const char* const adr_names[9] = {"adr0", "adr1", "adr2", "adr3", "adr4",
                                             "adr5", "adr6", "adr7", "adr8"};
    for (int i = 0; i < 9; i++) adr_vars[i] = Cvar_Get(adr_names[i], "", CV_ARCHIVE);
    cl_stereo_separation = Cvar_Get("cl_stereo_separation", "0.4", CV_ARCHIVE);
    cl_stereo = Cvar_Get("cl_stereo", "0", 0);
    cl_blend = Cvar_Get("cl_blend", "1", 0);
    cl_lights = Cvar_Get("cl_lights", "1", 0);
    cl_particles = Cvar_Get("cl_particles", "0", 0);
    cl_show_entities = Cvar_Get("cl_entities", "1", 0);
    cl_gun = Cvar_Get("cl_gun", "1", 0);
    cl_gun_x = Cvar_Get("cl_gun_x", "0", 0);
    cl_gun_y = Cvar_Get("cl_gun_y", "0", 0);
    cl_gun_z = Cvar_Get("cl_gun_z", "0", 0);
    cl_footsteps = Cvar_Get("cl_footsteps", "1", 0);
    cl_noskins = Cvar_Get("cl_noskins", "0", 0);
    cl_predict = Cvar_Get("cl_predict", "1", 0);
    r_maxfps = Cvar_Get("r_maxfps", "1000", 0);
    cl_maxfps = Cvar_Get("cl_maxfps", "90", 0);
    cl_async = Cvar_Get("cl_async", "1", CV_ARCHIVE);
    cl_upspeed = Cvar_Get("cl_upspeed", "200", 0);
    cl_forwardspeed = Cvar_Get("cl_forwardspeed", "200", 0);
    cl_sidespeed = Cvar_Get("cl_sidespeed", "200", 0);
    cl_yawspeed = Cvar_Get("cl_yawspeed", "140", 0);
    cl_pitchspeed = Cvar_Get("cl_pitchspeed", "150", 0);
    cl_anglespeedkey = Cvar_Get("cl_anglespeedkey", "1.5", 0);
    cl_run = Cvar_Get("cl_run", "1", CV_ARCHIVE);
    freelook = Cvar_Get("freelook", "1", CV_ARCHIVE);
    lookspring = Cvar_Get("lookspring", "0", CV_ARCHIVE);
    lookstrafe = Cvar_Get("lookstrafe", "0", CV_ARCHIVE);
    sensitivity = Cvar_Get("sensitivity", "3", CV_ARCHIVE);
    m_pitch = Cvar_Get("m_pitch", "0.022", CV_ARCHIVE);
    m_yaw = Cvar_Get("m_yaw", "0.022", 0);
    m_forward = Cvar_Get("m_forward", "1", 0);
    m_side = Cvar_Get("m_side", "1", 0);
    cl_shownet = Cvar_Get("cl_shownet", "0", 0);
    cl_showmiss = Cvar_Get("cl_showmiss", "0", 0);
    cl_showclamp = Cvar_Get("showclamp", "0", 0);
    cl_timeout = Cvar_Get("cl_timeout", "120", 0);
    cl_paused = Cvar_Get("paused", "0", CV_CHEAT);
    cl_timedemo = Cvar_Get("timedemo", "0", CV_CHEAT);
    // Secrets: never printed in full, never expanded by remote text.
    cl_rcon_password = Cvar_Get("rcon_password", "", CV_PRIVATE);
    cl_rcon_address = Cvar_Get("rcon_address", "", 0);
    cl_lightlevel = Cvar_Get("r_lightlevel", "0", 0);
    info_password = Cvar_Get("password", "", CV_USERINFO | CV_PRIVATE);
    info_spectator = Cvar_Get("spectator", "0", CV_USERINFO);
    cl_name = Cvar_Get("name", "unnamed", CV_ARCHIVE | CV_USERINFO);
    cl_skin = Cvar_Get("skin", "male/grunt", CV_ARCHIVE | CV_USERINFO);
    cl_rate = Cvar_Get("rate", "10000", CV_ARCHIVE | CV_USERINFO);
    cl_msg = Cvar_Get("msg", "1", CV_ARCHIVE | CV_USERINFO);
    cl_hand = Cvar_Get("hand", "0", CV_ARCHIVE | CV_USERINFO);
    cl_fov = Cvar_Get("fov", "90", CV_ARCHIVE | CV_USERINFO);
    cl_gender = Cvar_Get("gender", "male", CV_ARCHIVE | CV_USERINFO);
    cl_gender_auto = Cvar_Get("gender_auto", "1", CV_ARCHIVE);
    cl_vwep = Cvar_Get("cl_vwep", "1", CV_ARCHIVE);
    cl_hudalpha = Cvar_Get("cl_hudalpha", "1", CV_ARCHIVE);
    cl_gunalpha = Cvar_Get("cl_gunalpha", "1", 0);
    cl_protocol = Cvar_Get("cl_protocol", "35", CV_ARCHIVE);
    cl_instantpacket = Cvar_Get("cl_instantpacket", "1", 0);
    cl_http_proxy = Cvar_Get("cl_http_proxy", "", 0);
    cl_http_filelists = Cvar_Get("cl_http_filelists", "1", 0);
    cl_http_downloads = Cvar_Get("cl_http_downloads", "1", 0);
    cl_http_max_connections = Cvar_Get("cl_http_max_connections", "2", 0);
    // cl_avidemo is the core's (com_avidemo): every frame reads it, also on a
    // dedicated server, so the core registers it.
    cl_avidemoformat = Cvar_Get("cl_avidemoformat", "0", 0);
    cl_forceavidemo = Cvar_Get("cl_forceavidemo", "0", 0);
    // The input code's own two.
    cl_nodelta = Cvar_Get("cl_nodelta", "0", 0);
    cl_maxpackets = Cvar_Get("cl_maxpackets", "0", 0);
}

// ---------------------------------------------------------------------------
// Running without a window

void CL_InitHeadless() {
    // "+set headless <value>" as the command line gives it (the last one
    // wins, as it would for `set`); the "+set" itself then finds the same
    // value and changes nothing, and everything later (scripts, stufftext,
    // the console) meets a write-protected variable.
    const char* value = nullptr;
    for (int i = 1; i + 2 < Com_ArgCount(); i++)
        if (!strcmp(Com_Arg(i), "+set") && !Com_StrCaseCmp(Com_Arg(i + 1), "headless")) value = Com_Arg(i + 2);
    cl_headless = Cvar_Get("headless", "0", CV_NOSET);
    if (value) Cvar_ForceSet("headless", value);
}

bool CL_Headless() { return cl_headless && cl_headless->integer; }

// ---------------------------------------------------------------------------
// The server address of a connection attempt

static netadr server_address;
static bool server_address_known;
// A connect packet went out in this attempt: a client_connect is taken only
// as its answer.
static bool connect_sent;

static uint16_t port_bits(int port) { return htons(static_cast<uint16_t>(port)); }

const netadr* CL_ServerAddress() { return server_address_known ? &server_address : nullptr; }

bool CL_ResolveServer() {
    server_address_known = false;
    netadr adr;
    if (!NET_StringToAdr(cls.servername, &adr)) return false;
    if (adr.type == NA_IP && !adr.port) adr.port = port_bits(CL_DEFAULT_PORT);
    server_address = adr;
    server_address_known = true;
    return true;
}

// A number from outside text: decimal, clamped to the int range, 0 when it
// is not one.
static int parse_int(const char* text) {
    errno = 0;
    char* end = nullptr;
    long long v = strtoll(text, &end, 10);
    if (end == text) return 0;
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return static_cast<int>(v);
}

// Appends a string command to the reliable message; nothing without a
// channel.
static void write_string_command(const char* text) {
    if (!cls.netchan.message.data) return;
    MSG_WriteByte(&cls.netchan.message, clc_stringcmd);
    MSG_WriteString(&cls.netchan.message, text);
}

// ---------------------------------------------------------------------------
// Clearing, disconnecting, dropping

void CL_ClearState() {
    snd.StopAllSounds();
    memset(&cl, 0, sizeof cl);
    memset(cl_entities, 0, sizeof cl_entities);
    cl.maxclients = MAX_CLIENTS;
    if (cls.netchan.message.data) SZ_Clear(&cls.netchan.message);
}

void CL_Disconnect() {
    if (cls.state <= ca_disconnected) return;
    cls.connect_time = 0;

    // The server hears it three times, in case some are lost. The channel
    // exists only from client_connect on: while connecting there is nobody
    // to tell.
    if (cls.state >= ca_connected) {
        static const uint8_t bye[] = {clc_stringcmd, 'd', 'i', 's', 'c', 'o', 'n', 'n', 'e', 'c', 't', 0};
        for (int i = 0; i < 3; i++) Netchan_Transmit(&cls.netchan, sizeof bye, bye);
    }

    CL_ClearState();

    if (cls.download) {
        fclose(cls.download);
        cls.download = nullptr;
    }
    // A ".tmp" name left behind would be opened (and cut) by the next
    // server's unasked download packet, and renamed to nothing at its end.
    cls.downloadReferer[0] = 0;
    cls.downloadname[0] = 0;
    cls.downloadtempname[0] = 0;
    cls.failed_download = 0;
    cls.servername[0] = 0;
    cls.downloadposition = 0;
    cls.state = ca_disconnected;
    server_address_known = false;
    connect_sent = false;
    // Running HTTP transfers end at their next progress report; their
    // temporary files go.
    CL_CancelHTTPDownloads();

    if (com_avidemo && com_avidemo->integer) Cvar_ForceSet("cl_avidemo", "0");
}

void CL_Drop() {
    if (cls.state == ca_uninitialized) return;
    if (cls.state >= ca_connecting) CL_Disconnect();
    if (cls.disable_servercount != -1) SCR_EndLoadingPlaque();
    cls.serverProtocol = 0;
}

// ---------------------------------------------------------------------------
// Forwarding commands to the server

bool Cmd_ForwardToServer() {
    if (cls.demoplayback) return true;  // a demo has nobody to tell
    const char* name = Cmd_Arg(0);
    if (cls.state < ca_active || name[0] == '-' || name[0] == '+') return false;
    sizebuf* out = &cls.netchan.message;
    MSG_WriteByte(out, clc_stringcmd);
    SZ_Print(out, name);
    if (Cmd_ArgCount() > 1) {
        SZ_Print(out, " ");
        SZ_Print(out, Cmd_Args());
    }
    return true;
}

// ---------------------------------------------------------------------------
// Connecting: connect, the connect packet, resending, reconnecting

static void Connect_f() {
    if (Cmd_ArgCount() != 2) {
        Com_Print("usage: connect <server>\n");
        return;
    }
    if (Com_GetServerState() && host.server_shutdown) host.server_shutdown("Server has shut down\n", false);

    // "tarnex2://host:port/anything": the path is no part of the address.
    const char* text = Cmd_Arg(1);
    if (!Com_StrNCaseCmp(text, "tarnex2://", 10)) text += 10;
    char name[sizeof cls.servername];
    Com_StrCopy(name, text, sizeof name);
    if (char* slash = strchr(name, '/')) *slash = 0;

    NET_Config(NET_CLIENT_SOCKET);
    netadr adr;
    if (!NET_StringToAdr(name, &adr)) {
        Com_Print("Bad server address: %s\n", name);
        return;
    }
    if (adr.type == NA_IP && !adr.port) adr.port = port_bits(CL_DEFAULT_PORT);

    CL_Disconnect();

    // The protocol chosen before holds for the same server only.
    if (!NET_CompareAdr(adr, cls.netchan.remote_address)) {
        Com_DPrint("Resetting protocol attempt since %s is not ", NET_AdrToString(adr));
        Com_DPrint("%s.\n", NET_AdrToString(cls.netchan.remote_address));
        cls.serverProtocol = 0;
    }

    cls.state = ca_connecting;
    Com_StrCopy(cls.servername, name, sizeof cls.servername);
    Com_StrCopy(cls.lastservername, cls.servername, sizeof cls.lastservername);
    cls.connect_time = -99999;  // CL_CheckForResend sends at once
    server_address = adr;
    server_address_known = true;
    connect_sent = false;
}

void CL_SendConnectPacket(int protocol) {
    if (!CL_ResolveServer()) {
        Com_Print("Bad server address: %s\n", cls.servername);
        cls.connect_time = 0;
        return;
    }
    int kport = Cvar_IntValue("kport");
    userinfo_modified = false;

    if (cl.attractloop) {
        cls.serverProtocol = PROTOCOL_VERSION_DEFAULT;
    } else {
        if (!cls.serverProtocol)
            cls.serverProtocol = protocol == PROTOCOL_VERSION_ENHANCED ? protocol : PROTOCOL_VERSION_DEFAULT;
        // Protocol 35 carries the kport in one byte.
        if (cls.serverProtocol > PROTOCOL_VERSION_DEFAULT) kport &= 0xff;
    }
    cls.kport = kport;
    connect_sent = true;

    if (cls.serverProtocol == PROTOCOL_VERSION_ENHANCED)
        Netchan_OutOfBandPrint(NS_CLIENT, server_address, "connect %i %i %i \"%s\" %u %u\n", cls.serverProtocol,
                               kport, cls.challenge, Cvar_Userinfo(),
                               static_cast<unsigned>(Cvar_IntValue("net_maxmsglen")),
                               static_cast<unsigned>(PROTOCOL_MINOR_MAX));
    else
        Netchan_OutOfBandPrint(NS_CLIENT, server_address, "connect %i %i %i \"%s\"\n", cls.serverProtocol, kport,
                               cls.challenge, Cvar_Userinfo());
}

void CL_CheckForResend() {
    // A local server is joined at once, with protocol 34 and no challenge.
    if (cls.state == ca_disconnected && Com_GetServerState()) {
        cls.state = ca_connecting;
        Com_StrCopy(cls.servername, "localhost", sizeof cls.servername);
        cls.serverProtocol = PROTOCOL_VERSION_DEFAULT;
        CL_SendConnectPacket(PROTOCOL_VERSION_DEFAULT);
        return;
    }
    if (cls.state != ca_connecting) return;
    if (static_cast<uint32_t>(cls.realtime) - static_cast<uint32_t>(cls.connect_time) <= 2999) return;

    if (!CL_ResolveServer()) {
        Com_Print("Bad server address\n");
        cls.state = ca_disconnected;
        return;
    }
    cls.connect_time = cls.realtime;
    Com_Print("Connecting to %s...\n", cls.servername);
    Netchan_OutOfBandPrint(NS_CLIENT, server_address, "getchallenge\n");
}

void CL_Reconnect_f() {
    // A file arriving over the connection would be cut off.
    if (cls.download) return;
    snd.StopAllSounds();
    if (cls.state == ca_connected) {
        Com_Print("reconnecting...\n");
        write_string_command("new");
        return;
    }
    if (cls.servername[0]) {
        if (cls.state >= ca_active) {
            Com_StrCopy(cls.lastservername, cls.servername, sizeof cls.lastservername);
            CL_Disconnect();
        }
        cls.state = ca_connecting;
    }
    if (cls.lastservername[0]) {
        cls.connect_time = -99999;
        cls.state = ca_connecting;
        Com_Print("reconnecting...\n");
        Com_StrCopy(cls.servername, cls.lastservername, sizeof cls.servername);
        server_address_known = false;  // resolved again by the resend
        connect_sent = false;
    } else {
        Com_Print("No server to reconnect to.\n");
    }
}

// ---------------------------------------------------------------------------
// Connectionless packets

// Lines about connectionless and stray datagrams say what anyone who can send
// to the client's port chooses: the lines of a burst of such datagrams, then
// of one a second, and the next line shown counts those held back. Without
// the budget a flood of datagrams would also flood the console, the log and
// the terminal.
static constexpr double PACKET_LINES_BURST = 10;      // datagrams
static constexpr double PACKET_LINES_PER_MS = 0.001;  // datagrams a millisecond
static double packet_line_budget = PACKET_LINES_BURST;
static uint32_t packet_line_time;
static uint32_t packet_lines_held;
static bool packet_lines_open = true;  // the datagram being handled may print

// Called once for each connectionless or stray datagram, before its lines.
static void open_packet_lines() {
    uint32_t now = Sys_ClockMs();
    packet_line_budget += static_cast<uint32_t>(now - packet_line_time) * PACKET_LINES_PER_MS;
    if (packet_line_budget > PACKET_LINES_BURST) packet_line_budget = PACKET_LINES_BURST;
    packet_line_time = now;
    packet_lines_open = packet_line_budget >= 1;
    if (packet_lines_open) packet_line_budget -= 1;
}

void CL_PacketPrint(bool developer_only, const char* format, ...) {
    if (developer_only && !(com_developer && com_developer->integer)) return;
    if (!packet_lines_open) {
        packet_lines_held++;
        return;
    }
    char text[MAX_PRINT_MSG];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (packet_lines_held) Com_Print("(%u lines about network packets not shown)\n", packet_lines_held);
    packet_lines_held = 0;
    Com_Print("%s", text);
}

// Whether a reply that only the server being connected to may send came
// from it, in the state where it is expected; prints why not (developer).
static bool from_connecting_server(const netadr& from, const char* before, const char* different,
                                   const char* duplicate) {
    if (cls.state < ca_connecting) {
        CL_PacketPrint(true, "%s", before);
        return false;
    }
    if (cls.state > ca_connecting) {
        CL_PacketPrint(true, "%s", duplicate);
        return false;
    }
    const netadr* server = CL_ServerAddress();
    if (!server || !NET_CompareAdr(from, *server)) {
        CL_PacketPrint(true, "%s", different);
        return false;
    }
    return true;
}

// "dlserver=<url>": where the server offers its files over HTTP. Only http
// and https are taken: a server must not make the transfer library read
// local files or speak other protocols.
static void take_download_server(const netadr& from, const char* url) {
    if (Com_StrNCaseCmp(url, "http://", 7) && Com_StrNCaseCmp(url, "https://", 8)) {
        Com_DPrint("Download server %s refused: only http and https are used\n", url);
        return;
    }
    if (strlen(url) >= sizeof cls.downloadServer) return;
    Com_FormatBuf(cls.downloadReferer, sizeof cls.downloadReferer, "tarnex2://%s", NET_AdrToString(from));
    CL_SetHTTPServer(url);
}

static void client_connect_packet(const netadr& from) {
    if (!from_connecting_server(from, "Connect received while not connecting.  Ignored.\n",
                                "Connect from different address.  Ignored.\n", "Dup connect received.  Ignored.\n"))
        return;
    if (!connect_sent) {
        CL_PacketPrint(true, "Connect received before a connect was sent.  Ignored.\n");
        return;
    }
    int protocol = cls.serverProtocol ? cls.serverProtocol : PROTOCOL_VERSION_DEFAULT;
    Netchan_Setup(NS_CLIENT, &cls.netchan, from, protocol, cls.kport);

    for (int i = 1; i < Cmd_ArgCount(); i++) {
        const char* option = Cmd_Arg(i);
        if (!strncmp(option, "ac=", 3)) {
            // An anti-cheat library is never loaded on a server's word; the
            // client goes on without one, as when loading it fails.
            if (option[3] && parse_int(option + 3)) Com_DPrint("The server asks for an anti-cheat module; none is loaded.\n");
        } else if (!strncmp(option, "dlserver=", 9) && strlen(option) > 11) {
            take_download_server(from, option + 9);
        }
    }

    write_string_command("new");
    cls.state = ca_connected;
    cl.sendPacketNow = 1;
}

static void challenge_packet(const netadr& from) {
    if (!from_connecting_server(from, "Challenge received while not connecting.  Ignored.\n",
                                "Challenge from different address.  Ignored.\n", "Dup challenge received.  Ignored.\n"))
        return;
    cls.challenge = parse_int(Cmd_Arg(1));

    // "p=34,35": the protocols the server speaks; the client's choice when
    // listed, else 34.
    int protocol = PROTOCOL_VERSION_DEFAULT;
    for (int i = 2; i < Cmd_ArgCount(); i++) {
        const char* token = Cmd_Arg(i);
        if (strncmp(token, "p=", 2) || !token[2]) continue;
        for (const char* p = token + 2; *p;) {
            int number = parse_int(p);
            if (number == cl_protocol->integer && number == PROTOCOL_VERSION_ENHANCED) protocol = number;
            const char* comma = strchr(p, ',');
            if (!comma) break;
            p = comma + 1;
        }
    }
    cls.connect_time = cls.realtime;
    CL_SendConnectPacket(protocol);
}

static void cmd_packet(const netadr& from, sizebuf* msg) {
    // Only the program itself (the local server's loopback queue) may send
    // console text; a datagram that says it comes from 127.0.0.1 may come
    // from any program on this machine.
    if (from.type != NA_LOOPBACK) {
        CL_PacketPrint(true, "Command packet from remote host.  Ignored.\n");
        return;
    }
    const char* text = MSG_ReadString(msg);
    Cbuf_AddTextFrom(text, ORIGIN_REMOTE);
    Cbuf_AddTextFrom("\n", ORIGIN_REMOTE);
}

void CL_ConnectionlessPacket(const netadr& from, sizebuf* msg) {
    open_packet_lines();
    MSG_BeginReading(msg);
    MSG_ReadLong(msg);  // the four 0xFF bytes
    const char* line = MSG_ReadStringLine(msg);
    // Network text is never expanded: "$rcon_password" stays those letters.
    Cmd_TokenizeString(line, false);
    const char* command = Cmd_Arg(0);
    CL_PacketPrint(true, "%s: %s\n", NET_AdrToString(from), command);

    if (!strcmp(command, "client_connect"))
        client_connect_packet(from);
    else if (!strcmp(command, "info"))
        CL_InfoPacket(from, msg);
    else if (!strcmp(command, "cmd"))
        cmd_packet(from, msg);
    else if (!strcmp(command, "print"))
        CL_PrintPacket(from, msg);
    else if (!strcmp(command, "challenge"))
        challenge_packet(from);
    else
        CL_PacketPrint(true, "Unknown connectionless packet command: %s\n", command);
}

// ---------------------------------------------------------------------------
// Reading packets and the timeout

// Packets read in one frame at most: a flood of datagrams at the client's
// port costs frames their time, never the frames themselves.
static constexpr int MAX_PACKETS_PER_FRAME = 256;

void CL_ReadPackets() {
    netadr from;
    for (int n = 0; n < MAX_PACKETS_PER_FRAME; n++) {
        net_message.cursize = 0;
        net_message.readcount = 0;
        int got = NET_GetPacket(NS_CLIENT, &from, &net_message);
        if (got == 0) break;

        if (got == 1 && net_message.cursize >= 4 && !memcmp(net_message.data, "\xff\xff\xff\xff", 4)) {
            CL_ConnectionlessPacket(from, &net_message);
            continue;
        }
        if (cls.state < ca_connected) continue;
        if (got == 1 && net_message.cursize < NETCHAN_HEADER) {
            open_packet_lines();
            CL_PacketPrint(true, "%s: Runt packet\n", NET_AdrToString(from));
            continue;
        }
        if (!NET_CompareAdr(from, cls.netchan.remote_address)) {
            open_packet_lines();
            CL_PacketPrint(true, "%s:sequenced packet without connection\n", NET_AdrToString(from));
            continue;
        }
        if (got == -1) Com_Error(ERROR_DISCONNECT, "Connection reset by peer");
        if (!Netchan_Process(&cls.netchan, &net_message)) continue;
        CL_ParseServerMessage(&net_message);
        CL_AddNetgraph();
    }

    // A silent server: six executed frames in a row past the limit.
    uint32_t silence = static_cast<uint32_t>(cls.realtime) - cls.netchan.last_received;
    double limit = cl_timeout->value * 1000.0;
    if (cls.state >= ca_connected && !cls.demoplayback && limit < 4294967295.0 && silence > limit) {
        if (++cl.timeoutcount > 5) {
            Com_Print("\nServer connection timed out.\n");
            CL_Disconnect();
            return;
        }
    } else {
        cl.timeoutcount = 0;
    }
}

// ---------------------------------------------------------------------------
// The frame

// Milliseconds since the last executed frame, and since the last packet
// frame; and the time toward the checks made every 100 ms.
static uint32_t extratime, packettime, slow_checks_time;

enum frame_kind { FRAME_NONE, FRAME_RENDER, FRAME_PACKET };

// The interval of a frame-rate variable: 1000 / fps in whole milliseconds,
// with fps at least 5 whatever was forced into the variable.
static uint32_t frame_interval(const cvar_record* fps) {
    int value = fps->integer < 5 ? 5 : fps->integer;
    return static_cast<uint32_t>(1000 / value);
}

static uint32_t add_ms(uint32_t total, int msec) {
    uint64_t sum = static_cast<uint64_t>(total) + static_cast<uint32_t>(msec > 0 ? msec : 0);
    return sum > 0x7fffffff ? 0x7fffffffu : static_cast<uint32_t>(sum);
}

// While loading (connected), at most ten packet frames a second. With
// cl_async, rendering follows r_maxfps and packets cl_maxfps, and a packet
// frame always renders too; without it every frame is a packet frame.
static frame_kind decide_frame() {
    if (cl_timedemo->value != 0) return FRAME_PACKET;
    bool loading = cls.state == ca_connected;
    if (cl_async->integer) {
        if (packettime >= (loading ? 100u : frame_interval(cl_maxfps))) return FRAME_PACKET;
        if (extratime < frame_interval(r_maxfps)) return FRAME_NONE;
        return FRAME_RENDER;
    }
    return extratime < (loading ? 100u : frame_interval(cl_maxfps)) ? FRAME_NONE : FRAME_PACKET;
}

void CL_Frame(int msec) {
    if (com_dedicated->integer || cls.state == ca_uninitialized) return;

    extratime = add_ms(extratime, msec);
    packettime = add_ms(packettime, msec);
    frame_kind kind = decide_frame();
    if (kind == FRAME_NONE) {
        // While loading, the HTTP transfers run on every pass.
        if (cl_async->integer && cls.state == ca_connected) CL_RunHTTPDownloads();
        return;
    }
    bool packet_frame = kind == FRAME_PACKET;

    cls.realtime = static_cast<int32_t>(curtime);
    cls.frametime = extratime > 200 ? 0.2f : extratime * 0.001f;
    if (!cls.demoplayback) cl.time = static_cast<int32_t>(static_cast<uint32_t>(cl.time) + extratime);

    // A long stall of the program itself (a level load) is no silence of
    // the server.
    if (msec > 5000) cls.netchan.last_received = Sys_ClockMs();

    CL_ReadPackets();
    Sys_PumpMessages();
    VID_Frame();

    if (cl.sendPacketNow || userinfo_modified) {
        if (cls.state >= ca_connected)
            packet_frame = true;
        else
            userinfo_modified = false;
    }

    CL_RefreshCmd(static_cast<int>(extratime));

    if (packet_frame) {
        CL_RunHTTPDownloads();
        Cbuf_Execute();
        CL_SendCmd();
        // One forced packet frame per request, whatever the state.
        cl.sendPacketNow = 0;
        if (!cls.demoplayback) CL_CheckForResend();
        packettime = 0;
    }

    slow_checks_time = add_ms(slow_checks_time, static_cast<int>(extratime));
    extratime = 0;

    CL_PredictMovement();
    // The screen computes the view of the current frame as it draws it; the
    // listener hears from there.
    SCR_UpdateScreen();
    snd.Update(cl.refdef.vieworg, cl.v_forward, cl.v_right, cl.v_up);

    if (slow_checks_time > 99) {
        IN_Frame();
        CL_CheckVersionReply();
        slow_checks_time = 0;
    }
    SCR_RunConsole();
}

// ---------------------------------------------------------------------------
// Commands

static void Disconnect_f() {
    if (cls.state <= ca_disconnected) return;
    cls.serverProtocol = 0;
    cls.key_dest = DEST_CONSOLE;
    Com_Error(ERROR_DROP, "Disconnected from server");
}

static void Quit_f() {
    CL_Disconnect();
    Com_Quit();
}

static void Changing_f() {
    // A file arriving over the connection would be cut off.
    if (cls.download) return;
    // Without a connection there is no map to change.
    if (cls.state < ca_connected) return;
    if (!cl.attractloop) Cmd_CheckTriggers("#cl_changelevel");
    SCR_BeginLoadingPlaque();
    cls.state = ca_connected;
    Com_Print("\nChanging map...\n");
}

static void Cmd_f() {
    if (cls.demoplayback) return;
    if (cls.state < ca_connected) {
        Com_Print("Can't \"%s\", not connected\n", Cmd_Arg(0));
        return;
    }
    if (Cmd_ArgCount() > 1) write_string_command(Cmd_Args());
}

static void Pause_f() {
    if (Cvar_IntValue("maxclients") <= 1 && Com_GetServerState())
        Cvar_Set("paused", cl_paused->integer ? "0" : "1");
    else
        Cvar_ForceSet("paused", "0");
}

static void Skins_f() {
    for (int i = 0; i < MAX_CLIENTS; i++) {
        const char* text = cl.configstrings[CS_PLAYERSKINS + i];
        if (!text[0]) continue;
        Com_Print("client %i: %.*s\n", i, static_cast<int>(strnlen(text, MAX_CONFIGSTRING_CHARS)), text);
        Sys_PumpMessages();
        CL_ParseClientinfo(i);
    }
}

static void SndRestart_f() {
    snd.Shutdown();
    snd.Init();
    memset(cl.sound_precache, 0, sizeof cl.sound_precache);
    CL_RegisterSounds();
}

// Registered without a handler: they complete in the console and go to the
// server as they are.
static const char* const forwarded_commands[] = {
    "wave",    "inven",  "kill",    "use",    "drop",   "say",    "say_team", "info",     "prog",     "give",
    "god",     "notarget", "noclip", "invuse", "invprev", "invnext", "invdrop", "weapnext", "weapprev",
};


void CL_InitLocal() {
    cls.state = ca_disconnected;
    cls.realtime = static_cast<int32_t>(Sys_ClockMs());

    CL_RegisterVariables();
    CL_InitInput();
    SCR_Init();
    // The default gender is no choice of the user's.
    cl_gender->modified = 0;
    CL_InstallChangeRules();

    Cmd_AddCommand("cmd", Cmd_f);
    Cmd_AddCommand("pause", Pause_f);
    Cmd_AddCommand("pingservers", CL_PingServers_f);
    Cmd_AddCommand("skins", Skins_f);
    Cmd_AddCommand("userinfo", CL_Userinfo_f);
    Cmd_AddCommand("snd_restart", SndRestart_f);
    Cmd_AddCommand("changing", Changing_f);
    Cmd_AddCommand("disconnect", Disconnect_f);
    Cmd_AddCommand("quit", Quit_f);
    Cmd_AddCommand("connect", Connect_f);
    Cmd_AddCommand("reconnect", CL_Reconnect_f);
    Cmd_AddCommand("rcon", CL_Rcon_f);
    Cmd_AddCommand("serverstatus", CL_ServerStatus_f);
    Cmd_AddCommand("cfg_save", CL_CfgSave_f);
    CL_InitDownloads();  // precache and download
    for (const char* name : forwarded_commands) Cmd_AddCommand(name, nullptr);
    CL_AllowRemoteCommands();

    CL_AddMacros();
}

// ---------------------------------------------------------------------------
// Start-up and shut-down

void CL_Init() {
    if (com_dedicated->integer) return;
    CL_InstallConsoleHooks();
    Con_Init();
    // Without a window the renderer is the null one, which still loads and
    // checks everything it is asked to register; with one, the video glue
    // opens the window and starts the OpenGL renderer in it.
    if (CL_Headless()) {
        R_InstallNull();
        if (!re.Init()) Com_Error(ERROR_FATAL, "CL_Init: the renderer could not start");
    } else {
        VID_Init();
    }
    // A headless run stays silent unless `headless` 2 asks for the sound
    // system; with a window it starts as `s_initsound` says.
    CL_InstallSoundHooks();
    if (CL_Headless() && !(cl_headless && cl_headless->integer == 2))
        S_InstallNull();
    else
        S_InstallMixer();
    snd.Init();
    SZ_Init(&net_message, net_message_buffer, CL_NET_MESSAGE_BYTES);
    // Nothing is drawn until the first loading plaque ends.
    cls.disable_screen = 1;
    cls.disable_servercount = -1;
    CL_InitLocal();
    CL_InitHTTPDownloads();
    // The keyboard and the mouse come with the window.
    if (VID_Running()) IN_Init();
}

static bool shutdown_done;

void CL_Shutdown() {
    if (shutdown_done) return;
    shutdown_done = true;
    CL_WriteConfiguration();
    CL_HTTP_Cleanup(true);
    IN_Shutdown();
    if (snd.Shutdown) snd.Shutdown();
    if (VID_Running())
        VID_Shutdown();
    else if (re.Shutdown)
        re.Shutdown();
}

// ---------------------------------------------------------------------------
// Filesystem restart and cheats

void CL_RestartFilesystem(bool exec_autoexec) {
    if (cls.state == ca_uninitialized) {
        FS_Restart();
        if (exec_autoexec) {
            FS_ExecConfigIfExists("autoexec.cfg");
            Cbuf_Execute();
        }
        return;
    }
    Com_DPrint("CL_RestartFilesystem()\n");
    int32_t state = cls.state;
    snd.Shutdown();
    re.Shutdown();
    FS_Restart();
    if (exec_autoexec) {
        // Video and sound settings of the new autoexec.cfg wait for the
        // restarts just below.
        Cvar_SetRestartMask(CV_KIND_VIDEO | CV_KIND_SOUND);
        FS_ExecConfigIfExists("autoexec.cfg");
        Cbuf_Execute();
        Cvar_SetRestartMask(0);
    }
    if (!re.Init()) Com_Error(ERROR_FATAL, "CL_RestartFilesystem: the renderer could not start");
    snd.Init();
    if (state == ca_active) {
        memset(cl.sound_precache, 0, sizeof cl.sound_precache);
        CL_RegisterSounds();
    }
    cls.state = state;
}

void CL_LocalGameDirChanged() {
    // The new game directory takes effect now, before the level loads.
    if (cvar_record* game = Cvar_Find("game"); game && game->latched_string) {
        char value[MAX_QPATH];
        Com_StrCopy(value, game->latched_string, sizeof value);
        Cvar_ForceSet("game", value);
    }
    // A dedicated server: the filesystem alone.
    if (cls.state == ca_uninitialized) {
        FS_Restart();
        return;
    }
    if (cls.state > ca_connecting) cls.state = ca_connecting;
    CL_RestartFilesystem(true);
}

bool CL_CheatsOK() {
    if (cls.state < ca_connected || cl.attractloop) return true;
    int server_state = Com_GetServerState();
    if (server_state == 4 || cl.maxclients == 1) return true;  // a demo, a single-player game
    return server_state == 2 && Cvar_IntValue("cheats") != 0;
}

void CL_Reset() {
    CL_ResetHTTPDownloads();
    CL_ResetDownloads();
    CL_ForgetDownloadVariables();
    CL_ResetInput();
    CL_ResetQueries();
    CL_ResetParse();
    SCR_Reset();
    Key_Reset();
    Con_Reset();
    bool had_window = VID_Running();
    VID_Reset();
    if (!had_window && re.Shutdown) re.Shutdown();
    if (snd.Shutdown) snd.Shutdown();
    R_InstallNull();
    S_InstallNull();
    cls = client_static{};
    cl = client_state{};
    memset(cl_entities, 0, sizeof cl_entities);
    memset(cl_parse_entities, 0, sizeof cl_parse_entities);
    extratime = packettime = slow_checks_time = 0;
    server_address = netadr{};
    server_address_known = connect_sent = false;
    packet_line_budget = PACKET_LINES_BURST;
    packet_line_time = 0;
    packet_lines_held = 0;
    packet_lines_open = true;
    shutdown_done = false;
    cl_headless = nullptr;
    for (cvar_record*& var : adr_vars) var = nullptr;
    for (cvar_record** var :
         {&cl_stereo_separation, &cl_stereo, &cl_blend, &cl_lights, &cl_particles, &cl_show_entities, &cl_gun,
          &cl_gun_x, &cl_gun_y, &cl_gun_z, &cl_footsteps, &cl_noskins, &cl_predict, &r_maxfps, &cl_maxfps,
          &cl_async, &cl_upspeed, &cl_forwardspeed, &cl_sidespeed, &cl_yawspeed, &cl_pitchspeed,
          &cl_anglespeedkey, &cl_run, &freelook, &lookspring, &lookstrafe, &sensitivity, &m_pitch, &m_yaw,
          &m_forward, &m_side, &cl_shownet, &cl_showmiss, &cl_showclamp, &cl_timeout, &cl_paused, &cl_timedemo,
          &cl_rcon_password, &cl_rcon_address, &cl_lightlevel, &info_password, &info_spectator, &cl_name,
          &cl_skin, &cl_rate, &cl_msg, &cl_hand, &cl_fov, &cl_gender, &cl_gender_auto, &cl_vwep, &cl_hudalpha,
          &cl_gunalpha, &cl_protocol, &cl_instantpacket, &cl_http_proxy, &cl_http_filelists, &cl_http_downloads,
          &cl_http_max_connections, &cl_avidemoformat, &cl_forceavidemo, &cl_nodelta, &cl_maxpackets})
        *var = nullptr;
}
