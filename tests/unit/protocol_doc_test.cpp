// The protocol reference in docs/protocol.md must agree with the code: the
// move checksum table, its index rule and the worked test vector are parsed
// from the document and checked against the implementation, so a client
// written from the document computes the same checksum byte; and the
// client's side (the messages it refuses, the commands remote text may run)
// is run through the client's own parser.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "client/client.h"
#include "net/delta.h"
#include "tests/support/core_fixture.h"

namespace {

std::string ReadDocument() {
    std::ifstream in(std::string(T2_SOURCE_DIR) + "/docs/protocol.md");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The body of the first fenced block after `marker`; empty when missing.
std::string FencedBlockAfter(const std::string& doc, const std::string& marker) {
    size_t at = doc.find(marker);
    if (at == std::string::npos) return {};
    size_t open = doc.find("```", at);
    if (open == std::string::npos) return {};
    size_t body = doc.find('\n', open);
    if (body == std::string::npos) return {};
    size_t close = doc.find("```", body);
    if (close == std::string::npos) return {};
    return doc.substr(body + 1, close - body - 1);
}

std::vector<uint8_t> ParseHex(const std::string& text, bool* ok) {
    std::string digits;
    *ok = true;
    for (char c : text) {
        if (std::isspace(static_cast<unsigned char>(c))) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) *ok = false;
        digits += c;
    }
    if (digits.size() % 2) *ok = false;
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::strtoul(digits.substr(i, 2).c_str(), nullptr, 16)));
    return out;
}

// The value after "key:" on its own line inside a block.
std::string Field(const std::string& block, const std::string& key) {
    std::istringstream lines(block);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            std::string value = line.substr(key.size() + 1);
            size_t first = value.find_first_not_of(' ');
            return first == std::string::npos ? std::string() : value.substr(first);
        }
    }
    return {};
}

TEST(ProtocolDocument, ChecksumTableMatchesTheCode) {
    const std::string doc = ReadDocument();
    ASSERT_FALSE(doc.empty()) << "docs/protocol.md not found";
    std::string block = FencedBlockAfter(doc, "### Checksum table");
    bool ok = false;
    std::vector<uint8_t> table = ParseHex(block, &ok);
    ASSERT_TRUE(ok) << "the table block holds something other than hex digits";
    ASSERT_EQ(table.size(), static_cast<size_t>(CHECKSUM_TABLE_SIZE)) << "expected 2048 hex digits";
    for (int i = 0; i < CHECKSUM_TABLE_SIZE; i++) EXPECT_EQ(table[i], msg_checksum_table[i]) << "table byte " << i;
}

TEST(ProtocolDocument, IndexRuleMatchesTheCode) {
    const std::string doc = ReadDocument();
    std::string rule = FencedBlockAfter(doc, "Index rule:");
    const std::string prefix = "index = sequence mod ";
    size_t at = rule.find(prefix);
    ASSERT_NE(at, std::string::npos) << "rule: " << rule;
    long modulus = std::strtol(rule.c_str() + at + prefix.size(), nullptr, 10);
    ASSERT_GT(modulus, 0);
    // Every start keeps its four bytes inside the table.
    EXPECT_LE(modulus - 1 + 4, CHECKSUM_TABLE_SIZE);
    for (int32_t sequence : {0, 1, 157, 158, 1020, 1021, 1022, 4242, 65535, 0x12345678, INT32_MAX})
        EXPECT_EQ(MSG_ChecksumTableIndex(sequence), static_cast<int>(sequence % modulus)) << sequence;
}

TEST(ProtocolDocument, TestVectorMatchesTheCode) {
    const std::string doc = ReadDocument();
    std::string block = FencedBlockAfter(doc, "### Test vector");
    bool ok = false;
    std::vector<uint8_t> covered = ParseHex(Field(block, "covered"), &ok);
    ASSERT_TRUE(ok);
    ASSERT_FALSE(covered.empty());
    std::string sequence_text = Field(block, "sequence");
    std::string checksum_text = Field(block, "checksum");
    ASSERT_FALSE(sequence_text.empty());
    ASSERT_FALSE(checksum_text.empty());
    long sequence = std::strtol(sequence_text.c_str(), nullptr, 10);
    unsigned long checksum = std::strtoul(checksum_text.c_str(), nullptr, 16);
    EXPECT_EQ(MSG_CommandChecksum(covered.data(), static_cast<int>(covered.size()), static_cast<int32_t>(sequence)),
              checksum);
    // The vector is a real move: the three commands after the last-frame
    // word read back with the standard reader and end exactly.
    sizebuf msg;
    SZ_Init(&msg, covered.data(), static_cast<int>(covered.size()));
    msg.cursize = msg.maxsize;
    EXPECT_EQ(MSG_ReadLong(&msg), 100);
    usercmd a, b, c;
    MSG_ReadDeltaUsercmd(&msg, nullptr, &a);
    MSG_ReadDeltaUsercmd(&msg, &a, &b);
    MSG_ReadDeltaUsercmd(&msg, &b, &c);
    EXPECT_EQ(msg.readcount, msg.cursize);
    EXPECT_EQ(a.forwardmove, 400);
    EXPECT_EQ(a.buttons, 1);
    EXPECT_EQ(b.forwardmove, 400);
    EXPECT_EQ(c.angles[1], 1000);
    EXPECT_EQ(c.msec, 16);
    EXPECT_EQ(c.lightlevel, 128);
}

// Every vector of the client's table: the hex message, then "=>" and the
// drop error it ends with ("accepted": none), on a client connected with
// protocol 34.
TEST(ProtocolDocument, ClientRefusesTheDocumentedMessages) {
    t2_core_init_for_tests();
    CL_RegisterVariables();
    R_InstallNull();
    S_InstallNull();
    std::istringstream lines(FencedBlockAfter(ReadDocument(), "Vectors:"));
    std::string line;
    int vectors = 0;
    while (std::getline(lines, line)) {
        size_t arrow = line.find("=>");
        if (arrow == std::string::npos) continue;
        bool ok = false;
        std::vector<uint8_t> bytes = ParseHex(line.substr(0, arrow), &ok);
        ASSERT_TRUE(ok) << line;
        std::string expected = line.substr(arrow + 2);
        expected.erase(0, expected.find_first_not_of(' '));

        CL_ClearState();
        netadr server{};
        server.type = NA_LOOPBACK;
        Netchan_Setup(NS_CLIENT, &cls.netchan, server, PROTOCOL_VERSION_DEFAULT, 0);
        cls.state = ca_connected;
        cls.serverProtocol = PROTOCOL_VERSION_DEFAULT;
        sizebuf msg;
        SZ_Init(&msg, bytes.data(), static_cast<int>(bytes.size()));
        msg.cursize = msg.maxsize;
        std::string error = "accepted";
        try {
            print_capture quiet;
            CL_ParseServerMessage(&msg);
        } catch (const com_abort& abort) {
            EXPECT_EQ(abort.kind, ERROR_DROP) << line;
            error = Com_ErrorMessage();
        }
        EXPECT_EQ(error, expected) << line;
        vectors++;
    }
    EXPECT_GE(vectors, 20) << "the vectors block is missing or short";
}

TEST(ProtocolDocument, RemoteCommandsAreTheClientsList) {
    std::istringstream words(FencedBlockAfter(ReadDocument(), "Remote commands:"));
    std::vector<std::string> documented;
    for (std::string word; words >> word;) documented.push_back(word);
    std::vector<std::string> code(cl_remote_commands, cl_remote_commands + cl_remote_command_count);
    EXPECT_EQ(documented, code);
}

}  // namespace
