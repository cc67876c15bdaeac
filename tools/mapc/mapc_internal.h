// Records and helpers shared by the map compiler's stages: parsing, tree
// building, portals and areas, visibility, faces and lighting, writing.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mapc {

// ---- the file format's numbers ------------------------------------------------

constexpr int32_t bsp_version = 38;
constexpr int lump_count = 19;
enum lump_index {
    LUMP_ENTITIES, LUMP_PLANES, LUMP_VERTEXES, LUMP_VISIBILITY, LUMP_NODES, LUMP_TEXINFO, LUMP_FACES,
    LUMP_LIGHTING, LUMP_LEAFS, LUMP_MARKSURFACES, LUMP_LEAFBRUSHES, LUMP_EDGES, LUMP_SURFEDGES, LUMP_MODELS,
    LUMP_BRUSHES, LUMP_BRUSHSIDES, LUMP_UNUSED16, LUMP_AREAS, LUMP_AREAPORTALS
};

constexpr int32_t CONTENTS_SOLID = 0x1;
constexpr int32_t CONTENTS_WINDOW = 0x2;
constexpr int32_t CONTENTS_LAVA = 0x8;
constexpr int32_t CONTENTS_SLIME = 0x10;
constexpr int32_t CONTENTS_WATER = 0x20;
constexpr int32_t CONTENTS_AREAPORTAL = 0x8000;
constexpr int32_t CONTENTS_PLAYERCLIP = 0x10000;
constexpr int32_t CONTENTS_MONSTERCLIP = 0x20000;
constexpr int32_t CONTENTS_LADDER = 0x20000000;

constexpr int32_t SURF_SLICK = 0x2;
constexpr int32_t SURF_SKY = 0x4;
constexpr int32_t SURF_WARP = 0x8;
constexpr int32_t SURF_TRANS33 = 0x10;
constexpr int32_t SURF_TRANS66 = 0x20;
constexpr int32_t SURF_FLOWING = 0x40;
constexpr int32_t SURF_NODRAW = 0x80;
constexpr int32_t SURF_NO_LIGHTMAP = SURF_SKY | SURF_WARP | SURF_TRANS33 | SURF_TRANS66;

// Limits of the engine's readers (the collision model keeps room for its box
// hull behind the map's own entries; the renderer has 512 inline models).
constexpr int max_planes = 65536 - 12;
constexpr int max_nodes = 65536 - 6;
constexpr int max_leafs = 65536 - 1;
constexpr int max_leafbrushes = 65536 - 1;
constexpr int max_brushes = 8192 - 1;
constexpr int max_brushsides = 65536 - 6;
constexpr int max_texinfo = 8192;
constexpr int max_models = 512;
constexpr int max_areas = 256;
constexpr int max_area_portal_records = 1024;
constexpr int max_portal_number = 1023;
constexpr int max_faces = 32767;       // leaf faces are signed 16-bit face numbers
constexpr int max_marksurfaces = 65535; // first leaf face is an unsigned 16-bit index
constexpr int max_surfedges = 256000 - 1;
constexpr int max_vertexes = 65535;    // edges hold unsigned 16-bit vertex numbers
constexpr int max_visibility = 1048576;
constexpr int max_entity_text = 262144 - 1; // the reader appends a NUL
constexpr int max_clusters = 65536;
constexpr int max_lightmap_blocks = 127;
constexpr int lightmap_block_size = 128;
constexpr int max_lightmap_luxels = 868;  // the renderer refuses this many or more
constexpr int max_face_edges = 64;
constexpr double subdivide_texels = 256;  // keeps every lightmap within 17 x 17 luxels
constexpr double coordinate_limit = 4096; // positions travel as 1/8-unit shorts
constexpr double cluster_grid = 512;      // clusters are cells of this grid
constexpr int max_face_styles = 4;        // lightmaps (light styles) a face can have
constexpr int max_light_style = 254;      // 255 ends a face's list of styles
constexpr double default_ambient = 16;    // light everywhere unless worldspawn gives 'ambient'

// ---- vectors, planes, windings -----------------------------------------------

struct vec3 {
    double e[3] = {0, 0, 0};
    double& operator[](int i) { return e[i]; }
    double operator[](int i) const { return e[i]; }
};
inline vec3 make_vec(double x, double y, double z) { vec3 v; v.e[0] = x; v.e[1] = y; v.e[2] = z; return v; }
inline vec3 operator+(const vec3& a, const vec3& b) { return make_vec(a[0] + b[0], a[1] + b[1], a[2] + b[2]); }
inline vec3 operator-(const vec3& a, const vec3& b) { return make_vec(a[0] - b[0], a[1] - b[1], a[2] - b[2]); }
inline vec3 operator*(const vec3& a, double s) { return make_vec(a[0] * s, a[1] * s, a[2] * s); }
inline double dot(const vec3& a, const vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline vec3 cross(const vec3& a, const vec3& b) {
    return make_vec(a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]);
}
inline double length(const vec3& a) { return std::sqrt(dot(a, a)); }

constexpr double on_epsilon = 0.01;

struct plane {
    vec3 normal;
    double dist = 0;
    int type = 0; // 0..2 axial along +x/+y/+z; 3..5 any other, by dominant axis
};
inline double plane_distance(const plane& p, const vec3& v) { return dot(p.normal, v) - p.dist; }

using winding = std::vector<vec3>;

winding base_winding(const plane& p);
// Splits w by p into the parts in front of and behind it; points within
// on_epsilon count for both sides. A winding lying on the plane goes to
// neither side and is reported through `on_plane`.
void split_winding(const winding& w, const plane& p, winding& front, winding& back, bool* on_plane = nullptr,
                   double epsilon = on_epsilon);
// Keeps the part of w behind p (normal . x <= dist).
winding chop_winding(const winding& w, const plane& p, double epsilon = on_epsilon);
double winding_area(const winding& w);
vec3 winding_center(const winding& w);

// A convex cell or brush as its bounding faces: outward plane number and the
// face polygon. Used to split space while building the tree.
struct poly_face {
    int plane_num;
    winding points;
    bool on_root; // lies on the outer box of the tree (the outside of the map)
};
struct polyhedron {
    std::vector<poly_face> faces;
    vec3 mins, maxs;
    bool axial = true; // every face plane is axial: the cell is its bounding box
};

// ---- the plane table -----------------------------------------------------------

// Planes come in pairs: an even number is the canonical orientation (positive
// axial normal, or the largest normal component positive), the following odd
// number is the same plane facing the other way. Nodes use even numbers.
struct plane_table {
    std::vector<plane> planes;
    std::unordered_map<uint64_t, std::vector<int>> buckets;
    int find_or_add(const vec3& normal, double dist); // returns the number of the plane as given
};

// ---- the description -----------------------------------------------------------

struct map_texture {
    std::string name;
    int width = 64, height = 64;
    int line = 0;
    std::string next_frame; // animation chain successor, empty when none
};

enum brush_shape { shape_box, shape_wedge };

struct map_brush {
    vec3 mins, maxs;
    brush_shape shape = shape_box;
    int rise_axis = 0; // wedge: 0 = x, 1 = y
    int rise_sign = 1; // wedge: the top slopes up towards + or - along rise_axis
    std::string texture; // empty: no texture ("-"), nothing drawn
    int32_t contents = CONTENTS_SOLID;
    int32_t surface_flags = 0;
    int32_t value = 0;
    int line = 0;
    int entity = 0; // the entity it belongs to (0 = the world)
};

struct map_entity {
    std::string classname;
    std::vector<std::pair<std::string, std::string>> keys; // in order, classname excluded
    int line = 0;
    bool has_origin = false;
    vec3 origin;
    std::vector<int> brushes;
    int model = -1;       // inline model number given to a brush entity
    int portal_number = 0; // area portal entities: the portal they stand for
};

struct map_description {
    std::string source_name;
    std::vector<map_texture> textures;
    std::vector<map_brush> brushes;
    std::vector<map_entity> entities; // entity 0 is the world
};

// A compile error: the line of the description it belongs to (0 = none).
struct compile_error {
    int line;
    std::string message;
};

bool parse_description(std::string_view text, std::string_view name, map_description& out, compile_error& err);

// ---- the compile ----------------------------------------------------------------

struct build_brush {
    int source;              // index into map_description::brushes
    std::vector<int> sides;  // plane numbers, outward
    std::vector<bool> bevel; // side adds no face (a wedge's bounding-box planes)
    int32_t contents;
    vec3 mins, maxs;
    polyhedron shape;
    bool axial;
    std::vector<int> side_texinfo; // -1: no texture
};

struct build_leaf {
    int32_t contents = 0;
    std::vector<int> brushes; // build brush numbers that contain the leaf's cell
    vec3 mins, maxs;
    bool on_root = false;   // touches the outer box of its tree
    bool box = false;       // bounded by axial planes only: the leaf is its bounding box
    int cluster = -1;
    int area = 0;
    int model = 0;
    std::vector<int> faces; // leaf faces (face numbers)
};

struct build_node {
    int plane_num; // even (canonical) plane number
    int children[2];
    vec3 mins, maxs;
    winding portal; // the node's plane clipped to its cell
    int model = 0;
    std::vector<int> faces;
};

struct build_portal {
    int leafs[2]; // front, back of the plane
    int plane_num;
    winding points;
};

struct build_face {
    int node;
    int plane_num; // the node's plane
    int side;      // 1: faces along the negative normal
    int texinfo;
    winding points; // clockwise seen from the side the face is visible from
    int leaf;       // the leaf it is seen from
    int line;       // source brush line, for errors
    int lightofs = -1;
    uint8_t styles[4] = {0, 255, 255, 255}; // light styles of its lightmaps, 255 ends the list
    int lm_w = 0, lm_h = 0;
    double texmins[2] = {0, 0};
};

struct build_texinfo {
    double vecs[2][4];
    int32_t flags;
    int32_t value;
    std::string texture;
    int next = -1;
};

struct build_model {
    int head_node = 0;
    int first_face = 0, num_faces = 0;
    vec3 mins, maxs;
    std::vector<int> brushes;
};

struct build_area_portal {
    int portal_number;
    int areas[2];
};

struct compile_state {
    map_description desc;
    plane_table planes;
    std::vector<build_brush> brushes;
    std::vector<build_node> nodes;
    std::vector<build_leaf> leafs;
    std::vector<build_portal> portals; // world tree only
    std::vector<build_model> models;
    std::vector<build_face> faces;
    std::vector<build_texinfo> texinfo;
    std::vector<build_area_portal> area_portals;
    int num_areas = 1;
    int num_clusters = 0;
    std::vector<uint8_t> visibility;
    std::vector<uint8_t> lighting;
    bool visibility_computed = false;
    int64_t visible_pairs = 0; // ordered pairs of clusters marked visible, each cluster with itself included
    int lightmap_blocks = 0;
    int lit_faces = 0;
};

// Stages, in order. Each returns false with err set.
bool make_brushes(compile_state& st, compile_error& err);
bool check_moving_brushes(compile_state& st, compile_error& err);
bool build_trees(compile_state& st, compile_error& err);
int point_leaf(const compile_state& st, int head_node, const vec3& p);
bool make_portals(compile_state& st, compile_error& err);
bool fill_outside(compile_state& st, compile_error& err);
bool make_areas(compile_state& st, compile_error& err);
bool make_visibility(compile_state& st, compile_error& err);
bool make_faces(compile_state& st, compile_error& err);
bool light_faces(compile_state& st, compile_error& err);
bool write_bsp(const compile_state& st, std::vector<uint8_t>& out, compile_error& err);

// Polyhedron helpers used by the tree and by the overlap checks.
polyhedron box_polyhedron(const vec3& mins, const vec3& maxs, plane_table& planes, bool on_root);
bool polyhedron_from_planes(const std::vector<int>& plane_nums, const plane_table& planes, polyhedron& out);
void split_polyhedron(const polyhedron& p, int plane_num, const plane_table& planes, polyhedron& front,
                      polyhedron& back);
// Interiors of a brush and a cell overlap (touching does not count).
bool polyhedra_overlap(const polyhedron& a, const build_brush& b, const plane_table& planes);

std::string format_point(const vec3& v);

// Threads for the stages that split into independent pieces: the CPUs the
// process may run on, at most 8.
int worker_count();
// Runs fn(i, thread) for i in 0..count-1 on `threads` threads, item i on
// thread i % threads, so what each thread does never depends on timing.
template <typename Fn> void parallel_for(int count, int threads, Fn fn) {
    threads = std::min(threads, count);
    if (threads <= 1) {
        for (int i = 0; i < count; ++i) fn(i, 0);
        return;
    }
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&fn, t, threads, count] {
            for (int i = t; i < count; i += threads) fn(i, t);
        });
    for (std::thread& th : pool) th.join();
}

// The renderer's lightmap extents of a face: texture minimums and size in
// luxels, from the face's vertices as stored (single precision).
void lightmap_extents(const winding& points, const build_texinfo& tex, double texmins[2], int& w, int& h);
// Packs lightmaps of the given sizes into 128 x 128 blocks the way the
// renderer does; returns the number of blocks, or -1 when one does not fit.
int count_lightmap_blocks(const std::vector<std::pair<int, int>>& sizes);

} // namespace mapc
