// Drawn faces: texture mapping, visible fragments of brush sides, and
// subdivision for lightmaps.
#include "mapc_internal.h"

#include <algorithm>
#include <map>
#include <tuple>

namespace mapc {

namespace {

// Only magnitude counts, so a side and the side facing the other way get the same axis and
// therefore the same texture projection. On a tie the lower axis wins, because the comparison is
// strict: (0.7, 0.7, 0) gives 0.
int dominant_axis(const vec3& n) {
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(n[i]) > std::fabs(n[axis])) axis = i;
    return axis;
}

// One texel per unit, projected along the face's dominant axis.
void projection(int axis, double vecs[2][4]) {
    // The fourth column stays 0, so textures are aligned to the world origin and not to the brush.
    for (int i = 0; i < 2; ++i)
        for (int k = 0; k < 4; ++k) vecs[i][k] = 0;
    if (axis == 2) { vecs[0][0] = 1; vecs[1][1] = -1; }
    else if (axis == 0) { vecs[0][1] = 1; vecs[1][2] = -1; }
    else { vecs[0][0] = 1; vecs[1][2] = -1; }
}

// Hands out indices into st.texinfo and keeps one entry for each combination of texture name,
// axis, flags and value. The known map mirrors that vector, so entries added to it by another
// route would not be found here and would be duplicated.
struct texinfo_maker {
    compile_state& st;
    std::map<std::tuple<std::string, int, int32_t, int32_t>, int> known;

    const map_texture* texture(const std::string& name) {
        for (const map_texture& t : st.desc.textures)
            if (t.name == name) return &t;
        return nullptr;
    }

    // Follows the texture's animation chain by calling itself for the next frame. The new entry
    // goes into known before that call, which is what ends a looping chain: with A followed by B
    // and B by A, get(A) takes index 0, get(B) takes 1, the inner get(A) finds 0, and the links
    // become 1 to 0 and 0 to 1.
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
        known.emplace(key, index);
        const map_texture* t = texture(name);
        if (t && !t->next_frame.empty()) {
            // The recursive call may grow st.texinfo and move its elements, so the entry is
            // reached by index afterwards and no reference to it is held across the call.
            int next = get(t->next_frame, axis, flags, value);
            st.texinfo[index].next = next;
        }
        return index;
    }
};

// The first match wins, so contents with both window and water rank 4. make_faces draws a side
// only where the leaf in front ranks lower than the brush, which means a brush of rank 0 gets no
// faces.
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

// Filters a winding down the tree and collects the pieces that reach leafs. A negative child is a
// leaf stored as -1 - index, so -1 is leaf 0. The owner starts at -1 and is set when the winding
// lies on a node's plane; a piece that reaches a leaf without an owner, or with an area of 0.01 or
// less, is dropped.
void push_face(const compile_state& st, int child, const winding& w, const vec3& normal, int owner,
               std::vector<fragment>& out) {
    if (child < 0) {
        if (owner >= 0 && winding_area(w) > 0.01) out.push_back({w, -1 - child, owner});
        return;
    }
    const build_node& node = st.nodes[child];
    const plane& pl = st.planes.planes[node.plane_num];
    winding front, back;
    bool on = false;
    split_winding(w, pl, front, back, &on);
    if (on) {
        // A winding on the node's plane is not cut. It goes whole to the child its normal points
        // into, since that is the space from which it is seen, and this node becomes its owner.
        push_face(st, node.children[dot(normal, pl.normal) > 0 ? 0 : 1], w, normal, child, out);
        return;
    }
    if (!front.empty()) push_face(st, node.children[0], front, normal, owner, out);
    if (!back.empty()) push_face(st, node.children[1], back, normal, owner, out);
}

// Cuts a face so that it spans at most 256 texels along each texture axis.
void subdivide(const winding& w, const build_texinfo& tex, std::vector<winding>& out) {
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
        if (cut < hi - on_epsilon) {
            // The texture axes made by projection() have length 1, so distances to this plane are
            // in texels and on_epsilon means the same here as in the test above. The offset is
            // taken off because the plane is in world space while cut is in texture space.
            plane p;
            p.normal = u;
            p.dist = cut - tex.vecs[axis][3];
            winding front, back;
            split_winding(w, p, front, back);
            if (!back.empty()) subdivide(back, tex, out);
            if (!front.empty()) subdivide(front, tex, out);
            // Both pieces have already been through both axes in their own calls, so only windings
            // that need no further cut reach the push at the end.
            return;
        }
    }
    out.push_back(w);
}

// Pulls a coordinate to a whole number only when it is within 0.001 of it: 63.9995 becomes 64,
// while 63.99 is left alone.
double snap(double v) {
    double r = std::round(v);
    return std::fabs(v - r) < 0.001 ? r : v;
}

} // namespace

// Finds the lightmap's origin and size in samples 16 texels apart, rounding outwards so that the
// samples enclose the face. With texels from 10 to 50 the bounds are 0 and 4, giving texmins 0 and
// a size of 5. Inputs are rounded to float first, which can decide the size when an edge lies
// close to a multiple of 16.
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
        double bmin = std::floor(lo / 16), bmax = std::ceil(hi / 16);
        texmins[j] = bmin * 16;
        sizes[j] = static_cast<int>(bmax - bmin) + 1;
    }
    w = sizes[0];
    h = sizes[1];
}

// Needs the finished tree, leafs and models. It fills st.texinfo, clips each brush side against
// its model's tree, cuts the visible pieces to size, and then sorts them and records them in
// nodes, leafs and models. Errors return through a comma expression whose last operand, false, is
// the result.
bool make_faces(compile_state& st, compile_error& err) {
    texinfo_maker tm{st, {}};
    // Texture info 0 can never follow in an animation, so it is taken by a
    // texture that is not animated.
    for (const map_brush& b : st.desc.brushes) {
        const map_texture* t = b.texture.empty() ? nullptr : tm.texture(b.texture);
        if (t && t->next_frame.empty()) {
            tm.get(b.texture, 2, b.surface_flags, b.value);
            break;
        }
    }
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
            // Sides of an untextured brush keep -1. Textured brushes get their indices before the
            // test below, so sides that are never drawn, such as those of clip brushes, still
            // carry their flags and value.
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
                // A side whose plane was clipped away completely has no polygon in the brush's
                // shape and so nothing to draw.
                if (!side_points) continue;
                const plane& side_plane = st.planes.planes[b.sides[s]];
                std::vector<fragment> frags;
                push_face(st, st.models[m].head_node, *side_points, side_plane.normal, -1, frags);
                for (const fragment& fr : frags) {
                    // A water brush (rank 1) is drawn against an empty leaf (0) but not against
                    // water (1) or solid (5), so touching brushes of one liquid show no wall
                    // between them.
                    if (visibility_rank(st.leafs[fr.leaf].contents) >= rank) continue;
                    const build_node& owner = st.nodes[fr.owner];
                    // The face takes the node's plane, which may point the opposite way to the
                    // brush side. The side field records that, and light_face turns the normal
                    // round when it is 1.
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
                    // Starts in the child behind the face with the normal reversed. The owner is
                    // passed in already set, as these pieces lie on that node's plane and would
                    // otherwise be dropped at the leafs.
                    push_face(st, owner.children[along ? 1 : 0], fr.points, side_plane.normal * -1.0, fr.owner, inside);
                    for (const fragment& in : inside) {
                        if (st.leafs[in.leaf].contents & CONTENTS_SOLID) continue;
                        build_face g = f;
                        g.side = 1 - f.side;
                        g.texinfo = tm.get(mb.texture, dominant_axis(side_plane.normal), mb.surface_flags, mb.value);
                        // Reversing the points keeps them clockwise when seen from the side the
                        // new face looks towards.
                        g.points.assign(in.points.rbegin(), in.points.rend());
                        g.leaf = in.leaf;
                        faces.push_back(g);
                    }
                }
            }
        }
    }
    if (st.texinfo.size() > static_cast<size_t>(max_texinfo))
        return err.line = 1, err.message = "too many texture mappings (at most " + std::to_string(max_texinfo) + ")", false;

    // Subdivide, snap vertices to the grid where they are meant to be on it.
    for (build_face& f : faces) {
        std::vector<winding> parts;
        subdivide(f.points, st.texinfo[f.texinfo], parts);
        for (winding& w : parts) {
            for (vec3& v : w)
                for (int k = 0; k < 3; ++k) v[k] = snap(v[k]);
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
    // Indices are handed out only after the sort, since sorting later would make the lists in
    // nodes and leafs point at the wrong faces.
    for (size_t i = 0; i < st.faces.size(); ++i) {
        st.nodes[st.faces[i].node].faces.push_back(static_cast<int>(i));
        st.leafs[st.faces[i].leaf].faces.push_back(static_cast<int>(i));
    }
    for (size_t m = 0; m < st.models.size(); ++m) {
        // Relies on each model's nodes being stored together and in model order: a model owns the
        // nodes from its head up to the next model's head. As faces are sorted by node, a first
        // index and a count then describe all its faces.
        int first_node = st.models[m].head_node;
        int end_node = m + 1 < st.models.size() ? st.models[m + 1].head_node : static_cast<int>(st.nodes.size());
        int first = -1, count = 0;
        for (size_t i = 0; i < st.faces.size(); ++i)
            if (st.faces[i].node >= first_node && st.faces[i].node < end_node) {
                if (first < 0) first = static_cast<int>(i);
                ++count;
            }
        st.models[m].first_face = first < 0 ? 0 : first;
        st.models[m].num_faces = count;
    }
    return true;
}

} // namespace mapc
