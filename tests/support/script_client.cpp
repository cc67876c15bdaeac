// The scripted protocol-34 client and the background dedicated server.
//
// Index of this file:
//   Helpers: words and temporary entities
//   The clock and the user info
//   The socket, out-of-band text and connecting
//   The channel
//   Running, and reading the server's messages
//   The background server
#include "tests/support/script_client.h"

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

// ---------------------------------------------------------------------------
// Helpers: words and temporary entities

constexpr uint32_t FLAG_BIT = 0x80000000u;
// The longest run() lets the channel stay quiet, give or take one receive wait: about ten packets
// a second.
constexpr int MOVE_INTERVAL_MS = 100;

// Lowest byte first, whatever the host's order: 0x80000001 goes out as 01 00 00 80.
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; i++) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint32_t get_u32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Skips the payload of a temporary entity; false for a type it does not know.
bool skip_temp_entity(sizebuf* msg) {
    // The payload carries no length, so each type must consume exactly its own bytes; one byte too
    // many or too few and everything after it in the message is misread. The cases are grouped by
    // layout, and an unknown type has to end the parse.
    int type = MSG_ReadByte(msg);
    float v[3];
    auto pos = [&] { MSG_ReadPos(msg, v); };
    auto dir = [&] { MSG_ReadDir(msg, v); };
    switch (type) {
        case 0: case 1: case 2: case 4: case 9: case 12: case 13: case 14: case 26: case 30: case 42: case 43:
        case 44: case 46: case 55:
            pos(), dir();
            return true;
        case 5: case 6: case 7: case 8: case 17: case 18: case 20: case 21: case 22: case 28: case 35: case 45:
        case 47: case 48: case 49: case 51: case 52: case 53: case 54:
            pos();
            return true;
        case 3: case 11: case 23: case 27: case 34: case 41:
            pos(), pos();
            return true;
        case 10: case 15: case 25: case 29:
            MSG_ReadByte(msg), pos(), dir(), MSG_ReadByte(msg);
            return true;
        case 16: case 19: case 38: case 39:
            MSG_ReadShort(msg), pos(), pos();
            return true;
        case 24:
            MSG_ReadShort(msg), pos(), pos(), pos();
            return true;
        case 33:
            MSG_ReadShort(msg), MSG_ReadShort(msg), pos(), pos();
            return true;
        case 36:
            pos(), MSG_ReadShort(msg);
            return true;
        case 37:
            pos(), pos(), MSG_ReadByte(msg);
            return true;
        case 50:
            MSG_ReadShort(msg), pos();
            return true;
        case 40: {
            int id = MSG_ReadShort(msg);
            MSG_ReadByte(msg), pos(), dir(), MSG_ReadByte(msg), MSG_ReadShort(msg);
            // The last field is present only when the id is not -1.
            if (id != -1) MSG_ReadLong(msg);
            return true;
        }
        default:
            return false;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// The clock and the user info

uint64_t script_now_ms() {
    using namespace std::chrono;
    // The steady clock does not follow changes to the system time, so deadlines built on it
    // neither stretch nor shrink.
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// Backslashes separate the keys and values, and connect() puts the whole string in double quotes,
// so a name must contain neither character.
std::string script_userinfo(const std::string& name) {
    return "\\name\\" + name + "\\rate\\15000\\msg\\0\\skin\\male/grunt\\hand\\0";
}

// ---------------------------------------------------------------------------
// The socket, out-of-band text and connecting

namespace {

// A UDP socket bound to the address on a port the system picks, or -1.
int open_bound_socket(const char* bind_ip) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    inet_pton(AF_INET, bind_ip, &a.sin_addr);
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        s = -1;
    }
    return s;
}

}  // namespace

script_client::script_client(const char* bind_ip) : bind_address(bind_ip) { fd = open_bound_socket(bind_ip); }

script_client::~script_client() { close_socket(); }

void script_client::close_socket() {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Only the socket changes. The sequence numbers and kport stay as they are, so the next packet
// continues the same channel from a different source port.
void script_client::rebind() {
    int old = fd;
    fd = open_bound_socket(bind_address.c_str());
    // Closed after the new one is bound, so the port cannot come back.
    if (old >= 0) close(old);
}

// Kept in network byte order, ready for send_datagram to copy into the address.
void script_client::set_server(int port) { server_port = htons(static_cast<uint16_t>(port)); }

void script_client::send_datagram(const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = server_port;
    memcpy(&to.sin_addr, server_ip, 4);
    sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

void script_client::send_oob(const std::string& text) {
    // Four 0xff bytes stand where a channel packet has its sequence number; handle_packet
    // recognises replies by the same mark.
    std::vector<uint8_t> bytes(4, 0xff);
    bytes.insert(bytes.end(), text.begin(), text.end());
    send_datagram(bytes);
}

// One datagram, waiting at most wait_ms; false when none came.
bool script_client::receive(int wait_ms) {
    // The pump runs once before each wait. That is why the loops calling this wait only 1 ms when
    // a pump is set: longer waits would hold up the work it does.
    if (pump) pump();
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0) return false;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    uint8_t buf[65536];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got <= 0) return false;
    handle_packet(buf, static_cast<int>(got));
    return true;
}

// Handles everything already queued on the socket without waiting and without running the pump,
// and returns the number of datagrams.
int script_client::drain() {
    int count = 0;
    uint8_t buf[65536];
    for (;;) {
        ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (got <= 0) return count;
        handle_packet(buf, static_cast<int>(got));
        count++;
    }
}

std::string script_client::oob_reply(int timeout_ms) {
    uint64_t end = script_now_ms() + static_cast<uint64_t>(timeout_ms);
    while (oob_inbox.empty() && script_now_ms() < end) receive(pump ? 1 : 20);
    // Only the oldest reply is taken; later ones stay queued for the next call.
    if (oob_inbox.empty()) return "";
    std::string first = oob_inbox.front();
    oob_inbox.erase(oob_inbox.begin());
    return first;
}

// Waits out the whole window even after a reply has come, so that several datagrams, or their
// absence, can be observed. The texts are joined without a separator.
std::string script_client::oob_replies(int window_ms) {
    uint64_t end = script_now_ms() + static_cast<uint64_t>(window_ms);
    while (script_now_ms() < end) receive(pump ? 1 : 10);
    std::string all;
    for (const std::string& s : oob_inbox) all += s;
    oob_inbox.clear();
    return all;
}

std::string script_client::request(const std::string& text, int timeout_ms) {
    // Old replies are thrown away first, so the answer returned arrived after this request was
    // sent.
    oob_inbox.clear();
    send_oob(text);
    return oob_reply(timeout_ms);
}

int script_client::local_port() const {
    sockaddr_in a{};
    socklen_t length = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) != 0) return 0;
    return ntohs(a.sin_port);
}

// Two exchanges: fetch a challenge number, then send it back in the connect line. Returns the
// server's last text, so a refusal reaches the caller word for word, and an empty string means
// that no answer came in time. The connection state is reset only on acceptance.
std::string script_client::connect(const std::string& info, int port_number) {
    if (port_number < 0) port_number = local_port() & 0xffff;
    std::string reply = request("getchallenge\n");
    if (reply.rfind("challenge ", 0) != 0) return reply;
    // Skips the 10 characters of "challenge "; atoi stops at the first character that is not a
    // digit, so anything after the number is ignored.
    challenge = atoi(reply.c_str() + 10);
    kport = port_number;
    reply = request("connect 34 " + std::to_string(port_number) + " " + std::to_string(challenge) + " \"" + info +
                    "\"\n");
    if (reply == "client_connect") {
        // A new connection: nothing of an earlier one carries over.
        connected = true;
        disconnected = spawned = got_serverdata = false;
        for (script_frame& f : frames) f = script_frame{};
        last_frame = -1;
        // Sending starts at 1 and in_seq at 0, because handle_packet drops any sequence number not
        // above in_seq: a first packet numbered 0 would be lost.
        out_seq = 1;
        in_seq = 0;
        in_rel_seq = in_rel_acked = rel_seq = 0;
        in_acked = last_rel_seq = 0;
        rel_buf.clear();
        pending.clear();
    }
    return reply;
}

// ---------------------------------------------------------------------------
// The channel

void script_client::stringcmd(const std::string& text) {
    // Queued as a command byte, the text and a closing zero. Nothing is sent until transmit()
    // finds no reliable data outstanding, so several commands can travel together, in the order
    // they were queued.
    pending.push_back(4);
    pending.insert(pending.end(), text.begin(), text.end());
    pending.push_back(0);
}

void script_client::userinfo(const std::string& text) {
    pending.push_back(3);
    pending.insert(pending.end(), text.begin(), text.end());
    pending.push_back(0);
}

// Sends one packet: two sequence words, the two bytes of kport, reliable data if it is due, then
// the unreliable bytes. At most one reliable block is in flight. Whatever is queued meanwhile
// waits in `pending` until handle_packet sees the block acknowledged and empties rel_buf.
void script_client::transmit(const std::vector<uint8_t>& unreliable) {
    // The block is resent only once the server has acknowledged a packet later than the one that
    // carried it while its reliable bit still shows the old value. If the block went out as packet
    // 1, last_rel_seq is 2, so an acknowledgement of 3 or more without the flipped bit triggers
    // the resend.
    bool lost = in_acked > last_rel_seq && in_rel_acked != rel_seq;
    bool send_reliable = lost || (rel_buf.empty() && !pending.empty());
    if (rel_buf.empty() && !pending.empty()) {
        rel_buf = pending;
        pending.clear();
        // The bit flips once per new block and not on a resend, so the two can be told apart.
        rel_seq ^= 1;
    }
    std::vector<uint8_t> packet;
    put_u32(packet, (out_seq & 0x7fffffffu) | (send_reliable ? FLAG_BIT : 0));
    // The top bit of the second word acknowledges reliable data: it repeats in_rel_seq, which
    // flips with each reliable packet accepted.
    put_u32(packet, (in_seq & 0x7fffffffu) | (in_rel_seq ? FLAG_BIT : 0));
    packet.push_back(static_cast<uint8_t>(kport & 0xff));
    packet.push_back(static_cast<uint8_t>((kport >> 8) & 0xff));
    out_seq++;
    if (send_reliable) {
        packet.insert(packet.end(), rel_buf.begin(), rel_buf.end());
        // Taken after the increment, so it is one more than the number of the packet that carried
        // the block.
        last_rel_seq = out_seq;
    }
    packet.insert(packet.end(), unreliable.begin(), unreliable.end());
    send_datagram(packet);
}

// Sends a caller's payload with any kport value. It uses up a sequence number and acknowledges as
// usual, but never sets the reliable bit and leaves rel_buf and `pending` alone.
void script_client::transmit_raw(const std::vector<uint8_t>& payload, int kport_override) {
    std::vector<uint8_t> packet;
    put_u32(packet, out_seq & 0x7fffffffu);
    put_u32(packet, (in_seq & 0x7fffffffu) | (in_rel_seq ? FLAG_BIT : 0));
    packet.push_back(static_cast<uint8_t>(kport_override & 0xff));
    packet.push_back(static_cast<uint8_t>((kport_override >> 8) & 0xff));
    out_seq++;
    packet.insert(packet.end(), payload.begin(), payload.end());
    send_datagram(packet);
}

std::vector<uint8_t> script_client::move_bytes(const usercmd cmds[3], int32_t lastframe, bool bad_checksum) const {
    uint8_t buf[256];
    sizebuf msg;
    SZ_Init(&msg, buf, sizeof buf);
    MSG_WriteByte(&msg, 2);  // clc_move
    int checksum_index = msg.cursize;
    // Holds the checksum's place; the sum covers the bytes after it and can only be filled in once
    // they are written.
    MSG_WriteByte(&msg, 0);
    MSG_WriteLong(&msg, lastframe);
    static const usercmd nullcmd{};
    // The oldest command is coded against an all-zero one and each later command against the one
    // before it, so the order cmds[0], cmds[1], cmds[2] must run from old to new.
    MSG_WriteDeltaUsercmd(&msg, &nullcmd, &cmds[0], NET_PROTOCOL_DEFAULT);
    MSG_WriteDeltaUsercmd(&msg, &cmds[0], &cmds[1], NET_PROTOCOL_DEFAULT);
    MSG_WriteDeltaUsercmd(&msg, &cmds[1], &cmds[2], NET_PROTOCOL_DEFAULT);
    // The move travels in the packet that gets the current out_seq.
    uint8_t sum = MSG_CommandChecksum(buf + checksum_index + 1, msg.cursize - checksum_index - 1,
                                      static_cast<int32_t>(out_seq & 0x7fffffffu));
    // Flipping one bit guarantees a wrong sum, whatever the right one is.
    buf[checksum_index] = bad_checksum ? static_cast<uint8_t>(sum ^ 0x01) : sum;
    return std::vector<uint8_t>(buf, buf + msg.cursize);
}

void script_client::send_move(const usercmd& newest) {
    last_cmds[0] = last_cmds[1];
    last_cmds[1] = last_cmds[2];
    last_cmds[2] = newest;
    // The bytes are built before transmit() raises out_seq. Sending any other packet between the
    // two steps would leave the checksum tied to the wrong number.
    transmit(move_bytes(last_cmds, last_frame));
    last_move_ms = script_now_ms();
}

// ---------------------------------------------------------------------------
// Running, and reading the server's messages

const script_frame* script_client::latest() const {
    // The slot is checked as well as last_frame, because an unusable frame that arrives later can
    // take over the same slot.
    if (last_frame < 0) return nullptr;
    const script_frame& f = frames[last_frame & 15];
    return f.valid && f.serverframe == last_frame ? &f : nullptr;
}

std::string script_client::all_prints() const {
    std::string all;
    for (const std::string& p : prints) all += p;
    return all;
}

// Receives until the time is up or the condition holds, and meanwhile keeps the channel going:
// moves once spawned, empty packets before that. The condition is tested before each receive, so
// one that already holds returns at once, and with a timeout of 0 it is not tested at all. An
// empty `until` runs for the full time.
void script_client::run(int timeout_ms, const std::function<bool()>& until) {
    uint64_t end = script_now_ms() + static_cast<uint64_t>(timeout_ms);
    while (script_now_ms() < end) {
        if (until && until()) return;
        receive(pump ? 1 : 10);
        if (connected && !disconnected && script_now_ms() - last_move_ms >= MOVE_INTERVAL_MS) {
            if (spawned && auto_move)
                send_move(move_cmd);
            else {
                transmit();
                last_move_ms = script_now_ms();
            }
        }
    }
}

// Sends only the first command. The rest of the handshake comes from the stufftext handling in
// parse_server_message, which queues the replies that run() or the next acknowledgement sends.
// With auto_handshake off, the test has to supply those steps itself.
bool script_client::enter_game(int timeout_ms) {
    stringcmd("new");
    transmit();
    last_move_ms = script_now_ms();
    run(timeout_ms, [this] { return spawned && frames_received > 0; });
    // `spawned` is set when "begin" is queued, before the server has seen it, so a usable frame is
    // required too.
    return spawned && frames_received > 0;
}

void script_client::handle_packet(const uint8_t* data, int length) {
    if (length >= 4 && get_u32(data) == 0xffffffffu) {
        oob_inbox.emplace_back(reinterpret_cast<const char*>(data) + 4, static_cast<size_t>(length - 4));
        return;
    }
    bytes_received += length;
    if (length > max_packet) max_packet = length;
    // A server packet's header is 8 bytes, the two sequence words; unlike the client's, it carries
    // no kport.
    if (!connected || length < 8) return;
    uint32_t w0 = get_u32(data), w1 = get_u32(data + 4);
    uint32_t seq = w0 & 0x7fffffffu;
    // Drops duplicates and packets that arrive late. With in_seq at 7, another 7 or a delayed 6 is
    // ignored, so reliable data is not applied twice.
    if (seq <= in_seq) return;
    int rack = (w1 & FLAG_BIT) ? 1 : 0;
    // The server's bit has caught up with ours, so the block in flight has arrived and the next
    // transmit() may start a new one.
    if (rack == rel_seq) rel_buf.clear();
    in_seq = seq;
    in_acked = w1 & 0x7fffffffu;
    in_rel_acked = rack;
    bool reliable = (w0 & FLAG_BIT) != 0;
    // Must flip before anything is sent, because transmit() puts this bit in the acknowledgement.
    // Parsing comes before the sending too, so replies queued while reading can leave in the same
    // packet.
    if (reliable) in_rel_seq ^= 1;
    packets++;
    if (on_message) on_message(data + 8, length - 8);
    parse_server_message(data + 8, length - 8);
    // Reliable data is acknowledged at once, as a real client does.
    if (reliable && !disconnected) transmit();
}

// Reads messages one after another until the data ends. They carry no lengths, so anything unknown
// or malformed ends the whole packet and adds to parse_errors; what was read before that point
// stays in effect.
void script_client::parse_server_message(const uint8_t* data, int length) {
    std::vector<uint8_t> copy(data, data + length);
    sizebuf msg;
    SZ_Init(&msg, copy.data(), length);
    // The buffer is already filled, so the size is set by hand; the reads are bounded by it.
    msg.cursize = length;
    MSG_BeginReading(&msg);
    try {
        for (;;) {
            // Catches a message that ran over the end. Ending exactly on a message boundary is the
            // normal finish, seen as -1 below.
            if (MSG_ReadPastEnd(&msg)) {
                parse_errors++;
                return;
            }
            int cmd = MSG_ReadByte(&msg);
            if (cmd == -1) return;
            // Only the low five bits choose the message; the upper three are ignored.
            switch (cmd & 31) {
                case svc_muzzleflash:
                case svc_muzzleflash2:
                    MSG_ReadShort(&msg);
                    MSG_ReadByte(&msg);
                    break;
                case svc_temp_entity:
                    if (!skip_temp_entity(&msg)) {
                        parse_errors++;
                        return;
                    }
                    break;
                case svc_layout:
                    MSG_ReadString(&msg);
                    break;
                case svc_inventory:
                    for (int i = 0; i < 256; i++) MSG_ReadShort(&msg);
                    break;
                case svc_nop:
                    break;
                case svc_disconnect:
                    disconnected = true;
                    return;
                case svc_reconnect:
                    stufftexts.push_back("<reconnect>");
                    break;
                case svc_sound: {
                    int flags = MSG_ReadByte(&msg);
                    MSG_ReadByte(&msg);
                    // The optional fields come in wire order, which is not the order of the flag
                    // bits: 0x10 is read before 0x08, and 0x04 last.
                    if (flags & 0x01) MSG_ReadByte(&msg);
                    if (flags & 0x02) MSG_ReadByte(&msg);
                    if (flags & 0x10) MSG_ReadByte(&msg);
                    if (flags & 0x08) MSG_ReadShort(&msg);
                    if (flags & 0x04) {
                        float v[3];
                        MSG_ReadPos(&msg, v);
                    }
                    sounds++;
                    break;
                }
                case svc_print: {
                    MSG_ReadByte(&msg);
                    prints.push_back(MSG_ReadString(&msg));
                    break;
                }
                case svc_stufftext: {
                    std::string text = MSG_ReadString(&msg);
                    stufftexts.push_back(text);
                    if (!auto_handshake) break;
                    if (text.rfind("cmd ", 0) == 0) {
                        // "cmd " asks the client to send the rest back as its own command. The
                        // trailing newlines are removed first.
                        std::string line = text.substr(4);
                        while (!line.empty() && line.back() == '\n') line.pop_back();
                        stringcmd(line);
                    } else if (text.rfind("precache ", 0) == 0) {
                        // The number is echoed: "precache 12\n" is answered with "begin 12".
                        stringcmd("begin " + std::to_string(atoi(text.c_str() + 9)));
                        spawned = true;
                    } else if (text == "reconnect\n") {
                        spawned = false;
                        stringcmd("new");
                    }
                    break;
                }
                case svc_serverdata: {
                    int protocol = MSG_ReadLong(&msg);
                    spawncount = MSG_ReadLong(&msg);
                    MSG_ReadByte(&msg);
                    gamedir = MSG_ReadString(&msg);
                    playernum = MSG_ReadShort(&msg);
                    levelname = MSG_ReadString(&msg);
                    // Another protocol number leaves this false, but reading goes on.
                    got_serverdata = protocol == 34;
                    // Config strings, baselines and frames belong to the level before. Keeping
                    // them would let a delta build on the wrong state; last_frame at -1 means that
                    // there is no frame to build on.
                    configstrings.clear();
                    baselines.clear();
                    for (script_frame& f : frames) f = script_frame{};
                    last_frame = -1;
                    break;
                }
                case svc_configstring: {
                    int index = MSG_ReadShort(&msg);
                    configstrings[index] = MSG_ReadString(&msg);
                    break;
                }
                case svc_spawnbaseline: {
                    uint32_t bits = 0;
                    int number = CL_ParseEntityBits(&msg, &bits);
                    // Baselines are coded against an all-zero entity; frames later use them for
                    // entities that their base frame lacks.
                    static const entity_state nullstate{};
                    entity_state s{};
                    MSG_ParseDeltaEntity(&msg, &nullstate, &s, number, bits, NET_PROTOCOL_DEFAULT);
                    baselines[number] = s;
                    break;
                }
                case svc_centerprint:
                    centerprints.push_back(MSG_ReadString(&msg));
                    break;
                case svc_download: {
                    int size = MSG_ReadShort(&msg);
                    int percent = MSG_ReadByte(&msg);
                    // A size of -1 is a refusal and carries no data. It is still recorded in
                    // download_chunks, so a test sees it in order.
                    if (size == -1) {
                        download_refused = true;
                        download_chunks.emplace_back(size, percent);
                        break;
                    }
                    std::vector<uint8_t> chunk(static_cast<size_t>(size < 0 ? 0 : size));
                    if (!chunk.empty()) MSG_ReadData(&msg, chunk.data(), size);
                    download_data.insert(download_data.end(), chunk.begin(), chunk.end());
                    download_chunks.emplace_back(size, percent);
                    // 100 percent ends the download. Until then each block has to be asked for,
                    // and with auto_nextdl off the transfer waits for the test to do so.
                    if (percent == 100)
                        download_done = true;
                    else if (auto_nextdl)
                        stringcmd("nextdl");
                    break;
                }
                case svc_frame: {
                    script_frame f;
                    f.serverframe = MSG_ReadLong(&msg);
                    f.deltaframe = MSG_ReadLong(&msg);
                    f.suppressed = MSG_ReadByte(&msg);
                    frame_headers.emplace_back(f.serverframe, f.deltaframe);
                    suppressed_counts.push_back(f.suppressed);
                    int areabytes = MSG_ReadByte(&msg);
                    f.areabits.resize(static_cast<size_t>(areabytes < 0 ? 0 : areabytes));
                    if (areabytes > 0) MSG_ReadData(&msg, f.areabits.data(), areabytes);
                    const script_frame* base = nullptr;
                    bool usable = true;
                    if (f.deltaframe > 0) {
                        // The last 16 frames are kept by number, so 20 and 36 share slot 4.
                        // Comparing the full number tells whether the slot still holds the frame
                        // that the delta was made from.
                        const script_frame& b = frames[f.deltaframe & 15];
                        if (b.valid && b.serverframe == f.deltaframe)
                            base = &b;
                        else
                            usable = false;
                    }
                    // Player state and entities must follow in this order within the frame
                    // message; anything else is an error.
                    if (MSG_ReadByte(&msg) != svc_playerinfo) {
                        parse_errors++;
                        return;
                    }
                    // The mask undoes the sign extension of the 16-bit read, which would otherwise
                    // set flags above bit 15.
                    unsigned flags = static_cast<unsigned>(MSG_ReadShort(&msg)) & 0xffff;
                    MSG_ParseDeltaPlayerstate_Default(&msg, base ? &base->ps : nullptr, &f.ps, flags);
                    if (MSG_ReadByte(&msg) != svc_packetentities) {
                        parse_errors++;
                        return;
                    }
                    // Only changes are sent, so entities the server does not mention carry over
                    // from the base frame.
                    if (base) f.entities = base->entities;
                    for (;;) {
                        uint32_t bits = 0;
                        int number = CL_ParseEntityBits(&msg, &bits);
                        // Tested before the number is used: a truncated list may lack its closing
                        // 0, and this keeps the loop from running on past the data.
                        if (MSG_ReadPastEnd(&msg)) {
                            parse_errors++;
                            return;
                        }
                        if (!number) break;
                        if (bits & U_REMOVE) {
                            f.entities.erase(number);
                            continue;
                        }
                        auto it = f.entities.find(number);
                        const entity_state* from = nullptr;
                        entity_state base_state{};
                        if (it != f.entities.end()) {
                            from = &it->second;
                        } else {
                            // An entity new to the view is coded against its baseline, or against
                            // an all-zero state if it has none.
                            auto b = baselines.find(number);
                            if (b != baselines.end()) base_state = b->second;
                            from = &base_state;
                        }
                        entity_state to{};
                        MSG_ParseDeltaEntity(&msg, from, &to, number, bits, NET_PROTOCOL_DEFAULT);
                        f.entities[number] = to;
                    }
                    // A frame whose base is gone is still read to the end, so the messages after
                    // it parse correctly. It is stored as invalid, so no later delta builds on it,
                    // and last_frame does not move.
                    f.valid = usable;
                    frames[f.serverframe & 15] = f;
                    if (usable) {
                        last_frame = f.serverframe;
                        frames_received++;
                    }
                    break;
                }
                default:
                    parse_errors++;
                    return;
            }
        }
    } catch (const com_abort&) {
        // A com_abort thrown while parsing counts as one bad packet and does not end the test.
        parse_errors++;
    }
}

// ---------------------------------------------------------------------------
// The background server

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/process.h"

// Binding to port 0 makes the system choose a port, which getsockname then reads back. The socket
// is closed so that the server can bind the number itself.
int free_udp_port() {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

ded_server::ded_server(const std::vector<std::string>& extra_args) {
    port = free_udp_port();
    char name[] = "/tmp/t2dedlogXXXXXX";
    // mkstemp replaces the X's in place, so the name must be a writable array and is copied to
    // log_path only afterwards.
    int log_fd = mkstemp(name);
    log_path = name;
    std::vector<std::string> argv = {ded_binary(), "+set", "ip", "127.0.0.1", "+set", "port", std::to_string(port)};
    argv.insert(argv.end(), extra_args.begin(), extra_args.end());
    pid_t child = fork();
    if (child == 0) {
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        // Both outputs share one open file and therefore one position, so they append to each
        // other instead of overwriting.
        dup2(log_fd, 1);
        dup2(log_fd, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        // Reached only if execv fails. _exit skips the exit handlers and stdio buffers that the
        // child inherited from the test.
        _exit(127);
    }
    close(log_fd);
    pid = child;
}

ded_server::~ded_server() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        // Allows 100 checks 20 ms apart, about 2 seconds, for an orderly exit before SIGKILL.
        // Waiting on the child also removes its process entry.
        for (int i = 0; i < 100; i++) {
            if (waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    unlink(log_path.c_str());
}

std::string ded_server::output() const {
    std::ifstream in(log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Searches the whole log each time, so text printed before the call counts as well. A timeout of 0
// returns false without looking.
bool ded_server::wait_for(const std::string& text, int timeout_ms) const {
    uint64_t end = script_now_ms() + static_cast<uint64_t>(timeout_ms);
    while (script_now_ms() < end) {
        if (output().find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// waitpid gives 0 only while the child is alive. One that has ended gives its pid the first time
// and -1 after that, and both read as not running.
bool ded_server::running() const { return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0; }
