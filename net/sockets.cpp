// Addresses, loopback queues and the two UDP sockets.
//
// Port-unreachable and host-unreachable reports: an unconnected UDP socket on
// Linux hears of them only with IP_RECVERR set. The kernel then queues each
// report (with the address the bounced datagram was sent to) on the socket's
// error queue and fails the next recvfrom or sendto once. A failing recvfrom
// makes us read one report from the queue, which names the departed peer. A
// failing sendto has consumed the pending error and sent nothing: we read the
// report, send again unless the report names this very destination, and hand
// the report to the next receive. Other ICMP messages (parameter problem,
// fragmentation needed) queue there too and raise their own error; they name
// no departure and are dropped at once, as the queue shares the socket's
// receive memory.
//
// Index of this file:
//   state: loopback queues, sockets, stashed reports
//   error codes
//   unreachable reports
//   opening and closing sockets
//   addresses
//   errors
//   start-up and configuration
//   packets
#include "net/netadr.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/core.h"
#include "net/msg.h"

namespace {

// ---- state: loopback queues, sockets, stashed reports ----

struct loopback_message {
    uint8_t data[LOOPBACK_PACKET_MAX];
    int32_t datalen;
};

// Running counters (unsigned, they wrap): packet n lives in slot n & 3.
struct loopback_queue {
    loopback_message msgs[LOOPBACK_SLOTS];
    uint32_t get;
    uint32_t send;
};

loopback_queue loopbacks[2];
int ip_sockets[2] = {-1, -1};
// The report queue of this side may hold entries whose pending error a
// failing sendto has already taken.
bool icmp_report_pending[2];
// Unreachable reports taken off the queue by failed sends, waiting for the
// next receives. One slot per possible peer: when many peers leave at once
// every send may take one report, and each is needed to name its peer.
constexpr uint32_t REPORT_SLOTS = 256;
struct report_ring {
    netadr from[REPORT_SLOTS];
    int error[REPORT_SLOTS];
    uint32_t get, put;  // running counters, report n lives in slot n % REPORT_SLOTS
};
report_ring stashed[2];
int net_flags;        // sides asked for since the last close-all
int net_last_errno;   // errno of the last failing socket call

cvar_record* net_port;
cvar_record* net_ignore_icmp;

// ---- error codes ----

// Socket error codes as the program has always numbered and named them.
struct error_text {
    int code;
    const char* text;
};
constexpr error_text error_texts[] = {
    {10004, "WSAEINTR: Interrupted function call (your TCP stack is likely broken/corrupt)"},
    {10009, "WSAEBADF"},
    {10013, "WSAEACCES: Permission denied"},
    {10014, "WSAEFAULT: Network failure"},
    {10022, "WSAEINVAL"},
    {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK: Resource temporarily unavailable"},
    {10036, "WSAEINPROGRESS"},
    {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},
    {10039, "WSAEDESTADDRREQ"},
    {10040, "WSAEMSGSIZE: Message too long"},
    {10041, "WSAEPROTOTYPE"},
    {10042, "WSAENOPROTOOPT"},
    {10043, "WSAEPROTONOSUPPORT"},
    {10044, "WSAESOCKTNOSUPPORT"},
    {10045, "WSAEOPNOTSUPP"},
    {10046, "WSAEPFNOSUPPORT"},
    {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE: Address already in use"},
    {10049, "WSAEADDRNOTAVAIL: Cannot assign requested address"},
    {10050, "WSAENETDOWN: Network is down"},
    {10051, "WSAENETUNREACH: No route to host"},
    {10052, "WSAENETRESET"},
    {10053, "WSWSAECONNABORTEDAEINTR"},
    {10054, "WSAECONNRESET: Connection reset by peer"},
    {10055, "WSAENOBUFS"},
    {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},
    {10058, "WSAESHUTDOWN"},
    {10059, "WSAETOOMANYREFS"},
    {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED: Connection refused"},
    {10062, "WSAELOOP"},
    {10063, "WSAENAMETOOLONG"},
    {10064, "WSAEHOSTDOWN"},
    {10065, "WSAEHOSTUNREACH: Host is unreachable"},
    {10091, "WSASYSNOTREADY: Network subsystem is unavailable"},
    {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
    {10101, "WSAEDISCON"},
    {11001, "WSAHOST_NOT_FOUND"},
    {11002, "WSATRY_AGAIN"},
    {11003, "WSANO_RECOVERY"},
    {11004, "WSANO_DATA"},
};

struct errno_code {
    int host;
    int code;
};
// On an unconnected UDP socket a refused port is what the program calls a
// connection reset, so ECONNREFUSED maps to the reset code.
constexpr errno_code errno_codes[] = {
    {EINTR, 10004},       {EBADF, 10009},           {EACCES, 10013},          {EFAULT, 10014},
    {EINVAL, 10022},      {EMFILE, 10024},          {EAGAIN, 10035},          {EINPROGRESS, 10036},
    {EALREADY, 10037},    {ENOTSOCK, 10038},        {EDESTADDRREQ, 10039},    {EMSGSIZE, 10040},
    {EPROTOTYPE, 10041},  {ENOPROTOOPT, 10042},     {EPROTONOSUPPORT, 10043}, {ESOCKTNOSUPPORT, 10044},
    {EOPNOTSUPP, 10045},  {EPFNOSUPPORT, 10046},    {EAFNOSUPPORT, 10047},    {EADDRINUSE, 10048},
    {EADDRNOTAVAIL, 10049}, {ENETDOWN, 10050},      {ENETUNREACH, 10051},     {ENETRESET, 10052},
    {ECONNABORTED, 10053}, {ECONNRESET, 10054},     {ECONNREFUSED, 10054},    {ENOBUFS, 10055},
    {EISCONN, 10056},     {ENOTCONN, 10057},        {ESHUTDOWN, 10058},       {ETOOMANYREFS, 10059},
    {ETIMEDOUT, 10060},   {ELOOP, 10062},           {ENAMETOOLONG, 10063},    {EHOSTDOWN, 10064},
    {EHOSTUNREACH, 10065},
};

int error_code(int host_errno) {
    if (host_errno == EWOULDBLOCK) host_errno = EAGAIN;
    for (const errno_code& e : errno_codes)
        if (e.host == host_errno) return e.code;
    return 0;
}

// The reports that mean "the peer is gone" (port or host unreachable).
bool is_peer_unreachable(int host_errno) {
    return host_errno == ECONNREFUSED || host_errno == ECONNRESET || host_errno == EHOSTUNREACH;
}

// ---- unreachable reports ----

netadr sockaddr_to_netadr(const sockaddr_in& s) {
    netadr a{};
    a.type = NA_IP;
    memcpy(a.ip, &s.sin_addr.s_addr, 4);
    a.port = s.sin_port;
    return a;
}

void stash_report(int side, const netadr& from, int error) {
    report_ring& r = stashed[side];
    if (r.put - r.get >= REPORT_SLOTS) r.get++;  // full: the oldest goes
    r.from[r.put % REPORT_SLOTS] = from;
    r.error[r.put % REPORT_SLOTS] = error;
    r.put++;
}

bool take_stashed_report(int side, netadr* from, int* error) {
    report_ring& r = stashed[side];
    if (r.get == r.put) return false;
    *from = r.from[r.get % REPORT_SLOTS];
    *error = r.error[r.get % REPORT_SLOTS];
    r.get++;
    return true;
}

void discard_stashed_reports(int side) { stashed[side].get = stashed[side].put; }

bool is_localhost_text(const char* text) { return Com_StrCaseCmp(text, "localhost") == 0; }

// Takes one entry off the side's error queue. 1: an unreachable report,
// `from` becomes the address the bounced datagram was sent to; 0: another
// entry (a parameter problem, fragmentation needed, a local error), dropped;
// -1: the queue is empty.
int take_queued_report(int side, netadr* from) {
    uint8_t payload[64];
    alignas(cmsghdr) uint8_t control[512];
    sockaddr_in target{};
    iovec io{payload, sizeof payload};
    msghdr m{};
    m.msg_name = &target;
    m.msg_namelen = sizeof target;
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (recvmsg(ip_sockets[side], &m, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        icmp_report_pending[side] = false;
        return -1;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR) continue;
        sock_extended_err err;
        memcpy(&err, CMSG_DATA(c), sizeof err);
        // Only "port or host unreachable" means the peer is gone; any other
        // message about a datagram to it names no departure.
        if (err.ee_origin != SO_EE_ORIGIN_ICMP || m.msg_namelen < sizeof target) continue;
        if (!is_peer_unreachable(static_cast<int>(err.ee_errno))) continue;
        *from = sockaddr_to_netadr(target);
        net_last_errno = static_cast<int>(err.ee_errno);
        return 1;
    }
    return 0;
}

// Reads one unreachable report from the side's error queue, dropping the
// other entries before it. False when the queue holds none.
bool read_unreachable_report(int side, netadr* from) {
    int taken;
    while ((taken = take_queued_report(side, from)) == 0) {
    }
    return taken == 1;
}

// Empties the side's error queue at once: its entries take from the
// socket's receive memory, so left there they crowd out the datagrams.
// Unreachable reports are kept for the next receives. The number of
// entries taken.
int drain_queued_reports(int side) {
    int taken = 0;
    netadr from{};
    for (int r; (r = take_queued_report(side, &from)) != -1; taken++) {
        if (r == 1) {
            stash_report(side, from, net_last_errno);
            icmp_report_pending[side] = true;
        }
    }
    return taken;
}

// ---- opening and closing sockets ----

void close_socket(int side) {
    if (ip_sockets[side] != -1) close(ip_sockets[side]);
    ip_sockets[side] = -1;
    icmp_report_pending[side] = false;
    stashed[side].get = stashed[side].put = 0;
}

void warn_and_close(int fd, const char* what) {
    net_last_errno = errno;
    Com_Print("WARNING: UDP_OpenSocket: %s: %s\n", what, NET_ErrorString());
    close(fd);
}

// Opens one non-blocking UDP socket bound to `address` ("localhost" or empty:
// every interface) and `port` (-1 or 0: any free port). -1 on failure.
int UDP_OpenSocket(const char* address, int port) {
    if (!address || !address[0]) address = "localhost";
    Com_Print("Opening IP socket: %s:%i\n", address, port);

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd == -1) {
        net_last_errno = errno;
        if (errno != EAFNOSUPPORT) Com_Print("WARNING: UDP_OpenSocket: socket: %s\n", NET_ErrorString());
        return -1;
    }
    int one = 1;
    if (ioctl(fd, FIONBIO, &one) == -1) {
        warn_and_close(fd, "ioctl FIONBIO");
        return -1;
    }
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one) == -1) {
        warn_and_close(fd, "setsockopt SO_BROADCAST");
        return -1;
    }
    if (setsockopt(fd, IPPROTO_IP, IP_RECVERR, &one, sizeof one) == -1) {
        warn_and_close(fd, "setsockopt IP_RECVERR");
        return -1;
    }

    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (is_localhost_text(address)) {
        local.sin_addr.s_addr = htonl(INADDR_ANY);
    } else {
        netadr bound;
        if (!NET_StringToAdr(address, &bound) || bound.type != NA_IP) {
            errno = EADDRNOTAVAIL;
            warn_and_close(fd, "bind");
            return -1;
        }
        memcpy(&local.sin_addr.s_addr, bound.ip, 4);
    }
    local.sin_port = htons(port == -1 ? 0 : static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == -1) {
        warn_and_close(fd, "bind");
        return -1;
    }
    return fd;
}

void NET_Restart_f() {
    int flags = net_flags;
    NET_Config(0);
    NET_Config(flags);
}

}  // namespace

// ---- addresses ----

bool NET_CompareAdr(const netadr& a, const netadr& b) {
    if (a.type != b.type) return false;
    if (a.type == NA_LOOPBACK) return true;
    if (a.type == NA_IP || a.type == NA_BROADCAST) return memcmp(a.ip, b.ip, 4) == 0 && a.port == b.port;
    return false;
}

bool NET_CompareBaseAdr(const netadr& a, const netadr& b) {
    if (a.type != b.type) return false;
    if (a.type == NA_LOOPBACK) return true;
    if (a.type == NA_IP || a.type == NA_BROADCAST) return memcmp(a.ip, b.ip, 4) == 0;
    return false;
}

const char* NET_AdrToString(const netadr& a) {
    static char text[32];
    if (a.type == NA_LOOPBACK)
        snprintf(text, sizeof text, "loopback");
    else
        snprintf(text, sizeof text, "%i.%i.%i.%i:%i", a.ip[0], a.ip[1], a.ip[2], a.ip[3], ntohs(a.port));
    return text;
}

bool NET_StringToAdr(const char* text, netadr* out) { return NET_ParseAdr(text, out, true); }

bool NET_ParseAdr(const char* text, netadr* out, bool resolve_names) {
    *out = netadr{};
    if (!text) return false;
    if (is_localhost_text(text)) {
        out->type = NA_LOOPBACK;
        return true;
    }

    char copy[128];
    Com_StrCopy(copy, text, sizeof copy);  // at most the first 127 characters
    size_t length = strlen(copy);
    // The old network-and-node form (8 hex digits ':' 12 hex digits ':'
    // socket) is not ours.
    if (length >= 23 && copy[8] == ':' && copy[21] == ':') return false;

    uint16_t port = 0;
    if (char* colon = strchr(copy, ':')) {
        *colon = 0;
        // Decimal with the usual text-to-integer rule; only the low 16 bits
        // travel, so larger numbers wrap as they always have.
        long value = strtol(colon + 1, nullptr, 10);
        port = htons(static_cast<uint16_t>(static_cast<unsigned long>(value)));
    }

    in_addr addr{};
    if (copy[0] >= '0' && copy[0] <= '9') {
        // A malformed dotted address is a failure, never the all-ones address.
        if (inet_pton(AF_INET, copy, &addr) != 1) return false;
    } else {
        if (!copy[0] || !resolve_names) return false;
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(copy, nullptr, &hints, &found) != 0 || !found) return false;
        addr = reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    out->type = NA_IP;
    memcpy(out->ip, &addr.s_addr, 4);
    out->port = port;
    return true;
}

void NET_AdrToSockaddr(const netadr& a, sockaddr_in* out) {
    *out = sockaddr_in{};
    out->sin_family = AF_INET;
    if (a.type == NA_BROADCAST) {
        out->sin_addr.s_addr = htonl(INADDR_BROADCAST);
    } else if (a.type == NA_IP) {
        memcpy(&out->sin_addr.s_addr, a.ip, 4);
    } else {
        Com_Error(ERROR_FATAL, "NetadrToSockadr: bad address type");
    }
    out->sin_port = a.port;
}

// ---- errors ----

const char* NET_ErrorText(int host_errno) {
    int code = error_code(host_errno);
    for (const error_text& e : error_texts)
        if (e.code == code) return e.text;
    return "NO ERROR";
}

const char* NET_ErrorString() { return NET_ErrorText(net_last_errno); }

// ---- start-up and configuration ----

void NET_Init() {
    net_port = Cvar_Get("net_port", "27901", 0);
    net_ignore_icmp = Cvar_Get("net_ignore_icmp", "0", 0);
    Cmd_AddCommand("net_restart", NET_Restart_f);
    // No library to start on this platform; the banner stays the same.
    Com_Print("Winsock Initialized\n");
}

void NET_Shutdown() {
    NET_Config(0);
    memset(loopbacks, 0, sizeof loopbacks);
}

void NET_ForgetVariables() { net_port = net_ignore_icmp = nullptr; }

void NET_OpenIP(int flags) {
    cvar_record* ip = Cvar_Get("ip", "localhost", CV_NOSET);
    bool dedicated = Cvar_IntValue("dedicated") != 0;  // the core's variable

    if ((flags & NET_SERVER_SOCKET) && ip_sockets[NS_SERVER] == -1) {
        int port = Cvar_Get("ip_hostport", "0", CV_NOSET)->integer;
        if (!port) port = Cvar_Get("hostport", "0", CV_NOSET)->integer;
        if (!port) port = Cvar_Get("port", "27910", CV_NOSET)->integer;
        ip_sockets[NS_SERVER] = UDP_OpenSocket(ip->string, port);
        if (ip_sockets[NS_SERVER] == -1 && dedicated)
            Com_Error(ERROR_FATAL, "Couldn't allocate dedicated server IP port on %s:%d.", ip->string, port);
    }

    // A dedicated server never opens the client socket.
    if (dedicated) return;

    if ((flags & NET_CLIENT_SOCKET) && ip_sockets[NS_CLIENT] == -1) {
        // Before NET_Init (programs that open sockets directly) the port is
        // left to the system.
        ip_sockets[NS_CLIENT] = UDP_OpenSocket(ip->string, net_port ? net_port->integer : -1);
        if (ip_sockets[NS_CLIENT] == -1) ip_sockets[NS_CLIENT] = UDP_OpenSocket(ip->string, -1);
        if (ip_sockets[NS_CLIENT] == -1) Com_Error(ERROR_DROP, "Couldn't allocate client IP port.");
    }
}

void NET_Config(int flags) {
    if (flags == 0) {
        close_socket(NS_CLIENT);
        close_socket(NS_SERVER);
        net_flags = 0;
        return;
    }
    // Each side is checked against the sockets actually open, so a call with
    // the same flags after a close-all opens them again.
    net_flags |= flags;
    NET_OpenIP(flags);
}

bool NET_LocalAddress(netsrc side, netadr* out) {
    *out = netadr{};
    int fd = ip_sockets[side];
    if (fd == -1) return false;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    *out = sockaddr_to_netadr(local);
    return true;
}

// ---- packets ----

int NET_GetPacket(netsrc side, netadr* from, sizebuf* message) {
    loopback_queue& queue = loopbacks[side];
    if (queue.send - queue.get > LOOPBACK_SLOTS) queue.get = queue.send - LOOPBACK_SLOTS;
    if (queue.get != queue.send) {
        const loopback_message& m = queue.msgs[queue.get & (LOOPBACK_SLOTS - 1)];
        queue.get++;
        *from = netadr{};
        from->type = NA_LOOPBACK;
        // The reader's buffer bounds the copy like a socket receive would.
        if (m.datalen > message->maxsize) {
            Com_Print("Oversize packet from %s\n", NET_AdrToString(*from));
            return 0;
        }
        memcpy(message->data, m.data, static_cast<size_t>(m.datalen));
        message->cursize = m.datalen;
        return 1;
    }

    int fd = ip_sockets[side];
    if (fd == -1) return 0;

    bool ignore_reports = net_ignore_icmp && net_ignore_icmp->integer;
    sockaddr_in sender{};
    ssize_t got = -1;
    int error = 0;
    // An ignored report is no answer: the read goes on to the datagrams
    // waiting behind it (the error is raised before them), so a caller that
    // stops at 0 still gets them. Bounded, so a flood of reports cannot
    // hold the caller here.
    for (int attempt = 0; attempt < 8; attempt++) {
        sender = sockaddr_in{};
        socklen_t sender_length = sizeof sender;
        got = recvfrom(fd, message->data, static_cast<size_t>(message->maxsize), 0,
                       reinterpret_cast<sockaddr*>(&sender), &sender_length);
        if (got >= 0) break;
        error = errno;
        if (!ignore_reports || !is_peer_unreachable(error)) break;
        drain_queued_reports(side);
        discard_stashed_reports(side);
    }
    if (got >= 0) {
        *from = sockaddr_to_netadr(sender);
        // A datagram that fills the whole buffer may have been cut short.
        if (got >= message->maxsize) {
            Com_Print("Oversize packet from %s\n", NET_AdrToString(*from));
            return 0;
        }
        message->cursize = static_cast<int>(got);
        return 1;
    }

    net_last_errno = error;
    if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
        if (ignore_reports) {
            if (icmp_report_pending[side]) drain_queued_reports(side);
            discard_stashed_reports(side);
            return 0;
        }
        // A report a failed send already read from the queue.
        if (take_stashed_report(side, from, &net_last_errno)) return -1;
        if (!icmp_report_pending[side] || !read_unreachable_report(side, from)) return 0;
        return -1;
    }
    if (error == EMSGSIZE) {
        // Raised by a queued report (fragmentation needed), which goes.
        drain_queued_reports(side);
        *from = sockaddr_to_netadr(sender);
        Com_Print("NET_GetPacket: Oversize packet from %s\n", NET_AdrToString(*from));
        return 0;
    }
    if (is_peer_unreachable(error)) {
        // The report names the peer; without one the peer is unknown.
        if (!read_unreachable_report(side, from)) *from = netadr{NA_IP, {0, 0, 0, 0}, 0};
        return ignore_reports ? 0 : -1;
    }
    // Other errors of a receive are raised by queued reports, which go.
    drain_queued_reports(side);
    net_last_errno = error;
    *from = sockaddr_to_netadr(sender);
    const char* text = NET_ErrorString();
    Com_Print("NET_GetPacket: %s from %s\n", text, NET_AdrToString(*from));
    return 0;
}

int NET_SendPacket(netsrc side, int length, const void* data, const netadr& to) {
    if (length < 0) return 0;
    if (to.type == NA_LOOPBACK) {
        // A slot holds 4096 bytes; a longer packet is refused whole, since a
        // cut one would still be parsed as if it were complete.
        if (length > LOOPBACK_PACKET_MAX) {
            Com_DPrint("NET_SendPacket: %i byte loopback packet refused\n", length);
            return 0;
        }
        loopback_queue& queue = loopbacks[side ^ 1];
        loopback_message& m = queue.msgs[queue.send & (LOOPBACK_SLOTS - 1)];
        queue.send++;
        if (length > 0) memcpy(m.data, data, static_cast<size_t>(length));
        m.datalen = length;
        return 1;
    }
    if (to.type != NA_BROADCAST && to.type != NA_IP) Com_Error(ERROR_FATAL, "NET_SendPacket: bad address type");

    int fd = ip_sockets[side];
    if (fd == -1) return 0;

    sockaddr_in target;
    NET_AdrToSockaddr(to, &target);
    if (sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) >= 0)
        return 1;

    int error = errno;
    net_last_errno = error;
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return 0;
    if (error == EADDRNOTAVAIL && to.type == NA_BROADCAST) return 0;
    if (is_peer_unreachable(error)) {
        // The send took the pending error of an earlier datagram and sent
        // nothing. The report names the peer that bounced: when that is not
        // this destination, this datagram is sent again, so departed peers
        // never cost another its packet. Reading a report raises the error
        // again while more are queued, so the retry repeats until the queue
        // is empty. Every report is kept for the next receives, which name
        // the departed peers.
        icmp_report_pending[side] = true;
        for (uint32_t attempt = 0; attempt < REPORT_SLOTS; attempt++) {
            netadr bounced{};
            if (!read_unreachable_report(side, &bounced)) break;
            stash_report(side, bounced, net_last_errno);
            icmp_report_pending[side] = true;
            if (NET_CompareAdr(bounced, to)) break;
            if (sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&target),
                       sizeof target) >= 0)
                return 1;
            error = errno;
            if (!is_peer_unreachable(error)) break;
        }
        net_last_errno = error;
        if (is_peer_unreachable(error)) return net_ignore_icmp && net_ignore_icmp->integer ? 0 : -1;
    }
    if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) return 0;
    // An error a queued report raised (a parameter problem about an earlier
    // datagram) sent nothing: the queue is emptied and the datagram sent again.
    if (drain_queued_reports(side) > 0) {
        if (sendto(fd, data, static_cast<size_t>(length), 0, reinterpret_cast<sockaddr*>(&target), sizeof target) >= 0)
            return 1;
        error = errno;
    }
    net_last_errno = error;
    Com_Print("NET_SendPacket ERROR: %s (%d) to %s\n", NET_ErrorString(), error_code(error), NET_AdrToString(to));
    return 0;
}

void NET_Sleep(int msec) {
    cvar_record* dedicated = Cvar_Find("dedicated");
    if (!dedicated || !dedicated->integer) return;
    if (msec < 0) msec = 0;
    int fd = ip_sockets[NS_SERVER];
    if (fd == -1) {
        poll(nullptr, 0, msec);
        return;
    }
    pollfd p{fd, POLLIN, 0};
    poll(&p, 1, msec);
}
