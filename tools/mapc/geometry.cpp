// Windings, the plane table and convex polyhedra for the map compiler.
#include "mapc_internal.h"

#include <algorithm>
#include <cstdio>

#include <sched.h>

namespace mapc {

namespace {
// Half the length of a side: the starting square reaches this far each way from the point of the
// plane nearest the origin.
constexpr double base_winding_size = 65536;
constexpr double cap_epsilon = 1e-6;

// Ties go to the lower axis. find_or_add depends on this choice both for which of two opposite
// planes comes first and for the plane's type.
int dominant_axis(const vec3& n) {
    int axis = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(n[i]) > std::fabs(n[axis])) axis = i;
    return axis;
}
} // namespace

winding base_winding(const plane& p) {
    int axis = dominant_axis(p.normal);
    vec3 up;
    // The starting direction is never parallel to the normal, so what remains after removing the
    // normal's part has a length that can be divided by. For the normal (0 0 1) it is the x axis,
    // otherwise z unless z dominates.
    if (axis == 2) up[0] = 1; else up[2] = 1;
    // Make up perpendicular to the normal.
    up = up - p.normal * dot(up, p.normal);
    up = up * (1.0 / length(up));
    vec3 org = p.normal * p.dist;
    vec3 right = cross(up, p.normal);
    up = up * base_winding_size;
    right = right * base_winding_size;
    // Clockwise seen from the front of the plane.
    return {org - right + up, org + right + up, org + right - up, org - right - up};
}

// Points within epsilon of the plane count as on it. The outputs are cleared before w is read, so
// neither may be the same object as w.
void split_winding(const winding& w, const plane& p, winding& front, winding& back, bool* on_plane, double epsilon) {
    front.clear();
    back.clear();
    if (on_plane) *on_plane = false;
    size_t n = w.size();
    if (n == 0) return;
    std::vector<double> dists(n);
    std::vector<int> sides(n);
    int counts[3] = {0, 0, 0}; // front, back, on
    for (size_t i = 0; i < n; ++i) {
        double d = plane_distance(p, w[i]);
        dists[i] = d;
        sides[i] = d > epsilon ? 0 : d < -epsilon ? 1 : 2;
        counts[sides[i]]++;
    }
    if (counts[0] == 0 && counts[1] == 0) {
        // Both outputs stay empty here, so a caller that must tell a coplanar winding from an
        // empty one has to pass on_plane.
        if (on_plane) *on_plane = true;
        return;
    }
    if (counts[1] == 0) { front = w; return; }
    if (counts[0] == 0) { back = w; return; }
    for (size_t i = 0; i < n; ++i) {
        const vec3& a = w[i];
        // A point on the plane belongs to both pieces and itself serves as the cut, which is why
        // an edge that starts or ends on it gets no extra point below.
        if (sides[i] == 2) {
            front.push_back(a);
            back.push_back(a);
            continue;
        }
        (sides[i] == 0 ? front : back).push_back(a);
        size_t j = (i + 1) % n;
        if (sides[j] == 2 || sides[j] == sides[i]) continue;
        const vec3& b = w[j];
        // The two distances have opposite signs, so the divisor cannot be zero. Distances 6 and -2
        // give t = 0.75, three quarters of the way from a to b.
        double t = dists[i] / (dists[i] - dists[j]);
        vec3 mid;
        for (int k = 0; k < 3; ++k) {
            // Exact values on axial planes keep vertices on the grid.
            if (p.normal[k] == 1) mid[k] = p.dist;
            else if (p.normal[k] == -1) mid[k] = -p.dist;
            else mid[k] = a[k] + t * (b[k] - a[k]);
        }
        front.push_back(mid);
        back.push_back(mid);
    }
    if (front.size() < 3) front.clear();
    if (back.size() < 3) back.clear();
}

// Keeps the part behind the plane, which is the inside when planes face outwards. A winding lying
// on the plane is removed entirely.
winding chop_winding(const winding& w, const plane& p, double epsilon) {
    winding front, back;
    bool on = false;
    split_winding(w, p, front, back, &on, epsilon);
    if (on) return {};
    return back;
}

// Sums the cross products of a fan of triangles from the first point and halves the length of the
// total. This holds for flat windings; fewer than three points give 0.
double winding_area(const winding& w) {
    vec3 total;
    for (size_t i = 2; i < w.size(); ++i) total = total + cross(w[i - 1] - w[0], w[i] - w[0]);
    return 0.5 * length(total);
}

// The mean of the corners, not the centre of area. For a convex winding it still lies inside, and
// an empty one gives the zero vector.
vec3 winding_center(const winding& w) {
    vec3 c;
    for (const vec3& v : w) c = c + v;
    return w.empty() ? c : c * (1.0 / static_cast<double>(w.size()));
}

// Counts the processors this process may run on, which can be fewer than the machine has. If the
// query fails one worker is used, and 16 processors still give 8.
int worker_count() {
    cpu_set_t set;
    int n = 1;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    return std::clamp(n, 1, 8);
}

std::string format_point(const vec3& v) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "(%g %g %g)", v[0], v[1], v[2]);
    return buf;
}

// ---- plane table ----------------------------------------------------------------

namespace {
// Packs four rounded values into 16 bits each. Large distances wrap, so 0 and 4096 (4096 x 16 =
// 65536) share a key; the key only narrows the search and same_plane decides.
uint64_t plane_key(const vec3& n, double dist) {
    auto q = [](double v, double scale) { return static_cast<uint64_t>(static_cast<int64_t>(std::llround(v * scale)) & 0xffff); };
    return q(n[0], 4096) | q(n[1], 4096) << 16 | q(n[2], 4096) << 32 | q(dist, 16) << 48;
}
bool same_plane(const plane& p, const vec3& n, double dist) {
    return std::fabs(p.normal[0] - n[0]) < 1e-6 && std::fabs(p.normal[1] - n[1]) < 1e-6 &&
           std::fabs(p.normal[2] - n[2]) < 1e-6 && std::fabs(p.dist - dist) < 0.001;
}
} // namespace

// Planes are stored in opposite pairs, the one with a positive dominant component at the even
// index, so num ^ 1 is always the reverse plane. In an empty table (0 0 -1) with distance -64 is
// stored as (0 0 1) with 64 at index 0, and the call returns 1, the plane that was asked for.
int plane_table::find_or_add(const vec3& normal_in, double dist) {
    vec3 n = normal_in;
    for (int i = 0; i < 3; ++i) {
        // Nearly axial normals are made exact because split_winding, finish_polyhedron and the
        // type below compare components with 1 without any tolerance.
        if (std::fabs(n[i] - 1) < 1e-9) { n = vec3(); n[i] = 1; break; }
        if (std::fabs(n[i] + 1) < 1e-9) { n = vec3(); n[i] = -1; break; }
    }
    int axis = dominant_axis(n);
    bool flipped = n[axis] < 0;
    if (flipped) { n = n * -1.0; dist = -dist; }
    if (std::fabs(dist - std::round(dist)) < 1e-6) dist = std::round(dist);
    uint64_t key = plane_key(n, dist);
    auto& bucket = buckets[key];
    for (int num : bucket)
        if (same_plane(planes[num], n, dist)) return num + (flipped ? 1 : 0);
    plane p;
    p.normal = n;
    p.dist = dist;
    bool axial = n[axis] == 1;
    // Only a positive axial plane gets type 0 to 2. An upward plane gets 2 and its reverse 5,
    // though both are axial.
    p.type = axial ? axis : 3 + axis;
    plane q;
    q.normal = n * -1.0;
    q.dist = -dist;
    q.type = 3 + axis;
    int num = static_cast<int>(planes.size());
    planes.push_back(p);
    planes.push_back(q);
    bucket.push_back(num);
    return num + (flipped ? 1 : 0);
}

// ---- polyhedra ----------------------------------------------------------------

namespace {
// Recomputes the bounds and the axial flag from the faces. The first point overwrites whatever
// bounds were there; with no faces the old bounds remain and axial is true.
void finish_polyhedron(polyhedron& p, const plane_table& planes) {
    p.axial = true;
    bool first = true;
    for (const poly_face& f : p.faces) {
        // Both faces of an axial plane count: the one facing the negative axis has type 3 to 5.
        const vec3& n = planes.planes[f.plane_num].normal;
        if (std::fabs(n[0]) != 1 && std::fabs(n[1]) != 1 && std::fabs(n[2]) != 1) p.axial = false;
        for (const vec3& v : f.points) {
            for (int k = 0; k < 3; ++k) {
                if (first || v[k] < p.mins[k]) p.mins[k] = v[k];
                if (first || v[k] > p.maxs[k]) p.maxs[k] = v[k];
            }
            first = false;
        }
    }
}
} // namespace

polyhedron box_polyhedron(const vec3& mins, const vec3& maxs, plane_table& planes, bool on_root) {
    std::vector<int> nums;
    for (int axis = 0; axis < 3; ++axis) {
        vec3 n;
        n[axis] = 1;
        nums.push_back(planes.find_or_add(n, maxs[axis]));
        // A plane facing down the axis has the negated minimum as its distance: mins of -32 gives
        // 32.
        n[axis] = -1;
        nums.push_back(planes.find_or_add(n, -mins[axis]));
    }
    polyhedron p;
    polyhedron_from_planes(nums, planes, p);
    for (poly_face& f : p.faces) f.on_root = on_root;
    return p;
}

// Starts each face as a huge square and cuts it by all the other planes, whose normals must face
// outwards. The plane numbers must be distinct, as a plane listed twice would erase both of its
// faces. Fewer than four faces cannot enclose a volume, hence the result.
bool polyhedron_from_planes(const std::vector<int>& plane_nums, const plane_table& planes, polyhedron& out) {
    out.faces.clear();
    for (size_t i = 0; i < plane_nums.size(); ++i) {
        winding w = base_winding(planes.planes[plane_nums[i]]);
        for (size_t j = 0; j < plane_nums.size() && !w.empty(); ++j)
            if (j != i) w = chop_winding(w, planes.planes[plane_nums[j]]);
        if (w.size() >= 3 && winding_area(w) > 0.01) out.faces.push_back({plane_nums[i], std::move(w), false});
    }
    finish_polyhedron(out, planes);
    return out.faces.size() >= 4;
}

// Pieces of existing faces keep their on_root mark, while the new faces along the cut get false.
// The outputs are cleared first and must not be p itself.
void split_polyhedron(const polyhedron& p, int plane_num, const plane_table& planes, polyhedron& front,
                      polyhedron& back) {
    const plane& split = planes.planes[plane_num];
    front.faces.clear();
    back.faces.clear();
    for (const poly_face& f : p.faces) {
        winding fw, bw;
        bool on = false;
        split_winding(f.points, split, fw, bw, &on);
        if (on) {
            // A face on the split plane stays with the side it bounds.
            bool same = dot(planes.planes[f.plane_num].normal, split.normal) > 0;
            (same ? back : front).faces.push_back(f);
            continue;
        }
        if (!fw.empty()) front.faces.push_back({f.plane_num, std::move(fw), f.on_root});
        if (!bw.empty()) back.faces.push_back({f.plane_num, std::move(bw), f.on_root});
    }
    // The cap is clipped without the on-plane tolerance: a cap thinner than
    // the tolerance (where two faces of the cell meet at a shallow angle)
    // must still close the side it bounds, or that side is left open and
    // the next cap through it reaches out to the size of the base winding.
    winding cap = base_winding(split);
    for (const poly_face& f : p.faces) {
        if (cap.empty()) break;
        cap = chop_winding(cap, planes.planes[f.plane_num], cap_epsilon);
    }
    if (cap.size() >= 3) {
        // The split plane faces out of the back part, so that part gets the plane as it is; the
        // front part is closed by the opposite plane with the points reversed.
        back.faces.push_back({plane_num, cap, false});
        winding reversed(cap.rbegin(), cap.rend());
        front.faces.push_back({plane_num ^ 1, std::move(reversed), false});
    }
    finish_polyhedron(front, planes);
    finish_polyhedron(back, planes);
}

// Cuts a copy of a by each side of b and keeps what lies behind; they overlap if a volume is left.
// Shapes that merely touch, within on_epsilon, do not count.
bool polyhedra_overlap(const polyhedron& a, const build_brush& b, const plane_table& planes) {
    for (int k = 0; k < 3; ++k)
        if (a.maxs[k] <= b.mins[k] + on_epsilon || a.mins[k] >= b.maxs[k] - on_epsilon) return false;
    // Shapes with only axial faces fill their bounding boxes, so the bounds test has already
    // settled it.
    if (a.axial && b.axial) return true;
    polyhedron cur = a;
    for (int side : b.sides) {
        const plane& pl = planes.planes[side];
        bool any_behind = false, any_front = false;
        for (const poly_face& f : cur.faces)
            for (const vec3& v : f.points) {
                double d = plane_distance(pl, v);
                if (d < -on_epsilon) any_behind = true;
                if (d > on_epsilon) any_front = true;
            }
        if (!any_behind) return false;
        // Nothing sticks out past this side, so cutting would leave the shape as it is.
        if (!any_front) continue;
        polyhedron fr, bk;
        split_polyhedron(cur, side, planes, fr, bk);
        cur = std::move(bk);
        if (cur.faces.size() < 4) return false;
    }
    return true;
}

} // namespace mapc
