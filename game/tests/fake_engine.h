// A small recording engine for the module's tests: it fills the import
// table, keeps what the module prints, sends and sets, and offers a tiny
// world (a floor at z = 0, a wall at x = wall_x and the linked entities'
// boxes) for traces and box queries.
#pragma once

#include "game/game.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

struct fake_error {
    std::string message;
};

struct fake_message {
    std::vector<uint8_t> bytes;
    int32_t kind;  // multicast kind, or -1 for a unicast
    float origin[3];
    int target;  // unicast entity number
    int reliable;
};

struct fake_sound {
    int entity;
    int channel;
    int index;
};

struct fake_client_print {
    int entity;
    int level;
    std::string text;
};

struct fake_cvar {
    game_cvar view{};
    std::string name, value;
};

struct fake_engine {
    std::vector<std::string> console;
    std::vector<std::pair<int, std::string>> broadcasts;
    std::vector<fake_client_print> client_prints;
    std::vector<std::string> configstrings = std::vector<std::string>(MAX_CONFIGSTRINGS);
    std::vector<std::string> models = {""}, sounds = {""}, images = {""};
    std::vector<uint8_t> pending;
    std::vector<fake_message> messages;
    std::vector<fake_sound> sounds_played;
    std::vector<std::pair<int, int>> portal_changes;
    std::vector<std::string> commands;
    std::map<std::string, std::unique_ptr<fake_cvar>> cvars;
    std::vector<std::string> argv;
    std::string args;
    std::vector<pmove_context> pmoves;
    std::vector<std::pair<edict*, int32_t>> traces;  // passent, mask
    std::set<edict*> linked;
    // Box queries list entities in the order they were last linked, as the
    // engine's area lists do (a link goes to the end of its list).
    std::map<edict*, uint64_t> link_stamp;
    uint64_t link_clock = 0;
    std::map<int, std::pair<std::vector<float>, std::vector<float>>> inline_models;  // "*n" bounds
    std::map<int, std::vector<void*>> blocks;  // by tag
    float wall_x = 4096;
    cm_surface world_surface{};

    void Set_Cvar(const std::string& name, const std::string& value);
    void Command(const std::vector<std::string>& words);  // sets argv/args
    int Index(std::vector<std::string>& table, const char* name);
};

extern fake_engine* fake;

game_import Fake_Import_Table();

// Decoding what the module wrote into messages.
struct message_reader {
    const std::vector<uint8_t>& bytes;
    size_t at = 0;
    int Byte() { return at < bytes.size() ? bytes[at++] : -1; }
    int Short() {
        int lo = Byte(), hi = Byte();
        return static_cast<int16_t>(static_cast<uint16_t>(lo | (hi << 8)));
    }
    std::string String() {
        std::string s;
        while (at < bytes.size() && bytes[at]) s += static_cast<char>(bytes[at++]);
        at++;
        return s;
    }
    void Position(float out[3]) {
        for (int i = 0; i < 3; i++) out[i] = static_cast<float>(Short()) * 0.125f;
    }
};

// The module loaded against the fake, a map spawned, helpers for players.
class game_fixture : public ::testing::Test {
protected:
    fake_engine engine;
    game_import import{};
    game_export* exports = nullptr;

    void SetUp() override;
    void TearDown() override;
    void Start(int maxclients, bool deathmatch, const char* entities, const char* mapname = "testmap",
               const char* spawnpoint = "");
    edict* Player(int slot) { return &game.entities[slot + 1].engine; }
    game_client* Client(int slot) { return &game.clients[slot]; }
    void Join(int slot, const char* name, const char* skin = "male/grunt");
    void Think(int slot, float yaw_degrees, uint8_t buttons, int16_t forward = 0, float pitch_degrees = 0,
               uint8_t msec = 50);
    void Teleport(int slot, float x, float y, float z);
    float Yaw_To(int from, int to);
    void Client_Command(int slot, const std::vector<std::string>& words);
    void Frames(int n);
    std::vector<fake_message> Temp_Entities(int type) const;
    size_t Count_Prints_Containing(const std::string& text) const;
};

extern const char* const test_map_entities;
