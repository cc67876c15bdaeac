// Clusters and the potentially visible and hearable sets.
//
// Clusters: the open leafs of the world grouped by area and by a grid of
// 512-unit cells (coarser when that would give more than 4096 clusters), each
// group split into its connected parts. The tree cuts open space along the
// same grid, so no leaf straddles two cells.
//
// Visibility flows through convex cells: the open leafs, where those of one
// cluster that stack into a box are merged (the tree cuts open space into
// layers along the brushes' planes), and the openings between two cells on
// one plane (the hull of their leaf portals, which is the opening itself as
// both cells are convex). A line of sight visits each cell once. The flow
// starts at every opening by which a cluster borders another (the last exit
// of any line leaving that cluster) and walks cell by cell; the window still
// open at each step is the next opening clipped by everything a straight line
// through the source and the openings passed must obey: it lies in front of
// the source and of the opening just passed, and in front of every plane that
// has the source behind it and the opening just passed in front of it (such a
// plane through an edge of one and a corner of the other). The source is
// narrowed the same way from the other end. A quick pass first finds for
// every opening the clusters a chain could reach at all (every later opening
// partly in front of it, it partly behind every later one); the flow stops
// once all of those are seen, and a flow that runs too long settles for them.
// Every clip keeps a small margin, so nothing in sight is ever culled. A pair
// of clusters is visible only when the flow from each side finds the other.
//
// The hearable set of a cluster is everything visible from anything it sees.
// When a map has too many openings for this, the visibility lump is left
// empty, which the engine reads as "all visible".
#include "mapc_internal.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <tuple>

namespace mapc {

namespace {

constexpr int max_directed_portals = 200000;
// Words of the portals' bounds (portals x clusters / 64): 64 MiB.
constexpr size_t max_bound_words = size_t(1) << 23;
constexpr int max_window_points = 48;
// Clips keep this much on the far side of every plane.
constexpr double clip_margin = 0.05;
// A point this close to a plane counts as on it when planes are chosen.
constexpr double plane_tolerance = 1e-6;
// Cells one source's flow may enter before it settles for its portal's bound.
constexpr int flow_budget = 10000;
// Chains longer than this settle for their quick bound too.
constexpr int max_chain = 512;
// Separating planes kept per step (fewer only cull less).
constexpr int max_separators = 96;
// Flows run in batches of this many (see make_visibility).
constexpr int flow_batch = 32;

struct window {
    int count = 0;
    vec3 p[max_window_points];
};

// A portal between two visibility cells, one way: from_cell sees to_cell through it.
struct vis_portal {
    int from_cell, to_cell;
    int from_cluster, to_cluster;
    int plane_num; // the canonical (even) plane number
    plane pl;      // normal points into to_cell
    window points;
};

using bits = std::vector<uint64_t>;

inline bool has_bit(const uint64_t* b, int i) { return (b[i >> 6] >> (i & 63)) & 1; }
inline void set_bit(uint64_t* b, int i) { b[i >> 6] |= uint64_t(1) << (i & 63); }

plane flipped(const plane& p) {
    plane q = p;
    q.normal = p.normal * -1.0;
    q.dist = -p.dist;
    return q;
}

void copy_window(window& to, const window& from) {
    to.count = from.count;
    std::copy(from.p, from.p + from.count, to.p);
}

// Keeps the part of w with distance >= -clip_margin from p; false when
// nothing is left. A clip that would overflow the window keeps it whole.
// `scratch` is room for the clipped points.
bool clip_front(window& w, const plane& p, window& scratch) {
    double d[max_window_points];
    bool any_out = false, any_in = false;
    for (int i = 0; i < w.count; ++i) {
        d[i] = plane_distance(p, w.p[i]) + clip_margin;
        if (d[i] < 0) any_out = true; else any_in = true;
    }
    if (!any_out) return true;
    if (!any_in) { w.count = 0; return false; }
    window& out = scratch;
    out.count = 0;
    for (int i = 0; i < w.count; ++i) {
        int j = i + 1 == w.count ? 0 : i + 1;
        if (d[i] >= 0) {
            if (out.count == max_window_points) return true;
            out.p[out.count++] = w.p[i];
        }
        if ((d[i] >= 0) != (d[j] >= 0) && d[i] != 0 && d[j] != 0) {
            if (out.count == max_window_points) return true;
            double t = d[i] / (d[i] - d[j]);
            out.p[out.count++] = w.p[i] + (w.p[j] - w.p[i]) * t;
        }
    }
    if (out.count < 3) { w.count = 0; return false; }
    copy_window(w, out);
    return true;
}

bool partly_in_front(const window& w, const plane& p) {
    for (int i = 0; i < w.count; ++i)
        if (plane_distance(p, w.p[i]) > -clip_margin) return true;
    return false;
}

// Planes that have every point of `back` behind or on them and every point of
// `front` on or in front of them, through an edge of one and a corner of the
// other. A straight line that crosses `back` and then `front` stays in front
// of each of them from there on. Both windows are convex, so a plane through
// an edge of one has all of that window on the side of its centre.
int separating_planes(const window& back, const window& front, plane* out, int max_out) {
    int n = 0;
    for (int pass = 0; pass < 2; ++pass) {
        const window& edges = pass == 0 ? back : front;
        const window& corners = pass == 0 ? front : back;
        vec3 centre;
        for (int k = 0; k < edges.count; ++k) centre = centre + edges.p[k];
        centre = centre * (1.0 / edges.count);
        for (int i = 0; i < edges.count; ++i) {
            const vec3& a = edges.p[i];
            const vec3& b = edges.p[i + 1 == edges.count ? 0 : i + 1];
            vec3 e = b - a;
            for (int j = 0; j < corners.count; ++j) {
                // Tested before normalising: distances scale by len.
                vec3 normal = cross(e, corners.p[j] - a);
                double len = length(normal);
                if (len < 1e-6) continue;
                double tolerance = plane_tolerance * len;
                double dist = dot(normal, a);
                double centre_side = dot(normal, centre) - dist;
                if (std::fabs(centre_side) <= tolerance) continue; // the edge window's own plane
                // The edge window must come out behind (pass 0) or in front (pass 1).
                if ((pass == 0) != (centre_side < 0)) { normal = normal * -1.0; dist = -dist; }
                bool ok = true, strict = false;
                for (int k = 0; k < corners.count && ok; ++k) {
                    double d = dot(normal, corners.p[k]) - dist;
                    if (pass == 0 ? d < -tolerance : d > tolerance) ok = false;
                    if (std::fabs(d) > tolerance) strict = true;
                }
                if (!ok || !strict) continue;
                if (n == max_out) return n;
                out[n].normal = normal * (1.0 / len);
                out[n].dist = dist / len;
                ++n;
            }
        }
    }
    return n;
}

struct vis_graph {
    std::vector<vis_portal> portals;
    std::vector<std::vector<int>> outgoing; // by cell
    std::vector<int> cell_cluster;
    int clusters = 0;
    int words = 0;
    // What a chain through each portal can reach at most: its quick bound,
    // replaced by its own flow's result once that flow has run. Words per portal.
    std::vector<uint64_t> bound;
    const uint64_t* bound_of(int portal) const { return &bound[static_cast<size_t>(portal) * words]; }
};

// The quick bound of one portal: the clusters reachable by chains of portals
// each partly in front of it, with it partly behind each of them.
void quick_flood(const vis_graph& g, int source, std::vector<int>& stamp, int mark, std::vector<int>& queue,
                 uint64_t* out) {
    const vis_portal& s = g.portals[source];
    plane back_of_source = s.pl;
    queue.clear();
    queue.push_back(s.to_cell);
    stamp[s.to_cell] = mark;
    set_bit(out, s.to_cluster);
    for (size_t qi = 0; qi < queue.size(); ++qi) {
        for (int pi : g.outgoing[queue[qi]]) {
            const vis_portal& q = g.portals[pi];
            if (stamp[q.to_cell] == mark || q.plane_num == s.plane_num) continue;
            if (!partly_in_front(q.points, back_of_source)) continue;
            if (!partly_in_front(s.points, flipped(q.pl))) continue;
            stamp[q.to_cell] = mark;
            set_bit(out, q.to_cluster);
            queue.push_back(q.to_cell);
        }
    }
}

// One source portal's flow, with its own scratch (one frame per chain depth).
struct flow_state {
    struct frame {
        bits might;
        std::vector<plane> separators, reverse;
        window target, narrowed;
    };
    const vis_graph& g;
    const vis_portal* source = nullptr;
    std::vector<uint8_t> on_chain;
    bits seen;
    std::deque<frame> frames; // grows with the chain; references stay valid
    window scratch;
    int visits = 0;
    bool gave_up = false;

    explicit flow_state(const vis_graph& graph) : g(graph), on_chain(graph.outgoing.size(), 0), seen(graph.words) {
        grow(2);
    }

    void grow(size_t depth) {
        while (frames.size() < depth) {
            frames.emplace_back();
            frames.back().might.assign(g.words, 0);
            frames.back().separators.resize(max_separators);
            frames.back().reverse.resize(max_separators);
        }
    }

    bool nothing_new(const uint64_t* might) const {
        for (int w = 0; w < g.words; ++w)
            if (might[w] & ~seen[w]) return false;
        return true;
    }

    // In `cell`, entered through the open window `pass` of the portal `through`,
    // with `src` the part of the source that can still see through every
    // portal passed. At depth 0 the cell is the source's own far side.
    void enter(int cell, const window& src, const window& pass, const vis_portal& through, int depth) {
        const uint64_t* might = frames[depth].might.data();
        int cluster = g.cell_cluster[cell];
        if (has_bit(might, cluster)) set_bit(seen.data(), cluster);
        if (nothing_new(might)) return;
        if (++visits > flow_budget || depth >= max_chain) { gave_up = true; return; }
        grow(static_cast<size_t>(depth) + 2);
        on_chain[cell] = 1;
        frame& f = frames[depth];
        int num_separators = -1; // worked out once an opening is worth clipping
        uint64_t* next_might = frames[depth + 1].might.data();
        for (int pi : g.outgoing[cell]) {
            const vis_portal& q = g.portals[pi];
            if (on_chain[q.to_cell]) continue;
            // A line crosses a plane once: not again through the source's or the last portal's.
            if (q.plane_num == source->plane_num || q.plane_num == through.plane_num) continue;
            const uint64_t* qm = g.bound_of(pi);
            bool useful = false;
            for (int w = 0; w < g.words; ++w) {
                next_might[w] = might[w] & qm[w];
                useful |= (next_might[w] & ~seen[w]) != 0;
            }
            if (!useful) continue;
            window& target = f.target;
            copy_window(target, q.points);
            if (!clip_front(target, source->pl, scratch) || !clip_front(target, through.pl, scratch)) continue;
            if (num_separators < 0)
                num_separators = depth > 0 ? separating_planes(src, pass, f.separators.data(), max_separators) : 0;
            bool open = true;
            for (int k = 0; k < num_separators && open; ++k) open = clip_front(target, f.separators[k], scratch);
            if (!open) continue;
            // The source lies behind this portal and sees it through the last one:
            // lines from the target back through the pass go on to the source.
            window& narrowed = f.narrowed;
            copy_window(narrowed, src);
            if (!clip_front(narrowed, flipped(q.pl), scratch)) continue;
            if (depth > 0) {
                int num_reverse = separating_planes(target, pass, f.reverse.data(), max_separators);
                for (int k = 0; k < num_reverse && open; ++k) open = clip_front(narrowed, f.reverse[k], scratch);
                if (!open) continue;
            }
            enter(q.to_cell, narrowed, target, q, depth + 1);
            if (gave_up) break;
        }
        on_chain[cell] = 0;
    }

    // What lines through source_portal can reach, into result; a flow that
    // gives up keeps the portal's bound.
    void run(int source_portal, uint64_t* result) {
        source = &g.portals[source_portal];
        std::fill(seen.begin(), seen.end(), 0);
        const uint64_t* bound = g.bound_of(source_portal);
        std::copy(bound, bound + g.words, frames[0].might.begin());
        visits = 0;
        gave_up = false;
        enter(source->to_cell, source->points, source->points, *source, 0);
        if (gave_up) {
            std::fill(on_chain.begin(), on_chain.end(), 0);
            std::copy(bound, bound + g.words, result);
            return;
        }
        std::copy(seen.begin(), seen.end(), result);
    }
};

void compress_row(const std::vector<uint8_t>& row, std::vector<uint8_t>& out) {
    for (size_t i = 0; i < row.size();) {
        if (row[i]) {
            out.push_back(row[i++]);
            continue;
        }
        size_t run = 0;
        while (i < row.size() && row[i] == 0 && run < 255) { ++i; ++run; }
        out.push_back(0);
        out.push_back(static_cast<uint8_t>(run));
    }
}

bool open_world_leaf(const build_leaf& l) { return l.model == 0 && !(l.contents & CONTENTS_SOLID); }

// Numbers the clusters: connected open leafs of one area in one grid cell.
int make_clusters(compile_state& st, const std::vector<std::vector<int>>& leaf_portals) {
    double grid = cluster_grid;
    while (true) {
        std::vector<std::tuple<int, int, int, int>> key(st.leafs.size());
        for (size_t l = 1; l < st.leafs.size(); ++l) {
            vec3 c = (st.leafs[l].mins + st.leafs[l].maxs) * 0.5;
            key[l] = std::make_tuple(st.leafs[l].area, static_cast<int>(std::floor(c[0] / grid)),
                                     static_cast<int>(std::floor(c[1] / grid)), static_cast<int>(std::floor(c[2] / grid)));
        }
        for (build_leaf& l : st.leafs) l.cluster = -1;
        int clusters = 0;
        std::deque<int> queue;
        for (size_t start = 1; start < st.leafs.size(); ++start) {
            if (!open_world_leaf(st.leafs[start]) || st.leafs[start].cluster >= 0) continue;
            st.leafs[start].cluster = clusters;
            queue.assign(1, static_cast<int>(start));
            while (!queue.empty()) {
                int l = queue.front();
                queue.pop_front();
                for (int p : leaf_portals[l]) {
                    int other = st.portals[p].leafs[0] == l ? st.portals[p].leafs[1] : st.portals[p].leafs[0];
                    build_leaf& o = st.leafs[other];
                    if (!open_world_leaf(o) || o.cluster >= 0 || key[other] != key[l]) continue;
                    o.cluster = clusters;
                    queue.push_back(other);
                }
            }
            ++clusters;
        }
        if (clusters <= 4096) return clusters;
        grid *= 2;
    }
}


// ---- visibility cells ---------------------------------------------------------

// Open box leafs of one cluster that stack into a box are merged into one
// cell (the union of two boxes with the same cross-section that touch is a
// box): the flow then passes one opening where the tree had cut open space
// into layers. Other open leafs are cells of their own.
struct cell_box {
    vec3 mins, maxs;
    bool box;
    int cluster;
};

std::vector<int> merge_cells(const compile_state& st, std::vector<cell_box>& cells) {
    std::vector<int> cell_of(st.leafs.size(), -1);
    std::vector<int> parent;
    for (size_t l = 1; l < st.leafs.size(); ++l) {
        const build_leaf& leaf = st.leafs[l];
        if (!open_world_leaf(leaf)) continue;
        cell_of[l] = static_cast<int>(cells.size());
        cells.push_back({leaf.mins, leaf.maxs, leaf.box, leaf.cluster});
    }
    parent.resize(cells.size());
    for (size_t i = 0; i < parent.size(); ++i) parent[i] = static_cast<int>(i);
    std::vector<uint8_t> alive(cells.size(), 1);
    auto same = [](double a, double b) { return std::fabs(a - b) < 1e-6; };
    for (bool merged = true; merged;) {
        merged = false;
        for (int axis : {2, 0, 1}) {
            int u = (axis + 1) % 3, v = (axis + 2) % 3;
            std::vector<int> order;
            for (size_t i = 0; i < cells.size(); ++i)
                if (alive[i] && cells[i].box) order.push_back(static_cast<int>(i));
            std::sort(order.begin(), order.end(), [&](int a, int b) {
                const cell_box &x = cells[a], &y = cells[b];
                return std::make_tuple(x.cluster, x.mins[u], x.maxs[u], x.mins[v], x.maxs[v], x.mins[axis], a) <
                       std::make_tuple(y.cluster, y.mins[u], y.maxs[u], y.mins[v], y.maxs[v], y.mins[axis], b);
            });
            for (size_t k = 0; k < order.size();) {
                cell_box& a = cells[order[k]];
                size_t j = k + 1;
                for (; j < order.size(); ++j) {
                    const cell_box& b = cells[order[j]];
                    if (a.cluster != b.cluster || !same(a.mins[u], b.mins[u]) || !same(a.maxs[u], b.maxs[u]) ||
                        !same(a.mins[v], b.mins[v]) || !same(a.maxs[v], b.maxs[v]) || !same(a.maxs[axis], b.mins[axis]))
                        break;
                    a.maxs[axis] = b.maxs[axis];
                    alive[order[j]] = 0;
                    parent[order[j]] = order[k];
                    merged = true;
                }
                k = j;
            }
        }
    }
    // Renumber the cells that are left, in order.
    std::vector<int> number(cells.size(), -1);
    std::vector<cell_box> kept;
    for (size_t i = 0; i < cells.size(); ++i)
        if (alive[i]) {
            number[i] = static_cast<int>(kept.size());
            kept.push_back(cells[i]);
        }
    auto root = [&](int i) {
        while (parent[i] != i) i = parent[i];
        return i;
    };
    for (int& c : cell_of)
        if (c >= 0) c = number[root(c)];
    cells = std::move(kept);
    return cell_of;
}

// The convex hull of points on a plane, as a window; false when it would
// not fit (the caller then uses a bounding rectangle).
bool hull_window(std::vector<vec3>& pts, const plane& pl, window& out) {
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (std::fabs(pl.normal[k]) > std::fabs(pl.normal[axis])) axis = k;
    int u = (axis + 1) % 3, v = (axis + 2) % 3;
    std::sort(pts.begin(), pts.end(), [&](const vec3& a, const vec3& b) {
        return a[u] != b[u] ? a[u] < b[u] : a[v] < b[v];
    });
    auto turn = [&](const vec3& o, const vec3& a, const vec3& b) {
        return (a[u] - o[u]) * (b[v] - o[v]) - (a[v] - o[v]) * (b[u] - o[u]);
    };
    std::vector<vec3> hull(2 * pts.size() + 1);
    size_t k = 0;
    for (size_t i = 0; i < pts.size(); ++i) {
        while (k >= 2 && turn(hull[k - 2], hull[k - 1], pts[i]) <= 1e-9) --k;
        hull[k++] = pts[i];
    }
    for (size_t i = pts.size() - 1, t = k + 1; i > 0; --i) {
        while (k >= t && turn(hull[k - 2], hull[k - 1], pts[i - 1]) <= 1e-9) --k;
        hull[k++] = pts[i - 1];
    }
    if (k > 1) --k; // the last point repeats the first
    if (k > static_cast<size_t>(max_window_points)) return false;
    out.count = static_cast<int>(k);
    for (size_t i = 0; i < k; ++i) out.p[i] = hull[i];
    return k >= 3;
}

// The cells, their clusters and the portals between them, both ways.
bool build_graph(const compile_state& st, vis_graph& g) {
    std::vector<cell_box> cells;
    std::vector<int> cell_of = merge_cells(st, cells);
    g.clusters = st.num_clusters;
    g.words = (g.clusters + 63) / 64;
    g.cell_cluster.resize(cells.size());
    for (size_t c = 0; c < cells.size(); ++c) g.cell_cluster[c] = cells[c].cluster;
    g.outgoing.assign(cells.size(), {});
    // The leaf portals between two cells on one plane make one opening.
    std::map<std::tuple<int, int, int>, std::vector<vec3>> openings;
    for (const build_portal& p : st.portals) {
        int front = cell_of[p.leafs[0]], back = cell_of[p.leafs[1]];
        if (front < 0 || back < 0 || front == back) continue;
        std::vector<vec3>& pts = openings[std::make_tuple(front, back, p.plane_num)];
        pts.insert(pts.end(), p.points.begin(), p.points.end());
    }
    for (auto& [key, pts] : openings) {
        auto [front, back, plane_num] = key;
        const plane& pl = st.planes.planes[plane_num];
        window w;
        if (!hull_window(pts, pl, w)) {
            // Too many corners: the bounding rectangle on the plane holds it.
            vec3 lo = pts[0], hi = pts[0];
            for (const vec3& p : pts)
                for (int k = 0; k < 3; ++k) { lo[k] = std::min(lo[k], p[k]); hi[k] = std::max(hi[k], p[k]); }
            std::vector<vec3> corners;
            for (int i = 0; i < 8; ++i) {
                vec3 c = make_vec(i & 1 ? hi[0] : lo[0], i & 2 ? hi[1] : lo[1], i & 4 ? hi[2] : lo[2]);
                corners.push_back(c - pl.normal * plane_distance(pl, c));
            }
            if (!hull_window(corners, pl, w)) return false;
        }
        for (int dir = 0; dir < 2; ++dir) {
            vis_portal v;
            v.from_cell = dir == 0 ? back : front;
            v.to_cell = dir == 0 ? front : back;
            v.from_cluster = cells[v.from_cell].cluster;
            v.to_cluster = cells[v.to_cell].cluster;
            v.plane_num = plane_num & ~1;
            v.pl = dir == 0 ? pl : flipped(pl);
            v.points = w;
            g.outgoing[v.from_cell].push_back(static_cast<int>(g.portals.size()));
            g.portals.push_back(v);
        }
        if (g.portals.size() > static_cast<size_t>(max_directed_portals)) return false;
    }
    return true;
}
} // namespace

bool make_visibility(compile_state& st, compile_error& err) {
    (void)err;
    std::vector<std::vector<int>> leaf_portals(st.leafs.size());
    for (size_t i = 0; i < st.portals.size(); ++i) {
        leaf_portals[st.portals[i].leafs[0]].push_back(static_cast<int>(i));
        leaf_portals[st.portals[i].leafs[1]].push_back(static_cast<int>(i));
    }
    int clusters = make_clusters(st, leaf_portals);
    st.leafs[0].cluster = -1;
    st.num_clusters = clusters;
    st.visibility.clear();
    st.visibility_computed = false;
    if (clusters == 0) return true;

    vis_graph g;
    if (!build_graph(st, g)) return true; // too many portals: all visible
    if (g.portals.size() * static_cast<size_t>(g.words) > max_bound_words) return true;
    int threads = worker_count();

    // The quick bound of every portal.
    g.bound.assign(g.portals.size() * static_cast<size_t>(g.words), 0);
    {
        std::vector<std::vector<int>> stamps(threads, std::vector<int>(g.outgoing.size(), -1));
        std::vector<std::vector<int>> queues(threads);
        parallel_for(static_cast<int>(g.portals.size()), threads, [&](int i, int t) {
            quick_flood(g, i, stamps[t], i, queues[t], &g.bound[static_cast<size_t>(i) * g.words]);
        });
    }

    // The flow through every portal out of a cluster, those with the smallest
    // bounds first, in batches of a fixed size: a batch's flows use the
    // results of the batches before it as the bounds of their portals, so
    // the outcome does not depend on the number of threads.
    std::vector<int> sources;
    std::vector<int> bound_size(g.portals.size(), 0);
    for (size_t i = 0; i < g.portals.size(); ++i) {
        if (g.portals[i].from_cluster == g.portals[i].to_cluster) continue;
        sources.push_back(static_cast<int>(i));
        for (int w = 0; w < g.words; ++w) bound_size[i] += __builtin_popcountll(g.bound_of(static_cast<int>(i))[w]);
    }
    std::sort(sources.begin(), sources.end(), [&](int a, int b) {
        return bound_size[a] != bound_size[b] ? bound_size[a] < bound_size[b] : a < b;
    });
    std::vector<uint64_t> flow_rows(static_cast<size_t>(clusters) * g.words, 0);
    {
        std::vector<std::unique_ptr<flow_state>> flows;
        for (int t = 0; t < threads; ++t) flows.push_back(std::make_unique<flow_state>(g));
        std::vector<uint64_t> results(static_cast<size_t>(flow_batch) * g.words);
        for (size_t first = 0; first < sources.size(); first += flow_batch) {
            int count = static_cast<int>(std::min<size_t>(flow_batch, sources.size() - first));
            parallel_for(count, threads, [&](int i, int t) {
                flows[t]->run(sources[first + i], &results[static_cast<size_t>(i) * g.words]);
            });
            for (int i = 0; i < count; ++i) {
                const uint64_t* r = &results[static_cast<size_t>(i) * g.words];
                int portal = sources[first + i];
                uint64_t* row = &flow_rows[static_cast<size_t>(g.portals[portal].from_cluster) * g.words];
                uint64_t* bound = &g.bound[static_cast<size_t>(portal) * g.words];
                for (int w = 0; w < g.words; ++w) {
                    row[w] |= r[w];
                    bound[w] = r[w];
                }
            }
        }
    }
    auto flow_has = [&](int a, int b) { return has_bit(&flow_rows[static_cast<size_t>(a) * g.words], b); };

    // Sight goes both ways: a pair is visible when each side's flow found the other.
    size_t row_bytes = (static_cast<size_t>(clusters) + 7) / 8;
    std::vector<std::vector<uint8_t>> pvs(clusters, std::vector<uint8_t>(row_bytes, 0));
    for (int a = 0; a < clusters; ++a)
        for (int b = 0; b < clusters; ++b)
            if (a == b || (flow_has(a, b) && flow_has(b, a))) pvs[a][b >> 3] |= static_cast<uint8_t>(1 << (b & 7));

    // Hearable: everything visible from any cluster this one sees.
    std::vector<std::vector<uint8_t>> phs(clusters, std::vector<uint8_t>(row_bytes, 0));
    for (int c = 0; c < clusters; ++c)
        for (int o = 0; o < clusters; ++o)
            if (pvs[c][o >> 3] & (1 << (o & 7)))
                for (size_t k = 0; k < row_bytes; ++k) phs[c][k] |= pvs[o][k];

    std::vector<uint8_t> lump(4 + 8 * static_cast<size_t>(clusters), 0);
    auto put32 = [&](size_t at, uint32_t v) {
        for (int k = 0; k < 4; ++k) lump[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    put32(0, static_cast<uint32_t>(clusters));
    std::map<std::vector<uint8_t>, uint32_t> seen;
    std::vector<uint8_t> packed;
    auto add_row = [&](const std::vector<uint8_t>& row) {
        packed.clear();
        compress_row(row, packed);
        auto it = seen.find(packed);
        if (it != seen.end()) return it->second;
        uint32_t ofs = static_cast<uint32_t>(lump.size());
        lump.insert(lump.end(), packed.begin(), packed.end());
        seen.emplace(packed, ofs);
        return ofs;
    };
    int64_t visible_pairs = 0;
    for (int c = 0; c < clusters; ++c) {
        put32(4 + 8 * static_cast<size_t>(c), add_row(pvs[c]));
        put32(8 + 8 * static_cast<size_t>(c), add_row(phs[c]));
        if (lump.size() > static_cast<size_t>(max_visibility)) return true; // too large: all visible
        for (size_t k = 0; k < row_bytes; ++k) visible_pairs += __builtin_popcount(pvs[c][k]);
    }
    st.visibility = std::move(lump);
    st.visibility_computed = true;
    st.visible_pairs = visible_pairs;
    return true;
}

} // namespace mapc
