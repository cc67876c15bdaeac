// Errors in descriptions, and behaviours shown on small descriptions:
// wedges, visibility culling, shadows, animations, and the output check.
#include "test_support.h"

#include <cstdio>

namespace {

// A sealed room, 512 x 512 x 256 inside; lines 1 to 10.
std::string room(bool north_wall = true) {
    return std::string("texture e1/wall1\n"
                       "box -272 -272 -16 272 272 0 e1/wall1\n"
                       "box -272 -272 256 272 272 272 e1/wall1\n"
                       "box -272 -272 0 -256 272 256 e1/wall1\n"
                       "box 256 -272 0 272 272 256 e1/wall1\n"
                       "box -256 -272 0 256 -256 256 e1/wall1\n") +
           (north_wall ? "box -256 256 0 256 272 256 e1/wall1\n" : "# no north wall\n") +
           "entity info_player_start\n"
           "  origin -200 -200 24\n"
           "end\n";
}

struct error_case {
    const char* what;
    bool north_wall;
    const char* extra; // appended from line 11 on
    // Matched as a part of the message, so a case may give just its beginning.
    const char* expected;
};

const error_case error_cases[] = {
    {"unsealed", false, "", "t.map:8: the map is not sealed: info_player_start at (-200 -200 24) can reach the outside"},
    {"unknown brush key", true, "box 0 0 0 16 16 16 e1/wall1 watr\n", "t.map:11: unknown key 'watr' for a brush"},
    {"unknown directive", true, "boks 0 0 0 16 16 16 e1/wall1\n", "t.map:11: unknown key 'boks'"},
    {"unknown light key", true, "entity light\n  origin 0 0 100\n  intensity 300\nend\n", "t.map:13: unknown key 'intensity' for light"},
    {"door overlaps wall", true, "entity func_door\n  box 250 -16 0 262 16 100 e1/wall1\nend\n",
     "t.map:12: func_door brush overlaps the wall at line 5"},
    {"too many brushes", true, "repeat 90 90 16 16\n  box 0 0 0 8 8 8 e1/wall1\n  box 0 0 8 8 8 16 e1/wall1\nend\n",
     "t.map:11: too many brushes (at most 8191)"},
    {"repeat too large", true, "repeat 100 100 16 16\n  box 0 0 0 8 8 8 e1/wall1\nend\n", "t.map:11: repeat: counts"},
    {"undeclared texture", true, "box 0 0 0 16 16 16 e1/nothere\n", "t.map:11: texture 'e1/nothere' is not declared"},
    {"spawn inside a wall", true, "entity info_player_deathmatch\n  origin 0 0 -8\nend\n",
     "t.map:11: info_player_deathmatch at (0 0 -8) is inside a solid brush"},
    {"portal in open space", true, "entity func_areaportal\n  box -16 -16 0 16 16 64 -\nend\n",
     "t.map:11: func_areaportal must separate exactly two areas, but it touches 1"},
    {"missing end", true, "entity light\n  origin 0 0 100\n", "t.map:11: entity: no matching 'end'"},
    {"end without block", true, "end\n", "t.map:11: 'end' without an open"},
    {"outside the limits", true, "box 4000 0 0 5000 16 16 e1/wall1\n", "t.map:11: brush (4000 0 0)-(5000 16 16) lies outside"},
    {"path in a texture name", true, "texture ../evil\n", "t.map:11: texture: bad name '../evil'"},
    {"upper-case texture name", true, "texture E1/Wall\n", "t.map:11: texture: bad name"},
    {"compiler's own key", true, "entity info_null\n  model *1\nend\n", "t.map:12: key 'model' is written by the compiler"},
    {"thin brush", true, "box 0 0 0 0.5 16 16 e1/wall1\n", "t.map:11: brush is thinner than one unit"},
    {"bad number", true, "box 0 0 zero 16 16 16 e1/wall1\n", "t.map:11: bad number 'zero'"},
    {"bad light value", true, "entity light\n  origin 0 0 100\n  light -5\nend\n", "t.map:11: light: 'light' must be"},
    {"two base contents", true, "box 0 0 0 16 16 16 e1/wall1 water lava\n", "t.map:11: a brush takes only one of"},
    {"bad wedge rise", true, "wedge 0 0 0 16 16 16 e1/wall1 up\n", "t.map:11: wedge: the rise must be"},
    {"quote in a value", true, "entity info_null\n  message say \"hi\"\nend\n", "t.map:12: values may not contain"},
    {"duplicate key", true, "entity info_null\n  angle 90\n  angle 180\nend\n", "t.map:13: key 'angle' given twice"},
    {"light without origin", true, "entity light\n  light 200\nend\n", "t.map:11: light: needs an origin"},
    {"light style out of range", true, "entity light\n  origin 0 0 100\n  style 255\nend\n",
     "t.map:11: light: 'style' must be a whole number from 0 to 254"},
    {"light style not whole", true, "entity light\n  origin 0 0 100\n  style 2.5\nend\n", "t.map:11: light: 'style' must be"},
    // Five lights of five styles beside one wall: its face would need five lightmaps.
    {"too many styles on a face", true,
     "entity light\n  origin -200 0 50\n  style 1\nend\nentity light\n  origin -200 0 100\n  style 2\nend\n"
     "entity light\n  origin -200 0 150\n  style 3\nend\nentity light\n  origin -200 0 200\n  style 4\nend\n",
     "t.map:7: a face of this brush is lit by lights of 5 styles (0, 1, 2, 3, 4), more than the 4"},
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the type. It makes
// a failing case print its description instead of raw bytes.
void PrintTo(const error_case& c, std::ostream* os) { *os << c.what; }

class DescriptionError : public ::testing::TestWithParam<error_case> {};

TEST_P(DescriptionError, NamesTheLine) {
    const error_case& c = GetParam();
    std::string error = compile_error_of(room(c.north_wall) + c.extra);
    // A description that compiles by mistake shows up here as "(compiled)", the text the helper
    // returns on success.
    EXPECT_NE(error.find(c.expected), std::string::npos) << "got: " << error;
}

INSTANTIATE_TEST_SUITE_P(Cases, DescriptionError, ::testing::ValuesIn(error_cases),
                         [](const ::testing::TestParamInfo<error_case>& i) {
                             std::string n = i.param.what;
                             // GoogleTest accepts just letters, digits and underscores in these
                             // names, and they must be unique: two descriptions that differ only
                             // in punctuation would clash. The cast is needed because isalnum is
                             // undefined for negative char values.
                             for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

TEST(Description, RoomWithoutSpawnPointIsRefused) {
    std::string text = room();
    text = text.substr(0, text.find("entity"));
    EXPECT_NE(compile_error_of(text).find("t.map:1: the map has no point entity"), std::string::npos);
}

TEST(Description, MapWithoutTexturesIsRefused) {
    std::string text = room();
    for (size_t at; (at = text.find(" e1/wall1\n", 20)) != std::string::npos;) text.replace(at, 10, " - nodraw\n");
    EXPECT_NE(compile_error_of(text).find("t.map:1: the map has no textured brush"), std::string::npos)
        << compile_error_of(text);
}

TEST(Description, ErrorsQuoteOnlyPrintableText) {
    // The bytes 1 and 127 are both unprintable and each must come out as one question mark. The
    // first escape stops at the x because that is no hex digit.
    std::string error = compile_error_of(room() + std::string("bo\x01x\x7f\n", 6));
    EXPECT_NE(error.find("t.map:11: unknown key 'bo?x?'"), std::string::npos) << error;
}

TEST(Description, TheRoomItselfCompiles) {
    EXPECT_EQ(compile_error_of(room()), "(compiled)");
    // Covers what the parser must tolerate: carriage returns, a blank line, a # inside quotes that
    // starts no comment, and one after the value that does.
    EXPECT_EQ(compile_error_of(room() + "# a comment\r\n\r\nentity info_null\n  message \"A # in quotes\"  # comment\nend\n"),
              "(compiled)");
}

// A wedge for each rise direction: solid below its slope, open above.
struct wedge_case { const char* rise; bspr::vec below, above; };
// The wedge spans -128 to 128 and rises 64, so for +x the slope is at z 57 where x is 100 and at z
// 7 where x is -100. Height 40 lies between, which puts one point inside and the other outside; a
// wrong direction would swap them.
const wedge_case wedge_cases[] = {
    {"+x", {100, 0, 40}, {-100, 0, 40}},
    {"-x", {-100, 0, 40}, {100, 0, 40}},
    {"+y", {0, 100, 40}, {0, -100, 40}},
    {"-y", {0, -100, 40}, {0, 100, 40}},
};
void PrintTo(const wedge_case& c, std::ostream* os) { *os << c.rise; }
class Wedge : public ::testing::TestWithParam<wedge_case> {};
TEST_P(Wedge, IsSolidBelowItsSlopeOnly) {
    const wedge_case& c = GetParam();
    bspr::map m = compile_or_fail(room() + "wedge -128 -128 0 128 128 64 e1/wall1 " + c.rise + "\n", "w");
    ASSERT_TRUE(m.ok);
    // Contents 1 is solid and 0 is open space.
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, c.below)].contents, 1);
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, c.above)].contents, 0);
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, {0, 0, 30})].contents, 1);  // the middle, below the slope (z 32)
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, {0, 0, 34})].contents, 0);
    // The slope face is drawn; the degenerate low side and top are not.
    int slope_faces = 0;
    // The slope is the one surface here that follows no axis, so a type of 3 or more picks it out.
    // Its normal has a z of about 0.97, well over the 0.1 asked for.
    for (const bspr::face& f : m.faces) slope_faces += m.planes[f.plane].type >= 3 && std::fabs(m.planes[f.plane].n.z) > 0.1;
    EXPECT_GT(slope_faces, 0);
}
INSTANTIATE_TEST_SUITE_P(Rises, Wedge, ::testing::ValuesIn(wedge_cases), [](const ::testing::TestParamInfo<wedge_case>& i) {
    // The sign is spelled out because + and - are not allowed in a test name; without it +x and -x
    // would also collide.
    return std::string(i.param.rise[0] == '+' ? "plus_" : "minus_") + i.param.rise[1];
});

// A steep wedge whose slope ends a hair past a 256-texel line (z 256 plus
// rounding): the face is cut at texel lines only where both parts keep some
// of it, so subdividing ends.
TEST(Wedge, FaceEndingJustPastATexelLineIsSubdividedOnce) {
    // Getting a compiled map back already shows that subdividing came to an end; the two points
    // then check the shape. The slope is at z 240 where x is 60 and near z 41 where x is 10, so z
    // 200 is solid at the first and open at the second.
    bspr::map m = compile_or_fail(room() + "wedge 0 -128 1 64 0 256 e1/wall1 +x\n", "w");
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, {60, -64, 200})].contents, 1);
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, {10, -64, 200})].contents, 0);
}

// Reaching the node limit while cutting open space along the cluster grid,
// where no brush is left to name, refuses the map with a message instead of
// crashing the compiler. Eight levels of small clip boxes (they make no faces)
// fill a large room until the tree has too many nodes.
TEST(Tree, NodeLimitReachedInOpenSpaceIsAnError) {
    // The brush count must stay under its own limit of 8191, or that error would come first: 31 x
    // 32 copies of 8 boxes plus 6 walls make 7942. Adding a level or enlarging the repeat would
    // break this.
    std::string source =
        "texture e1/wall1\n"
        "entity worldspawn\nend\n"
        "box -4000 -4000 -16 4000 4000 0 e1/wall1\n"
        "box -4000 -4000 4000 4000 4000 4016 e1/wall1\n"
        "box -4016 -4000 -16 -4000 4000 4016 e1/wall1\n"
        "box 4000 -4000 -16 4016 4000 4016 e1/wall1\n"
        "box -4016 -4016 -16 4016 -4000 4016 e1/wall1\n"
        "box -4016 4000 -16 4016 4016 4016 e1/wall1\n"
        "repeat 31 32 251 248\n"
        "box -3950 -3940 100 -3940 -3900 110 - clip\n";
    for (int level = 1; level < 8; ++level) {
        // Each level is moved 30 units in x and y and 500 in z, from z 600 at level 1 to 3600 at
        // level 7. The sides of different levels therefore lie on different planes, which gives
        // the tree more planes to split by.
        int xy = -3950 + 30 * level, z = 100 + 500 * level;
        source += "box " + std::to_string(xy) + " " + std::to_string(xy) + " " + std::to_string(z) + " " +
                  std::to_string(xy + 10) + " " + std::to_string(xy + 10) + " " + std::to_string(z + 10) + " - clip\n";
    }
    source += "end\nentity info_player_start\n  origin 3990 3990 3990\nend\n";
    EXPECT_NE(compile_error_of(source).find("too many nodes"), std::string::npos);
}

// A flat wedge whose high end lies 2 units past a cluster grid line: the
// cell between its slope and its top beyond the grid line is thinner there
// than the on-plane tolerance, and must still be closed by the grid plane.
// Left open, the cells cut from it reach out to the size of the base winding
// and cutting them along the grid runs into the node limit.
TEST(Wedge, ThinCellAtAGridLineStaysInsideTheMap) {
    // The wedge is 2 high at x -1538 and falls to 0 at -768, a length of 770. At the grid line x
    // -1536 the slope has dropped by 2 * 2 / 770, so the gap under z 2 is only about 0.005 thick
    // there.
    bspr::map m = compile_or_fail(
        "texture e1/wall1\n"
        "entity worldspawn\nend\n"
        "box -1616 -1296 -16 -688 -752 0 e1/wall1\n"
        "box -1616 -1296 128 -688 -752 144 e1/wall1\n"
        "box -1616 -1296 0 -1600 -752 128 e1/wall1\n"
        "box -704 -1296 0 -688 -752 128 e1/wall1\n"
        "box -1600 -1296 0 -704 -1280 128 e1/wall1\n"
        "box -1600 -768 0 -704 -752 128 e1/wall1\n"
        "wedge -1538 -1280 0 -768 -768 2 e1/wall1 -x\n"
        "entity info_player_start\n  origin -1000 -1000 24\nend\n",
        "w");
    ASSERT_TRUE(m.ok);
    // The outer faces of the walls with 16 units of slack on every side. A cell left open would
    // reach far beyond this.
    const int lo[3] = {-1616 - 16, -1296 - 16, -16 - 16}, hi[3] = {-688 + 16, -752 + 16, 144 + 16};
    // Starts at 1 because leaf 0 is the solid leaf the output check insists on, and it bounds no
    // cell of the room.
    for (size_t l = 1; l < m.leafs.size(); ++l)
        for (int k = 0; k < 3; ++k) {
            ASSERT_GE(m.leafs[l].mins[k], lo[k]) << "leaf " << l;
            ASSERT_LE(m.leafs[l].maxs[k], hi[k]) << "leaf " << l;
        }
    // At x -1200 the slope is at about z 1.12, so z 1 is just inside the wedge and z 8 is clearly
    // above it.
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, {-1200, -1000, 1})].contents, 1);
    EXPECT_EQ(m.leafs[bspr::point_leaf(m, 0, {-1200, -1000, 8})].contents, 0);
}

// Two long corridors joined only at their east end: the west end of one does
// not see the west end of the other.
TEST(Visibility, CullsWhatLiesBehindATurn) {
    // The dividing wall fills y 512 to 528 but stops at x 512, while the room goes on to 1024.
    // That opening is the only link between the two corridors.
    std::string text =
        "texture e1/wall1\n"
        "box -2064 -16 -16 1040 1040 0 e1/wall1\n"
        "box -2064 -16 256 1040 1040 272 e1/wall1\n"
        "box -2064 -16 0 -2048 1040 256 e1/wall1\n"
        "box 1024 -16 0 1040 1040 256 e1/wall1\n"
        "box -2048 -16 0 1024 0 256 e1/wall1\n"
        "box -2048 1024 0 1024 1040 256 e1/wall1\n"
        "box -2048 512 0 512 528 256 e1/wall1\n"
        "entity info_player_start\n  origin -1300 256 24\nend\n";
    bspr::map m = compile_or_fail(text, "u");
    ASSERT_TRUE(m.ok);
    // Visibility is stored by cluster, not by point, so each sample point is first turned into the
    // cluster of its leaf.
    int a = m.leafs[bspr::point_leaf(m, 0, {-1300, 256, 64})].cluster;
    int near = m.leafs[bspr::point_leaf(m, 0, {-700, 256, 64})].cluster;
    int turn = m.leafs[bspr::point_leaf(m, 0, {800, 800, 64})].cluster;
    int hidden = m.leafs[bspr::point_leaf(m, 0, {-1800, 768, 64})].cluster;
    // A negative cluster would index outside the offset table in vis_row. For hidden it would also
    // let the check for not being visible pass without showing anything, because row_has gives
    // false for it.
    ASSERT_GE(a, 0);
    ASSERT_GE(hidden, 0);
    std::vector<uint8_t> pvs = bspr::vis_row(m, a, 0), phs = bspr::vis_row(m, a, 1);
    EXPECT_TRUE(bspr::row_has(pvs, a));
    EXPECT_TRUE(bspr::row_has(pvs, near));
    EXPECT_TRUE(bspr::row_has(pvs, turn));
    EXPECT_FALSE(bspr::row_has(pvs, hidden));
    // Hearing reaches one step further than sight: what the turn sees.
    EXPECT_TRUE(bspr::row_has(phs, hidden));
}

// A block between a light and the floor leaves a shadow: the shadowed luxel
// keeps the ambient light only.
TEST(Lighting, BlocksCastShadows) {
    // The ray from the light to the floor at x 48 passes x -16 at about z 36, far below the top of
    // the block at 200, so it is stopped. The floor at x -240 is on the light's own side, about
    // 150 units away.
    std::string text = room() +
                       "entity worldspawn\n  ambient 10\nend\n"
                       "box -16 -128 0 16 128 200 e1/wall1\n"
                       "entity light\n  origin -128 0 100\n  light 400\nend\n";
    bspr::map m = compile_or_fail(text, "shadow");
    ASSERT_TRUE(m.ok);
    // Returns the first colour byte of the luxel nearest to a floor point, or -1 when no lit floor
    // face covers it. Since -1 satisfies neither expectation below, a missing face cannot pass for
    // a shadow.
    auto luxel = [&](double x, double y) {
        for (const bspr::face& f : m.faces) {
            const bspr::plane& p = m.planes[f.plane];
            // Keeps upward faces at z 0 that carry light. The side test matters because the
            // undersides of boxes standing on the floor share this plane.
            if (p.type != 2 || p.d != 0 || f.side || f.lightofs < 0) continue;
            std::vector<bspr::vec> pts = bspr::face_points(m, f);
            double lo[2] = {1e9, 1e9}, hi[2] = {-1e9, -1e9};
            for (const bspr::vec& v : pts) { lo[0] = std::fmin(lo[0], v.x); hi[0] = std::fmax(hi[0], v.x); lo[1] = std::fmin(lo[1], v.y); hi[1] = std::fmax(hi[1], v.y); }
            // Compares with the bounding rectangle of the face, which is enough for rectangular
            // pieces of floor.
            if (x < lo[0] || x > hi[0] || y < lo[1] || y > hi[1]) continue;
            double mins[2];
            int size[2];
            bspr::face_lightmap(m, f, mins, size);
            const bspr::texinfo& t = m.texinfos[f.texinfo];
            int i = static_cast<int>(std::lround((x * t.vecs[0][0] + y * t.vecs[0][1] - mins[0]) / 16));
            int j = static_cast<int>(std::lround((x * t.vecs[1][0] + y * t.vecs[1][1] - mins[1]) / 16));
            // Luxels are stored row by row with three bytes each, so the row number is multiplied
            // by the width size[0]. In a lightmap 6 wide, column 2 of row 1 starts at byte 3 * (6
            // + 2) = 24.
            return static_cast<int>(m.lighting[f.lightofs + 3 * (j * size[0] + i)]);
        }
        return -1;
    };
    int lit = luxel(-240, 0), shadowed = luxel(48, 0);
    EXPECT_GT(lit, 40);
    // Exactly the ambient value: any light leaking past the block would raise it.
    EXPECT_EQ(shadowed, 10);
}

// Lights of a style other than 0 light their own lightmap of each face they
// reach, after style 0 (which has the ambient level and the unstyled lights).
TEST(Lighting, EachStyleHasItsOwnLightmap) {
    std::string text = room() +
                       "entity worldspawn\n  ambient 10\nend\n"
                       "box -16 -256 0 16 256 200 e1/wall1\n" // splits the room in two up to 200
                       "entity light\n  origin -128 0 100\n  light 300\nend\n"
                       "entity light\n  origin 128 0 100\n  light 300\n  style 7\nend\n";
    bspr::map m = compile_or_fail(text, "styles");
    ASSERT_TRUE(m.ok);
    const bspr::vec up{0, 0, 1};
    const bspr::vec west{-128, 0, 0}, east{128, 0, 0};
    int west_face = face_at(m, west, up), east_face = face_at(m, east, up);
    ASSERT_GE(west_face, 0);
    ASSERT_GE(east_face, 0);
    // West of the wall only the unstyled light shines: one lightmap.
    EXPECT_EQ(m.faces[west_face].styles[0], 0);
    EXPECT_EQ(m.faces[west_face].styles[1], 255);
    EXPECT_GT(luxel_of(m, west_face, west), 150);
    // East of it the styled light: style 0 keeps the ambient only, style 7 the light.
    EXPECT_EQ(m.faces[east_face].styles[0], 0);
    EXPECT_EQ(m.faces[east_face].styles[1], 7);
    EXPECT_EQ(m.faces[east_face].styles[2], 255);
    EXPECT_EQ(luxel_of(m, east_face, east, 0), 10);
    EXPECT_GT(luxel_of(m, east_face, east, 7), 150);
    // The ceiling over the wall sees both lights: both lightmaps, each lit.
    const bspr::vec over_wall{0, 0, 256};
    int ceiling = face_at(m, over_wall, {0, 0, -1});
    ASSERT_GE(ceiling, 0);
    EXPECT_EQ(m.faces[ceiling].styles[1], 7);
    EXPECT_GT(luxel_of(m, ceiling, over_wall, 0), 10);
    EXPECT_GT(luxel_of(m, ceiling, over_wall, 7), 0);
    // The styles pass through to the entity text.
    int styled = 0;
    for (const auto& e : m.entities) styled += e.count("style") && e.at("style") == "7";
    EXPECT_EQ(styled, 1);
}

// The ambient level lights every sample: a minimum unless the map asks for
// none, the given level when it names one.
TEST(Lighting, AmbientLevelLightsEverything) {
    struct ambient_case { const char* worldspawn; int level; };
    const ambient_case cases[] = {
        {"", 16},
        {"entity worldspawn\n  ambient 0\nend\n", 0},
        {"entity worldspawn\n  ambient 40\nend\n", 40},
    };
    for (const ambient_case& c : cases) {
        SCOPED_TRACE(c.worldspawn);
        bspr::map m = compile_or_fail(room() + c.worldspawn, "ambient");
        ASSERT_TRUE(m.ok);
        ASSERT_FALSE(m.lighting.empty());
        for (const bspr::face& f : m.faces) ASSERT_GE(f.lightofs, 0);
        for (uint8_t b : m.lighting) ASSERT_EQ(b, c.level);
    }
}

// A ramp against a side wall: the wall's face above the slope is a
// trapezoid, and the corners of its lightmap below the slope lie inside the
// ramp. Their samples are taken at the nearest open point of the face, so the
// whole face is lit by a light above the ramp.
TEST(Lighting, SamplesBesideAFaceComeOutOfSolid) {
    std::string text = room() +
                       "entity worldspawn\n  ambient 0\nend\n"
                       "wedge 0 -256 0 256 -64 192 e1/wall1 +x\n"
                       "entity light\n  origin 96 -160 230\n  light 600\nend\n";
    bspr::map m = compile_or_fail(text, "ramp");
    ASSERT_TRUE(m.ok);
    int checked = 0;
    for (const bspr::face& f : m.faces) {
        const bspr::plane& p = m.planes[f.plane];
        // The east half of the south wall, seen from the north (normal +y), above the ramp.
        if (p.type != 1 || p.d != -256 || f.side != 0 || f.lightofs < 0) continue;
        std::vector<bspr::vec> pts = bspr::face_points(m, f);
        double min_x = 1e9;
        for (const bspr::vec& v : pts) min_x = std::fmin(min_x, v.x);
        if (min_x < -0.5) continue;
        double mins[2];
        int size[2];
        bspr::face_lightmap(m, f, mins, size);
        for (int k = 0; k < size[0] * size[1]; ++k) {
            EXPECT_GT(m.lighting[f.lightofs + 3 * k], 60) << "luxel " << k << " of a face from x " << min_x;
            ++checked;
        }
    }
    EXPECT_GT(checked, 20);
}

TEST(Textures, AnimationChainsLinkTextureInfos) {
    // Just the first frame is put on a brush, so the texture infos of the other two can come only
    // from the animation line.
    std::string text = "texture e1/anim1\ntexture e1/anim2\ntexture e1/anim3\nanimation e1/anim1 e1/anim2 e1/anim3\n" + room() +
                       "box -64 -64 0 64 64 64 e1/anim1\n";
    bspr::map m = compile_or_fail(text, "anim");
    ASSERT_TRUE(m.ok);
    // Guards against an empty success: if no texture info used the first frame, the loop would
    // check nothing.
    bool checked = false;
    for (size_t i = 0; i < m.texinfos.size(); ++i) {
        if (m.texinfos[i].texture != "e1/anim1") continue;
        int a = m.texinfos[i].next;
        // Stops the test before a missing link is used as an index. Zero counts as missing too,
        // since it marks the end of a chain.
        ASSERT_GT(a, 0);
        int b = m.texinfos[a].next;
        ASSERT_GT(b, 0);
        EXPECT_EQ(m.texinfos[a].texture, "e1/anim2");
        EXPECT_EQ(m.texinfos[b].texture, "e1/anim3");
        // The chain must close on the very entry it started from. Several texture infos can share
        // the first frame with different mappings, and each needs a loop of its own.
        EXPECT_EQ(m.texinfos[b].next, static_cast<int>(i));
        checked = true;
    }
    EXPECT_TRUE(checked);
    EXPECT_LE(m.texinfos[0].next, 0) << "texture info 0 can never follow in a chain";
}

// ---- the output check --------------------------------------------------------

struct mutation {
    const char* what;
    // Receives the bytes to damage and the map read from them beforehand, whose lump offsets tell
    // where to write. The lambdas below capture nothing, so they convert to this plain pointer.
    void (*apply)(std::vector<uint8_t>& f, const bspr::map& m);
    const char* expected;
};

// Writes little-endian over existing bytes and never grows the file, so all four must lie inside
// it. Going through unsigned makes the shifts well defined for negative values: -1 becomes four
// bytes of 255.
void put32(std::vector<uint8_t>& f, size_t at, int32_t v) {
    for (int k = 0; k < 4; ++k) f[at + k] = static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * k));
}
// Keeps the low 16 bits only.
void put16(std::vector<uint8_t>& f, size_t at, int v) {
    f[at] = static_cast<uint8_t>(v);
    f[at + 1] = static_cast<uint8_t>(v >> 8);
}

// Lump i has its offset at byte 8 + 8 * i and its length 4 bytes later; other writes add record
// size and field offset to a lump's start. So 28 + 6 in lump 8 is the area of leaf 1, and 28 + 4
// in lump 4 is the first child of node 1, which then leads back to the root. With 50 leafs, the
// child out of range is -51, meaning leaf 50, one past the last.
const mutation mutations[] = {
    {"leaf 0 not solid", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[8], 0); }, "leaf 0 is not solid"},
    {"node child past the leafs", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[4] + 4, -1 - static_cast<int>(m.leafs.size())); }, "child out of range"},
    {"node cycle", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[4] + 28 + 4, 0); }, "cycle"},
    {"lump past the end", [](std::vector<uint8_t>& f, const bspr::map&) { put32(f, 8 + 8 * 6 + 4, 1 << 30); }, "outside the file"},
    {"funny lump size", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, 8 + 8 * 1 + 4, m.lump_len[1] - 1); }, "whole number"},
    {"leaf area out of range", [](std::vector<uint8_t>& f, const bspr::map& m) { put16(f, m.lump_ofs[8] + 28 + 6, 200); }, "bad area"},
    {"leaf brush out of range", [](std::vector<uint8_t>& f, const bspr::map& m) { put16(f, m.lump_ofs[10], 9999); }, "leaf brush 0 out of range"},
    {"face uses edge 0", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[12], 0); }, "bad edge"},
    {"face lightmap too large", [](std::vector<uint8_t>& f, const bspr::map& m) {
         // Scale the first face's texture mapping up eightfold.
         size_t t = m.lump_ofs[5] + 76 * m.faces[0].texinfo;
         // Scales the three factors of both rows and leaves the offset alone. At one texel per
         // unit, a face 256 units wide then spans 2048 texels, or 129 luxels instead of 17.
         for (int a = 0; a < 2; ++a)
             for (int k = 0; k < 3; ++k) {
                 float v;
                 // Copied out and back because the bytes of the file need not be aligned for a
                 // float.
                 std::memcpy(&v, &f[t + 16 * a + 4 * k], 4);
                 v *= 8;
                 std::memcpy(&f[t + 16 * a + 4 * k], &v, 4);
             }
     }, "luxels"},
    {"visibility offset outside", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[3] + 4, m.lump_len[3] + 10); }, "visibility row offset"},
    {"texture name with a path", [](std::vector<uint8_t>& f, const bspr::map& m) { std::memcpy(&f[m.lump_ofs[5] + 40], "../x", 5); }, "bad texture name"},
    {"model head node out of range", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[13] + 36, static_cast<int>(m.nodes.size())); }, "bad head node"},
    {"one-sided area portal", [](std::vector<uint8_t>& f, const bspr::map& m) { put32(f, m.lump_ofs[18], 7); }, "not seen from both"},
};

void PrintTo(const mutation& c, std::ostream* os) { *os << c.what; }

class OutputCheck : public ::testing::TestWithParam<mutation> {};

TEST_P(OutputCheck, RefusesABrokenFile) {
    std::vector<uint8_t> bsp;
    // The sample has to contain whatever the mutations write to, such as a second node, an area
    // portal and visibility data; a replacement without these would make them hit the wrong bytes.
    // The last argument receives the file itself.
    bspr::map m = compile_or_fail(read_sample("doors"), "doors", &bsp);
    ASSERT_TRUE(m.ok);
    std::string why;
    // The untouched file must pass first, otherwise the refusal below could have a cause other
    // than the mutation.
    ASSERT_TRUE(mapc_validate(bsp, why)) << why;
    GetParam().apply(bsp, m);
    EXPECT_FALSE(mapc_validate(bsp, why));
    // Checks the reason as well, so a mutation caught by some unrelated test does not count.
    EXPECT_NE(why.find(GetParam().expected), std::string::npos) << "got: " << why;
}

INSTANTIATE_TEST_SUITE_P(Mutations, OutputCheck, ::testing::ValuesIn(mutations), [](const ::testing::TestParamInfo<mutation>& i) {
    std::string n = i.param.what;
    for (char& ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
});

TEST(OutputCheck, RefusesAShortFile) {
    // 100 bytes end inside the lump table, which runs to byte 160, so the check has to refuse the
    // file on its size before reading the entries.
    std::vector<uint8_t> shorter(100, 0);
    std::string why;
    EXPECT_FALSE(mapc_validate(shorter, why));
    EXPECT_NE(why.find("shorter"), std::string::npos);
}

} // namespace
