// The server queries: status replies (parsing, order, printing), the ring
// of pending requests that "print" answers are matched against, and the
// remote console's packet and its length rule.
#include "tests/unit/cl_fixture.h"

using namespace cl_test;

namespace {

netadr address_of(const std::string& text) {
    netadr a{};
    EXPECT_TRUE(NET_StringToAdr(text.c_str(), &a)) << text;
    return a;
}

const char* const info_line = "\\hostname\\box\\mapname\\arena";

}  // namespace

TEST(ClStatus, RepliesAreReadSortedAndRefusedWhenMalformed) {
    t2_core_init_for_tests();
    netadr from = address_of("127.0.0.2:27910");
    status_reply r;

    // Players by score, highest first, equal scores by name; names cut to
    // 15 characters; a line that ends before the name ends the list.
    std::string text = std::string(info_line) +
                       "\n3 50 \"bob\"\n7 20 \"al\"\n3 10 \"abe\"\n-2 999 \"a_very_long_player_name\"\n5 5\n9 9 \"late\"\n";
    ASSERT_TRUE(CL_ParseStatusReply(from, text.c_str(), &r));
    EXPECT_STREQ(r.infostring, info_line);
    EXPECT_STREQ(r.address, "127.0.0.2:27910");
    ASSERT_EQ(r.numplayers, 4);
    const char* names[] = {"al", "abe", "bob", "a_very_long_pla"};
    const int scores[] = {7, 3, 3, -2};
    const int pings[] = {20, 10, 50, 999};
    for (int i = 0; i < 4; i++) {
        EXPECT_STREQ(r.players[i].name, names[i]) << i;
        EXPECT_EQ(r.players[i].score, scores[i]) << i;
        EXPECT_EQ(r.players[i].ping, pings[i]) << i;
    }

    // At most 32 players.
    std::string many = std::string(info_line) + "\n";
    for (int i = 0; i < 40; i++) many += std::to_string(i) + " 1 \"p" + std::to_string(i) + "\"\n";
    ASSERT_TRUE(CL_ParseStatusReply(from, many.c_str(), &r));
    EXPECT_EQ(r.numplayers, 32);
    EXPECT_EQ(r.players[0].score, 31);

    // No players.
    ASSERT_TRUE(CL_ParseStatusReply(from, (std::string(info_line) + "\n").c_str(), &r));
    EXPECT_EQ(r.numplayers, 0);

    const struct {
        const char* name;
        std::string text;
    } refused[] = {
        {"no newline", info_line},
        {"no hostname", "\\mapname\\arena\n1 2 \"x\"\n"},
        {"a first line of 512 characters", "\\hostname\\" + std::string(502, 'h') + "\n"},
    };
    for (const auto& t : refused) EXPECT_FALSE(CL_ParseStatusReply(from, t.text.c_str(), &r)) << t.name;
    // 511 characters are still one line.
    EXPECT_TRUE(CL_ParseStatusReply(from, ("\\hostname\\" + std::string(501, 'h') + "\n").c_str(), &r));
}

TEST(ClStatus, PrintedAsATable) {
    t2_core_init_for_tests();
    status_reply r;
    std::string text = std::string(info_line) + "\n3 50 \"bob\"\n7 20 \"al\"\n";
    ASSERT_TRUE(CL_ParseStatusReply(address_of("127.0.0.2:1"), text.c_str(), &r));
    print_capture out;
    CL_PrintStatusReply(r);
    EXPECT_EQ(out.text(),
              "hostname            box\nmapname             arena\n"
              "\nName            Score Ping\n--------------- ----- ----\n"
              "al                  7   20\nbob                 3   50\n");
    out.clear();
    r.numplayers = 0;
    CL_PrintStatusReply(r);
    EXPECT_NE(out.text().find("No players\n"), std::string::npos);
}

// Two status requests to one server: each answer takes one request; a
// third answer is unrequested and dropped, and so is an answer after the
// request's six seconds.
TEST(ClRequests, EachAnswerTakesOneRequestUntilItExpires) {
    program p({"+set", "developer", "1"});
    udp_peer server("127.0.0.2");
    print_capture out;
    command("serverstatus " + server.address());
    command("serverstatus " + server.address());
    EXPECT_EQ(oob_text(server.receive()), "status");
    EXPECT_EQ(oob_text(server.receive()), "status");

    const std::string reply = std::string("print\n") + info_line + "\n3 50 \"bob\"\n";
    server.send_oob(reply);
    server.send_oob(reply);
    EXPECT_EQ(count_of(out.text(), "Name            Score Ping"), 2);
    server.send_oob(reply);
    EXPECT_EQ(count_of(out.text(), "Name            Score Ping"), 2);
    EXPECT_NE(out.text().find("Dropped unrequested packet from " + server.address()), std::string::npos);

    command("serverstatus " + server.address());
    run(6100);
    server.send_oob(reply);
    EXPECT_EQ(count_of(out.text(), "Name            Score Ping"), 2) << "expired";

    command("serverstatus");
    EXPECT_NE(out.text().find("Not connected to a server.\nUsage: serverstatus [server]\n"), std::string::npos);
}

TEST(ClRcon, PacketCarriesThePasswordWithinTheLengthRule) {
    program p;
    udp_peer server("127.0.0.2");
    print_capture out;
    command("rcon status");
    EXPECT_NE(out.text().find("You must set 'rcon_password' before issuing an rcon command.\n"), std::string::npos);

    const std::string password(500, 'p');
    Cvar_Set("rcon_password", password.c_str());
    command("rcon status");
    EXPECT_NE(out.text().find("You must either be connected,\nor set the 'rcon_address' cvar\nto issue rcon commands\n"),
              std::string::npos);
    Cvar_Set("rcon_address", server.address().c_str());

    // 500 + 508 + 16 = 1024: refused; one character less goes.
    command("rcon " + std::string(508, 'x'));
    EXPECT_NE(out.text().find("Length of password + command exceeds maximum allowed length.\n"), std::string::npos);
    EXPECT_EQ(server.receive(100), "");
    command("rcon " + std::string(507, 'x'));
    EXPECT_EQ(server.receive(), std::string("\xff\xff\xff\xff", 4) + "rcon " + password + " " + std::string(507, 'x') +
                                    std::string(1, '\0'));

    // A quoted argument keeps its quotes for the server to read.
    command("rcon say \"two words\"");
    EXPECT_EQ(oob_text(server.receive()), "rcon " + password + " say \"two words\"" + std::string(1, '\0'));

    // A long answer comes in several packets: each is shown.
    server.send_oob("print\nfirst part\n");
    server.send_oob("print\nsecond part\n");
    EXPECT_NE(out.text().find("first part\nsecond part\n"), std::string::npos);

    // A server cannot make the client send it (to itself or anyone).
    remote_command("rcon status");
    EXPECT_NE(out.text().find("Remote command \"rcon\" refused."), std::string::npos);
    EXPECT_EQ(server.receive(100), "");

    EXPECT_EQ(out.text().find("pppppppppp"), std::string::npos) << "the password is never printed";
}
