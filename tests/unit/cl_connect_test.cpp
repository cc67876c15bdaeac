// The client's connection over real UDP sockets on 127.0.0.0/8: the
// handshake against a small peer playing the server's connectionless side,
// the choice of protocol from its challenge reply, and which connectionless
// packets are taken from which sender.
#include "tests/unit/cl_fixture.h"

using namespace cl_test;

namespace {

// The connect line the peer receives once it answered the challenge
// request with `challenge_text`.
std::vector<std::string> connect_words(udp_peer& server, const std::string& challenge_text) {
    std::string request = oob_text(server.receive_during_frames(4000));
    EXPECT_EQ(request, "getchallenge\n");
    server.send_oob(challenge_text);
    return words_of(oob_text(server.receive(500)));
}

uint32_t word_at(const std::string& bytes, size_t offset) {
    uint32_t v = 0;
    memcpy(&v, bytes.data() + offset, 4);
    return v;  // little-endian on the wire, as on this host
}

}  // namespace

TEST(ClConnect, HandshakeTakesEachReplyOnlyFromTheServerAndInTurn) {
    program p({"+set", "developer", "1", "+set", "name", "tester"});
    udp_peer server("127.0.0.2"), stranger("127.0.0.3");
    print_capture out;

    command("connect " + server.address());
    EXPECT_EQ(cls.state, ca_connecting);
    EXPECT_EQ(oob_text(server.receive_during_frames()), "getchallenge\n");

    // Someone else's challenge and connect are not the server's.
    stranger.send_oob("challenge 999 p=34,35");
    EXPECT_NE(out.text().find("Challenge from different address.  Ignored.\n"), std::string::npos);
    stranger.send_oob("client_connect");
    EXPECT_NE(out.text().find("Connect from different address.  Ignored.\n"), std::string::npos);
    // Nor is a client_connect that answers no connect of ours.
    server.send_oob("client_connect");
    EXPECT_NE(out.text().find("Connect received before a connect was sent.  Ignored.\n"), std::string::npos);
    EXPECT_EQ(cls.state, ca_connecting);
    EXPECT_EQ(server.receive(50), "");
    EXPECT_EQ(stranger.receive(50), "");

    // The challenge: protocol 35 was offered and is the client's choice.
    server.send_oob("challenge 1234 p=34,35");
    std::vector<std::string> w = words_of(oob_text(server.receive(500)));
    ASSERT_EQ(w.size(), 7u);
    EXPECT_EQ(w[0], "connect");
    EXPECT_EQ(w[1], "35");
    int kport = std::stoi(w[2]);
    EXPECT_GE(kport, 0);
    EXPECT_LT(kport, 256) << "protocol 35 carries the kport in one byte";
    EXPECT_EQ(w[3], "1234");
    EXPECT_NE(w[4].find("\\name\\tester"), std::string::npos) << w[4];
    EXPECT_EQ(w[5], Cvar_String("net_maxmsglen"));
    EXPECT_EQ(w[6], "1904");

    // Accepted; an anti-cheat request loads nothing and a download server
    // that is not http or https is not taken.
    server.send_oob("client_connect ac=1 dlserver=file:///etc/passwd");
    EXPECT_EQ(cls.state, ca_connected);
    EXPECT_STREQ(cls.downloadServer, "");

    // The first channel packet carries "new" reliably: the two words, the
    // kport byte of protocol 35, then the string command.
    std::string packet = server.receive_during_frames();
    ASSERT_GE(packet.size(), 9u);
    EXPECT_EQ(word_at(packet, 0), 0x80000001u) << "sequence 1, reliable";
    EXPECT_EQ(static_cast<uint8_t>(packet[8]), kport);
    EXPECT_EQ(packet.substr(9), std::string("\x04new\0", 5));

    // Once connected, further replies of the handshake are duplicates.
    server.send_oob("client_connect");
    EXPECT_NE(out.text().find("Dup connect received.  Ignored.\n"), std::string::npos);
    server.send_oob("challenge 77");
    EXPECT_NE(out.text().find("Dup challenge received.  Ignored.\n"), std::string::npos);
    EXPECT_EQ(cls.challenge, 1234);
    EXPECT_EQ(cls.state, ca_connected);
}

TEST(ClConnect, AnHttpDownloadServerIsTakenWithItsReferer) {
    program p;
    udp_peer server("127.0.0.2");
    command("connect " + server.address());
    connect_words(server, "challenge 5");
    Cvar_Set("rcon_password", "sekrit");
    // Network text is never expanded: the name stays in the address.
    server.send_oob("client_connect dlserver=http://files.example/$rcon_password/");
    EXPECT_EQ(cls.state, ca_connected);
    EXPECT_STREQ(cls.downloadServer, "http://files.example/$rcon_password/");
    EXPECT_EQ(std::string(cls.downloadReferer), "tarnex2://" + server.address());
}

// The challenge reply lists the protocols the server speaks ("p="); the
// client takes cl_protocol when it is listed and 34 otherwise.
TEST(ClConnect, ProtocolChoiceFromTheChallengeReply) {
    program p;
    udp_peer server("127.0.0.2");
    const struct {
        const char* cl_protocol;
        const char* reply;
        const char* protocol;
    } rows[] = {
        {"35", "challenge 5", "34"},               // no list: 34 whatever the setting
        {"35", "challenge 5 p=34,35", "35"},       // listed: the client's choice
        {"0", "challenge 5 p=34,35", "34"},        // 0 means 34
        {"34", "challenge 5 p=34,35", "34"},
        {"35", "challenge 5 p=", "34"},            // an empty list says nothing
        {"35", "challenge 5 p=35", "35"},
        {"35", "challenge 5 p=36,35,34", "35"},
        {"35", "challenge 5 q=35 p=34", "34"},
    };
    for (const auto& row : rows) {
        Cvar_Set("cl_protocol", row.cl_protocol);
        command("connect " + server.address());
        std::vector<std::string> w = connect_words(server, row.reply);
        ASSERT_GE(w.size(), 2u) << row.reply;
        EXPECT_EQ(w[1], row.protocol) << row.cl_protocol << " " << row.reply;
        EXPECT_EQ(w.size(), strcmp(row.protocol, "35") ? 5u : 7u) << row.reply;
    }

    // A setting outside 0, 34 and 35 is refused.
    print_capture out;
    Cvar_Set("cl_protocol", "36");
    EXPECT_STREQ(Cvar_String("cl_protocol"), "35");
    EXPECT_NE(out.text().find("Protocol 36 is not supported. Current supported protocols: 34(vkv) and 35(parlon)\n"),
              std::string::npos);
}

// The protocol a server fell back to holds for that server (reconnects,
// connecting to it again) and is chosen afresh for another one.
TEST(ClConnect, FallenBackProtocolSticksToTheServerAddress) {
    program p;
    udp_peer server("127.0.0.2"), other("127.0.0.4");
    command("connect " + server.address());
    EXPECT_EQ(connect_words(server, "challenge 5 p=34,35")[1], "35");
    server.send_oob("client_connect");
    ASSERT_EQ(cls.state, ca_connected);

    // Its server data turned out unusable: the parser drops back to 34 and
    // reconnects.
    CL_Disconnect();
    cls.serverProtocol = 34;
    CL_Reconnect_f();
    server.drain();
    EXPECT_EQ(connect_words(server, "challenge 6 p=34,35")[1], "34");

    command("connect " + server.address());
    EXPECT_EQ(connect_words(server, "challenge 7 p=34,35")[1], "34") << "the same server keeps it";

    command("connect " + other.address());
    EXPECT_EQ(connect_words(other, "challenge 8 p=34,35")[1], "35") << "another server starts afresh";
}

// reconnect in the game: the server hears "disconnect" three times, the
// challenge request follows at once, and the protocol stays.
TEST(ClConnect, ReconnectInTheGameGoesBackAtOnceWithTheSameProtocol) {
    program p;
    udp_peer server("127.0.0.2");
    command("connect " + server.address());
    connect_words(server, "challenge 5 p=34,35");
    server.send_oob("client_connect");
    server.receive_during_frames();  // "new"
    server.drain();
    cls.state = ca_active;  // as after the first frame
    // A download's temporary name is forgotten with the connection, so the
    // next server's unasked download packet cannot open (and cut) it.
    Com_StrCopy(cls.downloadtempname, "maps/arena.tmp", sizeof cls.downloadtempname);

    command("reconnect");
    EXPECT_STREQ(cls.downloadtempname, "");
    EXPECT_EQ(cls.state, ca_connecting);
    for (int i = 0; i < 3; i++) {
        std::string packet = server.receive(200);
        ASSERT_GE(packet.size(), 9u) << i;
        EXPECT_EQ(packet.substr(9), std::string("\x04" "disconnect\0", 12)) << i;
    }
    std::string request = server.receive_during_frames(20);
    EXPECT_EQ(oob_text(request), "getchallenge\n") << "within the first packet frame";
    server.send_oob("challenge 9 p=34,35");
    EXPECT_EQ(words_of(oob_text(server.receive(500)))[1], "35");
}

// "tarnex2://host:port/path" connects to host:port; an address that does
// not resolve leaves the client where it was.
TEST(ClConnect, AddressesWithThePrefixAndBadOnes) {
    program p;
    udp_peer server("127.0.0.2");
    print_capture out;
    command("connect TARNEX2://" + server.address() + "/maps/arena");
    EXPECT_STREQ(cls.servername, server.address().c_str());
    EXPECT_EQ(oob_text(server.receive_during_frames()), "getchallenge\n");

    command("disconnect");
    EXPECT_EQ(cls.state, ca_disconnected);
    command("connect 300.1.2.3:27910");
    EXPECT_NE(out.text().find("Bad server address: 300.1.2.3:27910\n"), std::string::npos);
    EXPECT_EQ(cls.state, ca_disconnected);
    command("connect");
    EXPECT_NE(out.text().find("usage: connect <server>\n"), std::string::npos);
}

// "cmd" runs console text only when the program's own local server sent it
// (the loopback queue); a datagram from 127.0.0.1 may come from any
// program on the machine. Even then it runs as remote text.
TEST(ClConnect, CommandPacketsOnlyFromTheLoopbackQueue) {
    program p({"+set", "developer", "1"});
    NET_Config(NET_CLIENT_SOCKET);
    Cvar_Get("t_marker", "0", 0);
    Cvar_Set("rcon_password", "sekrit");
    udp_peer local("127.0.0.1");
    print_capture out;

    local.send_oob("cmd\nt_marker 7");
    run(50);
    EXPECT_STREQ(Cvar_String("t_marker"), "0");
    EXPECT_NE(out.text().find("Command packet from remote host.  Ignored.\n"), std::string::npos);

    const std::string text = std::string("\xff\xff\xff\xff", 4) + "cmd\nt_marker 7";
    NET_SendPacket(NS_SERVER, static_cast<int>(text.size()), text.data(), loopback_address());
    run(50);
    EXPECT_STREQ(Cvar_String("t_marker"), "7");

    // Remote text: no private values, no commands kept from it.
    const std::string more = std::string("\xff\xff\xff\xff", 4) + "cmd\nt_marker x$rcon_password; cfg_save stolen";
    NET_SendPacket(NS_SERVER, static_cast<int>(more.size()), more.data(), loopback_address());
    run(50);
    EXPECT_STREQ(Cvar_String("t_marker"), "x");
    EXPECT_NE(out.text().find("Remote command \"cfg_save\" refused."), std::string::npos) << out.text();
    EXPECT_FALSE(p.dir.exists("basekv/stolen.cfg"));
}

// An unrequested "print" is shown while connecting or loading when the
// server sent it, and from this machine; from anyone else, and from the
// server once in the game, it is dropped.
TEST(ClConnect, PrintPacketsBySender) {
    program p({"+set", "developer", "1"});
    udp_peer server("127.0.0.2"), stranger("127.0.0.3"), local("127.0.0.1");
    print_capture out;
    command("connect " + server.address());
    server.receive_during_frames();

    server.send_oob("print\nServer is full.\n");
    stranger.send_oob("print\nspoofed one\n");
    local.send_oob("print\nfrom this machine\n");
    EXPECT_NE(out.text().find("Server is full.\n"), std::string::npos);
    EXPECT_EQ(out.text().find("spoofed one"), std::string::npos);
    EXPECT_NE(out.text().find("Dropped unrequested packet from 127.0.0.3:"), std::string::npos);
    EXPECT_NE(out.text().find("from this machine\n"), std::string::npos);

    connect_words(server, "challenge 5");
    server.send_oob("client_connect");
    server.send_oob("print\nwhile loading\n");
    EXPECT_NE(out.text().find("while loading\n"), std::string::npos);
    cls.state = ca_active;
    server.send_oob("print\nin the game\n");
    EXPECT_EQ(out.text().find("in the game"), std::string::npos);

    // "info" answers only a ping.
    stranger.send_oob("info\nfake server");
    EXPECT_EQ(out.text().find("fake server"), std::string::npos);
    netadr adr;
    ASSERT_TRUE(NET_StringToAdr(stranger.address().c_str(), &adr));
    CL_AddRequest(adr, REQUEST_INFO);
    stranger.send_oob("info\npinged server");
    EXPECT_NE(out.text().find("pinged server\n"), std::string::npos) << "a newline is added";
}
