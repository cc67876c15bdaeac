// Drawn faces: texture mapping, visible fragments of brush sides, subdivision
// for lightmaps, and the lighting of every face from the map's lights.
#include "mapc_internal.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <tuple>

namespace mapc {

namespace {

// Turns brush sides into drawn faces and then computes their lightmaps, with compile_state
// carrying everything between the steps. make_faces gives each side a texture mapping, pushes its
// polygon down the node tree, keeps the fragments that border something less visible, cuts and
// snaps them, and links the sorted result to nodes, leafs and models. light_faces works on that
// finished face list, so it has to run afterwards. Both return false on failure, with the line and
// message in compile_error.
int dominant_axis(const vec3& n) {
    // The comparison is strict, so a tie goes to the earlier axis: a normal of (0.7, 0.7, 0) gives
    // 0.
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(n[i]) > std::fabs(n[axis])) axis = i;
    return axis;
}

// One texel per unit, projected along the face's dominant axis.
void projection(int axis, double vecs[2][4]) {
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4; ++k) vecs[i][k] = 0;
    // The second row is negative, so t grows as y or z falls. On a floor the point (10, 20, 5)
    // maps to s = 10, t = -20.
    if (axis == 2) { vecs[0][0] = 1; vecs[1][1] = -1; }
    else if (axis == 0) { vecs[0][1] = 1; vecs[1][2] = -1; }
    else { vecs[0][0] = 1; vecs[1][2] = -1; }
}

// Hands out indices into st.texinfo and reuses one when the name, axis, flags and value all match.
struct texinfo_maker {
    compile_state& st;
    std::map<std::tuple<std::string, int, int32_t, int32_t>, int> known;

    // Null means the map does not describe the texture, which get treats as not animated.
    const map_texture* texture(const std::string& name) {
        for (const map_texture& t : st.desc.textures)
            if (t.name == name) return &t;
        return nullptr;
    }

    // Follows the animation chain recursively, so asking for one frame also creates the frames
    // after it.
    int get(const std::string& name, int axis, int32_t flags, int32_t value) {
        auto key = std::make_tuple(name, axis, flags, value);
        auto it = known.find(key);
        if (it != known.end()) return it->second;
        int index = static_cast<int>(st.texinfo.size());
        build_texinfo ti;
        projection(axis, ti.vecs);
        ti.flags = flags;
        ti.value = value;
        ti.texture = name;
        st.texinfo.push_back(ti);
        // The index has to be recorded before the recursion. In a chain a, b, a the second request
        // for a then finds its entry and closes the loop instead of recursing without end.
        known.emplace(key, index);
        const map_texture* t = texture(name);
        if (t && !t->next_frame.empty()) {
            int next = get(t->next_frame, axis, flags, value);
            // The entry is looked up again by index because the recursive call may have grown the
            // vector and moved its elements.
            st.texinfo[index].next = next;
        }
        return index;
    }
};

// The tests run from strongest to weakest, so contents with several bits take the highest rank:
// solid with water gives 5.
int visibility_rank(int32_t contents) {
    if (contents & CONTENTS_SOLID) return 5;
    if (contents & CONTENTS_WINDOW) return 4;
    if (contents & CONTENTS_LAVA) return 3;
    if (contents & CONTENTS_SLIME) return 2;
    if (contents & CONTENTS_WATER) return 1;
    return 0;
}

struct fragment {
    winding points;
    int leaf;
    int owner; // the node on whose plane the fragment lies
};

// Pushes a polygon down the tree and collects the pieces that end in leafs. A child of zero or
// more is a node, a negative one is leaf -1 - child, so -3 means leaf 2. The owner stays -1 until
// the polygon meets a node whose plane it lies on.
void push_face(const compile_state& st, int child, const winding& w, const vec3& normal, int owner,
               std::vector<fragment>& out) {
    if (child < 0) {
        // A piece that never lay on a node plane has no node to be stored under and is dropped, as
        // are slivers of 0.01 square units or less.
        if (owner >= 0 && winding_area(w) > 0.01) out.push_back({w, -1 - child, owner});
        return;
    }
    const build_node& node = st.nodes[child];
    const plane& pl = st.planes.planes[node.plane_num];
    winding front, back;
    bool on = false;
    split_winding(w, pl, front, back, &on);
    if (on) {
        // A polygon on the plane goes whole to the side its normal points to, and this node
        // becomes the owner, replacing an earlier one.
        push_face(st, node.children[dot(normal, pl.normal) > 0 ? 0 : 1], w, normal, child, out);
        return;
    }
    if (!front.empty()) push_face(st, node.children[0], front, normal, owner, out);
    if (!back.empty()) push_face(st, node.children[1], back, normal, owner, out);
}

// Cuts a face so that it spans at most 256 texels along each texture axis.
void subdivide(const winding& w, const build_texinfo& tex, std::vector<winding>& out) {
    // Each cut starts over with both halves, so a piece is stored only once neither axis needs
    // cutting.
    for (int axis = 0; axis < 2; ++axis) {
        vec3 u = make_vec(tex.vecs[axis][0], tex.vecs[axis][1], tex.vecs[axis][2]);
        double lo = 1e30, hi = -1e30;
        for (const vec3& v : w) {
            double s = dot(u, v) + tex.vecs[axis][3];
            lo = std::min(lo, s);
            hi = std::max(hi, s);
        }
        // The first texel line clearly above lo: a line within on_epsilon
        // of lo would leave the whole face on one side, and cutting it again
        // would recurse for ever.
        double cut = (std::floor((lo + on_epsilon) / subdivide_texels) + 1) * subdivide_texels;
        // Taking a step of 100 for illustration, a face from 0 to 250 is cut at 100, and its front
        // part again at 200, giving three pieces.
        if (cut < hi - on_epsilon) {
            plane p;
            p.normal = u;
            // Texel position is dot(u, v) plus the offset, so the offset is taken off to get the
            // plane distance. This relies on u having unit length, as projection makes it.
            p.dist = cut - tex.vecs[axis][3];
            winding front, back;
            split_winding(w, p, front, back);
            if (!back.empty()) subdivide(back, tex, out);
            if (!front.empty()) subdivide(front, tex, out);
            return;
        }
    }
    out.push_back(w);
}

// Removes small errors left by clipping: 63.9995 becomes 64, while 63.99 is kept as it is.
double snap(double v) {
    double r = std::round(v);
    return std::fabs(v - r) < 0.001 ? r : v;
}

} // namespace

// Finds the lightmap's origin and size in samples 16 texels apart. Coordinates and mapping are
// rounded to float first and then multiplied in double, so the result depends on the
// single-precision values. An exact double calculation could round to a different size at a
// multiple of 16.
void lightmap_extents(const winding& points, const build_texinfo& tex, double texmins[2], int& w, int& h) {
    int sizes[2];
    for (int j = 0; j < 2; ++j) {
        double lo = 999999, hi = -99999;
        for (const vec3& p : points) {
            double v = static_cast<double>(static_cast<float>(p[0])) * static_cast<float>(tex.vecs[j][0]) +
                       static_cast<double>(static_cast<float>(p[1])) * static_cast<float>(tex.vecs[j][1]) +
                       static_cast<double>(static_cast<float>(p[2])) * static_cast<float>(tex.vecs[j][2]) +
                       static_cast<float>(tex.vecs[j][3]);
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        // A span from 10 to 50 gives bmin 0 and bmax 4, so the origin is 0 and there are 5
        // samples, one at each end included. A low edge of -20 rounds down to -32.
        double bmin = std::floor(lo / 16), bmax = std::ceil(hi / 16);
        texmins[j] = bmin * 16;
        sizes[j] = static_cast<int>(bmax - bmin) + 1;
    }
    w = sizes[0];
    h = sizes[1];
}

bool make_faces(compile_state& st, compile_error& err) {
    texinfo_maker tm{st, {}};
    // Texture info 0 can never follow in an animation, so it is taken by a
    // texture that is not animated.
    for (const map_brush& b : st.desc.brushes) {
        const map_texture* t = b.texture.empty() ? nullptr : tm.texture(b.texture);
        if (t && t->next_frame.empty()) {
            // The entry is made for axis 2 whether or not a face will use it, since its purpose is
            // to occupy index 0.
            tm.get(b.texture, 2, b.surface_flags, b.value);
            break;
        }
    }
    // Two failures are told apart here: textured brushes exist but none qualified, or no brush has
    // a texture. The comma expressions fill err and then yield false.
    if (st.texinfo.empty()) {
        for (const map_brush& b : st.desc.brushes)
            if (!b.texture.empty())
                return err.line = b.line, err.message = "the map needs at least one texture that is not animated", false;
        return err.line = 1, err.message = "the map has no textured brush", false;
    }

    std::vector<build_face> faces;
    for (size_t m = 0; m < st.models.size(); ++m) {
        for (int bi : st.models[m].brushes) {
            build_brush& b = st.brushes[bi];
            const map_brush& mb = st.desc.brushes[b.source];
            // Mappings are filled in before the skip below, so textured clip and nodraw brushes
            // have them too. Sides of an untextured brush keep -1.
            b.side_texinfo.assign(b.sides.size(), -1);
            if (!mb.texture.empty())
                for (size_t s = 0; s < b.sides.size(); ++s)
                    b.side_texinfo[s] = tm.get(mb.texture, dominant_axis(st.planes.planes[b.sides[s]].normal),
                                               mb.surface_flags, mb.value);
            if (mb.texture.empty() || (mb.surface_flags & SURF_NODRAW) ||
                (b.contents & (CONTENTS_PLAYERCLIP | CONTENTS_MONSTERCLIP | CONTENTS_AREAPORTAL)))
                continue;
            int rank = visibility_rank(b.contents);
            bool see_through = !(b.contents & CONTENTS_SOLID);
            for (size_t s = 0; s < b.sides.size(); ++s) {
                if (b.bevel[s]) continue;
                const winding* side_points = nullptr;
                for (const poly_face& f : b.shape.faces)
                    if (f.plane_num == b.sides[s]) side_points = &f.points;
                // A side with no polygon in the brush's shape has nothing to draw.
                if (!side_points) continue;
                const plane& side_plane = st.planes.planes[b.sides[s]];
                std::vector<fragment> frags;
                push_face(st, st.models[m].head_node, *side_points, side_plane.normal, -1, frags);
                for (const fragment& fr : frags) {
                    // A fragment is drawn only where the leaf in front ranks lower. Water (1)
                    // against empty space (0) is kept, while water against water or against solid
                    // (5) is dropped, so shared inner surfaces disappear.
                    if (visibility_rank(st.leafs[fr.leaf].contents) >= rank) continue;
                    const build_node& owner = st.nodes[fr.owner];
                    // The face is stored on the node's plane, which may point the other way from
                    // the brush side, and f.side records which of the two holds.
                    bool along = dot(side_plane.normal, st.planes.planes[owner.plane_num].normal) > 0;
                    build_face f;
                    f.node = fr.owner;
                    f.plane_num = owner.plane_num;
                    f.side = along ? 0 : 1;
                    f.texinfo = b.side_texinfo[s];
                    f.points = fr.points;
                    f.leaf = fr.leaf;
                    f.line = mb.line;
                    faces.push_back(f);
                    if (!see_through) continue;
                    // Liquids and windows are seen from inside too.
                    std::vector<fragment> inside;
                    // The same polygon goes down the opposite child with its normal reversed. The
                    // owner is passed in from the start because the fragment already lies on that
                    // node's plane.
                    push_face(st, owner.children[along ? 1 : 0], fr.points, side_plane.normal * -1.0, fr.owner, inside);
                    for (const fragment& in : inside) {
                        if (st.leafs[in.leaf].contents & CONTENTS_SOLID) continue;
                        build_face g = f;
                        g.side = 1 - f.side;
                        // dominant_axis ignores the sign of the normal, so the key matches that of
                        // the outer face and both share one mapping.
                        g.texinfo = tm.get(mb.texture, dominant_axis(side_plane.normal), mb.surface_flags, mb.value);
                        // The points are reversed so that the winding order fits a face seen from
                        // the other side.
                        g.points.assign(in.points.rbegin(), in.points.rend());
                        g.leaf = in.leaf;
                        faces.push_back(g);
                    }
                }
            }
        }
    }
    // The limit is tested once here because the code below adds no further mappings.
    if (st.texinfo.size() > static_cast<size_t>(max_texinfo))
        return err.line = 1, err.message = "too many texture mappings (at most " + std::to_string(max_texinfo) + ")", false;

    // Subdivide, snap vertices to the grid where they are meant to be on it.
    for (build_face& f : faces) {
        std::vector<winding> parts;
        subdivide(f.points, st.texinfo[f.texinfo], parts);
        for (winding& w : parts) {
            // Snapping comes after the cuts because they create new vertices too.
            for (vec3& v : w)
                for (int k = 0; k < 3; ++k) v[k] = snap(v[k]);
            // Cutting can add vertices, so the edge limit is tested on the finished pieces.
            if (w.size() > static_cast<size_t>(max_face_edges))
                return err.line = f.line, err.message = "a face has too many edges", false;
            build_face g = f;
            g.points = std::move(w);
            st.faces.push_back(std::move(g));
            if (st.faces.size() > static_cast<size_t>(max_faces))
                return err.line = f.line, err.message = "too many faces (at most " + std::to_string(max_faces) + "): simplify the map", false;
        }
    }
    // Faces are stored by node so that each node's faces form one run.
    std::stable_sort(st.faces.begin(), st.faces.end(), [](const build_face& a, const build_face& b) { return a.node < b.node; });
    // These indices are valid only because the sort is done: reordering st.faces later would break
    // the lists of nodes and leafs.
    for (size_t i = 0; i < st.faces.size(); ++i) {
        st.nodes[st.faces[i].node].faces.push_back(static_cast<int>(i));
        st.leafs[st.faces[i].leaf].faces.push_back(static_cast<int>(i));
    }
    for (size_t m = 0; m < st.models.size(); ++m) {
        int first_node = st.models[m].head_node;
        // A model's nodes run from its head node up to the next model's, so models must be stored
        // in node order. With heads 0 and 10 and faces on nodes 2, 5 and 11, the first model gets
        // faces 0 to 1 and the second gets face 2.
        int end_node = m + 1 < st.models.size() ? st.models[m + 1].head_node : static_cast<int>(st.nodes.size());
        int first = -1, count = 0;
        for (size_t i = 0; i < st.faces.size(); ++i)
            if (st.faces[i].node >= first_node && st.faces[i].node < end_node) {
                if (first < 0) first = static_cast<int>(i);
                ++count;
            }
        // A model without faces gets first 0 and count 0 rather than -1.
        st.models[m].first_face = first < 0 ? 0 : first;
        st.models[m].num_faces = count;
    }
    return true;
}

// ---- lighting --------------------------------------------------------------------

namespace {

// The intensity is also the light's reach in units: at that distance its contribution has fallen
// to zero.
struct light_source {
    vec3 origin;
    double intensity;
    vec3 color;
};

// Succeeds only if the text holds exactly count numbers separated by spaces or tabs, so "1 2"
// fails for three, and so does trailing text. On failure out may be partly written.
bool parse_numbers(const std::string& text, double* out, int count) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < count; ++i) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        // std::from_chars does not accept a leading plus sign, so it is stepped over here.
        if (p < end && *p == '+') ++p;
        auto r = std::from_chars(p, end, out[i]);
        // std::from_chars also reads "inf" and "nan", which later range tests could let through,
        // hence the finite check.
        if (r.ec != std::errc() || !std::isfinite(out[i])) return false;
        p = r.ptr;
    }
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p == end;
}

// True when the segment from a to b crosses no solid leaf of the world.
bool clear_line(const compile_state& st, int child, const vec3& a, const vec3& b) {
    // An empty space or liquid leaf lets light pass, so only solid blocks it.
    if (child < 0) return !(st.leafs[-1 - child].contents & CONTENTS_SOLID);
    const build_node& node = st.nodes[child];
    const plane& pl = st.planes.planes[node.plane_num];
    double da = plane_distance(pl, a), db = plane_distance(pl, b);
    if (da >= 0 && db >= 0) return clear_line(st, node.children[0], a, b);
    if (da < 0 && db < 0) return clear_line(st, node.children[1], a, b);
    // The distances have opposite signs here, so the divisor is never zero. With da = 3 and db =
    // -1 the crossing lies at 0.75 of the way from a to b.
    vec3 mid = a + (b - a) * (da / (da - db));
    int near = da >= 0 ? 0 : 1;
    // The half nearer to a is tested first, and a blocked half ends the search.
    return clear_line(st, node.children[near], a, mid) && clear_line(st, node.children[near ^ 1], mid, b);
}

// Solves u.p = s, v.p = t, n.p = d for p.
vec3 solve_point(const vec3& u, const vec3& v, const vec3& n, double s, double t, double d) {
    // This is Cramer's rule with cross products. The three vectors must not lie in one plane,
    // which holds because the face was projected along an axis where its normal is not zero.
    double det = dot(u, cross(v, n));
    vec3 p = (cross(v, n) * s + cross(n, u) * t + cross(u, v) * d) * (1.0 / det);
    return p;
}

} // namespace

// Measures a lightmap for each face that takes one and, if the map has light, fills it with three
// bytes per sample. The block count comes last, from the sizes gathered on the way.
bool light_faces(compile_state& st, compile_error& err) {
    std::vector<light_source> lights;
    double ambient = 0;
    bool have_ambient = false;
    for (const auto& [key, value] : st.desc.entities[0].keys)
        if (key == "ambient") {
            if (!parse_numbers(value, &ambient, 1) || ambient < 0 || ambient > 255)
                return err.line = st.desc.entities[0].line, err.message = "worldspawn: ambient must be a number from 0 to 255", false;
            // An explicit ambient of 0 still counts, so such a map gets black lightmaps rather
            // than none.
            have_ambient = true;
        }
    for (const map_entity& e : st.desc.entities) {
        if (e.classname != "light") continue;
        light_source l;
        l.origin = e.origin;
        // A light without keys of its own is white with a reach of 300.
        l.intensity = 300;
        l.color = make_vec(1, 1, 1);
        for (const auto& [key, value] : e.keys) {
            if (key == "light" && (!parse_numbers(value, &l.intensity, 1) || l.intensity <= 0 || l.intensity > 10000))
                return err.line = e.line, err.message = "light: 'light' must be a number from 1 to 10000", false;
            if (key == "_color") {
                double c[3];
                if (!parse_numbers(value, c, 3) || c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] > 255 || c[1] > 255 || c[2] > 255)
                    return err.line = e.line, err.message = "light: '_color' must be three numbers from 0 to 1 (or 0 to 255)", false;
                // One component above 1 makes all three count as 0 to 255, so "255 128 0" becomes
                // about (1, 0.5, 0), while "1 1 1" stays full white.
                double scale = (c[0] > 1 || c[1] > 1 || c[2] > 1) ? 1.0 / 255 : 1.0;
                l.color = make_vec(c[0] * scale, c[1] * scale, c[2] * scale);
            }
        }
        lights.push_back(l);
    }
    bool lit = !lights.empty() || have_ambient;

    std::vector<std::pair<int, int>> sizes;
    for (build_face& f : st.faces) {
        const build_texinfo& tex = st.texinfo[f.texinfo];
        if (tex.flags & SURF_NO_LIGHTMAP) continue;
        lightmap_extents(f.points, tex, f.texmins, f.lm_w, f.lm_h);
        if (f.lm_w > lightmap_block_size || f.lm_h > lightmap_block_size || f.lm_w * f.lm_h >= max_lightmap_luxels)
            return err.line = f.line, err.message = "internal error: a face's lightmap is too large", false;
        sizes.emplace_back(f.lm_w, f.lm_h);
        ++st.lit_faces;
        // Without any light the face has still been measured and counted, but no samples are
        // stored and lightofs is left alone.
        if (!lit) continue;
        vec3 u = make_vec(tex.vecs[0][0], tex.vecs[0][1], tex.vecs[0][2]);
        vec3 v = make_vec(tex.vecs[1][0], tex.vecs[1][1], tex.vecs[1][2]);
        vec3 n = st.planes.planes[f.plane_num].normal;
        double d = st.planes.planes[f.plane_num].dist;
        // Normal and distance are negated together, which describes the same plane seen from the
        // back.
        if (f.side) { n = n * -1.0; d = -d; }
        double lo[2] = {1e30, 1e30}, hi[2] = {-1e30, -1e30};
        for (const vec3& p : f.points)
            for (int j = 0; j < 2; ++j) {
                double s = dot(j ? v : u, p) + tex.vecs[j][3];
                lo[j] = std::min(lo[j], s);
                hi[j] = std::max(hi[j], s);
            }
        f.lightofs = static_cast<int>(st.lighting.size());
        // The test comes before the samples are added, and the cast to size_t keeps the product
        // from being computed in int.
        if (st.lighting.size() + static_cast<size_t>(f.lm_w) * f.lm_h * 3 > 64u * 1024 * 1024)
            return err.line = f.line, err.message = "too much lighting data", false;
        for (int j = 0; j < f.lm_h; ++j)
            for (int i = 0; i < f.lm_w; ++i) {
                // The sample grid reaches past the face, so samples are pulled back onto its texel
                // range. For a span from 10 to 50 the positions 0, 16, 32, 48, 64 become 10, 16,
                // 32, 48, 50.
                double s = std::clamp(f.texmins[0] + 16.0 * i, lo[0], hi[0]);
                double t = std::clamp(f.texmins[1] + 16.0 * j, lo[1], hi[1]);
                // The point is lifted one unit off the surface so that the line to the light does
                // not start on the face's own plane, where rounding could put it in the solid
                // behind.
                vec3 p = solve_point(u, v, n, s - tex.vecs[0][3], t - tex.vecs[1][3], d) + n * 1.0;
                vec3 sum = make_vec(ambient, ambient, ambient);
                for (const light_source& l : lights) {
                    vec3 to = l.origin - p;
                    double dist = length(to);
                    if (dist >= l.intensity) continue;
                    // This is the cosine of the angle to the light. A light practically at the
                    // sample would divide by zero, so it counts as facing straight on.
                    double facing = dist > 0.001 ? dot(n, to) / dist : 1;
                    if (facing <= 0) continue;
                    // The walk through the tree is the costliest test, so it follows the cheap
                    // ones for distance and facing.
                    if (!clear_line(st, 0, p, l.origin)) continue;
                    // Light falls off linearly: intensity 300 at distance 100 with facing 0.5 adds
                    // 100 per full colour channel.
                    double amount = (l.intensity - dist) * facing;
                    sum = sum + l.color * amount;
                }
                // Channels are clamped one by one after summing, so a total of 300 is stored as
                // 255.
                for (int k = 0; k < 3; ++k)
                    st.lighting.push_back(static_cast<uint8_t>(std::clamp(std::lround(sum[k]), 0L, 255L)));
            }
    }
    st.lightmap_blocks = count_lightmap_blocks(sizes);
    // A negative count is treated as a failure to fit and reported with the same message.
    if (st.lightmap_blocks < 0 || st.lightmap_blocks > max_lightmap_blocks)
        return err.line = 1, err.message = "the faces' lightmaps need more than " + std::to_string(max_lightmap_blocks) +
                                          " blocks of 128 x 128: simplify the map", false;
    return true;
}

} // namespace mapc
