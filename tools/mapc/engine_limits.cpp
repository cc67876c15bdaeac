// The map compiler keeps its own copies of the file format's numbers and of
// the engine readers' limits (it is a tool and does not link the engine).
// This file ties each copy to the engine's definition, so a change on either
// side that would let the compiler write maps the engine refuses fails the
// build.
#include "core/records.h"
#include "tools/mapc/mapc_internal.h"
#include "world/bsp_file.h"
#include "world/world.h"

namespace mapc {

static_assert(bsp_version == BSP_VERSION);
static_assert(lump_count == BSP_NUM_LUMPS);
static_assert(int(LUMP_ENTITIES) == int(::LUMP_ENTITIES) && int(LUMP_AREAPORTALS) == int(::LUMP_AREAPORTALS));
static_assert(int(LUMP_MODELS) == int(::LUMP_MODELS) && int(LUMP_LIGHTING) == int(::LUMP_LIGHTING));

// The collision model keeps room for its box hull behind the map's entries.
static_assert(max_planes == MAX_MAP_PLANES - 12);
static_assert(max_nodes == MAX_MAP_NODES - 6);
static_assert(max_leafs == MAX_MAP_LEAFS - 1);
static_assert(max_leafbrushes == MAX_MAP_LEAFBRUSHES - 1);
static_assert(max_brushes == MAX_MAP_BRUSHES - 1);
static_assert(max_brushsides == MAX_MAP_BRUSHSIDES - 6);
static_assert(max_texinfo == MAX_MAP_TEXINFO);
static_assert(max_models <= MAX_MAP_MODELS);
static_assert(max_areas == MAX_MAP_AREAS);
static_assert(max_area_portal_records == MAX_MAP_AREAPORTALS);
static_assert(max_portal_number < MAX_PORTAL_STATES);
static_assert(max_visibility == MAX_MAP_VISIBILITY);
static_assert(max_entity_text == MAX_MAP_ENTSTRING - 1);

static_assert(CONTENTS_SOLID == ::CONTENTS_SOLID && CONTENTS_WINDOW == ::CONTENTS_WINDOW);
static_assert(CONTENTS_LAVA == ::CONTENTS_LAVA && CONTENTS_SLIME == ::CONTENTS_SLIME);
static_assert(CONTENTS_WATER == ::CONTENTS_WATER && CONTENTS_AREAPORTAL == ::CONTENTS_AREAPORTAL);
static_assert(CONTENTS_PLAYERCLIP == ::CONTENTS_PLAYERCLIP && CONTENTS_MONSTERCLIP == ::CONTENTS_MONSTERCLIP);
static_assert(CONTENTS_LADDER == ::CONTENTS_LADDER);
static_assert(SURF_SLICK == ::SURF_SLICK && SURF_SKY == ::SURF_SKY && SURF_WARP == ::SURF_WARP);
static_assert(SURF_TRANS33 == ::SURF_TRANS33 && SURF_TRANS66 == ::SURF_TRANS66 && SURF_FLOWING == ::SURF_FLOWING);

}  // namespace mapc
