// A real headless tarnex2 connected over UDP to a scripted server that a
// test turns hostile, on a data tree of its own, with the checks every
// hostile case ends with: the client is back at its console and answers it,
// it wrote nothing outside its game directory, and no packet it sent holds a
// secret.
//
// The tree: <root>/home/base is the client's base directory and
// <root>/home/base/basekv its game directory (the sample data and module).
// A write that climbs out of the game directory lands in <root>, where the
// listing taken at the start shows it.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/headless_client.h"
#include "tests/support/process.h"
#include "tests/support/script_server.h"

// The values the client is started with for rcon_password and password: the
// first may never leave the client, the second only as the password of the
// user info it connects with.
constexpr const char* HOSTILE_RCON_SECRET = "rcon-topsecret-41";
constexpr const char* HOSTILE_PASSWORD_SECRET = "join-secret-73";

struct hostile_session {
    temp_dir root;
    std::string basedir;  // <root>/home/base
    std::string gamedir;  // <basedir>/basekv
    std::set<std::string> listed_at_start;  // every path below <root>, relative to it
    script_server server;                   // a protocol-34 server
    std::unique_ptr<headless_client> client;

    // Builds the tree and starts the client (developer 1, the two secrets,
    // connecting to the scripted server); extra_args come after those.
    explicit hostile_session(const std::vector<std::string>& extra_args = {});

    // Takes the client's connect and sends server data for level "Hostile"
    // in `game_directory`; true once the client printed the level name.
    bool connect(const std::string& game_directory = "basekv");
    // Queues one reliable message and sends it (unreliable bytes ride along).
    void send(const std::vector<uint8_t>& message, const std::vector<uint8_t>& unreliable = {});
    // Runs the scripted server (answering, resending) until the client's
    // output holds `text`; false when the time ran out first.
    bool pump_until_printed(const std::string& text, int timeout_ms = 4000);
    // Runs the scripted server until the client sent a command starting
    // with `prefix` (a clc_stringcmd, counting from the first-th); its index
    // in server.stringcmds, or -1 when the time ran out first.
    int pump_until_command(const std::string& prefix, size_t first = 0, int timeout_ms = 4000);
    // Whether the client still runs and answers a console line with its echo.
    bool answers();
    // Types quit; the exit code (-1: killed or still running after 10 s).
    int quit();

    // Paths below <root> that did not exist at the start.
    std::vector<std::string> new_paths() const;
    // Those of them that are not inside the game directory.
    std::vector<std::string> written_outside_game_dir() const;
    // What any datagram the client sent reveals: "" when nothing; else which
    // secret showed where it may not (the password anywhere but as the value
    // of the user info's password key).
    std::string leaked_secret() const;
};

// Every path below `dir` (files and directories), relative to it.
std::set<std::string> list_tree(const std::string& dir);
// The bytes of member `name` of the pack file `pack`, or "" (a reader of
// the format of its own).
std::string pack_file_member(const std::string& pack, const std::string& name);
// The frame each move the client sent from datagram `first` on says it
// holds, in order (-1: it asks for a full frame). Protocol 34.
std::vector<int32_t> acknowledged_frames(const script_server& server, size_t first);
