// The world model: the collision model of the loaded map, its queries
// (traces, contents, leafs, visibility, areas) and the shared player
// movement. One collision model per process, shared by the server and the
// client's prediction; main thread only, not reentrant.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/records.h"

// ---- capacities of the collision model (the box hull's room included) ----
constexpr int MAX_MAP_PLANES = 65536;
constexpr int MAX_MAP_NODES = 65536;
constexpr int MAX_MAP_LEAFS = 65536;
constexpr int MAX_MAP_LEAFBRUSHES = 65536;
constexpr int MAX_MAP_BRUSHES = 8192;
constexpr int MAX_MAP_BRUSHSIDES = 65536;
constexpr int MAX_MAP_TEXINFO = 8192;
constexpr int MAX_MAP_MODELS = 1024;
constexpr int MAX_MAP_AREAS = 256;
constexpr int MAX_MAP_AREAPORTALS = 1024;
constexpr int MAX_MAP_VISIBILITY = 1048576;
constexpr int MAX_MAP_ENTSTRING = 262144;
constexpr int MAX_PORTAL_STATES = 1024;  // entries of the portal-open table
constexpr int MAX_VIS_ROW = 8192;        // bytes of one decompressed row

// How far in front of a surface a trace stops.
constexpr float DIST_EPSILON = 0.03125f;

// The world (model 0) or an inline model ("*n": doors, platforms).
struct cm_model {
    float mins[3], maxs[3];  // the model's bounds spread by one unit each way
    float origin[3];
    int32_t headnode;        // root of the model's tree, for the queries below
};

// ---- loading (cmodel.cpp) ----
// name is "maps/<map>.bsp" or empty (a spawn without a world). Drop errors
// on a bad or missing file; afterwards the model is the empty one. Returns
// the world model; *checksum (checksum may be null) gets the file's
// checksum (0 for no world). The map already loaded is kept rather than
// read again (only its portals closed, unless clientload), except that a
// server load with `flushmap` set reads it anew.
cm_model* CM_LoadMap(const char* name, bool clientload, uint32_t* checksum);
// The load itself, from a file already in memory (never reused): what
// CM_LoadMap does after reading the file.
cm_model* CM_LoadMapFromBuffer(const char* name, const uint8_t* data, size_t length, uint32_t* checksum);
// Drops the loaded map for the empty model the process starts with and
// forgets the variable the loader looked up (tests between cases).
void CM_Shutdown();
// "*1" .. "*<count-1>"; any other name is a drop error.
cm_model* CM_InlineModel(const char* name);
int CM_NumClusters();      // 1 for the empty model
int CM_NumInlineModels();  // models of the map, the world (model 0) included
const char* CM_EntityString();  // the map's entity text ("" for none)
// The texture records of the loaded map (0 without one) and the full
// texture name of record `index` ("" outside 0..count-1), for the client's
// fetch of the textures a downloaded map names.
int CM_NumTextures();
const char* CM_TextureName(int index);
// A leaf's cluster (-1: outside any) and area; a leaf outside the map is a
// drop error.
int CM_LeafCluster(int leafnum);
int CM_LeafArea(int leafnum);
int CM_NumLeafs();  // leafs of the map (the box hull's leaf not counted)
// Sets the box hull to these bounds and returns its head node, so that a
// box-shaped entity can be traced like a model. One box at a time: the next
// call moves it.
int CM_HeadnodeForBox(const float mins[3], const float maxs[3]);
// MD4 of the bytes, its four words folded into one by exclusive or.
uint32_t MD4_BlockChecksum(const void* data, size_t length);
// The name of the loaded map ("" for none).
const char* CM_MapName();

// ---- queries (trace.cpp) ----
// Every query that takes a head node raises a drop error for one that is
// not in the loaded model (the box hull's included).
// The world leaf that holds the point (a point on a plane counts as in
// front of it); 0 without a map.
int CM_PointLeafnum(const float p[3]);
// The contents of the leaf that holds the point in the tree under headnode;
// 0 without a map.
int CM_PointContents(const float p[3], int headnode);
// The same for a model moved to origin and turned by angles (the box hull
// is never turned).
int CM_TransformedPointContents(const float p[3], int headnode, const float origin[3], const float angles[3]);
// The leafs the box touches in the world tree, at most listsize of them
// (further ones are left out); returns how many were listed. *topnode
// (topnode may be null) becomes the first node the box straddles, -1 when
// it straddles none. Without a map the one leaf 0.
int CM_BoxLeafnums(const float mins[3], const float maxs[3], int* list, int listsize, int* topnode);
// The same under headnode.
int CM_BoxLeafnums_headnode(const float mins[3], const float maxs[3], int* list, int listsize, int headnode,
                            int* topnode);
// Sweeps the box mins..maxs from start to end through the tree under
// headnode against the brushes whose contents meet brushmask. The result
// holds the fraction of the way that is free (1: nothing hit), the end
// point (DIST_EPSILON short of what was hit), the plane, surface and
// contents hit, and startsolid/allsolid when the box began inside a brush /
// stayed inside. start == end tests the position only (fraction 0 when the
// box is inside a brush). Without a map nothing is hit (fraction 1, the
// null surface, an end point of zero).
trace CM_BoxTrace(const float start[3], const float end[3], const float mins[3], const float maxs[3], int headnode,
                  int brushmask);
// The same against a model moved to origin and turned by angles: the points
// are turned into the model's frame and the box stays axis-aligned; the
// plane's normal is turned back and the end point computed in the world.
trace CM_TransformedBoxTrace(const float start[3], const float end[3], const float mins[3], const float maxs[3],
                             int headnode, int brushmask, const float origin[3], const float angles[3]);
// The cluster's row of the potentially visible (PVS) or hearable (PHS) set:
// one bit per cluster, (CM_NumClusters() + 7) / 8 bytes. Nothing is set for
// -1 or a cluster the map lacks; everything is set when the map has no data
// for it. One static row each, overwritten by the next call.
const uint8_t* CM_ClusterPVS(int cluster);
const uint8_t* CM_ClusterPHS(int cluster);
// 1 when a leaf under headnode lies in a cluster whose bit is set in
// visbits; 0 otherwise and without a map.
int CM_HeadnodeVisible(int headnode, const uint8_t* visbits);
// Opens (nonzero) or closes a portal and works out the area connections
// again. A portal number below 0, above the map's area-portal count, or of
// MAX_PORTAL_STATES or more is a drop error.
void CM_SetAreaPortalState(int portalnum, int open);
// 1 when open portals join the two areas (always while map_noareas is set);
// an area outside the map is a drop error.
int CM_AreasConnected(int area1, int area2);
// One bit per area, set for every area joined to `area` (all of them for
// area 0 and while map_noareas is set); returns the bytes written,
// (areas + 7) / 8. An area outside the map is a drop error.
int CM_WriteAreaBits(uint8_t* buffer, int area);
// The portal-open table as MAX_PORTAL_STATES little-endian 32-bit words
// (saved games), and reading it back (connections worked out again); a
// short file is a drop error and changes nothing.
void CM_WritePortalState(FILE* file);
void CM_ReadPortalState(FILE* file);
// Works out which areas the open portals join (area 0, solid space, takes
// no part).
void FloodAreaConnections();
// The null surface: what a trace that hits nothing reports.
cm_surface* CM_NullSurface();

// ---- player movement (pmove.cpp) ----
struct pmove_params {
    int32_t airaccelerate;     // capped air acceleration
    int32_t no_landing_pause;  // landing never sets the landing pause
    float spectator_speed;     // multiplier of the frame time for spectators
};

// One step of a player's movement by one command: moves pm->s by pm->cmd
// through the world that pm->trace and pm->pointcontents report, and fills
// the outputs (view angles and height, box, ground entity, water, touched
// entities). Spectators fly free at spectator_speed, the dead get no move
// input, PM_FREEZE does not move at all.
void Pmove(pmove_context* pm, const pmove_params* params);
