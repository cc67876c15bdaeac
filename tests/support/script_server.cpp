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
#include "tests/support/archive_writer.h"

namespace {

// Bit 31 of both header words is a flag and the low 31 bits are a number. In the sequence word the
// flag says that the packet carries a reliable part; in the acknowledge word it is the one-bit
// count of reliable messages received so far.
constexpr uint32_t FLAG_BIT = 0x80000000u;
constexpr uint32_t SEQUENCE_MASK = 0x7fffffffu;
// The least pause between two packets that run sends on its own while a reliable message waits for
// its acknowledgement. A due acknowledgement does not wait for it.
constexpr int RESEND_MS = 100;
// Opcodes of protocol 35 that core/records.h does not list.
constexpr int SVC_ZPACKET = 21;
constexpr int SVC_ZDOWNLOAD = 22;
constexpr int SVC_SETTING = 24;
constexpr int DOWNLOAD_BLOCK = 1024;  // bytes of a file per block, before compression

// A steady clock, so that a change of the system time cannot stretch or cut short the waits in
// run.
uint64_t now_ms() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Low byte first, whatever the host's byte order: 0x80000005 goes out as 05 00 00 80, which puts
// the reliable flag in the top bit of the fourth byte.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// The bytes are widened to unsigned before shifting, because a byte of 0x80 or more shifted by 24
// would not fit a signed int.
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
        // A quoted word may hold blanks or be empty, and an empty one still counts, so later words
        // keep their positions. Without a closing quote the word runs to the end of the line. A
        // quote counts as one only at the start of a word; inside an unquoted word it is an
        // ordinary character.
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

// The address is zeroed first, so the port is 0 and the system picks a free one, which port()
// reads back. If the socket or the bind fails, fd stays at -1: port() then gives 0, sends do
// nothing and run receives nothing.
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
    // Until a handshake text has arrived there is no client address and the bytes are dropped. The
    // port is kept in network order, just as recvfrom delivered it, so it is stored below without
    // htons.
    if (fd < 0 || !client_port) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = client_port;
    memcpy(&to.sin_addr, client_ip, 4);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void script_server::send_raw(const std::vector<uint8_t>& datagram) { send_to_client(datagram); }

// Four 0xff bytes are the marker that handle looks for on the receiving side too; the text follows
// with no terminating zero.
void script_server::send_oob(const std::string& text) {
    std::vector<uint8_t> bytes(4, 0xff);
    bytes.insert(bytes.end(), text.begin(), text.end());
    send_to_client(bytes);
}

// Only queues. Messages added before the next transmit are joined into one reliable part, and
// while an earlier part is in flight they gather here until the client has acknowledged it.
void script_server::reliable(const std::vector<uint8_t>& message) {
    pending.insert(pending.end(), message.begin(), message.end());
}

bool script_server::reliable_acknowledged() const { return rel_buf.empty() && pending.empty(); }

void script_server::transmit(const std::vector<uint8_t>& unreliable) {
    // The message in flight is sent again once the client acknowledged a
    // later packet without it; a new one starts only when none is in flight.
    bool lost = !rel_buf.empty() && in_acked > last_rel_seq && in_rel_acked != rel_seq;
    // rel_buf is the one message in flight and pending is what comes after it. The swap relies on
    // rel_buf being empty, and rel_seq flips once for each new message, never for a resend.
    // Example: rel_seq goes from 0 to 1, and the message counts as delivered when a client packet
    // arrives with its acknowledge flag set.
    bool fresh = rel_buf.empty() && !pending.empty();
    if (fresh) {
        rel_buf.swap(pending);
        pending.clear();
        rel_seq ^= 1;
    }
    bool send_reliable = fresh || lost;
    std::vector<uint8_t> packet;
    put_u32(packet, (out_seq & SEQUENCE_MASK) | (send_reliable ? FLAG_BIT : 0));
    // Every packet acknowledges the newest sequence accepted, together with the current reliable
    // bit, so even an empty packet serves as an acknowledgement.
    put_u32(packet, (in_seq & SEQUENCE_MASK) | (in_rel_seq ? FLAG_BIT : 0));
    if (send_reliable) {
        packet.insert(packet.end(), rel_buf.begin(), rel_buf.end());
        // Remembers which packet carried the message, for the loss test above. Sent in packet 5,
        // it is judged lost once the client acknowledges 6 or later with the old reliable bit. An
        // acknowledgement of 5 or less proves nothing yet, and resending then could make the
        // receiver flip its bit twice for one message.
        last_rel_seq = out_seq;
    }
    out_seq++;
    packet.insert(packet.end(), unreliable.begin(), unreliable.end());
    send_to_client(packet);
    last_send_ms = now_ms();
    // The header just sent carried the acknowledgement, whoever called transmit, so run need not
    // send another packet for it.
    ack_due = false;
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
        // Nothing is sent on the channel before a connect was accepted. After that an
        // acknowledgement goes out at once, while waiting reliable data causes a packet only when
        // 100 ms have passed since the last one. That packet need not repeat the message: transmit
        // decides this, and an empty packet gives the client something later to acknowledge, which
        // is how a loss shows.
        if (client_port && protocol &&
            (ack_due || ((!rel_buf.empty() || !pending.empty()) &&
                         now_ms() - last_send_ms >= static_cast<uint64_t>(RESEND_MS))))
            transmit();
    }
}

bool script_server::accept(int timeout_ms) {
    // Clearing the protocol forgets the earlier connection, so only a new connect line ends the
    // wait. Until then handle drops channel packets.
    protocol = 0;
    run(timeout_ms, [this] { return protocol != 0; });
    return protocol != 0;
}

void script_server::handle(const uint8_t* data, int length, const uint8_t from_ip[4], uint16_t from_port) {
    // Recorded before any test, so the list also holds datagrams that are dropped below, such as
    // strangers' packets and repeated ones.
    datagrams.emplace_back(data, data + length);
    if (length >= 4 && get_u32(data) == 0xffffffffu) {
        handle_oob(std::string(reinterpret_cast<const char*>(data + 4), static_cast<size_t>(length - 4)), from_ip,
                   from_port);
        return;
    }
    // A channel packet of the connected client: the header, then messages.
    if (!protocol || from_port != client_port || memcmp(from_ip, client_ip, 4) != 0) return;
    // Protocol 35 carries the kport's low 8 bits, and nothing when they are 0.
    int kport_bytes = protocol == 34 ? 2 : ((client_kport & 0xff) ? 1 : 0);
    if (length < 8 + kport_bytes) return;
    channel_kport = kport_bytes == 2 ? int(data[8]) | int(data[9]) << 8 : kport_bytes == 1 ? data[8] : 0;
    uint32_t sequence = get_u32(data), ack = get_u32(data + 4);
    // in_seq starts at 0 and out_seq at 1, so the first packet of a connection passes. Gaps are
    // accepted: after 4, packet 7 is read, and a 5 or 6 that comes in later is dropped. This also
    // keeps a repeated packet from flipping the reliable bit below a second time.
    if ((sequence & SEQUENCE_MASK) <= in_seq) return;  // late or repeated
    in_seq = sequence & SEQUENCE_MASK;
    // The sender says only that reliable data is present; the bit counts such packets modulo 2,
    // and transmit returns it as the acknowledgement.
    if (sequence & FLAG_BIT) in_rel_seq ^= 1;
    in_acked = ack & SEQUENCE_MASK;
    in_rel_acked = (ack & FLAG_BIT) ? 1 : 0;
    if (in_rel_acked == rel_seq) rel_buf.clear();  // the client holds our message
    // A server acknowledges reliable data in its next packet; until then the
    // client holds back its next reliable message.
    if (sequence & FLAG_BIT) ack_due = true;
    read_client_message(data + 8 + kport_bytes, length - 8 - kport_bytes);
}

void script_server::handle_oob(const std::string& text, const uint8_t from_ip[4], uint16_t from_port) {
    oob_received.push_back(text);
    // With the automatic answers off, the text is recorded and nothing more: the client's address
    // is not learned and no connection starts.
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
        // stringcmds is not emptied for a new connection; this index marks where the commands of
        // the new one begin.
        connection_stringcmds = stringcmds.size();
        // Positions in the connect line: 1 is the protocol, 2 the kport, 4 the user-info text and
        // 6 the minor version, which is taken as 0 when the line has fewer than seven words. The
        // user-info text arrives in quotes, so words keeps it as one word even when it holds
        // blanks.
        client_kport = atoi(w[2].c_str());
        userinfo = w[4];
        minor = w.size() >= 7 ? atoi(w[6].c_str()) : 0;
        // Back to 0, which turns off the extended move form in read_client_message until the data
        // minor version is set again.
        data_minor = 0;
        // A new connection: nothing of an earlier one carries over.
        out_seq = 1;
        in_seq = in_rel_seq = rel_seq = in_acked = in_rel_acked = last_rel_seq = 0;
        ack_due = false;
        rel_buf.clear();
        pending.clear();
        send_oob("client_connect" + connect_options);
        // A value other than 0 marks the connection as open: it ends the wait in accept, lets
        // handle take channel packets and lets run send them.
        protocol = atoi(w[1].c_str());
    }
}

// The extended form follows the bits byte with the buttons byte, whose bits
// 0x04..0x40 mark the fields that travel as one signed byte: forward, side
// and up moves divided by 5, the pitch divided by 64 and the yaw divided by
// 256.
bool script_server::read_usercmd(sizebuf* msg, const usercmd& from, usercmd* to, bool extended_allowed) {
    *to = from;
    unsigned bits = static_cast<unsigned>(MSG_ReadByte(msg)) & 0xff;
    bool extended = extended_allowed && (bits & CM_BUTTONS);
    unsigned packed = 0;
    if (extended) {
        packed = static_cast<unsigned>(MSG_ReadByte(msg)) & 0xff;
        to->buttons = static_cast<uint8_t>(packed & BUTTON_MASK);
    }
    // In the plain form packed stays 0, so each field is read as a 16-bit value. In the extended
    // form a set bit selects one signed byte times the scale: a forward byte of 20 gives 100, a
    // pitch byte of -10 gives -640. The roll, angles[2], has no byte form.
    auto field = [&](unsigned byte_flag, int scale) {
        return static_cast<int16_t>((packed & byte_flag) ? MSG_ReadChar(msg) * scale : MSG_ReadShort(msg));
    };
    if (bits & CM_ANGLE1) to->angles[0] = field(BUTTON_ANGLE1_BYTE, 64);
    if (bits & CM_ANGLE2) to->angles[1] = field(BUTTON_ANGLE2_BYTE, 256);
    if (bits & CM_ANGLE3) to->angles[2] = static_cast<int16_t>(MSG_ReadShort(msg));
    if (bits & CM_FORWARD) to->forwardmove = field(BUTTON_FORWARD_BYTE, 5);
    if (bits & CM_SIDE) to->sidemove = field(BUTTON_SIDE_BYTE, 5);
    if (bits & CM_UP) to->upmove = field(BUTTON_UP_BYTE, 5);
    // The plain form has its buttons here, after the moves; the extended form already read them
    // right behind the bits byte, and reading again would consume the next field. The msec and
    // light level bytes have no flag and are read every time.
    if ((bits & CM_BUTTONS) && !extended) to->buttons = static_cast<uint8_t>(MSG_ReadByte(msg));
    if (bits & CM_IMPULSE) to->impulse = static_cast<uint8_t>(MSG_ReadByte(msg));
    to->msec = static_cast<uint8_t>(MSG_ReadByte(msg));
    to->lightlevel = static_cast<uint8_t>(MSG_ReadByte(msg));
    return extended;
}

namespace {

// The name of a "download" command: its first argument, quotes removed.
std::string first_argument(const std::string& text) {
    std::vector<std::string> w = words(text);
    return w.size() >= 2 ? w[1] : std::string();
}

}  // namespace

void script_server::read_client_message(const uint8_t* data, int length) {
    // The message reader works on a writable buffer, so it gets a copy of the const input. SZ_Init
    // sets up an empty buffer, and cursize is then set by hand to tell the reader how many bytes
    // are there.
    std::vector<uint8_t> copy(data, data + length);
    sizebuf msg;
    SZ_Init(&msg, copy.data(), static_cast<int>(copy.size()));
    msg.cursize = static_cast<int>(copy.size());
    bool extended = protocol == 35 && data_minor >= PROTOCOL_MINOR_USERCMD_EXTENDED;
    while (msg.readcount < msg.cursize) {
        int op = MSG_ReadByte(&msg);
        if (op == clc_nop) continue;
        if (op == clc_userinfo) {
            userinfo = MSG_ReadString(&msg);
        } else if (op == clc_stringcmd) {
            std::string text = MSG_ReadString(&msg);
            stringcmds.push_back(text);
            answer_stringcmd(text);
        } else if (op == clc_setting && protocol == 35) {
            int number = MSG_ReadShort(&msg);
            int value = MSG_ReadShort(&msg);
            if (!MSG_ReadPastEnd(&msg)) settings.emplace_back(number, value);
        } else if (op == clc_move) {
            moves++;
            if (protocol == 34) MSG_ReadByte(&msg);  // the checksum
            int32_t frame = MSG_ReadLong(&msg);      // the last frame received
            static const usercmd zero{};
            usercmd a{}, b{}, c{};
            // The three commands form a chain: the first is coded against zeros, the second
            // against the first and the third against the second. All three must be read to get
            // the last, which is the only one stored.
            int in_extended_form = read_usercmd(&msg, zero, &a, extended);
            in_extended_form += read_usercmd(&msg, a, &b, extended);
            in_extended_form += read_usercmd(&msg, b, &c, extended);
            // Checked once after the whole move, since a short message can run out in any field.
            // Such a move is counted in both moves and bad_moves but leaves commands,
            // extended_commands and move_frame untouched.
            if (MSG_ReadPastEnd(&msg)) {
                bad_moves++;
                return;
            }
            extended_commands += in_extended_form;
            commands.push_back(c);
            move_frame = frame;
        } else {
            // Messages carry no length, so after an unknown opcode the start of the next one
            // cannot be found and the rest of the packet is given up.
            unknown_commands++;
            return;
        }
    }
}

// ---------------------------------------------------------------------------
// Downloads

void script_server::answer_stringcmd(const std::string& text) {
    if (!answer_downloads) return;
    if (text.rfind("download ", 0) == 0) {
        std::string name = first_argument(text);
        auto file = files.find(name);
        if (file == files.end()) {
            reliable(build([](sizebuf* msg) {
                // The refusal: size -1, percent 0.
                MSG_WriteByte(msg, svc_download);
                MSG_WriteShort(msg, -1);
                MSG_WriteByte(msg, 0);
            }));
            transmit();
            return;
        }
        std::vector<std::string> w = words(text);
        download_name = name;
        download_offset = w.size() >= 3 ? static_cast<size_t>(atol(w[2].c_str())) : 0;
        // A start beyond the end becomes the end itself, which gives one empty block at 100
        // percent. Without the limit the subtraction in send_next_block would wrap around. A
        // negative offset turns into a huge size_t and is caught here as well.
        if (download_offset > file->second.size()) download_offset = file->second.size();
        download_compressed = protocol == 35 && w.size() >= 4 && w[3] == "udp-zlib";
        send_next_block();
    } else if (text == "nextdl" && !download_name.empty()) {
        send_next_block();
    }
}

void script_server::send_next_block() {
    const std::string& bytes = files[download_name];
    size_t count = bytes.size() - download_offset < DOWNLOAD_BLOCK ? bytes.size() - download_offset : DOWNLOAD_BLOCK;
    std::string block = bytes.substr(download_offset, count);
    download_offset += count;
    // Rounded down, so 100 appears only with the last byte. A file of 2500 bytes goes out as
    // blocks of 1024, 1024 and 452 bytes at 40, 81 and 100 percent. An empty file is set to 100
    // directly, which avoids a division by zero.
    int percent = bytes.empty() ? 100 : static_cast<int>(static_cast<int64_t>(download_offset) * 100 / static_cast<int64_t>(bytes.size()));
    // An empty block cannot be compressed into anything the client takes.
    reliable(download_block(download_compressed && !block.empty(), block, percent));
    // The download is finished, and with no name set a further "nextdl" is ignored.
    if (percent == 100) download_name.clear();
    transmit();
}

// ---------------------------------------------------------------------------
// Message builders

std::vector<uint8_t> script_server::build(const std::function<void(sizebuf* msg)>& write, int size) {
    // The writer fills a buffer of fixed size, and only the part it wrote is returned, so the
    // results can be joined or handed to reliable and transmit as they are.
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
        // Protocol 35 appends its own fields after the level name, and from minor version 1903 on
        // two bytes more. A protocol 34 message ends at the name.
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

namespace {

// What a float travels as in the player state: chars of value x 4, blend
// bytes of value x 255, the fov byte.
int quarter_bits(float v) { return static_cast<int8_t>(MSG_Trunc(v * 4.0f)); }
int blend_bits(float v) { return MSG_Trunc(v * 255.0f) & 0xff; }
int fov_bits(float v) { return MSG_Trunc(v) & 0xff; }

bool quarters_differ(const float a[3], const float b[3]) {
    for (int i = 0; i < 3; i++)
        if (quarter_bits(a[i]) != quarter_bits(b[i])) return true;
    return false;
}

void write_quarters(sizebuf* msg, const float v[3]) {
    for (int i = 0; i < 3; i++) MSG_WriteByte(msg, quarter_bits(v[i]));
}

}  // namespace

void script_server::write_enhanced_playerstate(sizebuf* msg, const player_state* from, const player_state& to,
                                               unsigned* extraflags, bool extra16) {
    static const player_state zero{};
    // Without a base the state is coded against zeros, so only fields that differ from zero
    // travel.
    if (!from) from = &zero;
    const pmove_state& pm = to.pmove;
    const pmove_state& opm = from->pmove;

    // Each pair and its third component are flagged apart: a lone vertical
    // change travels without the horizontal pair.
    unsigned flags = 0, extra = 0;
    if (pm.pm_type != opm.pm_type) flags |= PS_M_TYPE;
    if (pm.origin[0] != opm.origin[0] || pm.origin[1] != opm.origin[1]) flags |= PS_M_ORIGIN;
    if (pm.origin[2] != opm.origin[2]) extra |= EPS_PMOVE_ORIGIN2;
    if (pm.velocity[0] != opm.velocity[0] || pm.velocity[1] != opm.velocity[1]) flags |= PS_M_VELOCITY;
    if (pm.velocity[2] != opm.velocity[2]) extra |= EPS_PMOVE_VELOCITY2;
    if (pm.pm_time != opm.pm_time) flags |= PS_M_TIME;
    if (pm.pm_flags != opm.pm_flags) flags |= PS_M_FLAGS;
    if (pm.gravity != opm.gravity) flags |= PS_M_GRAVITY;
    if (memcmp(pm.delta_angles, opm.delta_angles, sizeof pm.delta_angles) != 0) flags |= PS_M_DELTA_ANGLES;
    if (quarters_differ(to.viewoffset, from->viewoffset)) flags |= PS_VIEWOFFSET;
    if (MSG_Angle16Bits(to.viewangles[0]) != MSG_Angle16Bits(from->viewangles[0]) ||
        MSG_Angle16Bits(to.viewangles[1]) != MSG_Angle16Bits(from->viewangles[1]))
        flags |= PS_VIEWANGLES;
    if (MSG_Angle16Bits(to.viewangles[2]) != MSG_Angle16Bits(from->viewangles[2])) extra |= EPS_VIEWANGLE2;
    if (quarters_differ(to.kick_angles, from->kick_angles)) flags |= PS_KICKANGLES;
    if (to.gunindex != from->gunindex) flags |= PS_WEAPONINDEX;
    if (to.gunframe != from->gunframe) flags |= PS_WEAPONFRAME;
    if (quarters_differ(to.gunoffset, from->gunoffset)) extra |= EPS_GUNOFFSET;
    if (quarters_differ(to.gunangles, from->gunangles)) extra |= EPS_GUNANGLES;
    for (int i = 0; i < 4; i++)
        if (blend_bits(to.blend[i]) != blend_bits(from->blend[i])) flags |= PS_BLEND;
    if (fov_bits(to.fov) != fov_bits(from->fov)) flags |= PS_FOV;
    if (to.rdflags != from->rdflags) flags |= PS_RDFLAGS;
    if (extra16) flags |= PS_EXTRA16;
    uint32_t statbits = 0;
    for (int i = 0; i < MAX_STATS; i++)
        if (to.stats[i] != from->stats[i]) statbits |= 1u << i;
    if (statbits) extra |= EPS_STATS;

    // The reader learns from the flags which fields follow, so they go first, and the fields
    // behind them keep a fixed order in which those marked in flags and those marked in extra
    // alternate. The extra bits are not written here; they go back to the caller, because their
    // place is in the frame header.
    MSG_WriteShort(msg, static_cast<int>(flags));
    if (flags & PS_M_TYPE) MSG_WriteByte(msg, pm.pm_type);
    if (flags & PS_M_ORIGIN) MSG_WriteShort(msg, pm.origin[0]), MSG_WriteShort(msg, pm.origin[1]);
    if (extra & EPS_PMOVE_ORIGIN2) MSG_WriteShort(msg, pm.origin[2]);
    if (flags & PS_M_VELOCITY) MSG_WriteShort(msg, pm.velocity[0]), MSG_WriteShort(msg, pm.velocity[1]);
    if (extra & EPS_PMOVE_VELOCITY2) MSG_WriteShort(msg, pm.velocity[2]);
    if (flags & PS_M_TIME) MSG_WriteByte(msg, pm.pm_time);
    if (flags & PS_M_FLAGS) MSG_WriteByte(msg, pm.pm_flags);
    if (flags & PS_M_GRAVITY) MSG_WriteShort(msg, pm.gravity);
    if (flags & PS_M_DELTA_ANGLES)
        for (int16_t v : pm.delta_angles) MSG_WriteShort(msg, v);
    if (flags & PS_VIEWOFFSET) write_quarters(msg, to.viewoffset);
    if (flags & PS_VIEWANGLES) MSG_WriteAngle16(msg, to.viewangles[0]), MSG_WriteAngle16(msg, to.viewangles[1]);
    if (extra & EPS_VIEWANGLE2) MSG_WriteAngle16(msg, to.viewangles[2]);
    if (flags & PS_KICKANGLES) write_quarters(msg, to.kick_angles);
    if (flags & PS_WEAPONINDEX) MSG_WriteByte(msg, to.gunindex);
    if (flags & PS_WEAPONFRAME) MSG_WriteByte(msg, to.gunframe);
    if (extra & EPS_GUNOFFSET) write_quarters(msg, to.gunoffset);
    if (extra & EPS_GUNANGLES) write_quarters(msg, to.gunangles);
    if (flags & PS_BLEND)
        for (float v : to.blend) MSG_WriteByte(msg, blend_bits(v));
    if (flags & PS_FOV) MSG_WriteByte(msg, fov_bits(to.fov));
    if (flags & PS_RDFLAGS) MSG_WriteByte(msg, to.rdflags);
    if (flags & PS_EXTRA16) MSG_WriteShort(msg, 0x5a5a);  // whatever it means, the reader skips it
    // A 32-bit mask names the changed stats, then their values follow in rising order. When stats
    // 0 and 3 changed, the mask is 9 and two shorts follow. The mask has room for at most 32
    // stats.
    if (extra & EPS_STATS) {
        MSG_WriteLong(msg, static_cast<int32_t>(statbits));
        for (int i = 0; i < MAX_STATS; i++)
            if (statbits & (1u << i)) MSG_WriteShort(msg, to.stats[i]);
    }
    *extraflags = extra;
}

std::vector<uint8_t> script_server::frame(int protocol_version, const scripted_snapshot& to,
                                          const scripted_snapshot* from, int suppressed, bool extra16) {
    return build([&](sizebuf* msg) {
        // The player state is written to a buffer of its own first: its extra bits belong in the
        // command and suppress bytes, which come before it in the packet and are not known until
        // it is coded.
        std::vector<uint8_t> ps_storage(4096);
        sizebuf ps;
        SZ_Init(&ps, ps_storage.data(), static_cast<int>(ps_storage.size()));
        unsigned extra = 0;
        if (protocol_version == 35) {
            write_enhanced_playerstate(&ps, from ? &from->ps : nullptr, to.ps, &extra, extra16);
            // Extra bits 4..6 ride in the command byte, 0..3 in the suppress byte.
            MSG_WriteByte(msg, svc_frame | static_cast<int>((extra >> 4) << 5));
            // The base travels as a distance in the top 5 bits, above a 27-bit frame number. Frame
            // 105 against 103 gives 0x10000069. The distance 31 stands for no base, so a real base
            // may be at most 30 frames back.
            uint32_t offset = from ? static_cast<uint32_t>(to.number - from->number) : 31u;
            MSG_WriteLong(msg, static_cast<int32_t>((static_cast<uint32_t>(to.number) & 0x07ffffffu) | offset << 27));
            MSG_WriteByte(msg, (suppressed & 0x0f) | static_cast<int>((extra & 0x0f) << 4));
            MSG_WriteByte(msg, 0);  // no area bits
            SZ_Write(msg, ps.data, ps.cursize);
        } else {
            MSG_WriteByte(msg, svc_frame);
            MSG_WriteLong(msg, to.number);
            MSG_WriteLong(msg, from ? from->number : -1);
            MSG_WriteByte(msg, suppressed);
            MSG_WriteByte(msg, 0);
            MSG_WriteByte(msg, svc_playerinfo);
            MSG_WriteDeltaPlayerstate_Default(from ? &from->ps : nullptr, &to.ps, msg);
            MSG_WriteByte(msg, svc_packetentities);
        }
        // The entity list: both lists rise, so one pass merges them.
        static const std::vector<entity_state> none;
        const std::vector<entity_state>& old = from ? from->entities : none;
        size_t i = 0, j = 0;
        while (i < old.size() || j < to.entities.size()) {
            // A list that has run out counts as holding a number above every real one, so the
            // other list is drained. Example: old 1, 3 and new 1, 2 give a change of 1, then 2 as
            // new, then the removal of 3. Both lists must be sorted by number, or an entity
            // present in both could be written as removed and as new.
            int oldnum = i < old.size() ? old[i].number : 1 << 30;
            int newnum = j < to.entities.size() ? to.entities[j].number : 1 << 30;
            if (oldnum == newnum) {
                MSG_WriteDeltaEntity(&old[i++], &to.entities[j++], msg, false, false);
            } else if (newnum < oldnum) {
                MSG_WriteDeltaEntity(nullptr, &to.entities[j++], msg, true, true);  // from its (zero) baseline
            } else {
                MSG_WriteDeltaEntity(&old[i++], nullptr, msg, true, false);  // it left the view
            }
        }
        MSG_WriteShort(msg, 0);  // the end of the list: entity number 0
    });
}

std::vector<uint8_t> script_server::zpacket(const std::vector<uint8_t>& inner, int stated_compressed,
                                            int stated_uncompressed) {
    std::string packed = raw_deflate(std::string(inner.begin(), inner.end()));
    return build([&](sizebuf* msg) {
        MSG_WriteByte(msg, SVC_ZPACKET);
        // A stated size of 0 or more replaces the true one in the header, while the data behind it
        // stays the same; a negative value means the true size. This lets a caller build a packet
        // whose header and contents disagree.
        MSG_WriteShort(msg, stated_compressed >= 0 ? stated_compressed : static_cast<int>(packed.size()));
        MSG_WriteShort(msg, stated_uncompressed >= 0 ? stated_uncompressed : static_cast<int>(inner.size()));
        SZ_Write(msg, packed.data(), static_cast<int>(packed.size()));
    });
}

std::vector<uint8_t> script_server::download_block(bool compressed, const std::string& bytes, int percent,
                                                   int stated_uncompressed) {
    return build([&](sizebuf* msg) {
        if (compressed) {
            std::string packed = raw_deflate(bytes);
            MSG_WriteByte(msg, SVC_ZDOWNLOAD);
            // The size field counts the bytes that follow in the message, so here it is the
            // compressed size, and the uncompressed size comes after the percent byte. The plain
            // form below has a single size.
            MSG_WriteShort(msg, static_cast<int>(packed.size()));
            MSG_WriteByte(msg, percent);
            MSG_WriteShort(msg, stated_uncompressed >= 0 ? stated_uncompressed : static_cast<int>(bytes.size()));
            SZ_Write(msg, packed.data(), static_cast<int>(packed.size()));
        } else {
            MSG_WriteByte(msg, svc_download);
            MSG_WriteShort(msg, static_cast<int>(bytes.size()));
            MSG_WriteByte(msg, percent);
            SZ_Write(msg, bytes.data(), static_cast<int>(bytes.size()));
        }
    });
}

// Both values are 32 bits wide in this direction, whereas read_client_message reads the client's
// own settings as two 16-bit values.
std::vector<uint8_t> script_server::setting(int32_t number, int32_t value) {
    return build([&](sizebuf* msg) {
        MSG_WriteByte(msg, SVC_SETTING);
        MSG_WriteLong(msg, number);
        MSG_WriteLong(msg, value);
    });
}
