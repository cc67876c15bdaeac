// What the connection files of the client share among themselves
// (cl_main.cpp, cl_queries.cpp, cl_config.cpp) and with their tests: the
// handlers the start-up registers, the server-address cache of a connection
// attempt, and the status reply record.
#pragma once

#include "client/client.h"

// ---- cl_main.cpp ----
// The address of the server being connected to, resolved once per attempt
// (connect, each resend): the challenge and connect replies are checked
// against it without a name lookup per packet. Null when cls.servername has
// not been resolved.
const netadr* CL_ServerAddress();
// Resolves cls.servername (port 27910 when it names none) into the cache;
// false, with the cache emptied, when it cannot be resolved.
bool CL_ResolveServer();
// Prints a line about the connectionless or stray datagram being handled
// (only with developer when developer_only) when that datagram is within the
// budget: a burst of 10 datagrams, then one a second; the next line shown
// counts the lines held back.
[[gnu::format(printf, 2, 3)]] void CL_PacketPrint(bool developer_only, const char* format, ...);

// ---- cl_queries.cpp: requests, status replies, the remote console ----
constexpr int REQUEST_STATUS = 1;   // serverstatus
constexpr int REQUEST_INFO = 2;     // pingservers: the info replies it may print
constexpr int REQUEST_BROWSER = 3;  // the server browser's status query
constexpr int REQUEST_RCON = 4;     // rcon

constexpr int MAX_STATUS_PLAYERS = 32;

struct status_player {
    char name[16];
    int32_t ping;
    int32_t score;
};

// A status reply: the sender, its info string and its players, best first.
struct status_reply {
    char address[64];
    char infostring[512];
    status_player players[MAX_STATUS_PLAYERS];
    int32_t numplayers;
};

// The type of the pending request a packet from `from` answers (0: none);
// the ring entry it matched is freed, the broadcast entry is left for
// further answers. Expired entries met on the way are freed.
int CL_TakeRequest(const netadr& from);
// Whether an info reply from `from` was asked for by pingservers (the entry
// stays, a server may answer twice).
bool CL_InfoRequested(const netadr& from);
// Reads a status reply ("infostring\nscore ping \"name\"\n..."): false when
// its first line is missing, longer than 511 characters or names no
// hostname. The players are sorted by score, highest first, equal scores by
// name.
bool CL_ParseStatusReply(const netadr& from, const char* text, status_reply* out);
// The info string, then the player table (or "No players").
void CL_PrintStatusReply(const status_reply& reply);
// A "print" packet: matched against the pending requests, then printed,
// parsed or dropped.
void CL_PrintPacket(const netadr& from, sizebuf* msg);
// An "info" packet: printed when a ping asked for it.
void CL_InfoPacket(const netadr& from, sizebuf* msg);
void CL_ServerStatus_f();
void CL_PingServers_f();
void CL_Rcon_f();

// ---- cl_config.cpp: configuration files, user info, version reply ----
void CL_CfgSave_f();
void CL_Userinfo_f();
// Installs the change rules of the client's variables and applies each once
// to the value it has now.
void CL_InstallChangeRules();
// Registers the macros mapname, serverip, cl_ups, cl_health, cl_ammo and
// cl_weaponmodel.
void CL_AddMacros();
// Step 15 of the frame: sends the version banner once its delay is over.
void CL_CheckVersionReply();
// The banner the version reply says.
const char* CL_VersionBanner();
