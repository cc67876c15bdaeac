// The client's frames, moves and prediction against the real server in the
// same process: the in-process server of the connection tests runs a
// compiled sample map with one player whom a scripted client brings into the
// game; from then on the client under test speaks for that player. Its
// packets go out through its own channel to the loopback queue and are
// handed to the player's slot exactly as the server's read loop would
// (the channel's header, then the client command stream, checksum and
// all); the server's snapshots for the slot come from the server's own
// frame writer.
//
// The server's records and the client's share names, so this header shows
// neither: the server half lives in cl_server_link.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "core/records.h"
#include "world/world.h"

namespace cl_test {

struct server_link {
    // Starts the server on tools/maps/<map>.map and brings the player in.
    explicit server_link(const char* map);
    ~server_link();
    server_link(const server_link&) = delete;
    server_link& operator=(const server_link&) = delete;

    bool ready() const;  // the player is in the game
    // The sequence number the slot's channel expects next.
    uint32_t next_sequence() const;
    // The level's world model configstring ("maps/<map>.bsp").
    const char* world_model() const;
    const entity_state* baselines() const;
    pmove_params movement_params() const;
    // The player's movement state on the server.
    pmove_state& player_pmove();

    // Hands every packet waiting in the server's loopback queue to the
    // player's slot; returns how many moves the game module ran.
    int deliver();
    // Delivers, runs one server frame and returns its snapshot for the
    // player (the bytes after the svc_frame command byte); *acknowledged
    // gets the last sequence number the slot took in, which the packet
    // carrying the snapshot acknowledges.
    std::vector<uint8_t> snapshot(uint32_t* acknowledged);
    // The frame number the server read as the client's latest.
    int32_t client_lastframe() const;
    // The player's moves run and their milliseconds, since the start.
    int moves() const;
    int move_msec() const;

private:
    struct impl;
    impl* p;
};

}  // namespace cl_test
