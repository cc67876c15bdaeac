// Vector and angle helpers shared by the collision model, movement, the
// client and the renderer, and the table of 162 unit normals through which a
// direction travels as one byte.
//
// Index of this file:
//   the direction table
//   angles
//   vectors
//   bounds and planes
//   directions as bytes, perpendiculars and rotation
//   rounding

#include <cfloat>
#include <climits>
#include <cmath>

#include "core/common.h"
#include "core/shared.h"
#include "core/records.h"

// Works on caller-supplied float[3] arrays and keeps no state between calls; the only shared data
// are constants. Angles are in degrees, ordered pitch, yaw, roll, and become radians just before
// the trigonometry; positive pitch points below the horizon. Box tests combine a plane's normal,
// distance and sign mask into front and behind bits. A direction is sent as the index of the best
// matching table normal and comes back as that normal, so a round trip gives an approximation.
// Degenerate input mostly yields a fixed fallback value, while a field of view out of range goes
// to Com_Error.
const float vec3_origin[3] = {0, 0, 0};

// ---- the direction table ----

// The regular icosahedron with each face divided into 16, projected onto the
// unit sphere. The order is part of the wire and model formats.
const float byte_dirs[NUM_VERTEX_NORMALS][3] = {
    {-0.525731f, 0.000000f, 0.850651f},
    {-0.442863f, 0.238856f, 0.864188f},
    {-0.295242f, 0.000000f, 0.955423f},
    {-0.309017f, 0.500000f, 0.809017f},
    {-0.162460f, 0.262866f, 0.951056f},
    {0.000000f, 0.000000f, 1.000000f},
    {0.000000f, 0.850651f, 0.525731f},
    {-0.147621f, 0.716567f, 0.681718f},
    {0.147621f, 0.716567f, 0.681718f},
    {0.000000f, 0.525731f, 0.850651f},
    {0.309017f, 0.500000f, 0.809017f},
    {0.525731f, 0.000000f, 0.850651f},
    {0.295242f, 0.000000f, 0.955423f},
    {0.442863f, 0.238856f, 0.864188f},
    {0.162460f, 0.262866f, 0.951056f},
    {-0.681718f, 0.147621f, 0.716567f},
    {-0.809017f, 0.309017f, 0.500000f},
    {-0.587785f, 0.425325f, 0.688191f},
    {-0.850651f, 0.525731f, 0.000000f},
    {-0.864188f, 0.442863f, 0.238856f},
    {-0.716567f, 0.681718f, 0.147621f},
    {-0.688191f, 0.587785f, 0.425325f},
    {-0.500000f, 0.809017f, 0.309017f},
    {-0.238856f, 0.864188f, 0.442863f},
    {-0.425325f, 0.688191f, 0.587785f},
    {-0.716567f, 0.681718f, -0.147621f},
    {-0.500000f, 0.809017f, -0.309017f},
    {-0.525731f, 0.850651f, 0.000000f},
    {0.000000f, 0.850651f, -0.525731f},
    {-0.238856f, 0.864188f, -0.442863f},
    {0.000000f, 0.955423f, -0.295242f},
    {-0.262866f, 0.951056f, -0.162460f},
    {0.000000f, 1.000000f, 0.000000f},
    {0.000000f, 0.955423f, 0.295242f},
    {-0.262866f, 0.951056f, 0.162460f},
    {0.238856f, 0.864188f, 0.442863f},
    {0.262866f, 0.951056f, 0.162460f},
    {0.500000f, 0.809017f, 0.309017f},
    {0.238856f, 0.864188f, -0.442863f},
    {0.262866f, 0.951056f, -0.162460f},
    {0.500000f, 0.809017f, -0.309017f},
    {0.850651f, 0.525731f, 0.000000f},
    {0.716567f, 0.681718f, 0.147621f},
    {0.716567f, 0.681718f, -0.147621f},
    {0.525731f, 0.850651f, 0.000000f},
    {0.425325f, 0.688191f, 0.587785f},
    {0.864188f, 0.442863f, 0.238856f},
    {0.688191f, 0.587785f, 0.425325f},
    {0.809017f, 0.309017f, 0.500000f},
    {0.681718f, 0.147621f, 0.716567f},
    {0.587785f, 0.425325f, 0.688191f},
    {0.955423f, 0.295242f, 0.000000f},
    {1.000000f, 0.000000f, 0.000000f},
    {0.951056f, 0.162460f, 0.262866f},
    {0.850651f, -0.525731f, 0.000000f},
    {0.955423f, -0.295242f, 0.000000f},
    {0.864188f, -0.442863f, 0.238856f},
    {0.951056f, -0.162460f, 0.262866f},
    {0.809017f, -0.309017f, 0.500000f},
    {0.681718f, -0.147621f, 0.716567f},
    {0.850651f, 0.000000f, 0.525731f},
    {0.864188f, 0.442863f, -0.238856f},
    {0.809017f, 0.309017f, -0.500000f},
    {0.951056f, 0.162460f, -0.262866f},
    {0.525731f, 0.000000f, -0.850651f},
    {0.681718f, 0.147621f, -0.716567f},
    {0.681718f, -0.147621f, -0.716567f},
    {0.850651f, 0.000000f, -0.525731f},
    {0.809017f, -0.309017f, -0.500000f},
    {0.864188f, -0.442863f, -0.238856f},
    {0.951056f, -0.162460f, -0.262866f},
    {0.147621f, 0.716567f, -0.681718f},
    {0.309017f, 0.500000f, -0.809017f},
    {0.425325f, 0.688191f, -0.587785f},
    {0.442863f, 0.238856f, -0.864188f},
    {0.587785f, 0.425325f, -0.688191f},
    {0.688191f, 0.587785f, -0.425325f},
    {-0.147621f, 0.716567f, -0.681718f},
    {-0.309017f, 0.500000f, -0.809017f},
    {0.000000f, 0.525731f, -0.850651f},
    {-0.525731f, 0.000000f, -0.850651f},
    {-0.442863f, 0.238856f, -0.864188f},
    {-0.295242f, 0.000000f, -0.955423f},
    {-0.162460f, 0.262866f, -0.951056f},
    {0.000000f, 0.000000f, -1.000000f},
    {0.295242f, 0.000000f, -0.955423f},
    {0.162460f, 0.262866f, -0.951056f},
    {-0.442863f, -0.238856f, -0.864188f},
    {-0.309017f, -0.500000f, -0.809017f},
    {-0.162460f, -0.262866f, -0.951056f},
    {0.000000f, -0.850651f, -0.525731f},
    {-0.147621f, -0.716567f, -0.681718f},
    {0.147621f, -0.716567f, -0.681718f},
    {0.000000f, -0.525731f, -0.850651f},
    {0.309017f, -0.500000f, -0.809017f},
    {0.442863f, -0.238856f, -0.864188f},
    {0.162460f, -0.262866f, -0.951056f},
    {0.238856f, -0.864188f, -0.442863f},
    {0.500000f, -0.809017f, -0.309017f},
    {0.425325f, -0.688191f, -0.587785f},
    {0.716567f, -0.681718f, -0.147621f},
    {0.688191f, -0.587785f, -0.425325f},
    {0.587785f, -0.425325f, -0.688191f},
    {0.000000f, -0.955423f, -0.295242f},
    {0.000000f, -1.000000f, 0.000000f},
    {0.262866f, -0.951056f, -0.162460f},
    {0.000000f, -0.850651f, 0.525731f},
    {0.000000f, -0.955423f, 0.295242f},
    {0.238856f, -0.864188f, 0.442863f},
    {0.262866f, -0.951056f, 0.162460f},
    {0.500000f, -0.809017f, 0.309017f},
    {0.716567f, -0.681718f, 0.147621f},
    {0.525731f, -0.850651f, 0.000000f},
    {-0.238856f, -0.864188f, -0.442863f},
    {-0.500000f, -0.809017f, -0.309017f},
    {-0.262866f, -0.951056f, -0.162460f},
    {-0.850651f, -0.525731f, 0.000000f},
    {-0.716567f, -0.681718f, -0.147621f},
    {-0.716567f, -0.681718f, 0.147621f},
    {-0.525731f, -0.850651f, 0.000000f},
    {-0.500000f, -0.809017f, 0.309017f},
    {-0.238856f, -0.864188f, 0.442863f},
    {-0.262866f, -0.951056f, 0.162460f},
    {-0.864188f, -0.442863f, 0.238856f},
    {-0.809017f, -0.309017f, 0.500000f},
    {-0.688191f, -0.587785f, 0.425325f},
    {-0.681718f, -0.147621f, 0.716567f},
    {-0.442863f, -0.238856f, 0.864188f},
    {-0.587785f, -0.425325f, 0.688191f},
    {-0.309017f, -0.500000f, 0.809017f},
    {-0.147621f, -0.716567f, 0.681718f},
    {-0.425325f, -0.688191f, 0.587785f},
    {-0.162460f, -0.262866f, 0.951056f},
    {0.442863f, -0.238856f, 0.864188f},
    {0.162460f, -0.262866f, 0.951056f},
    {0.309017f, -0.500000f, 0.809017f},
    {0.147621f, -0.716567f, 0.681718f},
    {0.000000f, -0.525731f, 0.850651f},
    {0.425325f, -0.688191f, 0.587785f},
    {0.587785f, -0.425325f, 0.688191f},
    {0.688191f, -0.587785f, 0.425325f},
    {-0.955423f, 0.295242f, 0.000000f},
    {-0.951056f, 0.162460f, 0.262866f},
    {-1.000000f, 0.000000f, 0.000000f},
    {-0.850651f, 0.000000f, 0.525731f},
    {-0.955423f, -0.295242f, 0.000000f},
    {-0.951056f, -0.162460f, 0.262866f},
    {-0.864188f, 0.442863f, -0.238856f},
    {-0.951056f, 0.162460f, -0.262866f},
    {-0.809017f, 0.309017f, -0.500000f},
    {-0.864188f, -0.442863f, -0.238856f},
    {-0.951056f, -0.162460f, -0.262866f},
    {-0.809017f, -0.309017f, -0.500000f},
    {-0.681718f, 0.147621f, -0.716567f},
    {-0.681718f, -0.147621f, -0.716567f},
    {-0.850651f, 0.000000f, -0.525731f},
    {-0.688191f, 0.587785f, -0.425325f},
    {-0.587785f, 0.425325f, -0.688191f},
    {-0.425325f, 0.688191f, -0.587785f},
    {-0.425325f, -0.688191f, -0.587785f},
    {-0.587785f, -0.425325f, -0.688191f},
    {-0.688191f, -0.587785f, -0.425325f},
};

namespace {

constexpr float PI_F = 3.14159265358979323846f;
constexpr float DEG_TO_RAD = PI_F / 180.0f;

}  // namespace

// ---- angles ----

void AngleVectors(const float angles[3], float forward[3], float right[3], float up[3]) {
    // The array order is pitch, yaw, roll, although yaw is read first. With all three at zero the
    // results are forward (1, 0, 0), right (0, -1, 0) and up (0, 0, 1), so +y lies to the left.
    const float yaw = angles[1] * DEG_TO_RAD;
    const float pitch = angles[0] * DEG_TO_RAD;
    const float roll = angles[2] * DEG_TO_RAD;
    const float sy = std::sin(yaw), cy = std::cos(yaw);
    const float sp = std::sin(pitch), cp = std::cos(pitch);
    const float sr = std::sin(roll), cr = std::cos(roll);

    // Each output may be null on its own, so a caller can ask for just the vectors it needs.
    if (forward) {
        forward[0] = cp * cy;
        forward[1] = cp * sy;
        // The minus sign makes positive pitch look down: pitch 90 gives a forward vector of about
        // (0, 0, -1).
        forward[2] = -sp;
    }
    if (right) {
        right[0] = -sr * sp * cy + cr * sy;
        right[1] = -sr * sp * sy - cr * cy;
        right[2] = -sr * cp;
    }
    if (up) {
        up[0] = cr * sp * cy + sr * sy;
        up[1] = cr * sp * sy - sr * cy;
        up[2] = cr * cp;
    }
}

// Fills the rows with forward, left and up. Left replaces right so that the axes are right-handed,
// and zero angles give the identity matrix.
void AnglesToAxis(const float angles[3], float axis[3][3]) {
    float right[3];
    AngleVectors(angles, axis[0], right, axis[2]);
    VectorNegate(right, axis[1]);
}

// The inverse of AngleVectors for a forward vector; roll can't be recovered from a direction and
// is set to 0. The length of the vector does not matter. Pitch comes out zero or negative, above
// -360, and a negative yaw is raised by 360.
void VecToAngles(const float vector[3], float angles[3]) {
    float yaw, pitch;
    // A vertical vector has no heading, so yaw is fixed at 0. Straight down gives -270, the same
    // direction as 90 and the value the general branch would reach; a zero vector takes this value
    // too.
    if (vector[0] == 0 && vector[1] == 0) {
        yaw = 0;
        pitch = vector[2] > 0 ? -90.0f : -270.0f;
    } else {
        if (vector[0] != 0) {
            yaw = std::atan2(vector[1], vector[0]) * 180.0f / PI_F;
            if (yaw < 0) yaw += 360;
        } else {
            yaw = vector[1] > 0 ? 90.0f : 270.0f;
        }
        const float horizontal = std::sqrt(vector[0] * vector[0] + vector[1] * vector[1]);
        // Elevation is positive upwards while pitch is positive downwards, hence the negation
        // below. For (1, 0, -1) elevation is -45, raised to 315, and pitch becomes -315, which is
        // the same direction as 45.
        float elevation = std::atan2(vector[2], horizontal) * 180.0f / PI_F;
        if (elevation < 0) elevation += 360;
        pitch = -elevation;
    }
    angles[0] = pitch;
    angles[1] = yaw;
    angles[2] = 0;
}

// Interpolates along the shorter way round. From 350 to 10 the difference is -340, so the target
// becomes 370 and halfway is 360. The result is not wrapped back into 0 to 360, and only one full
// turn is corrected, so the inputs should be less than 540 degrees apart.
float LerpAngle(float from, float to, float fraction) {
    if (to - from > 180) to -= 360;
    if (to - from < -180) to += 360;
    return from + fraction * (to - from);
}

// Derives the vertical field of view, in degrees, from the horizontal one and the view size. For
// 90 degrees at 640 by 480 the result is about 73.74.
float CalcFov(float fov_x, float width, float height) {
    if (fov_x < 1 || fov_x > 179) Com_Error(ERROR_DROP, "Bad fov: %f", fov_x);
    // The distance from the eye to the view plane, in the units of width. Dividing by 360 rather
    // than 180 takes half the angle, and the half width cancels against the half height in the
    // next line; multiplying by 360 there doubles the half angle again.
    const float x = width / std::tan(fov_x * PI_F / 360.0f);
    return std::atan2(height, x) * 360.0f / PI_F;
}

// ---- vectors ----

float VectorLength(const float v[3]) { return std::sqrt(DotProduct(v, v)); }

// Scales in place and returns the length from before the scaling. A zero vector stays zero and
// returns 0, which callers can use to detect that there is no direction.
float VectorNormalize(float v[3]) {
    const float length = VectorLength(v);
    if (length != 0) {
        const float scale = 1.0f / length;
        VectorScale(v, scale, v);
    }
    return length;
}

// Leaves the source as it is. The zero case must write the output explicitly, since out may hold
// anything on entry.
float VectorNormalizeTo(const float v[3], float out[3]) {
    const float length = VectorLength(v);
    if (length != 0) {
        VectorScale(v, 1.0f / length, out);
    } else {
        VectorClear(out);
    }
    return length;
}

// The output must not be the same array as either input: out[0] is written before a[0] and b[0]
// are read for the other components.
void CrossProduct(const float a[3], const float b[3], float out[3]) {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

// ---- bounds and planes ----

void ClearBounds(float mins[3], float maxs[3]) {
    // The box starts inside out, so that the first point added replaces both limits. This relies
    // on coordinates staying within -99999 to 99999.
    mins[0] = mins[1] = mins[2] = 99999;
    maxs[0] = maxs[1] = maxs[2] = -99999;
}

void AddPointToBounds(const float point[3], float mins[3], float maxs[3]) {
    for (int i = 0; i < 3; i++) {
        // Two separate tests, not an else: the first point after ClearBounds has to set both the
        // minimum and the maximum.
        if (point[i] < mins[i]) mins[i] = point[i];
        if (point[i] > maxs[i]) maxs[i] = point[i];
    }
}

// The radius of a sphere around the origin, not around the centre of the box. Each axis takes the
// limit farther from 0: mins (-16, -16, -24) and maxs (16, 16, 32) give the corner (16, 16, 32)
// and a radius of about 39.2.
float RadiusFromBounds(const float mins[3], const float maxs[3]) {
    float corner[3];
    for (int i = 0; i < 3; i++) corner[i] = std::fmax(std::fabs(mins[i]), std::fabs(maxs[i]));
    return VectorLength(corner);
}

// Returns 0 to 2 for a normal along the positive x, y or z axis, and 3 to 5 for the dominant axis
// of any other normal. A normal of (-1, 0, 0) therefore gives 3, not 0. Ties go to x before y and
// y before z.
int PlaneTypeForNormal(const float normal[3]) {
    if (normal[0] >= 1) return 0;
    if (normal[1] >= 1) return 1;
    if (normal[2] >= 1) return 2;
    const float ax = std::fabs(normal[0]), ay = std::fabs(normal[1]), az = std::fabs(normal[2]);
    if (ax >= ay && ax >= az) return 3;
    if (ay >= az) return 4;
    return 5;
}

// Returns 1 when the box is in front of the plane, 2 when it is behind and 3 when it crosses. Only
// two of the eight corners need testing, because the signs of the normal decide which are the
// extremes.
int BoxOnPlaneSide(const float mins[3], const float maxs[3], const cm_plane* plane) {
    const float* n = plane->normal;
    unsigned signbits = plane->signbits;
    // Planes are built with masks 0..7; a damaged one is recomputed rather
    // than trusted.
    if (signbits > 7) signbits = (n[0] < 0 ? 1u : 0u) | (n[1] < 0 ? 2u : 0u) | (n[2] < 0 ? 4u : 0u);

    // d1: the corner most in front, d2: the corner most behind.
    float d1, d2;
    // Bit i is set when n[i] is negative. The front corner d1 takes maxs on axes with a clear bit
    // and mins on axes with a set bit; d2 takes the opposite. For normal (0.6, -0.8, 0), mask 2,
    // and a box from 0 to 10 on each axis, d1 is 6 and d2 is -8.
    switch (signbits) {
        case 0:
            d1 = n[0] * maxs[0] + n[1] * maxs[1] + n[2] * maxs[2];
            d2 = n[0] * mins[0] + n[1] * mins[1] + n[2] * mins[2];
            break;
        case 1:
            d1 = n[0] * mins[0] + n[1] * maxs[1] + n[2] * maxs[2];
            d2 = n[0] * maxs[0] + n[1] * mins[1] + n[2] * mins[2];
            break;
        case 2:
            d1 = n[0] * maxs[0] + n[1] * mins[1] + n[2] * maxs[2];
            d2 = n[0] * mins[0] + n[1] * maxs[1] + n[2] * mins[2];
            break;
        case 3:
            d1 = n[0] * mins[0] + n[1] * mins[1] + n[2] * maxs[2];
            d2 = n[0] * maxs[0] + n[1] * maxs[1] + n[2] * mins[2];
            break;
        case 4:
            d1 = n[0] * maxs[0] + n[1] * maxs[1] + n[2] * mins[2];
            d2 = n[0] * mins[0] + n[1] * mins[1] + n[2] * maxs[2];
            break;
        case 5:
            d1 = n[0] * mins[0] + n[1] * maxs[1] + n[2] * mins[2];
            d2 = n[0] * maxs[0] + n[1] * mins[1] + n[2] * maxs[2];
            break;
        case 6:
            d1 = n[0] * maxs[0] + n[1] * mins[1] + n[2] * mins[2];
            d2 = n[0] * mins[0] + n[1] * maxs[1] + n[2] * maxs[2];
            break;
        default:
            d1 = n[0] * mins[0] + n[1] * mins[1] + n[2] * mins[2];
            d2 = n[0] * maxs[0] + n[1] * maxs[1] + n[2] * maxs[2];
            break;
    }
    int sides = 0;
    // Touching counts as front only: a box whose rearmost corner lies exactly on the plane returns
    // 1. With d1 = 6 and d2 = -8, dist 0 gives 3, dist 7 gives 2 and dist -8 gives 1.
    if (d1 >= plane->dist) sides |= 1;
    if (d2 < plane->dist) sides |= 2;
    return sides;
}

// ---- directions as bytes, perpendiculars and rotation ----

int DirToByte(const float dir[3]) {
    if (!dir) return 0;
    int best = 0;
    // Starting at 0 means that a zero vector matches nothing and returns index 0, which is an
    // ordinary direction and not a marker for "none". The input need not be unit length, since
    // scaling it does not change which dot product is largest; equal ones keep the lower index.
    float best_dot = 0;
    for (int i = 0; i < NUM_VERTEX_NORMALS; i++) {
        const float d = DotProduct(dir, byte_dirs[i]);
        if (d > best_dot) {
            best_dot = d;
            best = i;
        }
    }
    return best;
}

void ByteToDir(int index, float dir[3]) {
    // A byte can hold up to 255 but the table ends at index 161, so larger indexes are answered
    // with a zero vector instead of reading past the end.
    if (index < 0 || index >= NUM_VERTEX_NORMALS) {
        VectorClear(dir);
        return;
    }
    VectorCopy(byte_dirs[index], dir);
}

void MakeNormalVectors(const float forward[3], float right[3], float up[3]) {
    // Any vector not parallel to forward will do; this rotation of its
    // components is cheap and rarely parallel.
    right[0] = forward[2];
    right[1] = -forward[0];
    right[2] = forward[1];
    // Removes the part of right that lies along forward, leaving it perpendicular. The subtraction
    // is exact only for a unit forward, which the unit length of up depends on as well. Forward
    // (1, 0, 0) gives right (0, -1, 0) and up (0, 0, 1), as AngleVectors does at zero angles.
    const float d = DotProduct(right, forward);
    VectorMA(right, -d, forward, right);
    VectorNormalize(right);
    CrossProduct(right, forward, up);
}

// Yields a unit vector at right angles to src, which may have any length. If a component is zero,
// that axis is already perpendicular.
void PerpendicularVector(float dst[3], const float src[3]) {
    if (src[0] == 0) {
        VectorSet(dst, 1, 0, 0);
    } else if (src[1] == 0) {
        VectorSet(dst, 0, 1, 0);
    } else if (src[2] == 0) {
        VectorSet(dst, 0, 0, 1);
    } else {
        // The dot product with src is -y*x + x*y = 0. For (3, 4, 5) this gives (-4, 3, 0),
        // normalized to (-0.8, 0.6, 0).
        VectorSet(dst, -src[1], src[0], 0);
        VectorNormalize(dst);
    }
}

// dir must be unit length, or the result is scaled as well as turned. Turning (1, 0, 0) by 90
// degrees about (0, 0, 1) gives about (0, 1, 0).
void RotatePointAroundVector(float dst[3], const float dir[3], const float point[3], float degrees) {
    // Rotation by the right-hand rule about the unit axis:
    // p cos a + (k x p) sin a + k (k . p)(1 - cos a).
    const float angle = degrees * DEG_TO_RAD;
    const float c = std::cos(angle), s = std::sin(angle);
    float cross[3];
    CrossProduct(dir, point, cross);
    const float along = DotProduct(dir, point) * (1 - c);
    // Collected in a local array so that dst may be the same array as point or dir.
    float result[3];
    for (int i = 0; i < 3; i++) result[i] = point[i] * c + cross[i] * s + dir[i] * along;
    VectorCopy(result, dst);
}

// ---- rounding ----

int Com_RoundToInt(float x) {
    // Ties to even under the default rounding mode; values outside the int
    // range (and NaN) are clamped, since they may come from outside data.
    if (std::isnan(x)) return 0;
    // With ties to even, 2.5 becomes 2 and 3.5 becomes 4.
    const float rounded = std::nearbyint(x);
    // INT_MAX has no exact float, so the test uses 2147483648, the first value too large; the
    // float just below it, 2147483520, still converts. INT_MIN is exact as a float, so the lower
    // test is strict. Infinities are clamped here too, before a cast that would be undefined for
    // them.
    if (rounded >= 2147483648.0f) return INT_MAX;
    if (rounded < -2147483648.0f) return INT_MIN;
    return static_cast<int>(rounded);
}
