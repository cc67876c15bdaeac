// The map file ("KBSP", version 38): its records byte by byte, and one
// bounds-checked view over a loaded file that every reader of maps shares
// (the collision model and the renderer's world loader). Nothing here
// trusts the file: the view checks the header and the lump directory, and
// records are only reached through counted, range-checked accessors.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

static_assert(std::endian::native == std::endian::little, "map records are read in place as little-endian");

constexpr int BSP_VERSION = 38;
constexpr int BSP_HEADER_SIZE = 160;  // ident, version and the lump directory

// The lumps in directory order; LUMP_UNUSED16 is never read.
enum bsp_lump_index : int {
    LUMP_ENTITIES = 0,
    LUMP_PLANES = 1,
    LUMP_VERTEXES = 2,
    LUMP_VISIBILITY = 3,
    LUMP_NODES = 4,
    LUMP_TEXINFO = 5,
    LUMP_FACES = 6,
    LUMP_LIGHTING = 7,
    LUMP_LEAFS = 8,
    LUMP_MARKSURFACES = 9,
    LUMP_LEAFBRUSHES = 10,
    LUMP_EDGES = 11,
    LUMP_SURFEDGES = 12,
    LUMP_MODELS = 13,
    LUMP_BRUSHES = 14,
    LUMP_BRUSHSIDES = 15,
    LUMP_UNUSED16 = 16,
    LUMP_AREAS = 17,
    LUMP_AREAPORTALS = 18,
    BSP_NUM_LUMPS = 19,
};

// Where a lump lies: bytes from the start of the file, and its length.
struct bsp_lump {
    int32_t fileofs;
    int32_t filelen;
};

struct bsp_header {
    char ident[4];  // "KBSP"
    int32_t version;
    bsp_lump lumps[BSP_NUM_LUMPS];
};

// Points p with normal . p == dist.
struct bsp_plane {
    float normal[3];
    float dist;
    int32_t type;  // 0..2 axial, 3..5 dominant axis
};

struct bsp_vertex {
    float point[3];
};

// Index ranges (first, count) point into the lump the field names.
struct bsp_node {
    int32_t planenum;
    int32_t children[2];  // front, back: >= 0 node, < 0 leaf -1 - child
    int16_t mins[3];      // the bounds of everything below
    int16_t maxs[3];
    uint16_t firstface;
    uint16_t numfaces;
};

struct bsp_texinfo {
    float vecs[2][4];  // texture s and t: axis and offset, s = vecs[0] . p + vecs[0][3]
    int32_t flags;     // SURF_* bits
    int32_t value;     // light emitted by SURF_LIGHT surfaces
    char texture[32];  // the texture's name, zero-padded
    int32_t nexttexinfo;  // the next frame of an animated texture, -1 for none
};

struct bsp_face {
    uint16_t planenum;
    int16_t side;       // 1: the face looks along the plane's negated normal
    int32_t firstedge;  // into the surface edges
    int16_t numedges;
    int16_t texinfo;
    uint8_t styles[4];  // light styles of its lightmaps, 255 ends the list
    int32_t lightofs;   // byte offset into the lighting lump, -1 for none
};

struct bsp_leaf {
    int32_t contents;  // CONTENTS_* bits
    int16_t cluster;   // visibility cluster, -1 for none
    int16_t area;
    int16_t mins[3];
    int16_t maxs[3];
    uint16_t firstleafface;  // into the mark-surface lump
    uint16_t numleaffaces;
    uint16_t firstleafbrush;
    uint16_t numleafbrushes;
};

struct bsp_edge {
    uint16_t v[2];  // vertex indices
};

// Model 0 is the world; the others are the inline models "*1", "*2", ...
struct bsp_model {
    float mins[3];
    float maxs[3];
    float origin[3];
    int32_t headnode;
    int32_t firstface;
    int32_t numfaces;
};

struct bsp_brush {
    int32_t firstside;
    int32_t numsides;
    int32_t contents;
};

struct bsp_brushside {
    uint16_t planenum;  // the side's plane faces out of the brush
    int16_t texinfo;    // -1 for none
};

struct bsp_area {
    int32_t numareaportals;
    int32_t firstareaportal;
};

// A portal from the area that lists it into otherarea; portalnum indexes
// the portal-open table.
struct bsp_areaportal {
    int32_t portalnum;
    int32_t otherarea;
};

static_assert(sizeof(bsp_lump) == 8);
static_assert(sizeof(bsp_header) == BSP_HEADER_SIZE);
static_assert(sizeof(bsp_plane) == 20);
static_assert(sizeof(bsp_vertex) == 12);
static_assert(sizeof(bsp_node) == 28);
static_assert(sizeof(bsp_texinfo) == 76);
static_assert(sizeof(bsp_face) == 20);
static_assert(sizeof(bsp_leaf) == 28);
static_assert(sizeof(bsp_edge) == 4);
static_assert(sizeof(bsp_model) == 48);
static_assert(sizeof(bsp_brush) == 12);
static_assert(sizeof(bsp_brushside) == 4);
static_assert(sizeof(bsp_area) == 8);
static_assert(sizeof(bsp_areaportal) == 8);

// A checked view over one map file held in memory by the caller.
struct bsp_view {
    const uint8_t* data = nullptr;
    size_t length = 0;
    int32_t version = 0;
    bsp_lump lumps[BSP_NUM_LUMPS] = {};
};

enum bsp_open_result : int {
    BSP_OK = 0,
    BSP_SHORT,        // shorter than the header
    BSP_BAD_VERSION,  // view.version holds the file's number
    BSP_BAD_LUMP,     // *bad_lump names the lump whose range leaves the file
};

// Reads the header and checks the version and that every lump but the unused
// one lies inside the file (offsets and lengths not negative, their sum not
// beyond the end); the identifier is not looked at. The view is usable only
// on BSP_OK; *bad_lump (bad_lump may be null) is set only for BSP_BAD_LUMP.
bsp_open_result BSP_Open(const uint8_t* data, size_t length, bsp_view& view, int* bad_lump);

// The number of records of record_size bytes in a lump, or -1 when the
// lump's length is not a whole multiple of it (or the lump index or the
// size is invalid).
int BSP_LumpCount(const bsp_view& view, int lump, size_t record_size);

// The raw bytes of a lump (already checked to lie inside the file).
inline const uint8_t* BSP_LumpData(const bsp_view& view, int lump) { return view.data + view.lumps[lump].fileofs; }
inline int BSP_LumpLength(const bsp_view& view, int lump) { return view.lumps[lump].filelen; }

// Record `index` of a lump, copied out (the file has no alignment promise).
// The caller has obtained the count from BSP_LumpCount and index < count.
template <typename T>
T BSP_Record(const bsp_view& view, int lump, int index) {
    T record;
    std::memcpy(&record, BSP_LumpData(view, lump) + size_t(index) * sizeof(T), sizeof(T));
    return record;
}

// Assembling a map file from lump contents: the header, the directory and
// the lumps in index order, each padded to 4 bytes. Used by the tools and
// tests that write maps; the result is what BSP_Open reads back.
struct bsp_lumps {
    std::vector<uint8_t> lump[BSP_NUM_LUMPS];
};

// Stores the records as the lump's bytes, replacing what it held.
template <typename T>
void BSP_SetRecords(bsp_lumps& out, int lump, const std::vector<T>& records) {
    out.lump[lump].resize(records.size() * sizeof(T));
    if (!records.empty()) std::memcpy(out.lump[lump].data(), records.data(), records.size() * sizeof(T));
}

// The file's bytes: "KBSP", version 38, the directory, then the lumps.
std::vector<uint8_t> BSP_WriteFile(const bsp_lumps& lumps);

// The byte offset of a lump's directory entry (fileofs, then filelen) inside
// the header, for tools and tests that patch a file in place.
constexpr size_t BSP_LumpDirOffset(int lump) { return 8 + size_t(lump) * 8; }
