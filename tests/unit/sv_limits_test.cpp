// The public limits: token buckets, the address table and its replacement
// order, the rcon waits and the log budget on a clock the test sets, the
// masking of secrets, and over real UDP the limits, the challenges and the
// secret that reached the log through the catch-all line.
#include <unistd.h>

#include <map>
#include <set>

#include "server/sv_limits.h"
#include "tests/unit/sv_conn_fixture.h"

namespace {

netadr ip_address(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port = 27901) {
    netadr n{};
    n.type = NA_IP;
    n.ip[0] = a, n.ip[1] = b, n.ip[2] = c, n.ip[3] = d;
    n.port = port;
    return n;
}

}  // namespace

// ---------------------------------------------------------------------------
// Token buckets

TEST(SvLimits, TokenBucketsFillAtTheirRateUpToTheirBurst) {
    struct step {
        uint32_t at;  // clock, milliseconds
        int takes;    // attempts at that time
        int granted;  // how many must succeed
    };
    const struct {
        const char* what;
        double rate, burst;
        uint32_t start;
        std::vector<step> steps;
    } cases[] = {
        // A new bucket is full; then one token every 125 ms; a long pause
        // refills it to the burst, not beyond.
        {"8 a second, 16 at once", 8, 16, 1000, {{1000, 20, 16}, {1124, 1, 0}, {1125, 2, 1}, {9000, 20, 16}}},
        // Half a token a second: one request every two seconds.
        {"one every two seconds", 0.5, 1, 5000, {{5000, 2, 1}, {6000, 1, 0}, {7000, 1, 1}, {7001, 1, 0}}},
        // A burst below one token still lets one through.
        {"burst below one", 1, 0.2, 0, {{0, 3, 1}, {1000, 3, 1}}},
        // Rate 0 (or less) means no limit.
        {"no limit", 0, 0, 0, {{0, 1000, 1000}}},
        {"negative rate", -3, 5, 0, {{0, 100, 100}}},
        // The clock wraps past 2^32 milliseconds: 200 ms later is 200 ms.
        {"clock wraps", 10, 1, 0xffffff00u, {{0xffffff00u, 2, 1}, {0xffffff00u + 200u, 3, 1}}},
        // A clock that runs back adds nothing (and takes nothing away).
        {"clock back", 10, 2, 50000, {{50000, 2, 2}, {40000, 1, 0}, {50100, 1, 1}}},
    };
    for (const auto& c : cases) {
        token_bucket bucket{};
        bucket_limit limit = Bucket_Limit(c.rate, c.burst);
        for (const step& s : c.steps) {
            int granted = 0;
            for (int i = 0; i < s.takes; i++) granted += Bucket_Take(&bucket, limit, s.at);
            EXPECT_EQ(granted, s.granted) << c.what << " at " << s.at;
        }
    }
    // Looking does not take.
    token_bucket bucket{};
    bucket_limit one = Bucket_Limit(1, 1);
    EXPECT_TRUE(Bucket_Has(&bucket, one, 0));
    EXPECT_TRUE(Bucket_Has(&bucket, one, 0));
    EXPECT_TRUE(Bucket_Take(&bucket, one, 0));
    EXPECT_FALSE(Bucket_Has(&bucket, one, 0));
}

// ---------------------------------------------------------------------------
// The address table

namespace {

int set_index(address_table* table, const address_entry* e) {
    return static_cast<int>(e - table->entries) / LIMIT_WAYS;
}

// Addresses 10.x.y.z that fall into one set of the table with this key.
std::vector<std::array<uint8_t, 4>> same_set_addresses(address_table* table, int count) {
    std::vector<std::array<uint8_t, 4>> found;
    int wanted = -1;
    for (uint32_t n = 1; found.size() < static_cast<size_t>(count); n++) {
        std::array<uint8_t, 4> ip = {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                                     static_cast<uint8_t>(n)};
        Limits_Reset(table, table->key);
        int set = set_index(table, Limits_Find(table, ip.data(), 0));
        if (wanted < 0) wanted = set;
        if (set == wanted) found.push_back(ip);
    }
    Limits_Reset(table, table->key);
    return found;
}

// Marks an entry so that a later look-up can tell it was kept: a fresh entry
// has a bucket that was never used.
void mark(address_entry* e) {
    e->requests.started = 1;
    e->requests.tokens = 12345;
}
bool kept(address_table* table, const std::array<uint8_t, 4>& ip, uint32_t now) {
    address_entry* e = Limits_Find(table, ip.data(), now);
    bool was_kept = e->requests.started && e->requests.tokens == 12345;
    mark(e);
    return was_kept;
}

}  // namespace

TEST(SvLimits, AddressTableReplacesTheLeastRecentlyUsedOfASet) {
    static address_table table;
    Limits_Reset(&table, 0x5eed1234u);
    auto ips = same_set_addresses(&table, LIMIT_WAYS + 3);

    // Fill the set; a look-up of a known address finds the same entry.
    for (int i = 0; i < LIMIT_WAYS; i++) mark(Limits_Find(&table, ips[i].data(), 100 + i));
    for (int i = 0; i < LIMIT_WAYS; i++) EXPECT_TRUE(kept(&table, ips[i], 200 + i)) << i;
    // Used in order 0..7 at 200..207; 0 used again, so 1 is the oldest.
    EXPECT_TRUE(kept(&table, ips[0], 300));
    EXPECT_FALSE(kept(&table, ips[LIMIT_WAYS], 301));  // a new address...
    EXPECT_FALSE(kept(&table, ips[1], 302));           // ...took 1's entry (and 1 now took 2's)
    EXPECT_FALSE(kept(&table, ips[2], 303));
    EXPECT_TRUE(kept(&table, ips[0], 304));
    EXPECT_TRUE(kept(&table, ips[LIMIT_WAYS], 305));

    // An entry that owes an rcon wait is passed over while others can go.
    address_entry* guesser = Limits_Find(&table, ips[3].data(), 400);
    guesser->rcon_failures = 2;
    EXPECT_FALSE(kept(&table, ips[LIMIT_WAYS + 1], 401));  // 3 was the oldest but is kept
    EXPECT_EQ(Limits_Find(&table, ips[3].data(), 402)->rcon_failures, 2);
    // When every entry of the set owes a wait, the oldest goes after all.
    for (int i = 0; i < LIMIT_WAYS; i++) table.entries[set_index(&table, guesser) * LIMIT_WAYS + i].rcon_failures = 1;
    address_entry* taken = Limits_Find(&table, ips[LIMIT_WAYS + 2].data(), 500);
    EXPECT_EQ(taken->rcon_failures, 0);
}

TEST(SvLimits, AnAddressInUseSurvivesAFloodOfNewOnes) {
    static address_table table;
    Limits_Reset(&table, 0xabcdef01u);
    const std::array<uint8_t, 4> player = {192, 0, 2, 7};
    mark(Limits_Find(&table, player.data(), 0));
    // 200,000 addresses, each seen once; the player asks every 200 of them.
    int lost = 0;
    for (uint32_t n = 0; n < 200000; n++) {
        uint8_t ip[4] = {172, static_cast<uint8_t>(16 + (n >> 16)), static_cast<uint8_t>(n >> 8),
                         static_cast<uint8_t>(n)};
        Limits_Find(&table, ip, n);
        if (n % 200 == 199 && !kept(&table, player, n)) lost++;
    }
    EXPECT_EQ(lost, 0);
    // Every entry of the table is in use and no address has two entries.
    std::set<uint32_t> seen;
    for (const address_entry& e : table.entries) {
        ASSERT_TRUE(e.used);
        EXPECT_TRUE(seen.insert(e.ip).second);
    }
}

// ---------------------------------------------------------------------------
// Rcon waits, the log budget and its report (the clock is the test's)

TEST(SvLimits, WrongRconPasswordsMakeTheSenderWaitLongerEachTime) {
    t2_core_init_for_tests();
    SV_InitPublicLimits();
    Cvar_Set("sv_rcon_delay", "1");
    Cvar_Set("sv_rcon_maxdelay", "4");
    const netadr guesser = ip_address(198, 51, 100, 9, 1000);
    const netadr same_host = ip_address(198, 51, 100, 9, 2000);  // another port
    const netadr other = ip_address(198, 51, 100, 10);
    const netadr host = ip_address(127, 0, 0, 1);

    enum action { allowed, refused, wrong, right };
    const struct {
        uint32_t at;
        const netadr* from;
        action what;
        uint32_t wait_ms = 0;  // for `wrong`: the wait it starts
    } steps[] = {
        {10000, &guesser, allowed},
        {10000, &guesser, wrong, 1000},
        {10001, &guesser, refused},    // waits 1 s...
        {10500, &same_host, refused},  // ...on every port of its host
        {10500, &other, allowed},      // others do not wait
        {11000, &guesser, allowed},
        {11000, &guesser, wrong, 2000},  // the second wrong one: 2 s
        {12999, &guesser, refused},
        {13000, &guesser, wrong, 4000},  // 4 s, the most
        {16999, &guesser, refused},
        {17000, &guesser, wrong, 4000},  // stays at the most
        {21000, &guesser, right},        // the right password starts again
        {21000, &guesser, wrong, 1000},
        // Quiet for the longest wait after its wait ended: starts again too.
        {22000 + 4000, &guesser, wrong, 1000},
        // The server's own host never waits.
        {30000, &host, wrong, 0},
        {30000, &host, wrong, 0},
        {30000, &host, allowed},
    };
    for (const auto& s : steps) {
        std::string where = std::to_string(s.at) + " " + NET_AdrToString(*s.from);
        uint32_t wait = 12345;
        switch (s.what) {
            case allowed: EXPECT_TRUE(SV_RconAllowed(*s.from, s.at)) << where; break;
            case refused: EXPECT_FALSE(SV_RconAllowed(*s.from, s.at)) << where; break;
            case wrong:
                SV_RconFailed(*s.from, s.at, &wait);
                EXPECT_EQ(wait, s.wait_ms) << where;
                break;
            case right: SV_RconSucceeded(*s.from, s.at); break;
        }
    }
}

TEST(SvLimits, WrongRconPasswordsFromManySendersCloseRconForAMoment) {
    t2_core_init_for_tests();
    SV_InitPublicLimits();
    Cvar_Set("sv_rcon_total", "5");
    // Five wrong ones from five senders in one moment, then nobody is looked
    // at (not even a sender with the right password) until a token returns.
    uint32_t wait = 0;
    for (uint8_t i = 0; i < 5; i++) {
        netadr from = ip_address(203, 0, 113, static_cast<uint8_t>(i + 1));
        ASSERT_TRUE(SV_RconAllowed(from, 1000)) << int(i);
        SV_RconFailed(from, 1000, &wait);
    }
    const netadr admin = ip_address(203, 0, 113, 200);
    EXPECT_FALSE(SV_RconAllowed(admin, 1000));
    EXPECT_FALSE(SV_RconAllowed(admin, 1199));
    EXPECT_TRUE(SV_RconAllowed(admin, 1200));  // 5 a second: one every 200 ms
    // The host itself is never shut out.
    EXPECT_TRUE(SV_RconAllowed(ip_address(127, 0, 0, 1), 1000));
}

TEST(SvLimits, TheLogBudgetHoldsLinesBackAndReportsThem) {
    t2_core_init_for_tests();
    SV_InitPublicLimits();
    print_capture console;
    SV_ReportPublicLimits(0);  // the first call starts the report clock
    int shown = 0;
    // 10,000 lines wanted a second for 3 seconds: 10 at once, then one a second.
    for (uint32_t t = 0; t < 3000; t++)
        for (int i = 0; i < 10; i++) shown += SV_LogAllowed(t);
    EXPECT_EQ(shown, 10 + 2);
    EXPECT_EQ(console.text(), "");
    SV_ReportPublicLimits(9999);
    EXPECT_EQ(console.text(), "");
    netadr far = ip_address(192, 0, 2, 1);
    Cvar_Set("sv_query_burst", "1");
    Cvar_Set("sv_query_rate", "1");
    EXPECT_TRUE(SV_QueryAllowed(far, 9999));
    EXPECT_FALSE(SV_QueryAllowed(far, 9999));
    SV_ReportPublicLimits(10000);
    std::string report = console.text();
    EXPECT_NE(report.find("Connectionless limits, last 10 s: 1 requests over one sender's share"), std::string::npos)
        << report;
    EXPECT_NE(report.find(std::to_string(30000 - 12) + " lines not shown"), std::string::npos) << report;
    EXPECT_EQ(count_of(report, "\n"), 1);
    // Nothing held back since: no report.
    console.clear();
    SV_ReportPublicLimits(30000);
    EXPECT_EQ(console.text(), "");
}

// ---------------------------------------------------------------------------
// Masking

TEST(SvLimits, SecretsAreMaskedInConnectionlessText) {
    t2_core_init_for_tests();
    Cvar_Get("rcon_password", "", CV_PRIVATE);
    Cvar_Get("password", "", CV_PRIVATE);
    Cvar_Set("rcon_password", "s3cretRC");
    Cvar_Set("password", "joinPW");
    std::string long_x(1100, 'x');
    const struct {
        std::string text;
        std::string shown;
    } cases[] = {
        // An rcon line keeps its command word only, in any case and spacing.
        {"rcon hunter2 echo " + long_x, "rcon ******** (1114 characters not shown)"},
        {"  RCON hunter2 status", "rcon ******** (15 characters not shown)"},
        {"\"rcon\" hunter2", "rcon ******** (9 characters not shown)"},
        {"rcon\"hunter2\"", "rcon ******** (9 characters not shown)"},
        {"rcon", "rcon"},
        // Values after keys or words naming a password.
        {"connect 34 1 1 \"\\name\\x\\password\\hunter2\\rate\\15000\"",
         "connect 34 1 1 \"\\name\\x\\password\\********\\rate\\15000\""},
        {"connect 34 1 1 \"\\Spectator_PASSWORD\\hunter2\"", "connect 34 1 1 \"\\Spectator_PASSWORD\\********\""},
        {"set rcon_password hunter2 now", "set rcon_password ******** now"},
        {"password=hunter2;x", "password=********;x"},
        // The values of private variables, wherever they stand.
        {"junk s3cretRC more joinPWjoinPW", "junk ******** more ****************"},
        // Control bytes cannot fake console lines.
        {"junk\nline\x01two", "junk.line.two"},
        {"plain words stay", "plain words stay"},
    };
    for (const auto& c : cases) {
        char out[MAX_MSG_STRING];
        SV_MaskSecrets(c.text.c_str(), out, sizeof out);
        EXPECT_EQ(std::string(out), c.shown) << c.text.substr(0, 60);
    }
    // A small room is never overrun, and holds no part of a secret.
    char small[12];
    SV_MaskSecrets("connect \\password\\hunter2", small, sizeof small);
    EXPECT_EQ(std::string(small), "connect \\pa");
    SV_MaskSecrets("x s3cretRC", small, sizeof small);
    EXPECT_EQ(std::string(small), "x ********");
    SV_MaskSecrets("abcdefgh s3cretRC", small, sizeof small);
    EXPECT_EQ(std::string(small), "abcdefgh **");
    // A text cut before it came here, in the middle of a secret: the part
    // that came goes too.
    char out[64];
    SV_MaskSecrets("abcdefgh s3cr", out, sizeof out);
    EXPECT_EQ(std::string(out), "abcdefgh ");
}

// ---------------------------------------------------------------------------
// Over real UDP

// A refused rcon line and a long connect line reached the log through the
// catch-all line with their passwords.
TEST(SvLimitsServer, LongRconAndConnectLinesLogNoSecret) {
    conn_test::server server;
    Cvar_Set("rcon_password", "s3cretRC");
    Cvar_Set("password", "joinPW");
    script_client c("127.0.0.5");
    server.attach(c);
    print_capture console;
    std::string long_x(1100, 'x');
    std::string padding;
    while (padding.size() < 1100) padding += "\\k" + std::to_string(padding.size()) + "\\v";
    c.send_oob("rcon s3cretRC echo " + long_x);
    c.oob_replies(300);
    // A mistyped password is a secret too.
    c.send_oob("rcon s3cretRX echo " + long_x);
    c.oob_replies(300);
    c.send_oob("connect 34 1 1 \"\\name\\x\\password\\joinPX" + padding + "\"");
    c.oob_replies(300);
    std::string log = console.text();
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << log.substr(0, 400);
    EXPECT_EQ(log.find("joinP"), std::string::npos) << log.substr(0, 400);
    // The operator still sees that such lines came.
    EXPECT_EQ(count_of(log, "bad connectionless packet from 127.0.0.5:"), 3) << log.substr(0, 400);
    EXPECT_NE(log.find("rcon ******** (1115 characters not shown)"), std::string::npos);
    EXPECT_NE(log.find("\\password\\********\\k0\\v"), std::string::npos);
}

TEST(SvLimitsServer, QueriesAreLimitedPerSenderAndNeverForTheHost) {
    conn_test::server server;
    // Defaults: 16 at once, 8 a second. Two sockets of one host share its
    // share; another host and the server's own host are not held.
    script_client first("127.0.0.7"), second("127.0.0.7"), other("127.0.0.8"), host;
    for (script_client* c : {&first, &second, &other, &host}) server.attach(*c);
    uint64_t start = script_now_ms();
    for (int i = 0; i < 40; i++) {
        (i % 2 ? first : second).send_oob("info 34");
        host.send_oob("info 34");
    }
    for (int i = 0; i < 10; i++) other.send_oob("info 34");
    int answered_first = count_of(first.oob_replies(300) + second.oob_replies(50), "info\n");
    uint64_t sent_in = script_now_ms() - start;
    int answered_other = count_of(other.oob_replies(50), "info\n");
    int answered_host = count_of(host.oob_replies(50), "info\n");
    printf("one host, two ports: %d of 40 answered (within %llu ms)\n", answered_first,
           static_cast<unsigned long long>(sent_in));
    // 16 at once, and 8 a second for the time the server took to read them.
    EXPECT_GE(answered_first, 16);
    EXPECT_LE(answered_first, 16 + static_cast<int>(sent_in * 8 / 1000) + 1);
    EXPECT_EQ(answered_other, 10);
    EXPECT_EQ(answered_host, 40);
}

TEST(SvLimitsServer, ChallengesExpireAndServeOneConnect) {
    conn_test::server server;
    Cvar_Set("sv_challenge_time", "0.3");
    script_client a("127.0.0.9"), b("127.0.0.9");
    server.attach(a);
    server.attach(b);
    std::string info = " \"" + script_userinfo("a") + "\"";

    // Expired: refused, and the next request gets a new number.
    std::string first = a.request("getchallenge").substr(10);
    EXPECT_EQ(a.request("getchallenge").substr(10), first);  // the same while it lives
    usleep(450 * 1000);
    EXPECT_EQ(a.request("connect 34 11 " + first + info), "print\nNo challenge for address.\n");
    std::string second = a.request("getchallenge").substr(10);
    EXPECT_NE(second, first);

    // A wrong number is refused and leaves the right one in place.
    std::string wrong = std::to_string(atoi(second.c_str()) ^ 0x5a5a);
    EXPECT_EQ(b.request("connect 34 12 " + wrong + info), "print\nBad challenge.\n");
    EXPECT_EQ(a.request("connect 34 11 " + second + info), "client_connect");
    // Used: the same number again, from another port with another kport.
    EXPECT_EQ(b.request("connect 34 12 " + second + info), "print\nNo challenge for address.\n");
    EXPECT_EQ(svs.clients[1].state, cs_free);
}

// The wait after a wrong password, end to end: no answer at all while it
// lasts, not even to the right password.
TEST(SvLimitsServer, RconWaitsAfterAWrongPassword) {
    conn_test::server server;
    Cmd_AddCommand("echo", [] { Com_Print("%s\n", Cmd_Args()); });
    Cvar_Set("rcon_password", "s3cret");
    Cvar_Set("sv_rcon_delay", "0.4");
    script_client guesser("127.0.0.11"), admin("127.0.0.12");
    server.attach(guesser);
    server.attach(admin);
    print_capture console;
    EXPECT_EQ(guesser.request("rcon wrong echo hi", 300), "print\nBad rcon_password.\n");
    EXPECT_EQ(guesser.request("rcon s3cret echo hi", 200), "");
    EXPECT_EQ(admin.request("rcon s3cret echo hi", 300), "print\nhi\n");
    usleep(400 * 1000);
    EXPECT_EQ(guesser.request("rcon s3cret echo hi", 300), "print\nhi\n");
    std::string log = console.text();
    EXPECT_NE(log.find("That sender's next rcon is looked at in 0.4 s."), std::string::npos) << log;
    EXPECT_EQ(count_of(log, "Bad rcon from"), 1) << log;
}

// ---------------------------------------------------------------------------
// The README's table of the limits' variables matches what the server
// registers: every variable the limits add is there, with its default.
TEST(SvLimits, TheReadmeNamesEveryVariableWithItsDefault) {
    t2_core_init_for_tests();
    std::set<std::string> before;
    for (const cvar_record* v = Cvar_First(); v; v = v->next) before.insert(v->name);
    SV_InitPublicLimits();
    std::map<std::string, std::string> registered;
    for (const cvar_record* v = Cvar_First(); v; v = v->next)
        if (!before.count(v->name)) registered[v->name] = v->default_string;
    ASSERT_FALSE(registered.empty());

    std::string readme = file_bytes(std::string(T2_SOURCE_DIR) + "/README.md");
    size_t section = readme.find("## Hosting a public server");
    ASSERT_NE(section, std::string::npos);
    std::map<std::string, std::string> documented;
    for (size_t at = readme.find("\n| `", section); at != std::string::npos && at < readme.find("\n## ", section + 1);
         at = readme.find("\n| `", at + 1)) {
        size_t name_end = readme.find('`', at + 4);
        size_t value_at = readme.find("| ", name_end) + 2;
        size_t value_end = readme.find(" |", value_at);
        documented[readme.substr(at + 4, name_end - at - 4)] = readme.substr(value_at, value_end - value_at);
    }
    EXPECT_EQ(documented, registered);
}
