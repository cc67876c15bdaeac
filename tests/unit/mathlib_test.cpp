// Vector and angle helpers, the box-against-plane test and the unit-normal
// table, checked against independent constructions.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <random>
#include <vector>

#include "core/core.h"
#include "server/game_api.h"

namespace {

// Checks the math routines against answers worked out separately: rebuilt geometry, matrix
// products in double precision, a search over box corners, or small tables of known results. The
// helpers supply the expected side, and each test passes the same input to a helper and to the
// routine, then compares the two within a tolerance. Randomised tests construct their own
// generator with a fixed seed, so no test depends on another having run first. Tolerances differ
// on purpose: zero where the result must be exact, wider where float rounding builds up.
constexpr double PI = 3.14159265358979323846;

// The floats widen to double before the comparison, so 0.6f differs from 0.6 by about 2e-8 and
// needs a tolerance above zero. A tolerance of 0 demands equality, though -0 still equals 0.
void expect_vec_near(const float* got, double x, double y, double z, double tolerance) {
    EXPECT_NEAR(got[0], x, tolerance);
    EXPECT_NEAR(got[1], y, tolerance);
    EXPECT_NEAR(got[2], z, tolerance);
}

// ---- the unit-normal table ----

// Builds the same set from its definition: the icosahedron with vertices at
// the cyclic permutations of (0, +-phi, +-1), each face divided into 16 by
// barycentric steps of 1/4, projected onto the unit sphere.
std::vector<std::array<double, 3>> generate_normals() {
    // With the golden ratio here, neighbouring vertices such as (0, phi, 1) and (0, phi, -1) are
    // exactly 2 apart, which the edge test below relies on.
    const double phi = (1 + std::sqrt(5.0)) / 2;
    std::vector<std::array<double, 3>> vertices;
    // Four sign combinations times three cyclic placements give the 12 vertices.
    for (double a : {-phi, phi})
        for (double b : {-1.0, 1.0}) {
            vertices.push_back({0, a, b});
            vertices.push_back({b, 0, a});
            vertices.push_back({a, b, 0});
        }
    auto distance = [](const std::array<double, 3>& p, const std::array<double, 3>& q) {
        return std::sqrt((p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]) + (p[2] - q[2]) * (p[2] - q[2]));
    };
    std::vector<std::array<double, 3>> points;
    // Neighbouring faces produce the same points along their shared edges and corners. The 20 * 15
    // = 300 candidates shrink to 12 corners, 30 * 3 edge points and 20 * 3 inner points, 162 in
    // all. The point is taken by value, so it can be normalised before the comparison, and the
    // small tolerance absorbs sums made in a different order.
    auto add_unique = [&](std::array<double, 3> p) {
        const double length = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        for (double& c : p) c /= length;
        for (const auto& q : points)
            if (distance(p, q) < 1e-9) return;
        points.push_back(p);
    };
    const size_t n = vertices.size();
    int faces = 0;
    // Ordered indices i < j < k visit each triple once, so no face is counted twice.
    for (size_t i = 0; i < n; i++)
        for (size_t j = i + 1; j < n; j++)
            for (size_t k = j + 1; k < n; k++) {
                // Edges have length 2.
                if (std::fabs(distance(vertices[i], vertices[j]) - 2) > 1e-9) continue;
                if (std::fabs(distance(vertices[j], vertices[k]) - 2) > 1e-9) continue;
                if (std::fabs(distance(vertices[i], vertices[k]) - 2) > 1e-9) continue;
                faces++;
                // The weights a, b and c are non-negative and sum to 4, which gives 5 + 4 + 3 + 2
                // + 1 = 15 points per face; a = 4 is vertex i itself.
                for (int a = 0; a <= 4; a++)
                    for (int b = 0; a + b <= 4; b++) {
                        const int c = 4 - a - b;
                        std::array<double, 3> p;
                        for (int axis = 0; axis < 3; axis++)
                            p[axis] = (a * vertices[i][axis] + b * vertices[j][axis] + c * vertices[k][axis]) / 4;
                        add_unique(p);
                    }
            }
    // A fatal ASSERT cannot be used here because it returns without a value, and this function
    // returns a vector.
    EXPECT_EQ(faces, 20);
    return points;
}

TEST(Normals, TableIsTheSubdividedIcosahedron) {
    const auto generated = generate_normals();
    // Equal sizes matter twice: they keep the flags in step with the table, and together with the
    // repeat check below they prove that every generated point appears in it.
    ASSERT_EQ(generated.size(), size_t{NUM_VERTEX_NORMALS});
    std::vector<bool> used(generated.size(), false);
    for (int i = 0; i < NUM_VERTEX_NORMALS; i++) {
        SCOPED_TRACE(i);
        const float* v = byte_dirs[i];
        EXPECT_NEAR(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]), 1.0, 2e-6);
        // Six decimals: each entry lies within rounding of one generated point.
        int match = -1;
        // Rounding to six decimals moves a component by at most 0.5e-6, so 1.5e-6 leaves room for
        // float error while remaining far smaller than the gap between neighbouring points.
        for (size_t g = 0; g < generated.size(); g++) {
            if (std::fabs(v[0] - generated[g][0]) < 1.5e-6 && std::fabs(v[1] - generated[g][1]) < 1.5e-6 &&
                std::fabs(v[2] - generated[g][2]) < 1.5e-6)
                match = static_cast<int>(g);
        }
        // This has to be fatal, since -1 would otherwise index the flags below.
        ASSERT_GE(match, 0) << "not a point of the subdivision: " << v[0] << " " << v[1] << " " << v[2];
        EXPECT_FALSE(used[match]) << "entry repeated";
        used[match] = true;
    }
    // The order is part of the formats; spot-check a few fixed entries.
    expect_vec_near(byte_dirs[0], -0.525731, 0, 0.850651, 1e-7);
    expect_vec_near(byte_dirs[5], 0, 0, 1, 1e-7);
    expect_vec_near(byte_dirs[84], 0, 0, -1, 1e-7);
    expect_vec_near(byte_dirs[161], -0.688191, -0.587785, -0.425325, 1e-7);
}

TEST(Normals, DirToByteAndBack) {
    for (int i = 0; i < NUM_VERTEX_NORMALS; i++) {
        float dir[3];
        ByteToDir(i, dir);
        // The index must survive the round trip exactly, not merely lead to a similar direction.
        EXPECT_EQ(DirToByte(dir), i);
        float scaled[3];
        VectorScale(dir, 250.0f, scaled);
        EXPECT_EQ(DirToByte(scaled), i) << "length does not matter";
    }
    // Zero and null have no direction, and both are expected to give index 0, so a result of 0
    // does not prove that the input resembled entry 0.
    const float zero[3] = {0, 0, 0};
    EXPECT_EQ(DirToByte(zero), 0);
    EXPECT_EQ(DirToByte(nullptr), 0);
    const float nearly_up[3] = {0.01f, 0.02f, 1};
    EXPECT_EQ(DirToByte(nearly_up), 5);

    // NUM_VERTEX_NORMALS is the first index past the table. The output starts at 9 so that a call
    // which left it untouched would fail.
    for (int bad : {NUM_VERTEX_NORMALS, 255, 1000, -1, INT_MIN}) {
        float dir[3] = {9, 9, 9};
        ByteToDir(bad, dir);
        expect_vec_near(dir, 0, 0, 0, 0);
    }
}

// ---- angles ----

// Rotation matrix yaw about z, then pitch about y, then roll about x, built
// here from plain matrix products.
void rotation(double pitch, double yaw, double roll, double m[3][3]) {
    // Angles arrive in degrees. A positive pitch tips the x axis downwards: at 90, ry takes (1, 0,
    // 0) to (0, 0, -1).
    const double p = pitch * PI / 180, y = yaw * PI / 180, r = roll * PI / 180;
    const double rz[3][3] = {{std::cos(y), -std::sin(y), 0}, {std::sin(y), std::cos(y), 0}, {0, 0, 1}};
    const double ry[3][3] = {{std::cos(p), 0, std::sin(p)}, {0, 1, 0}, {-std::sin(p), 0, std::cos(p)}};
    const double rx[3][3] = {{1, 0, 0}, {0, std::cos(r), -std::sin(r)}, {0, std::sin(r), std::cos(r)}};
    // The accumulation below needs t to start at zero; m is cleared element by element for the
    // same reason, as the caller passes it uninitialised.
    double t[3][3] = {};
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++)
            for (int k = 0; k < 3; k++) t[i][j] += rz[i][k] * ry[k][j];
    // The product is rz * ry * rx, so a column vector meets roll first and yaw last. The columns
    // of m are therefore the rotated x, y and z axes, which the test reads as m[0][n], m[1][n],
    // m[2][n].
    for (int i = 0; i < 3; i++)
        for (int j = 0; j < 3; j++) {
            m[i][j] = 0;
            for (int k = 0; k < 3; k++) m[i][j] += t[i][k] * rx[k][j];
        }
}

TEST(Angles, AngleVectorsMatchARotationMatrix) {
    std::mt19937 random(99);
    std::uniform_real_distribution<float> angle(-360, 360);
    for (int round = 0; round < 500; round++) {
        const float angles[3] = {angle(random), angle(random), angle(random)};
        double m[3][3];
        rotation(angles[0], angles[1], angles[2], m);
        float forward[3], right[3], up[3];
        AngleVectors(angles, forward, right, up);
        // forward is the rotated x axis, right the negated rotated y axis, up
        // the rotated z axis.
        expect_vec_near(forward, m[0][0], m[1][0], m[2][0], 1e-5);
        expect_vec_near(right, -m[0][1], -m[1][1], -m[2][1], 1e-5);
        expect_vec_near(up, m[0][2], m[1][2], m[2][2], 1e-5);

        float only_up[3];
        AngleVectors(angles, nullptr, nullptr, only_up);
        EXPECT_TRUE(VectorCompare(only_up, up)) << "outputs may be omitted";

        float axis[3][3];
        AnglesToAxis(angles, axis);
        EXPECT_TRUE(VectorCompare(axis[0], forward));
        // The middle axis points left, the opposite of right, and must match it exactly.
        expect_vec_near(axis[1], -right[0], -right[1], -right[2], 0);
        EXPECT_TRUE(VectorCompare(axis[2], up));
    }
}

TEST(Angles, VecToAnglesTable) {
    struct row {
        float v[3];
        float pitch, yaw;
    };
    // Pitch is expected in the range above -360 up to 0, so looking down 45 degrees is -315 rather
    // than 45, and straight down is -270. The zero vector shares the straight-down result, and
    // vertical vectors get yaw 0.
    const row rows[] = {
        {{1, 0, 0}, 0, 0},        {{0, 1, 0}, 0, 90},         {{0, -1, 0}, 0, 270},   {{-1, 0, 0}, 0, 180},
        {{1, -1, 0}, 0, 315},     {{0, 0, 1}, -90, 0},        {{0, 0, -1}, -270, 0},  {{0, 0, 0}, -270, 0},
        {{1, 0, 1}, -45, 0},      {{1, 0, -1}, -315, 0},      {{0, 2, -2}, -315, 90},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.v[0] << " " << r.v[1] << " " << r.v[2]);
        // Starting from 7 shows that all three angles are written, including the roll.
        float angles[3] = {7, 7, 7};
        VecToAngles(r.v, angles);
        EXPECT_NEAR(angles[0], r.pitch, 1e-4);
        EXPECT_NEAR(angles[1], r.yaw, 1e-4);
        EXPECT_EQ(angles[2], 0);
    }
}

TEST(Angles, VecToAnglesInvertsAngleVectors) {
    std::mt19937 random(5);
    // Pitch stays short of 90 degrees either way, because a vertical forward vector no longer
    // determines the yaw. Roll is left at 0 since forward does not depend on it.
    std::uniform_real_distribution<float> pitch(-89, 89), yaw(0, 359.9f);
    for (int round = 0; round < 500; round++) {
        const float angles[3] = {pitch(random), yaw(random), 0};
        float forward[3], back[3];
        AngleVectors(angles, forward, nullptr, nullptr);
        VecToAngles(forward, back);
        // The angles may differ by a full turn: a pitch of 45 comes back as -315, and the
        // remainder of -360 by 360 is 0.
        EXPECT_NEAR(std::remainder(back[0] - angles[0], 360.0), 0, 1e-3) << angles[0];
        EXPECT_NEAR(std::remainder(back[1] - angles[1], 360.0), 0, 1e-3) << angles[1];
        EXPECT_GE(back[1], 0);
        EXPECT_LT(back[1], 360);
    }
}

TEST(Angles, LerpAngleTakesTheShortWay) {
    struct row {
        float from, to, fraction, expected;
    };
    // The target is shifted by a turn when the gap exceeds 180, and the result is not wrapped
    // afterwards: 350 to 10 becomes 350 to 370, giving 360 halfway. A gap of exactly 180, as in 90
    // to -90, is left alone.
    const row rows[] = {
        {350, 10, 0.5f, 360}, {10, 350, 0.5f, 0}, {0, 90, 0.5f, 45}, {90, -90, 0.5f, 0},
        {0, 181, 1, -179},    {170, -170, 0.25f, 175}, {20, 30, 0, 20},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.from << " -> " << r.to);
        EXPECT_FLOAT_EQ(LerpAngle(r.from, r.to, r.fraction), r.expected);
    }
}

TEST(Angles, CalcFov) {
    // The expected value is 2 * atan(tan(fov / 2) * height / width): for 90 degrees at 640 by 480
    // that is 2 * atan(0.75), or 73.74.
    EXPECT_NEAR(CalcFov(90, 640, 480), 73.74, 0.01);
    EXPECT_NEAR(CalcFov(90, 480, 480), 90, 1e-4);
    EXPECT_NEAR(CalcFov(1, 640, 480), 0.75, 0.001);
    EXPECT_NEAR(CalcFov(179, 640, 480), 178.67, 0.01);
    // Both 1 and 179 are accepted above, so these values probe just outside the limits and well
    // beyond them.
    for (float bad : {0.99f, 0.0f, -90.0f, 179.5f, 360.0f}) {
        try {
            CalcFov(bad, 640, 480);
            // Reached only when the call returns normally; without it, a missing error would go
            // unnoticed.
            ADD_FAILURE() << bad << " accepted";
        } catch (const com_abort& abort) {
            EXPECT_EQ(abort.kind, ERROR_DROP);
            EXPECT_STREQ(Com_ErrorMessage(), Com_FormatTemp("Bad fov: %f", bad));
        }
    }
}

// ---- vectors ----

TEST(Vectors, NormalizeAndLength) {
    // The return value is the length before scaling. A zero vector returns 0 and stays zero, so
    // callers can use the result to detect it.
    float v[3] = {3, 4, 0};
    EXPECT_FLOAT_EQ(VectorNormalize(v), 5);
    expect_vec_near(v, 0.6, 0.8, 0, 1e-7);
    float zero[3] = {0, 0, 0};
    EXPECT_EQ(VectorNormalize(zero), 0);
    expect_vec_near(zero, 0, 0, 0, 0);

    const float w[3] = {0, -2, 0};
    float out[3] = {5, 5, 5};
    EXPECT_FLOAT_EQ(VectorNormalizeTo(w, out), 2);
    expect_vec_near(out, 0, -1, 0, 0);
    // The output still holds (0, -1, 0) from the previous call, so this also shows that a zero
    // input overwrites it.
    EXPECT_EQ(VectorNormalizeTo(zero, out), 0);
    expect_vec_near(out, 0, 0, 0, 0);

    const float a[3] = {1, 0, 0}, b[3] = {0, 1, 0};
    float c[3];
    CrossProduct(a, b, c);
    expect_vec_near(c, 0, 0, 1, 0);
    EXPECT_FLOAT_EQ(VectorLength(w), 2);
}

TEST(Vectors, Bounds) {
    float mins[3], maxs[3];
    // The bounds are uninitialised until this call, which must come before the first point is
    // added.
    ClearBounds(mins, maxs);
    const float points[][3] = {{1, -2, 3}, {-4, 5, 0}, {2, 2, -6}};
    for (const auto& p : points) AddPointToBounds(p, mins, maxs);
    expect_vec_near(mins, -4, -2, -6, 0);
    expect_vec_near(maxs, 2, 5, 3, 0);

    const float box_mins[3] = {-3, -1, -2}, box_maxs[3] = {1, 4, 2};
    // The radius reaches the farthest corner: the larger magnitudes per axis are 3, 4 and 2, and 9
    // + 16 + 4 = 29.
    EXPECT_FLOAT_EQ(RadiusFromBounds(box_mins, box_maxs), std::sqrt(29.0f));
}

TEST(Vectors, PlaneTypeForNormal) {
    struct row {
        float n[3];
        int type;
    };
    // Types 0 to 2 are kept for exact positive axes; anything else gets 3 plus the axis of largest
    // magnitude, so (-1, 0, 0) is 3. On a tie the lower axis wins, as (0, 0.6, -0.6) giving 4
    // shows.
    const row rows[] = {
        {{1, 0, 0}, 0},       {{0, 1, 0}, 1},        {{0, 0, 1}, 2},      {{-1, 0, 0}, 3},
        {{0, 0, -1}, 5},      {{0.6f, 0.8f, 0}, 4},  {{0.5f, 0.5f, 0.5f}, 3}, {{0, 0.6f, -0.6f}, 4},
        {{0.1f, -0.2f, -0.9f}, 5}, {{-0.7f, 0.7f, 0}, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.n[0] << " " << r.n[1] << " " << r.n[2]);
        EXPECT_EQ(PlaneTypeForNormal(r.n), r.type);
    }
}

TEST(Vectors, PerpendicularVectorTable) {
    struct row {
        float src[3];
        float x, y, z;
    };
    const float h = 1 / std::sqrt(2.0f);
    // A zero component means that axis is already perpendicular, and the first such axis is
    // expected. With none zero, (1, 1, 1) expects (-y, x, 0) scaled to unit length. The sources
    // need not be unit vectors.
    const row rows[] = {
        {{0, 5, 5}, 1, 0, 0}, {{1, 0, 3}, 0, 1, 0}, {{1, 2, 0}, 0, 0, 1}, {{1, 1, 1}, -h, h, 0}, {{0, 0, 0}, 1, 0, 0},
    };
    for (const row& r : rows) {
        float dst[3];
        PerpendicularVector(dst, r.src);
        expect_vec_near(dst, r.x, r.y, r.z, 1e-6);
        EXPECT_NEAR(DotProduct(dst, r.src), 0, 1e-6);
    }
}

TEST(Vectors, MakeNormalVectorsIsOrthonormal) {
    std::mt19937 random(17);
    std::uniform_real_distribution<float> component(-1, 1);
    for (int round = 0; round < 500; round++) {
        float forward[3] = {component(random), component(random), component(random)};
        // Very short vectors are dropped, including zero, which has no direction to build on.
        if (VectorNormalize(forward) < 0.1f) continue;
        float right[3], up[3];
        MakeNormalVectors(forward, right, up);
        if (std::fabs(DotProduct(forward, forward) - 1) > 1e-5f) continue;
        // A forward close to (1, 1, -1) makes the first guess parallel.
        float guess[3] = {forward[2], -forward[0], forward[1]};
        // The guess only reorders and negates components, so it is also unit length and this
        // product is the cosine between the two. For (1, 1, -1) scaled to unit length the guess is
        // exactly -forward; the cutoff drops directions within about 2.6 degrees of parallel.
        if (std::fabs(DotProduct(guess, forward)) > 0.999f) continue;
        EXPECT_NEAR(VectorLength(right), 1, 1e-5);
        EXPECT_NEAR(VectorLength(up), 1, 1e-5);
        EXPECT_NEAR(DotProduct(right, forward), 0, 1e-5);
        EXPECT_NEAR(DotProduct(up, forward), 0, 1e-5);
        EXPECT_NEAR(DotProduct(up, right), 0, 1e-5);
        float cross[3];
        // The operand order fixes the handedness: with forward along x and right along -y, right
        // cross forward is +z.
        CrossProduct(right, forward, cross);
        expect_vec_near(up, cross[0], cross[1], cross[2], 1e-6);
    }
}

TEST(Vectors, RotatePointAroundVector) {
    const float z[3] = {0, 0, 1}, x[3] = {1, 0, 0};
    float out[3];
    RotatePointAroundVector(out, z, x, 90);
    expect_vec_near(out, 0, 1, 0, 1e-6);  // right-hand rule
    RotatePointAroundVector(out, z, x, -90);
    expect_vec_near(out, 0, -1, 0, 1e-6);
    const float p[3] = {2, 3, 4};
    RotatePointAroundVector(out, x, p, 180);
    expect_vec_near(out, 2, -3, -4, 1e-5);

    std::mt19937 random(3);
    std::uniform_real_distribution<float> component(-10, 10), degrees(-720, 720);
    for (int round = 0; round < 300; round++) {
        float axis[3] = {component(random), component(random), component(random)};
        // The axis must be of unit length for the checks below, and short draws are skipped.
        if (VectorNormalize(axis) < 0.5f) continue;
        const float point[3] = {component(random), component(random), component(random)};
        const float angle = degrees(random);
        float there[3], back[3];
        RotatePointAroundVector(there, axis, point, angle);
        // A rotation keeps both the length of the point and its component along the axis; turning
        // back by the opposite angle must then restore it.
        EXPECT_NEAR(VectorLength(there), VectorLength(point), 1e-3);
        EXPECT_NEAR(DotProduct(there, axis), DotProduct(point, axis), 1e-3);
        RotatePointAroundVector(back, axis, there, -angle);
        expect_vec_near(back, point[0], point[1], point[2], 1e-3);
    }
}

TEST(Vectors, RoundToIntTiesToEven) {
    struct row {
        float x;
        int expected;
    };
    // Halves go to the even neighbour, so 0.5 gives 0 and 2.5 gives 2. Values out of range clamp
    // to the int limits and NaN gives 0. 2147483520 is the largest float below 2^31, so it must
    // convert without clamping.
    const row rows[] = {
        {0.5f, 0},  {1.5f, 2},   {2.5f, 2},   {-0.5f, 0},       {-1.5f, -2},          {-2.5f, -2},
        {1.4f, 1},  {1.6f, 2},   {-1.6f, -2}, {1e10f, INT_MAX}, {-1e10f, INT_MIN},    {INFINITY, INT_MAX},
        {-INFINITY, INT_MIN},    {NAN, 0},    {2147483520.0f, 2147483520}, {-2147483648.0f, INT_MIN},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.x);
        EXPECT_EQ(Com_RoundToInt(r.x), r.expected);
    }
}

// ---- box against plane ----

cm_plane make_plane(const float normal[3], float dist) {
    // Value initialisation matters because the sign bits are only ever ORed in: bit i is set for a
    // negative component i, so (0, 0, -1) gives 4.
    cm_plane plane{};
    VectorCopy(normal, plane.normal);
    plane.dist = dist;
    plane.type = static_cast<uint8_t>(PlaneTypeForNormal(normal));
    for (int i = 0; i < 3; i++)
        if (normal[i] < 0) plane.signbits |= static_cast<uint8_t>(1 << i);
    return plane;
}

// Every corner of the box, summed in the same order as the routine.
int brute_force_side(const float mins[3], const float maxs[3], const cm_plane& plane) {
    // Distance to a plane is linear, so its extremes over a box lie at corners. Bits 0, 1 and 2 of
    // the corner number choose the maximum on x, y and z.
    float best = -INFINITY, worst = INFINITY;
    for (int corner = 0; corner < 8; corner++) {
        const float p[3] = {(corner & 1) ? maxs[0] : mins[0], (corner & 2) ? maxs[1] : mins[1],
                            (corner & 4) ? maxs[2] : mins[2]};
        // Float addition depends on order, so another order could flip the result when a corner
        // only just touches the plane.
        const float d = plane.normal[0] * p[0] + plane.normal[1] * p[1] + plane.normal[2] * p[2];
        best = std::fmax(best, d);
        worst = std::fmin(worst, d);
    }
    // Bit 1 means some part is in front or touching, bit 2 that some part is strictly behind, and
    // 3 that the box is across.
    return (best >= plane.dist ? 1 : 0) | (worst < plane.dist ? 2 : 0);
}

TEST(BoxOnPlaneSide, Table) {
    const float up[3] = {0, 0, 1};
    const float down[3] = {0, 0, -1};
    const float mins[3] = {-16, -16, -24}, maxs[3] = {16, 16, 32};
    struct row {
        const float* normal;
        float dist;
        int side;
    };
    // For the upward normal the box spans -24 to 32. At -24 nothing is strictly behind, so the
    // side is 1; at 32 the top touches and the rest is behind, so it is 3. The downward normal
    // spans -32 to 24.
    const row rows[] = {
        {up, -100, 1}, {up, 100, 2}, {up, 0, 3}, {up, -24, 1}, {up, 32, 3},  // a touching top counts as across
        {down, 100, 2}, {down, -100, 1}, {down, 24, 3},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(testing::Message() << r.normal[2] << " " << r.dist);
        const cm_plane plane = make_plane(r.normal, r.dist);
        EXPECT_EQ(BoxOnPlaneSide(mins, maxs, &plane), r.side);
    }
}

TEST(BoxOnPlaneSide, AgreesWithEveryCornerForAllSignMasks) {
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-100, 100), component(-1, 1);
    int seen_masks = 0;
    for (int round = 0; round < 20000; round++) {
        float a[3], b[3], mins[3], maxs[3], normal[3];
        for (int i = 0; i < 3; i++) {
            a[i] = coordinate(random);
            b[i] = coordinate(random);
            mins[i] = std::fmin(a[i], b[i]);
            maxs[i] = std::fmax(a[i], b[i]);
            normal[i] = component(random);
        }
        // Every tenth round clears one component, cycling through x, y and z; a cleared component
        // counts as non-negative in the sign mask.
        if (round % 10 == 0) normal[round / 10 % 3] = 0;  // some axis-aligned components
        if (VectorNormalize(normal) == 0) continue;
        const cm_plane plane = make_plane(normal, coordinate(random));
        // Each of the eight masks, 0 to 7, sets its own bit here, so 0xFF at the end means all of
        // them occurred.
        seen_masks |= 1 << plane.signbits;
        ASSERT_EQ(BoxOnPlaneSide(mins, maxs, &plane), brute_force_side(mins, maxs, plane)) << round;
    }
    EXPECT_EQ(seen_masks, 0xFF) << "every sign mask was exercised";
}

TEST(BoxOnPlaneSide, DamagedSignMaskIsRecomputed) {
    const float normal[3] = {0, 0, -1};
    const float mins[3] = {-1, -1, 10}, maxs[3] = {1, 1, 20};
    cm_plane plane = make_plane(normal, 0);  // box lies behind: -z below 0
    ASSERT_EQ(BoxOnPlaneSide(mins, maxs, &plane), 2);
    // The proper mask for this normal is 4. The replacement lies outside the range 0 to 7 that
    // make_plane produces, yet the answer must not change.
    plane.signbits = 0xFC;
    EXPECT_EQ(BoxOnPlaneSide(mins, maxs, &plane), 2);
}

}  // namespace
