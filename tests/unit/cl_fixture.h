// The whole program in the test's process, as tarnex2 starts it (server and
// client tables, Com_Init on a temporary tree, headless, the client socket
// on 127.0.0.1 at a port the system picks), on a millisecond clock the test
// drives; and a small UDP peer that plays the other side of the
// connectionless exchanges over real sockets.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "client/cl_local.h"
#include "core/core.h"
#include "host/host.h"
#include "net/netadr.h"
#include "net/netchan.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"

namespace cl_test {

// Starts the program once for the test. The gesture is kept quiet (a huge
// grabtime), so nothing but the test speaks to the server.
struct program {
    temp_dir dir;
    explicit program(std::vector<std::string> extra = {}, const std::string& basedir = "") {
        Sys_SetManualClock(200000);
        Host_InstallServer();
        Host_InstallClient();
        std::string base = basedir.empty() ? dir.path : basedir;
        std::vector<std::string> words = {"exe",      "+set", "basedir", base,     "+set",     "headless",
                                          "1",        "+set", "ip",      "127.0.0.1", "+set",  "net_port",
                                          "0",        "+set", "grabtime", "1000000"};
        words.insert(words.end(), extra.begin(), extra.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        Com_Init(static_cast<int>(argv.size()), argv.data());
    }
};

// One client frame of msec milliseconds, the clock moved on by as much,
// under an abort target of its own (a drop error ends only the frame).
inline int frame_msec;
inline void frame(int msec) {
    Sys_AdvanceManualClock(static_cast<unsigned>(msec));
    frame_msec = msec;
    Com_RunGuarded([] { CL_Frame(frame_msec); });
}
// Frames of `step` ms for `total` ms.
inline void run(int total, int step = 10) {
    for (int t = 0; t < total; t += step) frame(step);
}

// Runs console text now, as typed (local), under an abort target.
inline void command(const std::string& text) {
    static std::string pending;
    pending = text + "\n";
    Com_RunGuarded([] {
        Cbuf_AddText(pending.c_str());
        Cbuf_Execute();
    });
}
// The same text as a server would stuff it (remote).
inline void remote_command(const std::string& text) {
    static std::string pending;
    pending = text + "\n";
    Com_RunGuarded([] {
        Cbuf_AddTextFrom(pending.c_str(), ORIGIN_REMOTE);
        Cbuf_Execute();
    });
}

// Puts the client in `state` with a channel to `to` (no server behind it),
// for the frame and timeout rules that depend on the state alone.
inline void pretend_connected(int state, const netadr& to, int protocol = 34) {
    Netchan_Setup(NS_CLIENT, &cls.netchan, to, protocol, 0);
    cls.state = state;
}

inline netadr loopback_address() {
    netadr a{};
    a.type = NA_LOOPBACK;
    return a;
}

// A UDP socket on a loopback address that the client's packets reach and
// that answers from there.
struct udp_peer {
    int fd = -1;
    std::string ip;
    int port = 0;
    sockaddr_in last_from{};  // the sender of the last datagram received

    explicit udp_peer(const char* bind_ip = "127.0.0.2") : ip(bind_ip) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, bind_ip, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "bind " << bind_ip;
        socklen_t length = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
        port = ntohs(a.sin_port);
    }
    ~udp_peer() { close(fd); }
    udp_peer(const udp_peer&) = delete;
    udp_peer& operator=(const udp_peer&) = delete;

    std::string address() const { return ip + ":" + std::to_string(port); }

    // The next datagram within the time (the client's frames do not run
    // meanwhile: it sends in its frames), or "" when none came.
    std::string receive(int timeout_ms = 200) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return "";
        char buffer[8192];
        socklen_t length = sizeof last_from;
        ssize_t got = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&last_from), &length);
        return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
    }
    // Runs client frames of 10 ms until a datagram arrives (at most
    // `total` ms of client time).
    std::string receive_during_frames(int total = 500) {
        for (int t = 0; t < total; t += 10) {
            frame(10);
            std::string got = receive(5);
            if (!got.empty()) return got;
        }
        return "";
    }
    // Empties the socket.
    void drain() {
        while (!receive(0).empty()) {
        }
    }
    // Sends bytes to the client's socket.
    void send_bytes(const std::string& bytes) {
        netadr client;
        if (!NET_LocalAddress(NS_CLIENT, &client)) {
            ADD_FAILURE() << "the client has no socket";
            return;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        to.sin_port = client.port;
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
    // An out-of-band text to the client, then one client frame to read it.
    void send_oob(const std::string& text) {
        send_bytes(std::string("\xff\xff\xff\xff", 4) + text);
        usleep(2000);
        frame(1);
    }
};

// The out-of-band text of a datagram (after the four 0xFF bytes), or "".
inline std::string oob_text(const std::string& datagram) {
    if (datagram.size() < 4 || datagram.compare(0, 4, "\xff\xff\xff\xff", 4) != 0) return "";
    return datagram.substr(4);
}

// The words of a connect line, split at blanks outside quotes.
inline std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, any = false;
    for (char c : line) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\n')) {
            if (any) words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any) words.push_back(word);
    return words;
}

}  // namespace cl_test
