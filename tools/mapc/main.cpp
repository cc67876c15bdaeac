// mapc: compiles one map description into a map file.
//   mapc in.map out.bsp
#include "mapc.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

// Reads the whole description, passes it to mapc_compile and, when that succeeds, writes the bytes
// to the output name plus ".tmp" and renames that file to the output name. Problems are reported
// on stderr, the summary built from the report on stdout. The exit status is 2 for a wrong
// argument count, 1 when reading, compiling or writing fails and 0 on success.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: mapc in.map out.bsp\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "mapc: cannot read %s\n", argv[1]);
        return 1;
    }
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> bsp;
    std::string error;
    mapc_report report;
    if (!mapc_compile(source, argv[1], bsp, error, &report)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    // Write beside the target and rename, so a failed write never leaves half a map.
    std::string tmp = std::string(argv[2]) + ".tmp";
    {
        // The stream has its own block so that it is closed, with its buffer flushed, before the
        // rename.
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bsp.data()), static_cast<std::streamsize>(bsp.size()));
        if (!out.good()) {
            std::fprintf(stderr, "mapc: cannot write %s\n", tmp.c_str());
            std::remove(tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[2]) != 0) {
        std::fprintf(stderr, "mapc: cannot write %s\n", argv[2]);
        std::remove(tmp.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes: %d brushes, %d planes, %d nodes, %d leafs, %d faces, %d models, %d areas, "
                "%d area portals, %d clusters (%s, %.1f visible per cluster), %d lightmap blocks\n",
                argv[2], bsp.size(), report.brushes, report.planes, report.nodes, report.leafs, report.faces,
                report.models, report.areas, report.area_portals, report.clusters,
                report.visibility_computed ? "visibility computed" : "all visible", report.visible_per_cluster,
                report.lightmap_blocks);
    return 0;
}
