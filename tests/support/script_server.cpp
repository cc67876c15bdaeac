// The scripted game server: socket, handshake, channel, and the reader of
// what the client sends.
#include "tests/support/script_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/core.h"
#include "net/delta.h"
#include "net/msg.h"

namespace {

constexpr uint32_t FLAG_BIT = 0x80000000u;
constexpr uint32_t SEQUENCE_MASK = 0x7fffffffu;
constexpr int RESEND_MS = 100;

uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The words of a connectionless line: blanks separate, double quotes group.
std::vector<std::string> words(const std::string& line) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\n' || line[i] == '\t')) i++;
        if (i >= line.size()) break;
        std::string word;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) end = line.size();
            word = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\n' && line[i] != '\t') word += line[i++];
        }
        out.push_back(word);
    }
    return out;
}

}  // namespace

script_server::script_server(const char* bind_ip) {
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, bind_ip, &a.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
}

script_server::~script_server() {
    if (fd >= 0) close(fd);
}

int script_server::port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// ---------------------------------------------------------------------------
// Sending

void script_server::send_to_client(const std::vector<uint8_t>& bytes) {
    if (fd < 0 || !client_port) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = client_port;
    memcpy(&to.sin_addr, client_ip, 4);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void script_server::send_raw(const std::vector<uint8_t>& datagram) { send_to_client(datagram); }

void script_server::send_oob(const std::string& text) {
    std::vector<uint8_t> bytes(4, 0xff);
    bytes.insert(bytes.end(), text.begin(), text.end());
    send_to_client(bytes);
}

void script_server::reliable(const std::vector<uint8_t>& message) {
    pending.insert(pending.end(), message.begin(), message.end());
}

bool script_server::reliable_acknowledged() const { return rel_buf.empty() && pending.empty(); }

void script_server::transmit(const std::vector<uint8_t>& unreliable) {
    // The message in flight is sent again once the client acknowledged a
    // later packet without it; a new one starts only when none is in flight.
    bool lost = !rel_buf.empty() && in_acked > last_rel_seq && in_rel_acked != rel_seq;
    bool fresh = rel_buf.empty() && !pending.empty();
    if (fresh) {
        rel_buf.swap(pending);
        pending.clear();
        rel_seq ^= 1;
    }
    bool send_reliable = fresh || lost;
    std::vector<uint8_t> packet;
    put_u32(packet, (out_seq & SEQUENCE_MASK) | (send_reliable ? FLAG_BIT : 0));
    put_u32(packet, (in_seq & SEQUENCE_MASK) | (in_rel_seq ? FLAG_BIT : 0));
    if (send_reliable) {
        packet.insert(packet.end(), rel_buf.begin(), rel_buf.end());
        last_rel_seq = out_seq;
    }
    out_seq++;
    packet.insert(packet.end(), unreliable.begin(), unreliable.end());
    send_to_client(packet);
    last_send_ms = now_ms();
}

// ---------------------------------------------------------------------------
// Receiving

void script_server::run(int timeout_ms, const std::function<bool()>& until) {
    uint64_t end = now_ms() + static_cast<uint64_t>(timeout_ms);
    while (now_ms() < end) {
        if (until && until()) return;
        pollfd p{fd, POLLIN, 0};
        if (fd >= 0 && poll(&p, 1, 10) > 0) {
            uint8_t buf[65536];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            ssize_t got = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &length);
            if (got > 0) {
                uint8_t ip[4];
                memcpy(ip, &from.sin_addr, 4);
                handle(buf, static_cast<int>(got), ip, from.sin_port);
            }
        }
        if (client_port && protocol && (!rel_buf.empty() || !pending.empty()) &&
            now_ms() - last_send_ms >= static_cast<uint64_t>(RESEND_MS))
            transmit();
    }
}

bool script_server::accept(int timeout_ms) {
    protocol = 0;
    run(timeout_ms, [this] { return protocol != 0; });
    return protocol != 0;
}

void script_server::handle(const uint8_t* data, int length, const uint8_t from_ip[4], uint16_t from_port) {
    datagrams.emplace_back(data, data + length);
    if (length >= 4 && get_u32(data) == 0xffffffffu) {
        handle_oob(std::string(reinterpret_cast<const char*>(data + 4), static_cast<size_t>(length - 4)), from_ip,
                   from_port);
        return;
    }
    // A channel packet of the connected client: the header, then messages.
    if (!protocol || from_port != client_port || memcmp(from_ip, client_ip, 4) != 0) return;
    int kport_bytes = protocol == 34 ? 2 : ((client_kport & 0xff) ? 1 : 0);
    if (length < 8 + kport_bytes) return;
    uint32_t sequence = get_u32(data), ack = get_u32(data + 4);
    if ((sequence & SEQUENCE_MASK) <= in_seq) return;  // late or repeated
    in_seq = sequence & SEQUENCE_MASK;
    if (sequence & FLAG_BIT) in_rel_seq ^= 1;
    in_acked = ack & SEQUENCE_MASK;
    in_rel_acked = (ack & FLAG_BIT) ? 1 : 0;
    if (in_rel_acked == rel_seq) rel_buf.clear();  // the client holds our message
    read_client_message(data + 8 + kport_bytes, length - 8 - kport_bytes);
}

void script_server::handle_oob(const std::string& text, const uint8_t from_ip[4], uint16_t from_port) {
    oob_received.push_back(text);
    if (!answer_handshake) return;
    std::vector<std::string> w = words(text);
    if (w.empty()) return;
    // Replies go to the sender, who becomes the client of this server.
    memcpy(client_ip, from_ip, 4);
    client_port = from_port;
    if (w[0] == "getchallenge") {
        std::string reply = "challenge " + std::to_string(challenge);
        if (!protocol_offer.empty()) reply += " p=" + protocol_offer;
        send_oob(reply);
    } else if (w[0] == "connect" && w.size() >= 5) {
        connect_line = text;
        client_kport = atoi(w[2].c_str());
        userinfo = w[4];
        minor = w.size() >= 7 ? atoi(w[6].c_str()) : 0;
        // A new connection: nothing of an earlier one carries over.
        out_seq = 1;
        in_seq = in_rel_seq = rel_seq = in_acked = in_rel_acked = last_rel_seq = 0;
        rel_buf.clear();
        pending.clear();
        send_oob("client_connect" + connect_options);
        protocol = atoi(w[1].c_str());
    }
}

void script_server::read_client_message(const uint8_t* data, int length) {
    std::vector<uint8_t> copy(data, data + length);
    sizebuf msg;
    SZ_Init(&msg, copy.data(), static_cast<int>(copy.size()));
    msg.cursize = static_cast<int>(copy.size());
    bool extended = protocol == 35 && minor >= PROTOCOL_MINOR_USERCMD_EXTENDED;
    while (msg.readcount < msg.cursize) {
        int op = MSG_ReadByte(&msg);
        if (op == 1) continue;  // clc_nop
        if (op == 3) {
            userinfo = MSG_ReadString(&msg);
        } else if (op == 4) {
            stringcmds.push_back(MSG_ReadString(&msg));
        } else if (op == 5 && protocol == 35) {
            MSG_ReadShort(&msg), MSG_ReadShort(&msg);
        } else if (op == 2) {
            moves++;
            // The extended command form has no reader here: the move ends
            // what can be read of the packet (reliable commands come first).
            if (extended) return;
            if (protocol == 34) MSG_ReadByte(&msg);  // the checksum
            MSG_ReadLong(&msg);
            usercmd a{}, b{}, c{};
            MSG_ReadDeltaUsercmd(&msg, nullptr, &a);
            MSG_ReadDeltaUsercmd(&msg, &a, &b);
            MSG_ReadDeltaUsercmd(&msg, &b, &c);
        } else {
            return;  // unknown or past the end
        }
    }
}

// ---------------------------------------------------------------------------
// Message builders

std::vector<uint8_t> script_server::build(const std::function<void(sizebuf* msg)>& write, int size) {
    std::vector<uint8_t> storage(static_cast<size_t>(size));
    sizebuf msg;
    SZ_Init(&msg, storage.data(), size);
    write(&msg);
    return std::vector<uint8_t>(storage.begin(), storage.begin() + msg.cursize);
}

std::vector<uint8_t> script_server::serverdata(int protocol_version, int32_t spawncount, const std::string& gamedir,
                                               int playernum, const std::string& levelname, int minor_version,
                                               int enhanced, int no_landing_pause) {
    return build([&](sizebuf* msg) {
        MSG_WriteByte(msg, svc_serverdata);
        MSG_WriteLong(msg, protocol_version);
        MSG_WriteLong(msg, spawncount);
        MSG_WriteByte(msg, 0);  // attractloop
        MSG_WriteString(msg, gamedir.c_str());
        MSG_WriteShort(msg, playernum);
        MSG_WriteString(msg, levelname.c_str());
        if (protocol_version == 35) {
            MSG_WriteByte(msg, enhanced);
            MSG_WriteShort(msg, minor_version);
            if (minor_version >= 1903) {
                MSG_WriteByte(msg, 0);
                MSG_WriteByte(msg, no_landing_pause);
            }
        }
    });
}

std::vector<uint8_t> script_server::configstring(int index, const std::string& text) {
    return build([&](sizebuf* msg) {
        MSG_WriteByte(msg, svc_configstring);
        MSG_WriteShort(msg, index);
        MSG_WriteString(msg, text.c_str());
    });
}

std::vector<uint8_t> script_server::stufftext(const std::string& text) {
    return build([&](sizebuf* msg) {
        MSG_WriteByte(msg, svc_stufftext);
        MSG_WriteString(msg, text.c_str());
    });
}

std::vector<uint8_t> script_server::print(int level, const std::string& text) {
    return build([&](sizebuf* msg) {
        MSG_WriteByte(msg, svc_print);
        MSG_WriteByte(msg, level);
        MSG_WriteString(msg, text.c_str());
    });
}
