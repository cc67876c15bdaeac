// Lighting: every face with a lightmap gets samples every 16 texels, lit
// directly by the map's point lights. A light adds (light - distance) x
// cos(angle) to a sample in front of it and within reach unless a solid leaf
// of the world lies in between (brushes cast shadows; moving brushes do not,
// they are not in the world's tree). Lights of one style go into one lightmap
// of the face, style 0 (with the ambient level) first; the renderer scales
// each lightmap by its style's brightness and adds them up.
#include "mapc_internal.h"

#include <algorithm>
#include <charconv>

namespace mapc {

namespace {

struct light_source {
    vec3 origin;
    double intensity = 300;
    vec3 color = make_vec(1, 1, 1);
    int style = 0;
};

bool parse_numbers(const std::string& text, double* out, int count) {
    const char* p = text.data();
    const char* end = p + text.size();
    for (int i = 0; i < count; ++i) {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        if (p < end && *p == '+') ++p;
        auto r = std::from_chars(p, end, out[i]);
        if (r.ec != std::errc() || !std::isfinite(out[i])) return false;
        p = r.ptr;
    }
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    return p == end;
}

// True when the segment from a to b crosses no solid leaf of the world.
bool clear_line(const compile_state& st, int child, const vec3& a, const vec3& b) {
    if (child < 0) return !(st.leafs[-1 - child].contents & CONTENTS_SOLID);
    const build_node& node = st.nodes[child];
    const plane& pl = st.planes.planes[node.plane_num];
    double da = plane_distance(pl, a), db = plane_distance(pl, b);
    if (da >= 0 && db >= 0) return clear_line(st, node.children[0], a, b);
    if (da < 0 && db < 0) return clear_line(st, node.children[1], a, b);
    vec3 mid = a + (b - a) * (da / (da - db));
    int near = da >= 0 ? 0 : 1;
    return clear_line(st, node.children[near], a, mid) && clear_line(st, node.children[near ^ 1], mid, b);
}

bool solid_at(const compile_state& st, const vec3& p) {
    return (st.leafs[point_leaf(st, 0, p)].contents & CONTENTS_SOLID) != 0;
}

// Solves u.p = s, v.p = t, n.p = d for p.
vec3 solve_point(const vec3& u, const vec3& v, const vec3& n, double s, double t, double d) {
    double det = dot(u, cross(v, n));
    return (cross(v, n) * s + cross(n, u) * t + cross(u, v) * d) * (1.0 / det);
}

// The lights of the map and the ambient level, checked.
bool read_lights(const compile_state& st, std::vector<light_source>& lights, double& ambient, compile_error& err) {
    ambient = default_ambient;
    for (const auto& [key, value] : st.desc.entities[0].keys)
        if (key == "ambient" && (!parse_numbers(value, &ambient, 1) || ambient < 0 || ambient > 255))
            return err.line = st.desc.entities[0].line, err.message = "worldspawn: ambient must be a number from 0 to 255", false;
    for (const map_entity& e : st.desc.entities) {
        if (e.classname != "light") continue;
        light_source l;
        l.origin = e.origin;
        for (const auto& [key, value] : e.keys) {
            if (key == "light" && (!parse_numbers(value, &l.intensity, 1) || l.intensity <= 0 || l.intensity > 10000))
                return err.line = e.line, err.message = "light: 'light' must be a number from 1 to 10000", false;
            if (key == "_color") {
                double c[3];
                if (!parse_numbers(value, c, 3) || c[0] < 0 || c[1] < 0 || c[2] < 0 || c[0] > 255 || c[1] > 255 || c[2] > 255)
                    return err.line = e.line, err.message = "light: '_color' must be three numbers from 0 to 1 (or 0 to 255)", false;
                double scale = (c[0] > 1 || c[1] > 1 || c[2] > 1) ? 1.0 / 255 : 1.0;
                l.color = make_vec(c[0] * scale, c[1] * scale, c[2] * scale);
            }
            if (key == "style") {
                double s = -1;
                if (!parse_numbers(value, &s, 1) || s < 0 || s > max_light_style || s != std::floor(s))
                    return err.line = e.line,
                           err.message = "light: 'style' must be a whole number from 0 to " + std::to_string(max_light_style), false;
                l.style = static_cast<int>(s);
            }
        }
        lights.push_back(l);
    }
    return true;
}

// One face's lighting, worked out on its own (in parallel with the others).
struct face_light {
    std::vector<uint8_t> samples; // one block of w x h RGB triplets per style
    uint8_t styles[max_face_styles] = {255, 255, 255, 255};
    std::vector<int> all_styles;  // every style that reached the face, when there are too many
};

void light_face(const compile_state& st, const build_face& f, const std::vector<light_source>& lights, double ambient,
                face_light& out) {
    const build_texinfo& tex = st.texinfo[f.texinfo];
    vec3 u = make_vec(tex.vecs[0][0], tex.vecs[0][1], tex.vecs[0][2]);
    vec3 v = make_vec(tex.vecs[1][0], tex.vecs[1][1], tex.vecs[1][2]);
    vec3 n = st.planes.planes[f.plane_num].normal;
    double d = st.planes.planes[f.plane_num].dist;
    if (f.side) { n = n * -1.0; d = -d; }
    double lo[2] = {1e30, 1e30}, hi[2] = {-1e30, -1e30};
    vec3 box_lo = f.points[0], box_hi = f.points[0];
    for (const vec3& p : f.points) {
        for (int j = 0; j < 2; ++j) {
            double s = dot(j ? v : u, p) + tex.vecs[j][3];
            lo[j] = std::min(lo[j], s);
            hi[j] = std::max(hi[j], s);
        }
        for (int k = 0; k < 3; ++k) { box_lo[k] = std::min(box_lo[k], p[k]); box_hi[k] = std::max(box_hi[k], p[k]); }
    }
    // Sample points one unit in front of the face. One that falls into a
    // solid brush beside the face (a corner of the lightmap past the face's
    // edge) moves towards the face's centre until it is in the open.
    const int luxels = f.lm_w * f.lm_h;
    std::vector<vec3> points(luxels);
    vec3 centre = winding_center(f.points) + n;
    for (int j = 0; j < f.lm_h; ++j)
        for (int i = 0; i < f.lm_w; ++i) {
            double s = std::clamp(f.texmins[0] + 16.0 * i, lo[0], hi[0]);
            double t = std::clamp(f.texmins[1] + 16.0 * j, lo[1], hi[1]);
            vec3 p = solve_point(u, v, n, s - tex.vecs[0][3], t - tex.vecs[1][3], d) + n;
            for (int k = 1; k <= 4 && solid_at(st, p); ++k) p = p + (centre - p) * (1.0 / (5 - k));
            points[j * f.lm_w + i] = p;
        }

    // Light per style; style 0 holds the ambient level.
    std::vector<int> style_of_slot{0};
    std::vector<std::vector<double>> sums{std::vector<double>(3 * static_cast<size_t>(luxels), ambient)};
    for (const light_source& l : lights) {
        if (dot(n, l.origin) - d <= 0) continue; // behind the face
        double far2 = 0;
        for (int k = 0; k < 3; ++k) {
            double out_of_box = std::max({box_lo[k] - l.origin[k], 0.0, l.origin[k] - box_hi[k]});
            far2 += out_of_box * out_of_box;
        }
        if (far2 >= l.intensity * l.intensity) continue; // out of reach
        size_t slot = std::find(style_of_slot.begin(), style_of_slot.end(), l.style) - style_of_slot.begin();
        if (slot == style_of_slot.size()) {
            style_of_slot.push_back(l.style);
            sums.emplace_back(3 * static_cast<size_t>(luxels), 0.0);
        }
        std::vector<double>& sum = sums[slot];
        for (int k = 0; k < luxels; ++k) {
            const vec3& p = points[k];
            vec3 to = l.origin - p;
            double dist = length(to);
            if (dist >= l.intensity) continue;
            double facing = dist > 0.001 ? dot(n, to) / dist : 1;
            if (facing <= 0 || !clear_line(st, 0, p, l.origin)) continue;
            double amount = (l.intensity - dist) * facing;
            for (int c = 0; c < 3; ++c) sum[3 * k + c] += l.color[c] * amount;
        }
    }

    // Samples as the renderer stores them: a channel above 255 scales the
    // luxel down, keeping its colour. Styles that left nothing are dropped.
    std::vector<std::pair<int, std::vector<uint8_t>>> blocks;
    for (size_t slot = 0; slot < sums.size(); ++slot) {
        std::vector<uint8_t> bytes(3 * static_cast<size_t>(luxels));
        bool any = slot == 0;
        for (int k = 0; k < luxels; ++k) {
            const double* c = &sums[slot][3 * k];
            double m = std::max({c[0], c[1], c[2]});
            double scale = m > 255 ? 255 / m : 1;
            for (int ch = 0; ch < 3; ++ch) {
                long b = std::clamp(std::lround(c[ch] * scale), 0L, 255L);
                bytes[3 * k + ch] = static_cast<uint8_t>(b);
                any |= b != 0;
            }
        }
        if (any) blocks.emplace_back(style_of_slot[slot], std::move(bytes));
    }
    std::sort(blocks.begin() + 1, blocks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    if (blocks.size() > static_cast<size_t>(max_face_styles)) {
        for (const auto& b : blocks) out.all_styles.push_back(b.first);
        return;
    }
    for (size_t b = 0; b < blocks.size(); ++b) {
        out.styles[b] = static_cast<uint8_t>(blocks[b].first);
        out.samples.insert(out.samples.end(), blocks[b].second.begin(), blocks[b].second.end());
    }
}

} // namespace

bool light_faces(compile_state& st, compile_error& err) {
    std::vector<light_source> lights;
    double ambient = 0;
    if (!read_lights(st, lights, ambient, err)) return false;

    std::vector<std::pair<int, int>> sizes;
    std::vector<int> lit;
    for (size_t i = 0; i < st.faces.size(); ++i) {
        build_face& f = st.faces[i];
        const build_texinfo& tex = st.texinfo[f.texinfo];
        if (tex.flags & SURF_NO_LIGHTMAP) continue;
        lightmap_extents(f.points, tex, f.texmins, f.lm_w, f.lm_h);
        if (f.lm_w > lightmap_block_size || f.lm_h > lightmap_block_size || f.lm_w * f.lm_h >= max_lightmap_luxels)
            return err.line = f.line, err.message = "internal error: a face's lightmap is too large", false;
        sizes.emplace_back(f.lm_w, f.lm_h);
        lit.push_back(static_cast<int>(i));
    }
    st.lit_faces = static_cast<int>(lit.size());
    st.lightmap_blocks = count_lightmap_blocks(sizes);
    if (st.lightmap_blocks < 0 || st.lightmap_blocks > max_lightmap_blocks)
        return err.line = 1, err.message = "the faces' lightmaps need more than " + std::to_string(max_lightmap_blocks) +
                                          " blocks of 128 x 128: simplify the map", false;

    std::vector<face_light> results(lit.size());
    parallel_for(static_cast<int>(lit.size()), worker_count(),
                 [&](int i, int) { light_face(st, st.faces[lit[i]], lights, ambient, results[i]); });
    for (size_t i = 0; i < lit.size(); ++i) {
        build_face& f = st.faces[lit[i]];
        face_light& r = results[i];
        if (!r.all_styles.empty()) {
            std::string list;
            for (int s : r.all_styles) list += (list.empty() ? "" : ", ") + std::to_string(s);
            return err.line = f.line, err.message = "a face of this brush is lit by lights of " +
                                                    std::to_string(r.all_styles.size()) + " styles (" + list +
                                                    "), more than the " + std::to_string(max_face_styles) +
                                                    " a face can have: give the lights near it fewer styles", false;
        }
        if (st.lighting.size() + r.samples.size() > 64u * 1024 * 1024)
            return err.line = f.line, err.message = "too much lighting data", false;
        f.lightofs = static_cast<int>(st.lighting.size());
        std::copy(std::begin(r.styles), std::end(r.styles), f.styles);
        st.lighting.insert(st.lighting.end(), r.samples.begin(), r.samples.end());
        r.samples = {};
    }
    return true;
}

} // namespace mapc
