// The data set against the way the engine and the client use it: the side
// of a model's triangles that the renderer draws, the vertex normals it
// lights with, the frames and skins the client asks for, and the palette
// entries that the client's effects name.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <numeric>

#include "core/shared.h"
#include "readers.h"

namespace {

const std::map<std::string, bytes>& Pack() {
    static const std::map<std::string, bytes> files = Read_Pack(Read_File(T2_BUILT_PACK));
    return files;
}

const bytes& Member(const std::string& name) {
    auto it = Pack().find(name);
    if (it == Pack().end()) throw format_error("missing member " + name);
    return it->second;
}

bool Ends_With(const std::string& s, const std::string& e) {
    return s.size() >= e.size() && s.compare(s.size() - e.size(), e.size(), e) == 0;
}

using vec = std::array<double, 3>;
vec Sub(vec a, vec b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
vec Cross(vec a, vec b) { return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]}; }
double Dot(vec a, vec b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

// The direction a decoded vertex normal stands for: an index into the
// engine's table for MD2, latitude * 256 + longitude for MD3.
vec Normal_Of(const vertex& v, bool md3) {
    if (!md3) return {byte_dirs[v.normal][0], byte_dirs[v.normal][1], byte_dirs[v.normal][2]};
    const double pi = 3.14159265358979323846;
    double a = (v.normal >> 8) * 2 * pi / 255, b = (v.normal & 255) * 2 * pi / 255;
    return {std::cos(b) * std::sin(a), std::sin(b) * std::sin(a), std::cos(a)};
}

int Find(std::vector<int>& parent, int i) {
    while (parent[size_t(i)] != i) i = parent[size_t(i)] = parent[size_t(parent[size_t(i)])];
    return i;
}

}  // namespace

// The renderer culls faces that are counter-clockwise on screen (as the map
// faces, which run clockwise seen from their visible side), lights vertices
// by their normals and maps the skin through the texture coordinates. So
// every closed part of a model must run clockwise seen from outside, its
// normals must point outwards, and its skin must not come out mirrored.
TEST(DataUse, ModelPartsFaceOutwardsWithOutwardNormalsAndUnmirroredSkins) {
    int models = 0;
    for (const auto& [name, data] : Pack()) {
        bool md3 = Ends_With(name, ".md3");
        if (!md3 && !Ends_With(name, ".md2")) continue;
        SCOPED_TRACE(name);
        models++;
        alias_model m = md3 ? Read_MD3(data) : Read_MD2(data);
        const std::vector<vertex>& frame = m.frames[0];
        auto pos = [&](int i) { return vec{frame[size_t(i)].x, frame[size_t(i)].y, frame[size_t(i)].z}; };
        // Parts: vertices joined by triangles, and vertices at one position
        // (the seams and poles of a sphere repeat their vertices).
        std::vector<int> parent(size_t(m.num_verts));
        std::iota(parent.begin(), parent.end(), 0);
        std::map<std::array<float, 3>, int> at;
        for (int i = 0; i < m.num_verts; i++) {
            auto [it, fresh] = at.emplace(std::array<float, 3>{frame[size_t(i)].x, frame[size_t(i)].y, frame[size_t(i)].z}, i);
            if (!fresh) parent[size_t(Find(parent, i))] = Find(parent, it->second);
        }
        for (const auto& t : m.tris)
            for (int k = 1; k < 3; k++) parent[size_t(Find(parent, t[size_t(k)]))] = Find(parent, t[0]);
        // Signed volume of each part: negative when its triangles run
        // clockwise seen from outside.
        std::map<int, double> volume;
        std::map<int, vec> centre;
        std::map<int, int> count;
        for (int i = 0; i < m.num_verts; i++) {
            int p = Find(parent, i);
            vec c = centre[p], q = pos(i);
            centre[p] = {c[0] + q[0], c[1] + q[1], c[2] + q[2]};
            count[p]++;
        }
        for (auto& [p, c] : centre) c = {c[0] / count[p], c[1] / count[p], c[2] / count[p]};
        for (size_t t = 0; t < m.tris.size(); t++) {
            const auto& tri = m.tris[t];
            int p = Find(parent, tri[0]);
            vec a = Sub(pos(tri[0]), centre[p]), b = Sub(pos(tri[1]), centre[p]), c = Sub(pos(tri[2]), centre[p]);
            volume[p] += Dot(a, Cross(b, c)) / 6;
            // Texture space, t downwards like the picture's rows: a
            // triangle that runs clockwise seen from outside must run
            // clockwise on the skin too, or the skin shows mirrored.
            const auto& s0 = md3 ? m.st[size_t(tri[0])] : m.st[t * 3];
            const auto& s1 = md3 ? m.st[size_t(tri[1])] : m.st[t * 3 + 1];
            const auto& s2 = md3 ? m.st[size_t(tri[2])] : m.st[t * 3 + 2];
            double skin_area = (s1[0] - s0[0]) * (s2[1] - s0[1]) - (s2[0] - s0[0]) * (s1[1] - s0[1]);
            vec n = Cross(Sub(b, a), Sub(c, a));
            if (Dot(n, n) > 1e-6 && std::fabs(skin_area) > 1e-9) {
                EXPECT_GT(skin_area, 0) << "triangle " << t << " has a mirrored skin";
            }
        }
        for (const auto& [p, v] : volume) EXPECT_LT(v, 0) << "part of vertex " << p << " is inside out";
        std::vector<bool> used(size_t(m.num_verts));
        for (const auto& t : m.tris)
            for (int i : t) used[size_t(i)] = true;
        for (int i = 0; i < m.num_verts; i++) {
            if (!used[size_t(i)]) continue;  // never drawn
            vec out = Sub(pos(i), centre[Find(parent, i)]);
            EXPECT_GT(Dot(Normal_Of(frame[size_t(i)], md3), out), 0) << "vertex " << i << " normal points inwards";
        }
    }
    EXPECT_GT(models, 10);
}

// Every frame the game and the client draw a model with exists: a frame past
// the model's last is drawn as frame 0 instead.
TEST(DataUse, ModelsHoldEveryFrameTheyAreDrawnWith) {
    struct use {
        const char* model;
        int highest_frame;  // the highest frame number drawn
        const char* by;
    };
    const use uses[] = {
        {"players/male/tris.md2", 27, "the death animation, frames 22 to 27"},
        {"players/female/tris.md2", 27, "the death animation"},
        {"players/male/weapon.md2", 27, "the visible weapon follows the player's frames"},
        {"players/female/weapon.md2", 27, "the visible weapon follows the player's frames"},
        {"models/weapons/v_rifle/tris.md2", 7, "firing, gun frames 4 to 7"},
        {"models/weapons/v_launcher/tris.md2", 7, "firing, gun frames 4 to 7"},
        {"models/objects/explode/tris.md2", 3, "blaster impacts, 4 frames"},
        {"models/objects/smoke/tris.md2", 3, "smoke, 4 frames"},
        {"models/objects/flash/tris.md2", 1, "flash, 2 frames"},
        {"models/objects/r_explode/tris.md2", 29, "rocket explosions from frame 0 or 15, 15 frames"},
        {"models/objects/r_explode/tris.md2", 48, "grenade explosions from frame 30, 19 frames"},
    };
    for (const use& u : uses) {
        alias_model m = Read_MD2(Member(u.model));
        EXPECT_GT(int(m.frames.size()), u.highest_frame) << u.model << ": " << u.by;
    }
}

// The client's effects name palette entries by number; their colours must be
// what the effect describes.
TEST(DataUse, PaletteEntriesNamedByTheClientHaveTheirColours) {
    const std::vector<uint8_t>& pal = Read_PCX(Member("pics/colormap.pcx")).palette;
    ASSERT_EQ(pal.size(), 768u);
    enum hue { RED, YELLOW, BLUEISH };
    struct entry {
        int first, last;
        hue colour;
        const char* used_for;
    };
    const entry entries[] = {
        {232, 239, RED, "blood"},
        {224, 231, YELLOW, "sparks"},
        {242, 242, RED, "the red flag's trail, dropped packets in the lag meter"},
        {115, 115, BLUEISH, "the blue flag's trail"},
    };
    for (const entry& e : entries)
        for (int i = e.first; i <= e.last; i++) {
            int r = pal[size_t(i) * 3], g = pal[size_t(i) * 3 + 1], b = pal[size_t(i) * 3 + 2];
            SCOPED_TRACE(std::to_string(i) + " (" + e.used_for + "): " + std::to_string(r) + ", " +
                         std::to_string(g) + ", " + std::to_string(b));
            switch (e.colour) {
                case RED:
                    EXPECT_GT(r, 2 * g);
                    EXPECT_GT(r, 2 * b);
                    break;
                case YELLOW:
                    EXPECT_GT(r, 150);
                    EXPECT_GT(g, 60);
                    EXPECT_LT(b, g);
                    break;
                case BLUEISH:
                    EXPECT_GT(b, r);
                    break;
            }
        }
}
