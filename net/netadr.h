// Network addresses, the two in-process loopback queues and the two
// non-blocking UDP sockets (client side, server side). Everything above this
// layer sends and receives whole datagrams through NET_SendPacket and
// NET_GetPacket and never touches a socket.
#pragma once

#include <cstdint>

struct sizebuf;
struct sockaddr_in;

// Loopback: the in-process queue; broadcast: every host of the local network.
enum netadr_type : int32_t { NA_LOOPBACK = 0, NA_BROADCAST = 1, NA_IP = 2 };

// The two socket sides; each has one UDP socket (or none) and one loopback
// queue that holds what the other side sent to it.
enum netsrc : int32_t { NS_CLIENT = 0, NS_SERVER = 1 };

// An address: ip and port in network byte order (both 0 for loopback).
struct netadr {
    int32_t type;
    uint8_t ip[4];
    uint16_t port;
};
static_assert(sizeof(netadr) == 12);

// NET_Config flags: which sockets are wanted.
constexpr int NET_CLIENT_SOCKET = 1;
constexpr int NET_SERVER_SOCKET = 2;

// Loopback queue geometry: four slots of 4096 bytes; a reader more than four
// packets behind skips to the fourth newest.
constexpr int LOOPBACK_SLOTS = 4;
constexpr int LOOPBACK_PACKET_MAX = 4096;

constexpr int PORT_CLIENT = 27901;  // net_port's default
constexpr int PORT_SERVER = 27910;  // the default port of a server

// Registers net_port, net_ignore_icmp and net_restart; opens no socket.
void NET_Init();
// Closes every socket and empties the loopback queues.
void NET_Shutdown();
// Forgets the variables NET_Init looked up, for a variable store about to be
// emptied (tests between cases); NET_Init looks them up again.
void NET_ForgetVariables();
// flags 0 closes every socket; otherwise opens the sockets asked for that are
// not open yet and remembers them for net_restart.
void NET_Config(int flags);
// Opens the sockets asked for that are not open yet, on the address in `ip`.
// The server's port is ip_hostport, else hostport, else port; a dedicated
// server that cannot open it is a fatal error. A dedicated server never opens
// the client socket; the client tries net_port, then any free port, and a
// failure of both is a drop error.
void NET_OpenIP(int flags);

// 1: a packet was placed in `message` (cursize set, readcount untouched);
// 0: none; -1: the peer in `from` reported its port unreachable (only while
// net_ignore_icmp is 0).
int NET_GetPacket(netsrc side, netadr* from, sizebuf* message);
// 1: sent (or queued on loopback); 0: not sent; -1: reset or unreachable
// (only while net_ignore_icmp is 0).
int NET_SendPacket(netsrc side, int length, const void* data, const netadr& to);

// Waits for the server socket to become readable, at most `msec`; only on a
// dedicated server, elsewhere it returns at once.
void NET_Sleep(int msec);

// Same type and, for NA_IP and NA_BROADCAST, the same address and port; two
// loopback addresses are always equal.
bool NET_CompareAdr(const netadr& a, const netadr& b);
bool NET_CompareBaseAdr(const netadr& a, const netadr& b);  // ignores the port
// "loopback" or "a.b.c.d:port"; one static area, overwritten by the next call.
const char* NET_AdrToString(const netadr& a);
// "localhost" (any case) is loopback; otherwise "host[:port]" as NA_IP with the
// port as given (0 when absent: callers apply their own default). Names other
// than a dotted address go through the system resolver, which may block.
// False, with *out cleared, for a malformed dotted address, an unknown name
// or null; only the first 127 characters are read.
bool NET_StringToAdr(const char* text, netadr* out);
// The same rules; with resolve_names false a host name fails at once.
bool NET_ParseAdr(const char* text, netadr* out, bool resolve_names);
// The socket address an NA_IP or NA_BROADCAST address sends to; any other
// type is a fatal error.
void NET_AdrToSockaddr(const netadr& a, sockaddr_in* out);

// Text for the last socket error, in the program's fixed table.
const char* NET_ErrorString();
// Text for one error number of the host (errno).
const char* NET_ErrorText(int host_errno);

// The address a side's socket is bound to (false when it has none); the port
// is the one actually bound, also when the system chose it.
bool NET_LocalAddress(netsrc side, netadr* out);
