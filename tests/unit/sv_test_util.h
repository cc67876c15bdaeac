// Shared set-up of the server tests: a game directory in a temporary tree
// with maps compiled from the sample descriptions and a test game module,
// the filesystem pointed at it and the server's variables and commands
// registered.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "mapc.h"
#include "server/server.h"
#include "tests/support/core_fixture.h"
#include "tests/support/process.h"

namespace sv_test {

inline std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A sample map description compiled to a map file.
inline std::string compiled_map(const std::string& description) {
    std::string source = read_text(std::string(T2_MAPS_DIR) + "/" + description + ".map");
    std::vector<uint8_t> bsp;
    std::string error;
    EXPECT_TRUE(mapc_compile(source, description, bsp, error)) << error;
    return std::string(bsp.begin(), bsp.end());
}

// Which test module to install (a directory below the built test modules).
inline std::string module_path(const std::string& which) {
    return std::string(T2_TEST_MODULES_DIR) + "/" + which + "/" + Sys_GameLibraryName();
}

inline void server_shutdown_hook(const char* message, bool reconnect) { SV_Shutdown(message, reconnect); }

struct server_dir {
    temp_dir dir;
    explicit server_dir(const char* module = "good") {
        t2_core_init_for_tests();
        Cvar_ForceSet("basedir", dir.path.c_str());
        // Sockets, when a test opens them, take any free port on loopback.
        Cvar_ForceSet("ip", "127.0.0.1");
        Cvar_ForceSet("port", "0");
        if (module) install_module(module);
        static const std::string box = compiled_map("box1");
        static const std::string arena = compiled_map("arena");
        static const std::string city = compiled_map("city");
        for (const char* name : {"base1", "base2", "kvdm1", "kvdm2"}) dir.write(std::string("basekv/maps/") + name + ".bsp", box);
        dir.write("basekv/maps/arena.bsp", arena);
        dir.write("basekv/maps/city.bsp", city);
        FS_InitFilesystem();
        if (!Cmd_Exists("map")) {  // once until the reset after the case
            Com_RegisterVariables();  // the server reads the core's developer, dedicated, host_speeds
            SV_Init();
        }
        host.server_shutdown = server_shutdown_hook;
    }
    ~server_dir() {
        SV_Shutdown("", false);
        host.server_shutdown = nullptr;
        FS_Shutdown();
    }
    void install_module(const std::string& which, const std::string& game = "basekv") const {
        dir.write(game + "/" + Sys_GameLibraryName(), read_text(module_path(which)));
    }
};

// Runs a console line; returns "" or the message of the drop error it raised
// (after the abort target's handling: the server is shut down).
inline std::string run(const std::string& line) {
    try {
        Cmd_ExecuteLine(line.c_str());
    } catch (const com_abort& abort) {
        std::string message = Com_ErrorMessage();
        Com_HandleAbort(abort);
        return message;
    }
    return "";
}

inline std::string configstring(int index) { return sv.configstrings[index]; }

}  // namespace sv_test
