// The collision model's tables, shared by the loader and the queries of this
// folder. Every index stored here has been checked by the loader against the
// table it points into, so the queries can follow them without re-checking.
#pragma once

#include "world/world.h"

struct cm_node {
    int32_t planenum;
    int32_t children[2];  // >= 0 node, < 0 leaf -1 - child
};

struct cm_leaf {
    int32_t contents;
    int32_t cluster;
    int32_t area;
    uint16_t firstleafbrush;
    uint16_t numleafbrushes;
};

struct cm_brush {
    int32_t contents;
    int32_t numsides;
    int32_t firstbrushside;
    uint32_t checkcount;  // the trace that last tested this brush
};

struct cm_brushside {
    int32_t planenum;
    int32_t surfacenum;  // -1 = the null surface
};

struct cm_mapsurface {
    cm_surface c;
    char rname[32];
};

struct cm_area {
    int32_t numareaportals;
    int32_t firstareaportal;
    int32_t floodnum;
    uint32_t floodvalid;
};

struct cm_areaportal {
    int32_t portalnum;
    int32_t otherarea;
};

struct collision_model {
    cm_plane planes[MAX_MAP_PLANES];
    cm_node nodes[MAX_MAP_NODES];
    cm_leaf leafs[MAX_MAP_LEAFS];
    uint16_t leafbrushes[MAX_MAP_LEAFBRUSHES];
    cm_brush brushes[MAX_MAP_BRUSHES];
    cm_brushside brushsides[MAX_MAP_BRUSHSIDES];
    cm_mapsurface surfaces[MAX_MAP_TEXINFO];
    cm_model models[MAX_MAP_MODELS];
    cm_area areas[MAX_MAP_AREAS];
    cm_areaportal areaportals[MAX_MAP_AREAPORTALS];
    int32_t portal_open[MAX_PORTAL_STATES];
    uint8_t visibility[MAX_MAP_VISIBILITY];
    char entity_string[MAX_MAP_ENTSTRING + 1];

    // counts of the map's own entries (the box hull lies behind them)
    int numplanes, numnodes, numleafs, numleafbrushes, numbrushes, numbrushsides;
    int numsurfaces, nummodels, numareas, numareaportals;
    int numclusters;
    int numvisibility;   // bytes of visibility data; 0 = everything visible
    int vis_numclusters; // the row count the visibility data itself holds
    int numentitychars;

    char name[64];
    uint32_t checksum;
    cm_mapsurface nullsurface;

    // the box hull
    int box_firstplane;
    int box_headnode;
    int box_brush;
    int box_leaf;
};

extern collision_model cm;
// map_noareas set: every area counts as joined to every other.
extern struct cvar_record* map_noareas;

// The largest valid head node (the box hull's nodes included) and leaf.
inline bool CM_ValidHeadnode(int headnode) {
    return headnode < cm.box_headnode + 6 && headnode >= -cm.box_leaf - 1;
}

// A brush side's surface; -1 gives the null surface.
cm_surface* CM_SurfaceFor(int surfacenum);
// Closes every portal and works out the area connections again.
void CM_ResetPortals();
