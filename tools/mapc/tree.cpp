// Brushes, the partition of space into leafs, portals between leafs, the
// outside fill (which also finds leaks) and areas split at area portals.
#include "mapc_internal.h"

#include <algorithm>
#include <deque>

namespace mapc {

namespace {

// Turns the parsed map into convex brushes, cuts each model's space into a binary tree of nodes
// and leafs, and labels the world's leafs, with all results kept in the shared compile_state. The
// steps build on each other: make_brushes fills st.brushes, build_trees splits space by their
// sides, make_portals links the world leafs that touch, fill_outside floods through those links
// and makes solid what stays unreached, and make_areas floods again to number the areas. Nodes,
// leafs, brushes and portals refer to each other by index, so their order must not change between
// steps. A step that fails writes the line and message to err and returns false.
constexpr const char* moving_classes[] = {"func_door", "func_door_rotating", "func_plat", "func_button",
                                          "func_train"};

bool is_moving_class(const std::string& cls) {
    for (const char* c : moving_classes)
        if (cls == c) return true;
    return false;
}

// Where a brush stands against a cell.
enum class relation { disjoint, contains_cell, partial };

// Goes from cheap to costly: bounding boxes, then a box-in-box test, then the cell's corners
// against the brush planes, and only then a full overlap test. Bounds that merely touch, or
// overlap by no more than on_epsilon on one axis, count as disjoint, so a brush is not carried
// into a cell it only borders.
relation classify(const polyhedron& cell, const build_brush& b, const plane_table& planes) {
    for (int k = 0; k < 3; ++k)
        if (cell.maxs[k] <= b.mins[k] + on_epsilon || cell.mins[k] >= b.maxs[k] - on_epsilon)
            return relation::disjoint;
    // For two boxes the bounds are the exact shapes. As the test above has ruled out disjoint, a
    // cell that is not within the brush must be partial, and no plane tests are needed.
    if (cell.axial && b.axial) {
        for (int k = 0; k < 3; ++k)
            if (cell.mins[k] < b.mins[k] - on_epsilon || cell.maxs[k] > b.maxs[k] + on_epsilon)
                return relation::partial;
        return relation::contains_cell;
    }
    // Brush normals point outwards, so one cell corner more than on_epsilon in front of one side
    // proves that the cell is not fully inside. Both shapes are convex, so testing corners is
    // enough.
    bool inside = true;
    for (int side : b.sides) {
        const plane& pl = planes.planes[side];
        for (const poly_face& f : cell.faces) {
            for (const vec3& v : f.points)
                if (plane_distance(pl, v) > on_epsilon) { inside = false; break; }
            if (!inside) break;
        }
        if (!inside) break;
    }
    if (inside) return relation::contains_cell;
    return polyhedra_overlap(cell, b, planes) ? relation::partial : relation::disjoint;
}

// True only when the cell has corners more than on_epsilon away on both sides. A plane that runs
// along a face therefore does not count as a cut, which stops build from splitting the same cell
// by the same plane again.
bool cuts_cell(const polyhedron& cell, const plane& pl) {
    bool front = false, back = false;
    for (const poly_face& f : cell.faces)
        for (const vec3& v : f.points) {
            double d = plane_distance(pl, v);
            if (d > on_epsilon) front = true;
            if (d < -on_epsilon) back = true;
            if (front && back) return true;
        }
    return false;
}

// Builds the tree of one model by recursion, appending to the node and leaf arrays that all models
// share. A fresh builder is used per model, and its owner must look at failed after build, because
// the number returned is meaningless after an error.
struct tree_builder {
    compile_state& st;
    compile_error& err;
    int model;
    bool failed = false;

    // Keeps only the first error, so later failures while the recursion unwinds can't overwrite
    // it. The 0 it returns just fills the child slot.
    int fail(int line, std::string msg) {
        if (!failed) { err.line = line; err.message = std::move(msg); }
        failed = true;
        return 0;
    }

    // Stores the cell as a leaf and returns it encoded as a negative child number, so that nodes
    // (0 and up) and leafs share one int: leaf 1 becomes -2, leaf 7 becomes -8. Leaf 0 is taken
    // before any tree is built, so -1 does not occur as a child.
    int make_leaf(const polyhedron& cell, const std::vector<int>& contained) {
        if (st.leafs.size() >= static_cast<size_t>(max_leafs))
            return fail(contained.empty() ? 1 : st.desc.brushes[st.brushes[contained.back()].source].line,
                        "too many leafs (at most " + std::to_string(max_leafs) + "): simplify the map");
        build_leaf leaf;
        leaf.model = model;
        // Contents are the union over all brushes around the cell, so a leaf inside both a water
        // and a solid brush has both bits and counts as solid wherever that bit is tested.
        for (int b : contained) leaf.contents |= st.brushes[b].contents;
        leaf.brushes = contained;
        leaf.mins = cell.mins;
        leaf.maxs = cell.maxs;
        leaf.box = cell.axial;
        // One face on the root box is enough to mark the leaf; fill_outside reads this as having
        // reached the outside.
        for (const poly_face& f : cell.faces) leaf.on_root |= f.on_root;
        st.leafs.push_back(std::move(leaf));
        return -1 - static_cast<int>(st.leafs.size() - 1);
    }

    // Picks the plane to split a cell with: the median brush face across the
    // cell's longest axis that has one, else a slope plane that cuts it.
    int choose_split(const polyhedron& cell, const std::vector<int>& partial) {
        std::vector<double> coords[3];
        std::vector<int> nums[3];
        for (int b : partial)
            for (int side : st.brushes[b].sides) {
                const plane& pl = st.planes.planes[side];
                // Lets through only planes at right angles to an axis: from type 3 up, the normal
                // must be exactly 1 or -1 along the axis type - 3. Slopes are left to the last
                // loop.
                if (pl.type >= 3 && std::fabs(pl.normal[pl.type - 3]) != 1) continue;
                int axis = pl.type % 3;
                // A face pointing down the axis has both its normal and its distance negated, and
                // the product undoes that: the low side of a brush at x = 64 has normal -1 and
                // dist -64, which gives 64.
                double c = pl.normal[axis] * pl.dist; // the coordinate of the plane
                // A face on the cell's border, or outside the cell, would leave one side of the
                // split empty.
                if (c <= cell.mins[axis] + on_epsilon || c >= cell.maxs[axis] - on_epsilon) continue;
                coords[axis].push_back(c);
                // Clearing the low bit picks the even plane of each opposite pair, so two brushes
                // that meet face to face offer the same split plane.
                nums[axis].push_back(side & ~1);
            }
        int best_axis = -1;
        for (int axis = 0; axis < 3; ++axis) {
            if (coords[axis].empty()) continue;
            if (best_axis < 0 || cell.maxs[axis] - cell.mins[axis] > cell.maxs[best_axis] - cell.mins[best_axis])
                best_axis = axis;
        }
        if (best_axis >= 0) {
            std::vector<double> c = coords[best_axis];
            std::sort(c.begin(), c.end());
            // Without duplicates, many faces at one height weigh no more than a single one. The
            // median is the upper one for an even count: 0, 64, 128, 192 gives index 2, which is
            // 128.
            c.erase(std::unique(c.begin(), c.end()), c.end());
            double want = c[c.size() / 2];
            for (size_t i = 0; i < coords[best_axis].size(); ++i)
                if (coords[best_axis][i] == want) {
                    int num = nums[best_axis][i];
                    // In a box, a coordinate strictly between the bounds is sure to cut. Other
                    // cells are checked corner by corner.
                    if (cell.axial || cuts_cell(cell, st.planes.planes[num])) return num;
                }
            for (size_t i = 0; i < nums[best_axis].size(); ++i)
                if (cuts_cell(cell, st.planes.planes[nums[best_axis][i]])) return nums[best_axis][i];
        }
        // Last resort: a side of any kind that really cuts the cell, which is how the slopes of
        // wedges get into the tree. When none does, -1 tells build to settle the cell by its
        // centre.
        for (int b : partial)
            for (int side : st.brushes[b].sides)
                if (cuts_cell(cell, st.planes.planes[side])) return side & ~1;
        return -1;
    }

    // Open space of the world is cut along a 512-unit grid, so that clusters
    // (grid cells) meet at portals on the grid planes.
    int grid_split(const polyhedron& cell, const std::vector<int>& contained) {
        if (model != 0) return -1;
        for (int b : contained)
            if (st.brushes[b].contents & CONTENTS_SOLID) return -1;
        int best_axis = -1;
        double best_at = 0;
        for (int axis = 0; axis < 3; ++axis) {
            // The first grid plane strictly above the cell's low side: with a grid of 512, mins of
            // 100 gives 512, and mins of exactly 512 gives 1024. If that is not more than a unit
            // below the high side, this axis has no useful cut.
            double lo = std::floor(cell.mins[axis] / cluster_grid + 1) * cluster_grid;
            if (lo >= cell.maxs[axis] - 1) continue;
            if (best_axis < 0 || cell.maxs[axis] - cell.mins[axis] > cell.maxs[best_axis] - cell.mins[best_axis]) {
                best_axis = axis;
                double mid = (cell.mins[axis] + cell.maxs[axis]) / 2;
                // Takes the grid plane nearest the middle, to keep the tree balanced: a cell from
                // 100 to 1500 has its middle at 800, 800 / 512 rounds to 2, and the cut is at
                // 1024.
                best_at = std::round(mid / cluster_grid) * cluster_grid;
                if (best_at <= cell.mins[axis] + 1 || best_at >= cell.maxs[axis] - 1) best_at = lo;
            }
        }
        if (best_axis < 0) return -1;
        vec3 n;
        n[best_axis] = 1;
        int num = st.planes.find_or_add(n, best_at);
        return cuts_cell(cell, st.planes.planes[num]) ? num : -1;
    }

    // contained holds the brushes that enclose the whole cell, partial those that reach into it;
    // brushes clear of the cell are in neither. A cell becomes a leaf once partial is empty and no
    // grid plane cuts it. From depth 200 on nothing is split any more, which bounds the recursion.
    // Returns a node index or an encoded leaf.
    int build(const polyhedron& cell, std::vector<int> contained, const std::vector<int>& partial, int depth) {
        // Once an error is recorded, the calls still pending return at once and add no more nodes
        // or leafs.
        if (failed) return 0;
        int split = -1;
        if (partial.empty()) {
            split = depth < 200 ? grid_split(cell, contained) : -1;
            if (split < 0) return make_leaf(cell, contained);
        }
        if (split < 0) split = depth < 200 ? choose_split(cell, partial) : -1;
        if (split < 0) {
            // Nothing cuts the cell any more: a brush that is left counts when
            // the cell's centre lies inside it.
            vec3 c = (cell.mins + cell.maxs) * 0.5;
            for (int b : partial) {
                bool inside = true;
                // There is no epsilon here: a centre exactly on a side still counts as inside.
                for (int side : st.brushes[b].sides)
                    if (plane_distance(st.planes.planes[side], c) > 0) inside = false;
                if (inside) contained.push_back(b);
            }
            // Brushes from partial were added at the end, so the list is sorted again to keep
            // leaf.brushes in ascending brush order.
            std::sort(contained.begin(), contained.end());
            return make_leaf(cell, contained);
        }
        if (st.nodes.size() >= static_cast<size_t>(max_nodes)) {
            // A grid split of open space has no brush left to cut: name the
            // last brush around the cell, or none.
            const std::vector<int>& near = partial.empty() ? contained : partial;
            return fail(near.empty() ? 1 : st.desc.brushes[st.brushes[near.back()].source].line,
                        "too many nodes (at most " + std::to_string(max_nodes) + "): simplify the map");
        }
        polyhedron sides[2];
        split_polyhedron(cell, split, st.planes, sides[0], sides[1]);
        // The index is taken before the children are built, so a parent comes before its whole
        // subtree and a model's first node is its root. build_trees relies on this for head_node.
        int node = static_cast<int>(st.nodes.size());
        build_node n;
        n.plane_num = split;
        n.mins = cell.mins;
        n.maxs = cell.maxs;
        n.model = model;
        // Placeholders until both subtrees exist.
        n.children[0] = n.children[1] = 0;
        // The cap on the back side bounds the back cell with the split plane.
        for (const poly_face& f : sides[1].faces)
            if (f.plane_num == split) n.portal = f.points;
        st.nodes.push_back(std::move(n));
        for (int s = 0; s < 2; ++s) {
            std::vector<int> c = contained, p;
            // Only partial brushes need another look: a brush that contains the cell also contains
            // both halves. Those now disjoint from this half are dropped.
            for (int b : partial) {
                relation r = classify(sides[s], st.brushes[b], st.planes);
                if (r == relation::contains_cell) c.push_back(b);
                else if (r == relation::partial) p.push_back(b);
            }
            std::sort(c.begin(), c.end());
            int child = build(sides[s], std::move(c), p, depth + 1);
            // The node is looked up by index again because the recursive call appends to st.nodes,
            // which can move the array and would leave a reference dangling.
            st.nodes[node].children[s] = child;
        }
        return node;
    }
};

} // namespace

// Makes one build_brush per map brush, in the same order. sides and bevel run in parallel, so each
// plane pushed needs its flag pushed too.
bool make_brushes(compile_state& st, compile_error& err) {
    for (size_t i = 0; i < st.desc.brushes.size(); ++i) {
        const map_brush& mb = st.desc.brushes[i];
        build_brush b;
        b.source = static_cast<int>(i);
        b.contents = mb.contents;
        // Replaces the contents from the map altogether, so an area portal brush is never solid,
        // whatever its own contents say.
        if (st.desc.entities[mb.entity].classname == "func_areaportal") b.contents = CONTENTS_AREAPORTAL;
        b.mins = mb.mins;
        b.maxs = mb.maxs;
        b.axial = mb.shape == shape_box;
        int bevel_axis = -1, bevel_sign = 0;
        if (mb.shape == shape_wedge) {
            int a = mb.rise_axis;
            // The slope's normal leans towards the low end. For a wedge that rises 32 along +x
            // over a run of 64, it is (-32, 0, 64) before scaling, about (-0.447, 0, 0.894) after.
            double run = mb.maxs[a] - mb.mins[a], rise = mb.maxs[2] - mb.mins[2];
            vec3 n;
            n[a] = -rise * mb.rise_sign;
            n[2] = run;
            n = n * (1.0 / length(n));
            // Any point on the low edge fixes the plane's distance. That edge is at mins when the
            // wedge rises along the positive axis, and at maxs when it falls.
            vec3 low = mb.mins;
            if (mb.rise_sign < 0) low[a] = mb.maxs[a];
            b.sides.push_back(st.planes.find_or_add(n, dot(n, low)));
            b.bevel.push_back(false);
            bevel_axis = a;
            bevel_sign = -mb.rise_sign; // the low end's side is only an edge
        }
        for (int axis = 0; axis < 3; ++axis)
            for (int sign = 1; sign >= -1; sign -= 2) {
                vec3 n;
                n[axis] = sign;
                double d = sign > 0 ? mb.maxs[axis] : -mb.mins[axis];
                b.sides.push_back(st.planes.find_or_add(n, d));
                // The box's top and its low-end side touch a wedge only along an edge. They stay
                // in sides to bound it but are flagged, since they have no face of their own.
                bool bevel = mb.shape == shape_wedge && ((axis == bevel_axis && sign == bevel_sign) || (axis == 2 && sign > 0));
                b.bevel.push_back(bevel);
            }
        if (!polyhedron_from_planes(b.sides, st.planes, b.shape))
            return err.line = mb.line, err.message = "brush has no volume", false;
        st.brushes.push_back(std::move(b));
    }
    return true;
}

// Needs the shapes from make_brushes. Only solid brushes of entity 0 count as walls, so movers are
// not compared with each other or with other brush entities. The first overlap found ends the
// search.
bool check_moving_brushes(compile_state& st, compile_error& err) {
    for (const build_brush& mover : st.brushes) {
        const map_brush& mb = st.desc.brushes[mover.source];
        if (!is_moving_class(st.desc.entities[mb.entity].classname)) continue;
        for (const build_brush& wall : st.brushes) {
            const map_brush& wb = st.desc.brushes[wall.source];
            if (wb.entity != 0 || !(wall.contents & CONTENTS_SOLID)) continue;
            if (polyhedra_overlap(mover.shape, wall, st.planes)) {
                err.line = mb.line;
                err.message = st.desc.entities[mb.entity].classname + " brush overlaps the wall at line " +
                              std::to_string(wb.line) + " (a moving brush must only touch the world)";
                return false;
            }
        }
    }
    return true;
}

bool build_trees(compile_state& st, compile_error& err) {
    // Leaf 0 is a solid leaf that nothing refers to.
    build_leaf zero;
    zero.contents = CONTENTS_SOLID;
    // A model of -1 keeps this leaf out of every loop that picks leafs by model 0.
    zero.model = -1;
    st.leafs.push_back(zero);

    // Model 0 is the world with its area portals; then one model per brush entity.
    std::vector<std::vector<int>> model_brushes(1);
    for (size_t e = 0; e < st.desc.entities.size(); ++e) {
        map_entity& ent = st.desc.entities[e];
        if (e == 0 || ent.brushes.empty()) continue;
        // Leaves the entity's model negative, which sends its brushes to model 0 below. They must
        // be in the world's tree to make leafs that can divide areas.
        if (ent.classname == "func_areaportal") continue;
        if (model_brushes.size() >= static_cast<size_t>(max_models))
            return err.line = ent.line, err.message = "too many brush entities (at most " + std::to_string(max_models - 1) + ")", false;
        ent.model = static_cast<int>(model_brushes.size());
        model_brushes.emplace_back();
    }
    for (size_t i = 0; i < st.brushes.size(); ++i) {
        const map_entity& ent = st.desc.entities[st.desc.brushes[st.brushes[i].source].entity];
        model_brushes[ent.model < 0 ? 0 : ent.model].push_back(static_cast<int>(i));
    }
    for (size_t m = 0; m < model_brushes.size(); ++m) {
        build_model model;
        model.brushes = model_brushes[m];
        for (size_t i = 0; i < model.brushes.size(); ++i) {
            const build_brush& b = st.brushes[model.brushes[i]];
            for (int k = 0; k < 3; ++k) {
                // The first brush sets the bounds outright, as the model's starting values are no
                // real extent.
                if (i == 0 || b.mins[k] < model.mins[k]) model.mins[k] = b.mins[k];
                if (i == 0 || b.maxs[k] > model.maxs[k]) model.maxs[k] = b.maxs[k];
            }
        }
        // The margin keeps every brush face strictly inside the root box, so there is a plane to
        // split by and the root becomes a node. It also leaves a shell of open space around the
        // map, which is what a leak runs into.
        vec3 margin = make_vec(16, 16, 16);
        polyhedron root = box_polyhedron(model.mins - margin, model.maxs + margin, st.planes, true);
        tree_builder tb{st, err, static_cast<int>(m)};
        model.head_node = static_cast<int>(st.nodes.size());
        // No brush has been compared with the root cell yet, so all of them start as partial.
        std::vector<int> partial;
        for (int b : model.brushes) partial.push_back(b);
        int head = tb.build(root, {}, partial, 0);
        if (tb.failed) return false;
        if (head < 0) return err.line = 1, err.message = "internal error: a model tree without a node", false;
        st.models.push_back(std::move(model));
    }
    // Checked only after all the trees, because grid_split can add planes of its own while they
    // are built.
    if (st.planes.planes.size() > static_cast<size_t>(max_planes))
        return err.line = 1, err.message = "too many planes (at most " + std::to_string(max_planes) + ")", false;
    return true;
}

// Walks down from head_node until the number turns negative, then decodes it: -5 is leaf 4. A
// point exactly on a split plane goes to the front child.
int point_leaf(const compile_state& st, int head_node, const vec3& p) {
    int n = head_node;
    while (n >= 0) {
        const build_node& node = st.nodes[n];
        n = plane_distance(st.planes.planes[node.plane_num], p) >= 0 ? node.children[0] : node.children[1];
    }
    return -1 - n;
}

namespace {

// Drops a polygon down a subtree, cutting it at each node, and collects the pieces with the leafs
// they end up in. A piece lying on a node's plane is passed on whole to the front child.
void push_winding(const compile_state& st, int child, const winding& w, std::vector<std::pair<winding, int>>& out) {
    if (child < 0) {
        // Slivers of 0.01 square units or less are discarded, so that rounding doesn't join leafs
        // that only meet at an edge.
        if (winding_area(w) > 0.01) out.emplace_back(w, -1 - child);
        return;
    }
    const build_node& node = st.nodes[child];
    winding front, back;
    bool on = false;
    split_winding(w, st.planes.planes[node.plane_num], front, back, &on);
    if (on) front = w;
    if (!front.empty()) push_winding(st, node.children[0], front, out);
    if (!back.empty()) push_winding(st, node.children[1], back, out);
}

// Windows stop the outside fill just as solid does, so glass seals a map. Area portal contents do
// not, and the fill passes through them.
bool blocks_flood(int32_t contents) { return (contents & (CONTENTS_SOLID | CONTENTS_WINDOW)) != 0; }

// Lists each portal under both of its leafs. The numbers go stale if leafs or portals are added,
// so every step that floods builds its own lists.
std::vector<std::vector<int>> leaf_portal_lists(const compile_state& st) {
    std::vector<std::vector<int>> lists(st.leafs.size());
    for (size_t i = 0; i < st.portals.size(); ++i) {
        lists[st.portals[i].leafs[0]].push_back(static_cast<int>(i));
        lists[st.portals[i].leafs[1]].push_back(static_cast<int>(i));
    }
    return lists;
}

} // namespace

bool make_portals(compile_state& st, compile_error&) {
    // The world's tree is built first, so its nodes are exactly those before the second model's
    // root.
    int world_nodes = st.models.size() > 1 ? st.models[1].head_node : static_cast<int>(st.nodes.size());
    std::vector<std::pair<winding, int>> fronts, backs;
    for (int n = 0; n < world_nodes; ++n) {
        const build_node& node = st.nodes[n];
        if (node.portal.size() < 3) continue;
        fronts.clear();
        // The node's polygon is cut up by the front subtree, then each piece by the back subtree.
        // What survives both lies between exactly one pair of leafs. The front leaf is stored
        // first, and the visibility step relies on that to know which way the plane faces.
        push_winding(st, node.children[0], node.portal, fronts);
        for (auto& [fw, front_leaf] : fronts) {
            backs.clear();
            push_winding(st, node.children[1], fw, backs);
            for (auto& [bw, back_leaf] : backs) st.portals.push_back({{front_leaf, back_leaf}, node.plane_num, std::move(bw)});
        }
    }
    return true;
}

bool fill_outside(compile_state& st, compile_error& err) {
    auto lists = leaf_portal_lists(st);
    std::vector<int> reached(st.leafs.size(), -1); // the entity that reached the leaf
    bool any_seed = false;
    // Each point entity with an origin starts a flood from its leaf; entity 0, the world, is
    // skipped. All floods share reached, so a leaf is visited once however many entities stand in
    // the same room.
    for (size_t e = 1; e < st.desc.entities.size(); ++e) {
        const map_entity& ent = st.desc.entities[e];
        if (!ent.has_origin || !ent.brushes.empty()) continue;
        any_seed = true;
        int leaf = point_leaf(st, 0, ent.origin);
        if (blocks_flood(st.leafs[leaf].contents)) {
            err.line = ent.line;
            err.message = ent.classname + " at " + format_point(ent.origin) + " is inside a solid brush";
            return false;
        }
        if (reached[leaf] >= 0) continue;
        std::deque<int> queue{leaf};
        reached[leaf] = static_cast<int>(e);
        while (!queue.empty()) {
            int l = queue.front();
            queue.pop_front();
            // Touching the root box means the flood got out through a gap. The entity that started
            // this flood is the one named in the message.
            if (st.leafs[l].on_root) {
                err.line = ent.line;
                err.message = "the map is not sealed: " + ent.classname + " at " + format_point(ent.origin) +
                              " can reach the outside of the map";
                return false;
            }
            for (int p : lists[l]) {
                const build_portal& portal = st.portals[p];
                int other = portal.leafs[0] == l ? portal.leafs[1] : portal.leafs[0];
                if (reached[other] >= 0 || blocks_flood(st.leafs[other].contents)) continue;
                reached[other] = static_cast<int>(e);
                queue.push_back(other);
            }
        }
    }
    if (!any_seed)
        return err.line = 1,
               err.message = "the map has no point entity with an origin (such as info_player_start) to tell its inside from its outside",
               false;
    for (size_t l = 1; l < st.leafs.size(); ++l)
        if (st.leafs[l].model == 0 && reached[l] < 0 && !blocks_flood(st.leafs[l].contents))
            st.leafs[l].contents = CONTENTS_SOLID; // outside the map
    return true;
}

// Must follow fill_outside, or the space around the map would be numbered as an area too. Area 0
// means no area; real ones start at 1.
bool make_areas(compile_state& st, compile_error& err) {
    auto lists = leaf_portal_lists(st);
    // Area portal leafs are closed to this flood, which is what separates the rooms on their two
    // sides. Windows are open to it, so rooms joined by glass share an area.
    auto open_leaf = [&](int l) {
        return st.leafs[l].model == 0 && !(st.leafs[l].contents & CONTENTS_SOLID) &&
               !(st.leafs[l].contents & CONTENTS_AREAPORTAL);
    };
    std::vector<int> area(st.leafs.size(), 0);
    int next_area = 1;
    for (size_t start = 1; start < st.leafs.size(); ++start) {
        if (!open_leaf(static_cast<int>(start)) || area[start]) continue;
        if (next_area >= max_areas) {
            err.line = 1;
            err.message = "too many areas (at most " + std::to_string(max_areas - 1) + ")";
            return false;
        }
        std::deque<int> queue{static_cast<int>(start)};
        area[start] = next_area;
        while (!queue.empty()) {
            int l = queue.front();
            queue.pop_front();
            for (int p : lists[l]) {
                int other = st.portals[p].leafs[0] == l ? st.portals[p].leafs[1] : st.portals[p].leafs[0];
                if (area[other] || !open_leaf(other)) continue;
                area[other] = next_area;
                queue.push_back(other);
            }
        }
        ++next_area;
    }
    // Counts area 0 as well: two rooms give 3.
    st.num_areas = next_area;

    int portal_number = 0;
    for (size_t e = 1; e < st.desc.entities.size(); ++e) {
        map_entity& ent = st.desc.entities[e];
        if (ent.classname != "func_areaportal") continue;
        std::vector<int> own;
        for (size_t i = 0; i < st.brushes.size(); ++i)
            if (st.desc.brushes[st.brushes[i].source].entity == static_cast<int>(e)) own.push_back(static_cast<int>(i));
        std::vector<int> portal_leafs, touched;
        for (size_t l = 1; l < st.leafs.size(); ++l) {
            const build_leaf& leaf = st.leafs[l];
            if (leaf.model != 0 || (leaf.contents & CONTENTS_SOLID)) continue;
            bool mine = false;
            // A leaf belongs to this entity when one of its brushes encloses it; a doorway may be
            // cut into several such leafs.
            for (int b : leaf.brushes) mine |= std::find(own.begin(), own.end(), b) != own.end();
            if (!mine) continue;
            portal_leafs.push_back(static_cast<int>(l));
            for (int p : lists[l]) {
                int other = st.portals[p].leafs[0] == static_cast<int>(l) ? st.portals[p].leafs[1] : st.portals[p].leafs[0];
                // Leafs of this portal still have area 0 here, so they don't count as neighbours.
                // Each area is noted once, however many leafs touch it.
                if (area[other] && std::find(touched.begin(), touched.end(), area[other]) == touched.end())
                    touched.push_back(area[other]);
            }
        }
        if (portal_leafs.empty()) {
            err.line = ent.line;
            err.message = "func_areaportal lies entirely inside solid brushes or outside the map";
            return false;
        }
        if (touched.size() != 2) {
            err.line = ent.line;
            err.message = "func_areaportal must separate exactly two areas, but it touches " +
                          std::to_string(touched.size()) +
                          (touched.size() < 2 ? " (the rooms on its two sides are connected elsewhere, or it does not fill the doorway)" : "");
            return false;
        }
        // Every area portal takes up two records, one for each side, hence the doubling.
        if (portal_number + 1 > max_portal_number || static_cast<int>(st.area_portals.size() + 1) * 2 > max_area_portal_records) {
            err.line = ent.line;
            err.message = "too many area portals (at most 512)";
            return false;
        }
        // Puts the lower area first, so the result doesn't depend on leaf order: areas 3 and 1 are
        // stored as 1 and 3, and the portal's leafs join area 1.
        std::sort(touched.begin(), touched.end());
        ent.portal_number = ++portal_number;
        st.area_portals.push_back({ent.portal_number, {touched[0], touched[1]}});
        // Done after the neighbours are counted, so the portal's own leafs can't add to touched.
        // It leaves them with a real area instead of 0.
        for (int l : portal_leafs) area[l] = touched[0];
    }
    for (size_t l = 0; l < st.leafs.size(); ++l) st.leafs[l].area = area[l];
    return true;
}

} // namespace mapc
