// Map compiler: turns the small text description of tools/maps/README.md into
// a "KBSP" version 38 map file with every lump the collision model and the
// renderer read. The output is checked by mapc_validate before it is returned.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Counts of what a compile produced, for the command-line tool and tests.
struct mapc_report {
    int brushes = 0;
    int planes = 0;
    int nodes = 0;
    int leafs = 0;
    int faces = 0;
    int models = 0;
    int areas = 0;       // including area 0
    int area_portals = 0; // portals, not records (each portal has two records)
    int clusters = 0;
    int lit_faces = 0;
    int lightmap_blocks = 0;
    bool visibility_computed = false; // false: empty visibility lump (all visible)
    double visible_per_cluster = 0;   // average number of clusters each cluster sees (itself included)
};

// Compiles a description. source_name is used in error messages only
// ("name:line: message"). On failure bsp_out is left empty and error_out says
// what is wrong and on which line of the description.
bool mapc_compile(std::string_view source, std::string_view source_name, std::vector<uint8_t>& bsp_out,
                  std::string& error_out);
bool mapc_compile(std::string_view source, std::string_view source_name, std::vector<uint8_t>& bsp_out,
                  std::string& error_out, mapc_report* report);

// Checks a map file for everything the engine's readers rely on: lump bounds
// and sizes, every cross-reference in range, an acyclic tree, leaf 0 solid,
// symmetric area portals, visibility offsets and rows inside the lump, and
// face lightmaps within the renderer's limits. Returns false with a reason.
bool mapc_validate(std::span<const uint8_t> bsp, std::string& error_out);
