// A scripted protocol-34 client for the server's tests: its own UDP socket on
// a loopback address, its own small implementation of the sequenced channel
// (so the server's channel is checked against an independent one), and the
// project's message and delta code for everything inside the packets.
//
// Used in-process by unit tests (the server runs in the same process and the
// test calls SV_Frame between client steps) and against a running
// tarnex2-ded by integration tests (the client just waits).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "core/records.h"

// One svc_frame as the client reconstructed it.
struct script_frame {
    bool valid = false;  // its delta base was at hand, so the contents are whole
    int32_t serverframe = -1;
    int32_t deltaframe = -1;  // the frame it was coded against; 0 or less: none
    int suppressed = 0;       // the suppress count of the header
    std::vector<uint8_t> areabits;
    player_state ps{};
    std::map<int, entity_state> entities;  // by entity number
};

struct script_client {
    // Binds a UDP socket to bind_ip on a port the system picks (no socket,
    // silently, when that fails).
    explicit script_client(const char* bind_ip = "127.0.0.1");
    ~script_client();  // closes the socket
    script_client(const script_client&) = delete;
    script_client& operator=(const script_client&) = delete;

    // Where the server is (127.0.0.1:port).
    void set_server(int port);
    // Called while waiting; unit tests run server frames here.
    std::function<void()> pump;
    // Called with the payload of every sequenced packet accepted (after the
    // header), before the client reads it; for tests that read the server's
    // messages with another parser.
    std::function<void(const uint8_t* data, int length)> on_message;

    // ---- out of band ----
    // Sends the -1 marker and the text.
    void send_oob(const std::string& text);
    // The first out-of-band reply (the text after the -1 marker) within the
    // time, or "" (other packets that arrive meanwhile are handled).
    std::string oob_reply(int timeout_ms = 2000);
    // Every out-of-band reply within the time, joined.
    std::string oob_replies(int window_ms);
    // Forgets waiting replies, sends the text and returns oob_reply.
    std::string request(const std::string& text, int timeout_ms = 2000);

    // getchallenge, then connect; the reply text ("client_connect" on
    // success, else the reply that ended the attempt). The channel starts
    // afresh when it is accepted. The kport defaults to the socket's own
    // port, so clients of one address differ.
    std::string connect(const std::string& userinfo, int kport = -1);
    int local_port() const;  // 0 when there is no socket
    // Closes the socket: the port becomes unreachable, as when a client
    // program ends without a word.
    void close_socket();
    // Moves to a new socket on the same address (a new port, as behind an
    // address translator that rebinds); the channel goes on.
    void rebind();
    int challenge = 0;  // from the last challenge reply

    // ---- the channel ----
    bool connected = false;  // connect was accepted
    int kport = 0;
    uint32_t out_seq = 1;  // the sequence number the next packet carries
    // Queues a reliable text command (clc_stringcmd) or a new user-info text
    // (clc_userinfo); both go with the next reliable message.
    void stringcmd(const std::string& text);
    void userinfo(const std::string& text);
    // Sends one packet: the reliable part (when due) and these unreliable
    // bytes.
    void transmit(const std::vector<uint8_t>& unreliable = {});
    // A packet of this client's channel with a raw payload and any kport
    // (no reliable part; the sequence advances as for any packet).
    void transmit_raw(const std::vector<uint8_t>& payload, int kport_override);
    // The bytes of a clc_move with three commands, its checksum computed for
    // the sequence number the next packet will carry.
    std::vector<uint8_t> move_bytes(const usercmd cmds[3], int32_t lastframe, bool bad_checksum = false) const;
    // Sends a move whose three commands are the two sent before and `newest`,
    // against the newest valid frame.
    void send_move(const usercmd& newest);
    // Skips sequence numbers, as if packets were lost on the way.
    void lose_packets(int count) { out_seq += static_cast<uint32_t>(count); }

    // Reads packets for up to timeout_ms (or until `until` holds), answering
    // stuffed "cmd" lines, "precache" and "reconnect" like a real client
    // (while auto_handshake), and sending a packet every 100 ms while
    // connected: a move once in the game (while auto_move), else an empty one.
    void run(int timeout_ms, const std::function<bool()>& until = nullptr);
    // new -> serverdata, configstrings, baselines -> begin; true when the
    // first snapshot arrived.
    bool enter_game(int timeout_ms = 5000);
    // Handles the packets already waiting on the socket, without waiting and
    // without calling pump; how many there were.
    int drain();

    // ---- what arrived ----
    int packets = 0;  // sequenced packets accepted
    // From svc_serverdata; got_serverdata when it named protocol 34.
    int32_t spawncount = 0;
    int playernum = -1;
    std::string gamedir, levelname;
    bool got_serverdata = false;
    bool spawned = false;      // "begin" was sent
    bool disconnected = false;  // svc_disconnect
    std::map<int, std::string> configstrings;  // by index
    std::map<int, entity_state> baselines;     // by entity number
    // The texts of svc_print, svc_stufftext ("<reconnect>" stands for
    // svc_reconnect) and svc_centerprint, in order.
    std::vector<std::string> prints;
    std::vector<std::string> stufftexts;
    std::vector<std::string> centerprints;
    int sounds = 0;           // svc_sound messages
    int frames_received = 0;  // valid frames
    std::vector<std::pair<int32_t, int32_t>> frame_headers;  // serverframe, deltaframe of every svc_frame
    std::vector<int> suppressed_counts;  // the suppress count of every svc_frame
    int max_packet = 0;  // largest datagram from the server
    int64_t bytes_received = 0;  // of every non-out-of-band datagram from the server (UDP payload)
    script_frame frames[16];  // the last frames, at serverframe & 15
    int32_t last_frame = -1;  // newest valid serverframe
    const script_frame* latest() const;  // the newest valid frame, or null
    // Download state: "download <name>" was sent; chunks as they came.
    std::vector<uint8_t> download_data;
    std::vector<std::pair<int, int>> download_chunks;  // size, percent
    bool download_refused = false;  // a chunk of size -1 came
    bool download_done = false;     // a chunk at 100 percent came
    bool auto_nextdl = true;        // ask for the next chunk after each one
    bool auto_handshake = true;     // answer the stuffed handshake lines (see run)
    bool auto_move = true;          // send move_cmd every 100 ms once in the game
    usercmd move_cmd{};        // what the automatic moves send
    int parse_errors = 0;       // packets whose contents could not be read
    std::string all_prints() const;  // the prints joined

   private:
    int fd = -1;
    std::string bind_address;
    uint8_t server_ip[4] = {127, 0, 0, 1};
    uint16_t server_port = 0;  // network order
    // Channel state, mirroring the server's.
    uint32_t in_seq = 0;
    int in_rel_seq = 0;
    uint32_t in_acked = 0;
    int in_rel_acked = 0;
    int rel_seq = 0;
    uint32_t last_rel_seq = 0;
    std::vector<uint8_t> rel_buf, pending;
    usercmd last_cmds[3]{};
    std::vector<std::string> oob_inbox;
    uint64_t last_move_ms = 0;

    void send_datagram(const std::vector<uint8_t>& bytes);
    bool receive(int wait_ms);
    void handle_packet(const uint8_t* data, int length);
    void parse_server_message(const uint8_t* data, int length);
};

// A user-info text with a name, rate 15000, msg 0, skin male/grunt and
// hand 0.
std::string script_userinfo(const std::string& name);
// Milliseconds of a monotonic clock.
uint64_t script_now_ms();

// A tarnex2-ded running in the background on a free UDP port of 127.0.0.1,
// its console output collected in a file; stopped (and waited for) when the
// object goes: SIGTERM, and SIGKILL when it has not ended within 2 seconds.
struct ded_server {
    int port = 0;
    int pid = -1;
    std::string log_path;
    // Starts it with "+set ip 127.0.0.1 +set port <port>" and then extra_args.
    explicit ded_server(const std::vector<std::string>& extra_args);
    ~ded_server();
    ded_server(const ded_server&) = delete;
    ded_server& operator=(const ded_server&) = delete;
    // Everything the server printed so far.
    std::string output() const;
    // Waits until the output holds `text` (true) or the time is up.
    bool wait_for(const std::string& text, int timeout_ms = 10000) const;
    bool running() const;  // the process has not ended
};

// A UDP port of 127.0.0.1 that was free a moment ago.
int free_udp_port();
