// The world model: the collision model of the loaded map, its queries
// (traces, contents, leafs, visibility, areas) and the shared player
// movement. One collision model per process, shared by the server and the
// client's prediction; main thread only, not reentrant.
#pragma once

#include <cstdint>
#include <cstdio>

#include "server/game_api.h"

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

constexpr float DIST_EPSILON = 0.03125f;

struct cm_model {
    float mins[3], maxs[3];
    float origin[3];
    int32_t headnode;
};

// ---- loading (cmodel.cpp) ----
// name is "maps/<map>.bsp" or empty (a spawn without a world). Drop errors
// on a bad or missing file; afterwards the model is the empty one.
cm_model* CM_LoadMap(const char* name, bool clientload, uint32_t* checksum);
// The load itself, from a file already in memory (never reused): what
// CM_LoadMap does after reading the file.
cm_model* CM_LoadMapFromBuffer(const char* name, const uint8_t* data, size_t length, uint32_t* checksum);
// Drops the loaded map for the empty model the process starts with and
// forgets the variable the loader looked up (tests between cases).
void CM_Shutdown();
cm_model* CM_InlineModel(const char* name);  // "*1" .. "*<count-1>"
int CM_NumClusters();
int CM_NumInlineModels();
const char* CM_EntityString();
int CM_LeafCluster(int leafnum);
int CM_LeafArea(int leafnum);
int CM_NumLeafs();  // leafs of the map (the box hull's leaf not counted)
int CM_HeadnodeForBox(const float mins[3], const float maxs[3]);
uint32_t MD4_BlockChecksum(const void* data, size_t length);
// The name of the loaded map ("" for none).
const char* CM_MapName();

// ---- queries (trace.cpp) ----
int CM_PointLeafnum(const float p[3]);
int CM_PointContents(const float p[3], int headnode);
int CM_TransformedPointContents(const float p[3], int headnode, const float origin[3], const float angles[3]);
int CM_BoxLeafnums(const float mins[3], const float maxs[3], int* list, int listsize, int* topnode);
int CM_BoxLeafnums_headnode(const float mins[3], const float maxs[3], int* list, int listsize, int headnode,
                            int* topnode);
trace CM_BoxTrace(const float start[3], const float end[3], const float mins[3], const float maxs[3], int headnode,
                  int brushmask);
trace CM_TransformedBoxTrace(const float start[3], const float end[3], const float mins[3], const float maxs[3],
                             int headnode, int brushmask, const float origin[3], const float angles[3]);
const uint8_t* CM_ClusterPVS(int cluster);
const uint8_t* CM_ClusterPHS(int cluster);
int CM_HeadnodeVisible(int headnode, const uint8_t* visbits);
void CM_SetAreaPortalState(int portalnum, int open);
int CM_AreasConnected(int area1, int area2);
int CM_WriteAreaBits(uint8_t* buffer, int area);
void CM_WritePortalState(FILE* file);
void CM_ReadPortalState(FILE* file);
void FloodAreaConnections();
// The null surface: what a trace that hits nothing reports.
cm_surface* CM_NullSurface();

// ---- player movement (pmove.cpp) ----
struct pmove_params {
    int32_t airaccelerate;     // capped air acceleration
    int32_t no_landing_pause;  // landing never sets the landing pause
    float spectator_speed;     // multiplier of the frame time for spectators
};

void Pmove(pmove_context* pm, const pmove_params* params);
