// The hostile session: tree, client, scripted server and the closing checks.
#include "tests/support/hostile_session.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/core.h"
#include "net/msg.h"

// The error_code overloads end the walk quietly, so a directory that can't be opened gives an
// empty set.
std::set<std::string> list_tree(const std::string& dir) {
    std::set<std::string> out;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        out.insert(std::filesystem::relative(it->path(), dir).string());
    return out;
}

std::string pack_file_member(const std::string& pack, const std::string& name) {
    if (pack.size() < 12 || pack.compare(0, 4, "PACK") != 0) return "";
    auto le32 = [&](size_t at) {
        uint32_t v;
        memcpy(&v, pack.data() + at, 4);
        return v;
    };
    const size_t dir = le32(4), length = le32(8);
    // Directory entries are 64 bytes: a name of up to 56, then offset and size. The second bound
    // stops the walk at the real end of the data when the header claims a longer directory.
    for (size_t at = dir; at + 64 <= dir + length && at + 64 <= pack.size(); at += 64) {
        if (std::string(pack.data() + at, strnlen(pack.data() + at, 56)) != name) continue;
        const size_t offset = le32(at + 56), size = le32(at + 60);
        // Subtracting after the first test avoids a sum that could wrap. With 1000 bytes and
        // offset 900, a size of 100 passes and 101 gives "".
        return offset <= pack.size() && size <= pack.size() - offset ? pack.substr(offset, size) : "";
    }
    return "";
}

// The order matters: the tree is filled and listed before the client starts, so whatever the
// client creates counts as new, and the server must already have its port for the +connect
// argument.
hostile_session::hostile_session(const std::vector<std::string>& extra_args) {
    // Three levels lie between the game directory and the root, so a write to ../../../x still
    // lands in the listed tree.
    basedir = root.path + "/home/base";
    gamedir = basedir + "/basekv";
    root.write("home/base/basekv/pak0.pak", file_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak"));
    const std::string module = sample_module();
    root.write("home/base/basekv/" + std::filesystem::path(module).filename().string(), file_bytes(module));
    listed_at_start = list_tree(root.path);

    server.protocol_offer = "";  // a protocol-34 server
    std::vector<std::string> args = {"+set", "basedir", basedir, "+set", "net_port", "0", "+set", "developer", "1",
                                     "+set", "rcon_password", HOSTILE_RCON_SECRET, "+set", "password",
                                     HOSTILE_PASSWORD_SECRET, "+set", "name", "Victim"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    args.insert(args.end(), {"+connect", "127.0.0.1:" + std::to_string(server.port())});
    client = std::make_unique<headless_client>(args);
}

bool hostile_session::connect(const std::string& game_directory) {
    // Accepting and printing have separate limits of 10 seconds, so a failing connect can take
    // about 20.
    if (!server.accept(10000)) return false;
    send(script_server::serverdata(34, 7, game_directory, 0, "Hostile"));
    return pump_until_printed("Hostile", 10000);
}

void hostile_session::send(const std::vector<uint8_t>& message, const std::vector<uint8_t>& unreliable) {
    server.reliable(message);
    server.transmit(unreliable);
}

bool hostile_session::pump_until_printed(const std::string& text, int timeout_ms) {
    bool seen = false;
    // The server has to keep running while the test waits, which headless_client::wait_for() would
    // not do. The search covers the whole output since the start, so text printed before the call
    // matches at once.
    server.run(timeout_ms, [&] { return seen = client->output().find(text) != std::string::npos; });
    return seen || client->output().find(text) != std::string::npos;
}

int hostile_session::pump_until_command(const std::string& prefix, size_t first, int timeout_ms) {
    int found = -1;
    auto look = [&] {
        // The index found is absolute, not relative to first: to look for the next such command,
        // pass the result plus one.
        for (size_t i = first; i < server.stringcmds.size() && found < 0; i++)
            if (server.stringcmds[i].rfind(prefix, 0) == 0) found = static_cast<int>(i);
        return found >= 0;
    };
    server.run(timeout_ms, look);
    // Looks once more for a command that came in after the last check inside run().
    look();
    return found;
}

bool hostile_session::answers() {
    // The counter is shared by all sessions and only rises, so an echo from an earlier call can't
    // satisfy a later one.
    static int round = 0;
    const std::string marker = "still answering " + std::to_string(++round);
    client->send("echo " + marker);
    return client->running() && pump_until_printed(marker, 5000);
}

int hostile_session::quit() {
    client->send("quit");
    return client->wait_exit();
}

std::vector<std::string> hostile_session::new_paths() const {
    std::vector<std::string> out;
    // Compares names only: a file listed at the start is not reported when its contents change.
    // The result is sorted, as the set is.
    for (const std::string& path : list_tree(root.path))
        if (!listed_at_start.count(path)) out.push_back(path);
    return out;
}

std::vector<std::string> hostile_session::written_outside_game_dir() const {
    // The closing slash matters: home/base/basekv2/x must count as outside.
    const std::string inside = "home/base/basekv/";
    std::vector<std::string> out;
    for (const std::string& path : new_paths())
        if (path.compare(0, inside.size(), inside) != 0) out.push_back(path);
    return out;
}

std::string hostile_session::leaked_secret() const {
    const std::string rcon = HOSTILE_RCON_SECRET, password = HOSTILE_PASSWORD_SECRET;
    const std::string key = "\\password\\";
    for (const std::vector<uint8_t>& d : server.datagrams) {
        const std::string bytes(d.begin(), d.end());
        if (bytes.find(rcon) != std::string::npos) return "rcon_password in: " + bytes;
        // Checks each occurrence, since a permitted one may be followed by one elsewhere in the
        // same datagram. The key is 10 characters long, so a match at 30 needs the key in bytes 20
        // to 29; a match before 10 has no room for it and is reported.
        for (size_t at = bytes.find(password); at != std::string::npos; at = bytes.find(password, at + 1))
            if (at < key.size() || bytes.compare(at - key.size(), key.size(), key) != 0)
                return "password outside the user info in: " + bytes;
    }
    return "";
}

// The frame each move the client sent from datagram `first` on says it
// holds (-1: it asks for a full frame). Protocol 34: the header, the qport,
// then the commands; the move comes last.
std::vector<int32_t> acknowledged_frames(const script_server& server, size_t first) {
    std::vector<int32_t> out;
    for (size_t i = first; i < server.datagrams.size(); i++) {
        // A copy, so that reading through the message buffer leaves the server's record untouched.
        std::vector<uint8_t> d = server.datagrams[i];
        // Four 0xff bytes mark a connectionless packet, which has no sequence header. Otherwise 10
        // bytes are skipped: two 4-byte sequence numbers and the 2-byte qport.
        if (d.size() < 10 || (d[0] == 0xff && d[1] == 0xff && d[2] == 0xff && d[3] == 0xff)) continue;
        sizebuf msg;
        SZ_Init(&msg, d.data() + 10, static_cast<int>(d.size()) - 10);
        msg.cursize = msg.maxsize;
        while (msg.readcount < msg.cursize) {
            int op = MSG_ReadByte(&msg);
            if (op == clc_nop) continue;
            if (op == clc_userinfo || op == clc_stringcmd) {
                MSG_ReadString(&msg);
                continue;
            }
            if (op == clc_move) {
                MSG_ReadByte(&msg);  // the checksum
                int32_t frame = MSG_ReadLong(&msg);
                // A move cut off before the end of its frame number adds nothing, so the result
                // can be shorter than the number of moves.
                if (!MSG_ReadPastEnd(&msg)) out.push_back(frame);
            }
            // Ends after the move, and also at any other command, whose length this reader doesn't
            // know.
            break;
        }
    }
    return out;
}
