// Floods of connectionless packets against a running tarnex2-ded, on
// loopback only: junk, forged connects, status queries and wrong rcon
// passwords, from one address or from thousands (the loopback range
// 127.0.0.0/8 has 16 million; every sender socket is bound to its own).
// Measured for each: the connected player's snapshots keep their 100 ms
// beat, the replies the senders got stay within the server's limits (the
// defaults: 16 at once and 8 a second per sender address, 500 a second in
// all; wrong rcon passwords make the sender wait 1 s, doubling each time,
// and at most 5 a second are looked at in all) and the log gets a handful
// of lines, not one per packet. The figures are printed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <thread>

#include "tests/support/archive_writer.h"
#include "tests/support/process.h"
#include "tests/support/script_client.h"

namespace {

// The server's defaults (sv_query_burst, sv_query_rate, sv_query_total,
// sv_rcon_total), as the assertions use them.
constexpr int SENDER_BURST = 16;
constexpr int SENDER_RATE = 8;
constexpr int TOTAL_RATE = 500;  // and as many at once
constexpr int RCON_TOTAL = 5;    // and as many at once
// The log budget: 10 lines at once, then one a second.
constexpr int LOG_BURST = 10;
constexpr int LOG_RATE = 1;

const char OOB[] = "\xff\xff\xff\xff";

// What came back to a group of senders.
struct reply_count {
    int packets = 0;
    int64_t bytes = 0;
    std::map<std::string, int> kinds;  // by the first word of the reply
};

// UDP sockets, each bound to its own loopback address (127.<net>.x.y, any
// port), sending to the server and counting what comes back.
struct flood_senders {
    std::vector<int> fds;
    sockaddr_in to{};

    flood_senders(int wanted, int net, int server_port) {
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(server_port));
        inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        for (int i = 0; i < wanted; i++) {
            int fd = socket(AF_INET, SOCK_DGRAM, 0);
            if (fd < 0) break;
            fcntl(fd, F_SETFL, O_NONBLOCK);
            sockaddr_in from{};
            from.sin_family = AF_INET;
            from.sin_addr.s_addr = htonl(0x7f000000u | static_cast<uint32_t>(net) << 16 |
                                         static_cast<uint32_t>(i / 250) << 8 | static_cast<uint32_t>(i % 250 + 1));
            if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
                close(fd);
                break;
            }
            fds.push_back(fd);
        }
    }
    ~flood_senders() {
        for (int fd : fds) close(fd);
    }
    flood_senders(const flood_senders&) = delete;
    flood_senders& operator=(const flood_senders&) = delete;

    void send(size_t sender, const std::string& text) const {
        std::string packet = OOB + text;
        sendto(fds[sender % fds.size()], packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&to),
               sizeof to);
    }
    void drain(reply_count& counts) const {
        char buffer[8192];
        for (int fd : fds) {
            for (;;) {
                ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n < 0) break;
                counts.packets++;
                counts.bytes += n;
                std::string text(buffer, static_cast<size_t>(n));
                if (text.rfind(OOB, 0) == 0) text.erase(0, 4);
                counts.kinds[text.substr(0, text.find_first_of(" \n"))]++;
            }
        }
    }
};

// The number of sender sockets this process may open (up to `wanted`).
int sockets_we_may_open(int wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    long room = static_cast<long>(limit.rlim_cur) - 200;
    return static_cast<int>(std::max(1L, std::min<long>(wanted, room)));
}

// A dedicated server on the sample data with one player in the game; the
// log goes to basekv/kconsole.log, written through at every line.
struct flood_setup {
    temp_dir dir;
    std::unique_ptr<ded_server> server;
    script_client player;

    explicit flood_setup(std::vector<std::string> extra = {}) {
        std::string build = T2_BUILD_DIR;
        dir.write("basekv/pak0.pak", read_bytes(build + "/basekv/pak0.pak"));
        dir.write("basekv/gamex86_64.so", read_bytes(build + "/basekv/gamex86_64.so"));
        chmod((dir.path + "/basekv/gamex86_64.so").c_str(), 0755);
        std::vector<std::string> args = {"+set", "basedir", dir.path, "+set", "logfile", "2", "+set", "deathmatch", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.insert(args.end(), {"+map", "arena"});
        server = std::make_unique<ded_server>(args);
    }
    // Waits for the level and brings the player in.
    ::testing::AssertionResult start() {
        if (!server->wait_for("-------------------------------------\n", 15000))
            return ::testing::AssertionFailure() << server->output();
        player.set_server(server->port);
        std::string reply;
        for (int i = 0; i < 20 && reply != "client_connect"; i++) reply = player.connect(script_userinfo("steady"));
        if (reply != "client_connect") return ::testing::AssertionFailure() << "connect: " << reply;
        if (!player.enter_game(8000)) return ::testing::AssertionFailure() << "no snapshot";
        return ::testing::AssertionSuccess();
    }
    std::string log() const { return dir.read("basekv/kconsole.log"); }
};

struct flood_result {
    int sent = 0;
    int64_t sent_bytes = 0;
    reply_count replies;
    int frames = 0;
    uint64_t worst_gap = 0;
    double seconds = 0;  // from the first packet sent to the last reply counted
    std::string log;      // what the log gained meanwhile
};

// Sends text_of(n) for packet n from sender n (round robin) at `per_second`
// for `ms` while the player plays; the replies are counted until 300 ms
// after the last packet. `each_tick` runs in the player's loop every 20 ms.
flood_result run_flood(flood_setup& setup, const flood_senders& senders,
                       const std::function<std::string(int)>& text_of, int per_second, int ms,
                       const std::function<void()>& each_tick = nullptr) {
    flood_result result;
    size_t log_before = setup.log().size();
    std::atomic<bool> done{false};
    uint64_t start = script_now_ms();
    std::thread flooder([&] {
        uint64_t last_drain = start;
        while (script_now_ms() - start < static_cast<uint64_t>(ms)) {
            uint64_t due = (script_now_ms() - start) * static_cast<uint64_t>(per_second) / 1000;
            while (static_cast<uint64_t>(result.sent) < due) {
                std::string text = text_of(result.sent);
                senders.send(static_cast<size_t>(result.sent), text);
                result.sent_bytes += static_cast<int64_t>(text.size() + 4);
                result.sent++;
            }
            if (script_now_ms() - last_drain >= 100) {
                senders.drain(result.replies);
                last_drain = script_now_ms();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        done = true;
    });

    int before = setup.player.frames_received;
    int seen = before;
    uint64_t last = script_now_ms();
    while (!done) {
        setup.player.run(20);
        if (each_tick) each_tick();
        if (setup.player.frames_received != seen) {
            uint64_t now = script_now_ms();
            result.worst_gap = std::max(result.worst_gap, now - last);
            last = now;
            seen = setup.player.frames_received;
        }
    }
    flooder.join();
    setup.player.run(300);
    senders.drain(result.replies);
    result.seconds = static_cast<double>(script_now_ms() - start) / 1000.0;
    result.frames = setup.player.frames_received - before;
    std::string log = setup.log();
    result.log = log.size() > log_before ? log.substr(log_before) : "";
    return result;
}

void print_figures(const char* what, int senders, const flood_result& r) {
    printf("%s: %d packets (%lld bytes) from %d addresses in %.2f s; %d replies (%lld bytes, %.2f bytes out per byte "
           "in); %d snapshots, worst gap %llu ms; %d log lines\n",
           what, r.sent, static_cast<long long>(r.sent_bytes), senders, r.seconds, r.replies.packets,
           static_cast<long long>(r.replies.bytes),
           r.sent_bytes ? static_cast<double>(r.replies.bytes) / static_cast<double>(r.sent_bytes) : 0.0, r.frames,
           static_cast<unsigned long long>(r.worst_gap), count_of(r.log, "\n"));
    for (const auto& [kind, count] : r.replies.kinds) printf("    %d \"%s\" replies\n", count, kind.c_str());
}

// The player kept its beat: nearly every 100 ms snapshot came, none late by
// much.
void expect_beat(const flood_result& r, int ms) {
    EXPECT_GE(r.frames, ms / 100 * 85 / 100);
    EXPECT_LT(r.worst_gap, 400u);
}

int most_replies(int burst, int rate, double seconds) { return burst + static_cast<int>(rate * seconds) + 1; }

}  // namespace

// Status, info, challenges, connects and junk from one address at 10,000 a
// second for 10 seconds: the player keeps playing, the sender gets its share
// and no more, and a server browser elsewhere that asks twice a second gets
// every answer.
TEST(DedFlood, ConnectionlessFloodLeavesPlayersPlaying) {
    flood_setup setup;
    ASSERT_TRUE(setup.start());
    // From another loopback address, as an outside sender would be
    // (127.0.0.1 is the server's own host, which is never limited).
    flood_senders one(1, 2, setup.server->port);
    ASSERT_EQ(one.fds.size(), 1u);
    flood_senders browser(1, 3, setup.server->port);
    int browser_asked = 0;
    uint64_t next_question = 0;
    const char* texts[] = {"status", "info 34", "getchallenge", "connect 34 1 1 \"\\name\\x\"", "junk junk"};
    flood_result r = run_flood(
        setup, one, [&](int n) { return std::string(texts[n % 5]); }, 10000, 10000,
        [&] {
            if (script_now_ms() < next_question) return;
            next_question = script_now_ms() + 500;
            browser.send(0, "status");
            browser_asked++;
        });
    reply_count browser_got;
    browser.drain(browser_got);
    print_figures("one address, mixed", 1, r);
    printf("    a browser asked %d times and got %d answers\n", browser_asked, browser_got.packets);

    EXPECT_GE(r.sent, 90000);
    expect_beat(r, 10000);
    EXPECT_LE(r.replies.packets, most_replies(SENDER_BURST, SENDER_RATE, r.seconds));
    EXPECT_GE(r.replies.packets, SENDER_BURST);
    EXPECT_EQ(browser_got.packets, browser_asked);
    EXPECT_LE(count_of(r.log, "bad connectionless packet"), most_replies(LOG_BURST, LOG_RATE, r.seconds));
    // The report of what the limits held back (every ten seconds).
    EXPECT_NE(r.log.find("Connectionless limits, last 10 s:"), std::string::npos) << r.log;
    EXPECT_TRUE(setup.server->running());
}

// ---------------------------------------------------------------------------
// Floods from thousands of addresses, three seconds each

namespace {

constexpr int FLOOD_MS = 3000;
constexpr int FLOOD_RATE = 10000;

struct many_case {
    const char* name;
    int addresses;  // wanted (fewer when the process may not open as many)
    std::function<std::string(int)> text_of;
    // The most replies the senders may get in that many seconds.
    std::function<int(double seconds)> most;
    // What a reply must be ("" for none at all).
    std::string reply_kind;
    // Lines of the log that each packet would have given before the limits.
    std::string log_line;
};

std::string forged_connect(int n) {
    return "connect 34 " + std::to_string(n & 0xffff) + " " + std::to_string(n * 7919 + 1) + " \"\\name\\forged" +
           std::to_string(n) + "\"";
}

const many_case many_cases[] = {
    {"Junk", 6000, [](int n) { return "junk " + std::to_string(n) + " \\password\\hunter2"; },
     [](double) { return 0; }, "", "bad connectionless packet"},
    {"ForgedConnects", 6000, forged_connect,
     [](double s) { return most_replies(TOTAL_RATE, TOTAL_RATE, s); }, "print", ""},
    {"StatusQueries", 6000, [](int) { return std::string("status"); },
     [](double s) { return most_replies(TOTAL_RATE, TOTAL_RATE, s); }, "print", ""},
    {"WrongRconPasswords", 6000, [](int n) { return "rcon guess" + std::to_string(n) + " status"; },
     [](double s) { return most_replies(RCON_TOTAL, RCON_TOTAL, s); }, "print", "Bad rcon from"},
    // From one address the waits grow: wrong passwords at 0, 1 and 3 s.
    {"WrongRconPasswordsFromOneAddress", 1, [](int n) { return "rcon guess" + std::to_string(n) + " status"; },
     [](double s) { return s < 3 ? 2 : s < 7 ? 3 : 4; }, "print", "Bad rcon from"},
};

// Failures name the case, not its bytes.
void PrintTo(const many_case& c, std::ostream* out) { *out << c.name; }

class DedFloodMany : public ::testing::TestWithParam<many_case> {};

}  // namespace

TEST_P(DedFloodMany, LeavesPlayersPlayingAndRepliesWithinTheLimits) {
    const many_case& c = GetParam();
    flood_setup setup({"+set", "rcon_password", "the-right-one"});
    ASSERT_TRUE(setup.start());
    flood_senders senders(sockets_we_may_open(c.addresses), 10, setup.server->port);
    ASSERT_FALSE(senders.fds.empty());
    int count = static_cast<int>(senders.fds.size());

    flood_result r = run_flood(setup, senders, c.text_of, FLOOD_RATE, FLOOD_MS);
    print_figures(c.name, count, r);

    EXPECT_GE(r.sent, FLOOD_RATE * FLOOD_MS / 1000 * 9 / 10);
    expect_beat(r, FLOOD_MS);
    EXPECT_LE(r.replies.packets, c.most(r.seconds));
    if (c.reply_kind.empty()) {
        EXPECT_EQ(r.replies.packets, 0);
    } else {
        EXPECT_EQ(r.replies.kinds[c.reply_kind], r.replies.packets);
        EXPECT_GE(r.replies.packets, 1);
    }
    // Not a line per packet: the log budget (a message holds up to three
    // lines; the report of what was held back may come too).
    int lines = count_of(r.log, "\n");
    EXPECT_LE(lines, 3 * most_replies(LOG_BURST, LOG_RATE, r.seconds) + 1) << r.log.substr(0, 2000);
    if (!c.log_line.empty()) {
        EXPECT_GE(count_of(r.log, c.log_line), 1);
        EXPECT_LE(count_of(r.log, c.log_line), most_replies(LOG_BURST, LOG_RATE, r.seconds));
    }
    EXPECT_EQ(r.log.find("hunter2"), std::string::npos);
    EXPECT_TRUE(setup.server->running());

    // Afterwards the server answers as before: a query from a new address,
    // and the right rcon password (the total for wrong ones fills again
    // within a second).
    script_client later("127.0.0.77");
    later.set_server(setup.server->port);
    usleep(1100 * 1000);
    EXPECT_EQ(later.request("ping", 1000), "ack");
    std::string reply = later.request("rcon the-right-one echo back", 1000);
    EXPECT_EQ(reply.rfind("print\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("back\n"), std::string::npos) << reply;
}

INSTANTIATE_TEST_SUITE_P(Floods, DedFloodMany, ::testing::ValuesIn(many_cases),
                         [](const ::testing::TestParamInfo<many_case>& info) { return std::string(info.param.name); });
