// World links: where each linked entity sits (absolute bounds, clusters,
// areas, a node of a small spatial tree) and the queries over them: the
// entities in a box, the contents at a point and a trace through world and
// entities.
#include <cmath>
#include <cstddef>
#include <cstring>

#include "server/server.h"

namespace {

// Keeps a small binary tree over the map's x and y extent and hangs each linked solid or trigger
// entity on one node of it. Linking first derives an entity's absolute box, areas and clusters,
// then walks down the tree to pick the node. Box queries descend the same tree, and the point and
// trace queries build on them, testing the world first and then each candidate entity's own hull.
// The tree is shared file state, so SV_ClearWorld has to build it before links or queries find
// anything.
constexpr int AREA_DEPTH = 4;
// A full tree of depth 4 takes 1 + 2 + 4 + 8 + 16 = 31 nodes, so raising AREA_DEPTH means raising
// this too.
constexpr int AREA_NODES = 32;
constexpr int MAX_LINK_LEAFS = 128;
constexpr int MAX_TOTAL_ENT_LEAFS = MAX_LINK_LEAFS;

struct area_node {
    int axis;  // -1 = leaf node
    float dist;
    area_node* children[2];  // [0] above dist, [1] below
    edict_link trigger_edicts;
    edict_link solid_edicts;
};

area_node area_nodes[AREA_NODES];
int num_area_nodes;

// Lists are circular with the node's own link as head: an empty list points at itself, so
// insertion and removal need no null checks.
void clear_link(edict_link* l) { l->prev = l->next = l; }

void remove_link(edict_link* l) {
    l->next->prev = l->prev;
    l->prev->next = l->next;
}

void insert_link_before(edict_link* l, edict_link* before) {
    l->next = before;
    l->prev = before->prev;
    l->prev->next = l;
    l->next->prev = l;
}

// Steps back from the embedded link to the entity that holds it. Valid only for links inside an
// edict, never for a list head in a node.
edict* edict_from_area(edict_link* l) {
    return reinterpret_cast<edict*>(reinterpret_cast<uint8_t*>(l) - offsetof(edict, area));
}

// Takes nodes from the array parent first, so the root is always area_nodes[0], where the queries
// and SV_LinkEdict start.
area_node* create_area_node(int depth, const float mins[3], const float maxs[3]) {
    area_node* anode = &area_nodes[num_area_nodes++];
    clear_link(&anode->trigger_edicts);
    clear_link(&anode->solid_edicts);

    if (depth == AREA_DEPTH) {
        anode->axis = -1;
        anode->children[0] = anode->children[1] = nullptr;
        return anode;
    }

    float size[3] = {maxs[0] - mins[0], maxs[1] - mins[1], maxs[2] - mins[2]};
    // Splits the longer of x and y, with y on a tie; height never matters. A box 2048 wide in x
    // from -1024 and 1024 deep in y splits at x = 0.
    anode->axis = size[0] > size[1] ? 0 : 1;
    anode->dist = 0.5f * (maxs[anode->axis] + mins[anode->axis]);

    float mins1[3], maxs1[3], mins2[3], maxs2[3];
    memcpy(mins1, mins, sizeof mins1);
    memcpy(mins2, mins, sizeof mins2);
    memcpy(maxs1, maxs, sizeof maxs1);
    memcpy(maxs2, maxs, sizeof maxs2);
    maxs1[anode->axis] = mins2[anode->axis] = anode->dist;

    anode->children[0] = create_area_node(depth + 1, mins2, maxs2);
    anode->children[1] = create_area_node(depth + 1, mins1, maxs1);
    return anode;
}

// trunc(v) limited to lo..hi; NaN gives lo (the conversion is never undefined).
int clamped_trunc(float v, int lo, int hi) {
    if (!(v >= static_cast<float>(lo))) return lo;
    if (v >= static_cast<float>(hi)) return hi;
    return static_cast<int>(v);
}

// One query's state, passed by reference through the whole recursion so that all nodes append to
// the same list.
struct area_query {
    const float* mins;
    const float* maxs;
    edict** list;
    int count;
    int maxcount;
    int areatype;
};

void area_edicts_r(const area_node* node, area_query& q) {
    const edict_link* start = q.areatype == AREA_SOLID ? &node->solid_edicts : &node->trigger_edicts;
    for (edict_link* l = start->next; l != start; l = l->next) {
        edict* check = edict_from_area(l);
        if (check->solid == SOLID_NOT) continue;
        if (check->absmin[0] > q.maxs[0] || check->absmin[1] > q.maxs[1] || check->absmin[2] > q.maxs[2] ||
            check->absmax[0] < q.mins[0] || check->absmax[1] < q.mins[1] || check->absmax[2] < q.mins[2])
            continue;
        // Tested only once another match turns up, so a list filled exactly prints nothing.
        if (q.count == q.maxcount) {
            Com_Print("SV_AreaEdicts: MAXCOUNT\n");
            return;
        }
        q.list[q.count++] = check;
    }
    if (node->axis == -1) return;
    // Strict comparisons suffice: entities below a node lie wholly beyond its plane, and those
    // touching the plane stay on the node itself. A box that spans the plane visits both children.
    if (q.maxs[node->axis] > node->dist) area_edicts_r(node->children[0], q);
    if (q.mins[node->axis] < node->dist) area_edicts_r(node->children[1], q);
}

// The angles to clip an entity with: only brush models turn.
const float* clip_angles(const edict* ent) { return ent->solid == SOLID_BSP ? ent->s.angles : vec3_origin; }

}  // namespace

void SV_ClearWorld() {
    memset(area_nodes, 0, sizeof area_nodes);
    num_area_nodes = 0;
    const cm_model* world = sv.models[1];
    static const float zero[3] = {0, 0, 0};
    create_area_node(0, world ? world->mins : zero, world ? world->maxs : zero);

    // Every link pointed into the old tree; forget them so that a later
    // unlink cannot write through them. The areas and clusters are places
    // of the old map too (players keep their entities from level to level):
    // until an entity is linked again it is nowhere, never in an area or
    // cluster the new map may not have.
    int count = SV_NumEdicts();
    for (int i = 0; i < count; i++) {
        edict* ent = EDICT_NUM(i);
        ent->area = edict_link{nullptr, nullptr};
        ent->num_clusters = 0;
        ent->headnode = 0;
        ent->areanum = ent->areanum2 = 0;
    }
}

void SV_UnlinkEdict(edict* ent) {
    // A null prev marks an entity as not in the tree, which makes a repeated unlink harmless.
    if (!ent || !ent->area.prev) return;
    remove_link(&ent->area);
    ent->area.prev = ent->area.next = nullptr;
}

void SV_LinkEdict(edict* ent) {
    if (!ent) return;
    // Comes before the early returns below, so an entity no longer in use still leaves its old
    // list.
    if (ent->area.prev) SV_UnlinkEdict(ent);
    if (ge && ent == ge->edicts) return;  // the world is never linked
    if (!ent->inuse) return;

    for (int i = 0; i < 3; i++) ent->size[i] = ent->maxs[i] - ent->mins[i];

    // The box clients predict against, packed into the entity state.
    if (ent->solid == SOLID_BBOX && !(ent->svflags & SVF_DEADMONSTER)) {
        // Bits 0-4 hold the half width, 5-9 the depth below the origin, 10-15 the height plus 32,
        // all in units of 8. Maxs 16 in x, mins -24 and maxs 32 in z give 2, 3 and 8, packed as
        // 8290. Only maxs[0] is read for the width.
        int x = clamped_trunc(ent->maxs[0] / 8, 1, 31);
        int zd = clamped_trunc(-ent->mins[2] / 8, 1, 31);
        int zu = clamped_trunc((ent->maxs[2] + 32) / 8, 1, 63);
        ent->s.solid = (zu << 10) | (zd << 5) | x;
    } else if (ent->solid == SOLID_BSP) {
        // No packed box can equal 31: its three fields are at least 1, so the smallest is 1057.
        ent->s.solid = 31;  // a brush model: the client looks its bounds up
    } else {
        ent->s.solid = 0;
    }

    if (ent->solid == SOLID_BSP && (ent->s.angles[0] || ent->s.angles[1] || ent->s.angles[2])) {
        // A turned brush model: a cube that holds it at any angle.
        float max = 0;
        for (int i = 0; i < 3; i++) {
            max = std::fmax(max, std::fabs(ent->mins[i]));
            max = std::fmax(max, std::fabs(ent->maxs[i]));
        }
        for (int i = 0; i < 3; i++) {
            ent->absmin[i] = ent->s.origin[i] - max;
            ent->absmax[i] = ent->s.origin[i] + max;
        }
    } else {
        for (int i = 0; i < 3; i++) {
            ent->absmin[i] = ent->s.origin[i] + ent->mins[i];
            ent->absmax[i] = ent->s.origin[i] + ent->maxs[i];
        }
    }
    // Movement stops an epsilon short of surfaces: widen by one unit.
    for (int i = 0; i < 3; i++) {
        ent->absmin[i] -= 1;
        ent->absmax[i] += 1;
    }

    ent->num_clusters = 0;
    ent->areanum = 0;
    ent->areanum2 = 0;

    int leafs[MAX_TOTAL_ENT_LEAFS];
    int clusters[MAX_TOTAL_ENT_LEAFS];
    int topnode = 0;
    int num_leafs = CM_BoxLeafnums(ent->absmin, ent->absmax, leafs, MAX_TOTAL_ENT_LEAFS, &topnode);

    for (int i = 0; i < num_leafs; i++) {
        clusters[i] = CM_LeafCluster(leafs[i]);
        int area = CM_LeafArea(leafs[i]);
        // Area 0 counts as no area. The first area found stays in areanum, and a different one
        // goes to areanum2, as for an entity standing between two areas.
        if (!area) continue;
        if (ent->areanum && ent->areanum != area) {
            if (ent->areanum2 && ent->areanum2 != area && sv.state == ss_loading)
                SV_DPrint("Object touching 3 areas at %f %f %f\n", ent->absmin[0], ent->absmin[1], ent->absmin[2]);
            ent->areanum2 = area;
        } else {
            ent->areanum = area;
        }
    }

    // A full list may have been cut short, so -1 replaces the cluster list and headnode gives the
    // tree node to use instead.
    if (num_leafs >= MAX_TOTAL_ENT_LEAFS) {
        ent->num_clusters = -1;
        ent->headnode = topnode;
    } else {
        for (int i = 0; i < num_leafs; i++) {
            if (clusters[i] == -1) continue;
            int j = 0;
            while (j < i && clusters[j] != clusters[i]) j++;
            // Leaf clusters 7, 7, 3 are stored as 7, 3.
            if (j < i) continue;  // seen before
            if (ent->num_clusters == MAX_ENT_CLUSTERS) {
                ent->num_clusters = -1;
                ent->headnode = topnode;
                break;
            }
            ent->clusternums[ent->num_clusters++] = clusters[i];
        }
    }

    // On the first link there is no earlier position, so the old origin starts equal to the
    // current one.
    if (!ent->linkcount) memcpy(ent->s.old_origin, ent->s.origin, sizeof ent->s.old_origin);
    ent->linkcount++;

    // Non-solid entities leave here with bounds, areas and clusters set, but no area query will
    // find them.
    if (ent->solid == SOLID_NOT || !num_area_nodes) return;

    // Descends while the box lies wholly on one side, ending at the first plane it touches or at a
    // leaf.
    area_node* node = area_nodes;
    while (node->axis != -1) {
        if (ent->absmin[node->axis] > node->dist)
            node = node->children[0];
        else if (ent->absmax[node->axis] < node->dist)
            node = node->children[1];
        else
            break;  // straddles the plane
    }
    insert_link_before(&ent->area, ent->solid == SOLID_TRIGGER ? &node->trigger_edicts : &node->solid_edicts);
}

int SV_AreaEdicts(const float mins[3], const float maxs[3], edict** list, int maxcount, int areatype) {
    if (!list || maxcount <= 0 || !num_area_nodes) return 0;
    area_query q{mins, maxs, list, 0, maxcount, areatype};
    area_edicts_r(area_nodes, q);
    return q.count;
}

// Brush models use their own hull, everything else a box made from its mins and maxs. Both are
// relative to the entity, so callers pass its origin along.
int SV_HullForEntity(const edict* ent) {
    if (ent->solid == SOLID_BSP) {
        int index = ent->s.modelindex;
        const cm_model* model = index > 0 && index < MAX_MODELS ? sv.models[index] : nullptr;
        if (!model) Com_Error(ERROR_FATAL, "MOVETYPE_PUSH with a non bsp model");
        return model->headnode;
    }
    return CM_HeadnodeForBox(ent->mins, ent->maxs);
}

int SV_PointContents(const float point[3]) {
    if (!sv.models[1]) return 0;
    int contents = CM_PointContents(point, sv.models[1]->headnode);

    edict* touch[MAX_EDICTS];
    // The linked boxes are a unit wider than the entities, so these are only candidates; the
    // transformed test below decides.
    int num = SV_AreaEdicts(point, point, touch, MAX_EDICTS, AREA_SOLID);
    for (int i = 0; i < num; i++) {
        edict* hit = touch[i];
        int headnode = SV_HullForEntity(hit);
        contents |= CM_TransformedPointContents(point, headnode, hit->s.origin, clip_angles(hit));
    }
    return contents;
}

trace SV_Trace(const float start[3], const float mins[3], const float maxs[3], const float end[3], edict* passedict,
               int contentmask) {
    if (!mins) mins = vec3_origin;
    if (!maxs) maxs = vec3_origin;

    trace result = CM_BoxTrace(start, end, mins, maxs, 0, contentmask);
    // The world is the default entity, even for a move that hits nothing.
    result.ent = ge ? ge->edicts : nullptr;
    if (result.fraction == 0) return result;  // blocked by the world at once

    float boxmins[3], boxmaxs[3];
    for (int i = 0; i < 3; i++) {
        float lo = std::fmin(start[i], end[i]);
        float hi = std::fmax(start[i], end[i]);
        // Encloses the whole move: from x 0 to 100 with a box of -16 to 16, it spans -17 to 117.
        boxmins[i] = lo + mins[i] - 1;
        boxmaxs[i] = hi + maxs[i] + 1;
    }

    edict* touchlist[MAX_EDICTS];
    int num = SV_AreaEdicts(boxmins, boxmaxs, touchlist, MAX_EDICTS, AREA_SOLID);
    for (int i = 0; i < num; i++) {
        edict* touch = touchlist[i];
        if (touch->solid == SOLID_NOT) continue;
        if (touch == passedict) continue;
        if (result.allsolid) return result;
        if (passedict) {
            if (touch->owner == passedict) continue;  // a missile passes its shooter
            if (passedict->owner == touch) continue;
        }
        if (!(contentmask & CONTENTS_DEADMONSTER) && (touch->svflags & SVF_DEADMONSTER)) continue;

        int headnode = SV_HullForEntity(touch);
        trace t = CM_TransformedBoxTrace(start, end, mins, maxs, headnode, contentmask, touch->s.origin,
                                         clip_angles(touch));
        // A nearer hit wins, and so does any trace that began inside the entity. On equal
        // fractions the earlier result stays.
        if (t.allsolid || t.startsolid || t.fraction < result.fraction) {
            bool was_startsolid = result.startsolid != 0;
            t.ent = touch;
            result = t;
            // Replacing the result would lose an earlier start in solid, so that flag is carried
            // over.
            if (was_startsolid) result.startsolid = 1;
        }
    }
    return result;
}
