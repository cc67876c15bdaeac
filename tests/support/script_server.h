// A scripted game server for the client's tests: its own UDP socket on a
// loopback address, its own small implementation of the server side of the
// sequenced channel (so the client's channel is checked against an
// independent one), and the project's message and delta writers for what the
// test puts inside the packets. It speaks the connectionless handshake of
// both protocols (it offers the protocols the test names in its challenge
// reply) and then sends exactly what the test tells it to: well-formed game
// state, or hostile bytes. It never interprets what it sends.
//
// Protocol 35 is spoken in full: the one-byte kport of the client's channel
// header, the server data tails of the minor versions, frames with the
// enhanced player state (written here, independently of the client's
// reader), compressed packets and downloads, and the client's extended user
// commands (read here, independently of the client's writer).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/records.h"

struct sizebuf;

// One snapshot as the scripted server sends it: the frame number, the
// player's state and the entities in view (rising numbers).
struct scripted_snapshot {
    int32_t number = 0;
    player_state ps{};
    std::vector<entity_state> entities;
};

struct script_server {
    // Binds a UDP socket to bind_ip on a port the system picks (no socket,
    // silently, when that fails).
    explicit script_server(const char* bind_ip = "127.0.0.1");
    ~script_server();  // closes the socket
    script_server(const script_server&) = delete;
    script_server& operator=(const script_server&) = delete;

    int port() const;  // 0 without a socket

    // ---- the handshake ----
    // What the challenge reply offers: "challenge <n> p=<offer>" (empty: no
    // "p=" token, as a protocol-34-only server answers).
    std::string protocol_offer = "34,35";
    // The number the challenge reply carries.
    int32_t challenge = 0x1234567;
    // Answers getchallenge and connect until a client connected (the connect
    // accepted with "client_connect" and `connect_options` after it) or the
    // time ran out. True when a client connected; the channel starts afresh.
    bool accept(int timeout_ms = 5000);
    std::string connect_options;  // e.g. " dlserver=http://..." (with its leading blank)

    // ---- what the client sent ----
    std::string connect_line;    // the whole connect text
    int protocol = 0;            // from the connect line (34 or 35)
    int client_kport = 0;        // from the connect line
    std::string userinfo;        // from the connect line, then every clc_userinfo
    int minor = 0;               // protocol 35: the connect line's minor version
    // The minor version of the server data the test sent (the client's
    // commands take the form it allows); the test sets it.
    int data_minor = 0;
    std::vector<std::string> oob_received;  // every connectionless text, in order
    std::vector<std::string> stringcmds;    // every clc_stringcmd text, in order
    size_t connection_stringcmds = 0;       // where in stringcmds the current connection's commands start
    int moves = 0;                          // clc_move messages read
    // The newest of the three commands of every clc_move, as decoded: the
    // standard form, or under protocol 35 from minor 1904 the extended form
    // for commands whose buttons changed.
    std::vector<usercmd> commands;
    int extended_commands = 0;  // commands that came in the extended form
    int32_t move_frame = 0;     // the last frame received, as the latest clc_move gave it (-1: asks for a full frame)
    int bad_moves = 0;          // moves that ran past the end of their packet
    int unknown_commands = 0;   // opcodes the connection's protocol does not have (the rest of the packet is skipped)
    std::vector<std::pair<int, int>> settings;  // every clc_setting: number, value
    int channel_kport = -1;  // the kport the last channel packet's header carried (-1: none read)
    std::vector<std::vector<uint8_t>> datagrams;  // every datagram from the client, whole

    // ---- the channel ----
    // Queues one reliable message (sent whole in the next reliable packet).
    void reliable(const std::vector<uint8_t>& message);
    // Sends one packet: the reliable part when due (new, or a resend of one
    // the client did not acknowledge), then these unreliable bytes.
    void transmit(const std::vector<uint8_t>& unreliable = {});
    // Sends bytes as they are (junk, a forged header) to the client.
    void send_raw(const std::vector<uint8_t>& datagram);
    // Sends the -1 marker and the text to the client.
    void send_oob(const std::string& text);
    // Reads datagrams for up to timeout_ms, or until `until` holds; answers
    // handshake texts while `answer_handshake`, acknowledges the client's
    // reliable data at once (an empty packet, or the next reliable message)
    // and retransmits the reliable message every 100 ms while one is in
    // flight.
    void run(int timeout_ms, const std::function<bool()>& until = nullptr);
    bool answer_handshake = true;
    // Answers the client's "download" and "nextdl" commands from `files` (by
    // name), in blocks of 1024 bytes, compressed (svc_zdownload) when the
    // request asks for "udp-zlib"; a name it does not hold is refused (size
    // -1). Off: the test answers itself.
    bool answer_downloads = false;
    std::map<std::string, std::string> files;
    // Whether every reliable message queued so far has been acknowledged.
    bool reliable_acknowledged() const;
    uint32_t out_seq = 1;  // the number the next packet carries

    // ---- message builders (each returns the bytes of one or more commands) ----
    // svc_serverdata; under protocol 35 with the enhanced byte, the minor
    // version and (from 1903) the two tail bytes.
    static std::vector<uint8_t> serverdata(int protocol, int32_t spawncount, const std::string& gamedir, int playernum,
                                           const std::string& levelname, int minor = 0, int enhanced = 0,
                                           int no_landing_pause = 0);
    static std::vector<uint8_t> configstring(int index, const std::string& text);
    static std::vector<uint8_t> stufftext(const std::string& text);
    static std::vector<uint8_t> print(int level, const std::string& text);
    // Builds with the project's writers: `write` fills a message buffer.
    static std::vector<uint8_t> build(const std::function<void(sizebuf* msg)>& write, int size = 65536);
    // svc_frame of `to` in the given protocol (34 or 35), as a delta from
    // `from` (null: a full frame from the baselines, which are all zero
    // here). Under 35 the frame word carries the offset to the delta frame
    // and the extra player-state bits travel in the command byte and the
    // suppress byte; `extra16` adds the two bytes PS_EXTRA16 announces.
    static std::vector<uint8_t> frame(int protocol, const scripted_snapshot& to, const scripted_snapshot* from,
                                      int suppressed = 0, bool extra16 = false);
    // The protocol-35 player-state delta: the flags short, the extra flags
    // (7 bits, for the frame header) and the body.
    static void write_enhanced_playerstate(sizebuf* msg, const player_state* from, const player_state& to,
                                           unsigned* extraflags, bool extra16 = false);
    // svc_zpacket holding `inner` (raw deflate); the lengths it states can
    // be given to make a lying one (-1: the true length).
    static std::vector<uint8_t> zpacket(const std::vector<uint8_t>& inner, int stated_compressed = -1,
                                        int stated_uncompressed = -1);
    // A file-transfer block: svc_download with the bytes, or svc_zdownload
    // with them deflated (stated_uncompressed -1: the true length).
    static std::vector<uint8_t> download_block(bool compressed, const std::string& bytes, int percent,
                                               int stated_uncompressed = -1);
    // svc_setting: a long setting number and a long value.
    static std::vector<uint8_t> setting(int32_t number, int32_t value);

    // ---- readers of what the client sends ----
    // One user-command delta from `from` into `to`: the standard form, or
    // with `extended_allowed` (protocol 35 from minor 1904) the extended form
    // for a command whose buttons changed. True when it came in that form.
    static bool read_usercmd(sizebuf* msg, const usercmd& from, usercmd* to, bool extended_allowed);

   private:
    int fd = -1;
    uint16_t client_port = 0;  // network order; 0: no client yet
    uint8_t client_ip[4] = {};
    uint32_t in_seq = 0;        // the last client packet accepted
    uint32_t in_rel_seq = 0;    // the client's reliable bit last seen
    uint32_t rel_seq = 0;       // our reliable bit
    uint32_t in_acked = 0;      // the last of our packets the client acknowledged
    uint32_t in_rel_acked = 0;  // our reliable bit as the client last acknowledged it
    uint32_t last_rel_seq = 0;  // the number of the packet that last carried our reliable message
    uint64_t last_send_ms = 0;
    bool ack_due = false;  // the client sent reliable data that no packet of ours acknowledged yet
    std::vector<uint8_t> rel_buf;  // in flight
    std::vector<uint8_t> pending;  // queued behind it
    // The transfer answer_downloads serves.
    std::string download_name;
    size_t download_offset = 0;
    bool download_compressed = false;

    void send_to_client(const std::vector<uint8_t>& bytes);
    void handle(const uint8_t* data, int length, const uint8_t from_ip[4], uint16_t from_port);
    void handle_oob(const std::string& text, const uint8_t from_ip[4], uint16_t from_port);
    void read_client_message(const uint8_t* data, int length);
    void answer_stringcmd(const std::string& text);
    void send_next_block();
};
