// Info strings, text and path helpers, and the vector and angle helpers shared
// by every subsystem (and, through the game interface, by the game module).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_INFO_STRING = 512;  // an info string, terminator included
constexpr int MAX_INFO_KEY = 64;      // keys and values are shorter than this
constexpr int MAX_INFO_VALUE = 64;
constexpr int MAX_TOKEN_CHARS = 1024;  // a map command line, terminator included
constexpr int MAX_PARSE_TOKEN = 128;  // Com_ParseToken's buffer; longer tokens come back empty
constexpr int NUM_VERTEX_NORMALS = 162;  // entries of byte_dirs

using vec3_t = float[3];

struct cm_plane;  // core/records.h

// ---- info strings ----
// "\key\value\key\value...": the leading backslash is optional when
// reading; keys compare case-sensitively and whole. Strings being edited live
// in MAX_INFO_STRING-byte buffers.

// The value of key, or "" (missing key, null argument, key without value).
// The result lives in one of two alternating buffers.
const char* Info_ValueForKey(const char* info, const char* key);
// Removes every pair with this key (so a setter truly replaces).
void Info_RemoveKey(char* info, const char* key);
// Replaces or adds a pair; an empty value only removes the key. Refuses keys
// and values with a backslash, semicolon or double quote (judged on the low
// seven bits of each byte), or of 64 characters or more, and a pair that
// would not fit, with a message. Bytes are stored as their low seven bits,
// and those outside 32..126 are left out. Null arguments do nothing.
void Info_SetValueForKey(char* info, const char* key, const char* value);
// Whether Info_SetValueForKey would take this pair on its own (the room
// left in a string aside); prints its message when it would not.
bool Info_CheckPair(const char* key, const char* value);
// Reads the next pair at *cursor into key_out and value_out (each at least
// MAX_INFO_STRING bytes; longer fields are cut) and advances the cursor;
// both outputs are empty at the end.
void Info_NextPair(const char** cursor, char* key_out, char* value_out);
// Prints one line per pair, the key padded to 20 columns; a key without a
// value prints "MISSING VALUE" and ends the listing.
void Info_Print(const char* info);
// True when an info string from outside fits (shorter than MAX_INFO_STRING)
// and carries no double quote or semicolon, which would break out of a
// quoted command argument.
bool Info_Validate(const char* info);

// ---- parsing and strings ----
// Next token ("//" comments, "quoted text"); *cursor becomes null at the end.
// Blanks are the bytes up to 32 and from 128. The token lives in one static
// buffer that the next call overwrites; "" at the end, for a null cursor and
// for a token of MAX_PARSE_TOKEN characters or more (which is skipped).
char* Com_ParseToken(const char** cursor);
// Bounded copy and append: the result is cut to size - 1 characters and
// always terminated (nothing happens for size 0); a null source copies "".
void Com_StrCopy(char* dst, const char* src, size_t size);
void Com_StrCat(char* dst, const char* src, size_t size);
// Always terminated; returns the length the whole text would have (C99), so
// a result >= size means the text was cut.
[[gnu::format(printf, 3, 4)]] int Com_FormatBuf(char* dst, size_t size, const char* format, ...);
// One of two alternating 2048-byte buffers.
[[gnu::format(printf, 1, 2)]] char* Com_FormatTemp(const char* format, ...);
void Com_StrLower(char* text);  // ASCII A-Z only, in place
// An optional '-', then at least one character, all digits but at most one
// '.' ("1", "-2.5", "3." and "." pass; "", "-", "1e3" and "+1" do not).
bool Com_IsNumber(const char* text);
// The first place `part` occurs in `text` without regard to ASCII case, or
// null; text itself for an empty part.
const char* Com_StrFindNoCase(const char* text, const char* part);
// Whether the whole text fits the pattern: '*' any run of characters, '?'
// any one, everything else itself without regard to ASCII case.
bool Com_WildcardMatch(const char* pattern, const char* text);
// -1, 0 or 1, comparing bytes as unsigned after lowering ASCII A-Z only; the
// second form stops after n characters.
int Com_StrCaseCmp(const char* a, const char* b);
int Com_StrNCaseCmp(const char* a, const char* b, size_t n);
// In place: '`' and 0xB4 become an apostrophe, the Latin-1 A and O with
// ring or diaeresis their plain letters (0xC4 0xC5 0xD6 0xE4 0xE5 0xF6), and
// every other byte outside 32..126 is removed.
void Com_AsciiFold(char* text);
uint16_t Com_Swap16(uint16_t value);  // the two bytes exchanged
// Touches one byte of every 4096 (from the end) so the block is paged in;
// the bytes are added into com_page_in_sum so the reads cannot be dropped.
void Com_PageIn(const void* data, size_t size);
extern volatile unsigned com_page_in_sum;
// CRC-16-CCITT: polynomial 0x1021, start 0xFFFF, no final inversion.
uint16_t CRC_Block(const uint8_t* data, size_t length);

// ---- paths ----
// The part after the last '/' or '\\' (the whole path without one).
const char* Com_SkipPath(const char* path);
// The part before the last '/' or '\\', without it ("" without one), cut to
// size - 1 characters.
void Com_FilePath(const char* path, char* out, size_t size);
// The last '.' of the last '/'-separated component and what follows
// (".bsp"), or "" without one; a dot that starts the component does not
// count.
const char* Com_FileExtension(const char* path);
// The text before its last '.' (anywhere in it, directories included), cut
// to size - 1 characters.
void Com_StripExtension(const char* in, char* out, size_t size);
// Appends ext (within size) when the last component holds no '.'.
void Com_DefaultExtension(char* path, size_t size, const char* ext);
// Normalises a relative path in place ("\\" to "/", no empty or "."
// components, "x/.." removed). A normaliser, not a sanitiser: a leading ".."
// stays.
void Com_CleanPath(char* path);

// ---- vectors and angles ----
// Angles are in degrees: pitch (positive looks down), yaw, roll.
extern const float vec3_origin[3];  // the zero vector
// The unit normals a direction byte stands for; the order is part of the
// wire and model formats.
extern const float byte_dirs[NUM_VERTEX_NORMALS][3];

// The forward, right and up vectors of a set of angles; any output may be
// null.
void AngleVectors(const float angles[3], float forward[3], float right[3], float up[3]);
// Rows forward, left (the negated right) and up.
void AnglesToAxis(const float angles[3], float axis[3][3]);
// The pitch and yaw that look along the vector, roll 0. Yaw lies in 0..360;
// pitch is minus the elevation taken in 0..360 (up 30 degrees gives -30,
// down 30 gives -330; straight up -90, straight down -270).
void VecToAngles(const float vector[3], float angles[3]);
// from + fraction * (to - from), with `to` moved by one turn first when it
// lies more than 180 degrees away.
float LerpAngle(float from, float to, float fraction);
// The vertical field of view that goes with fov_x at width:height; fov_x
// outside 1..179 is a drop error.
float CalcFov(float fov_x, float width, float height);
// Scales v to unit length in place; returns the length it had. A zero
// vector stays zero.
float VectorNormalize(float v[3]);
// The unit vector of v into out (zero for a zero vector); returns v's
// length.
float VectorNormalizeTo(const float v[3], float out[3]);
// Widens the bounds to hold the point.
void AddPointToBounds(const float point[3], float mins[3], float maxs[3]);
// Inverted bounds (mins 99999, maxs -99999) that the first point replaces.
void ClearBounds(float mins[3], float maxs[3]);
// The length of the corner farthest from the origin on every axis.
float RadiusFromBounds(const float mins[3], const float maxs[3]);
// 0..2 for a normal along +x, +y or +z; otherwise 3..5 for the axis of its
// largest component.
int PlaneTypeForNormal(const float normal[3]);
// Bit 1: some part of the box lies on or in front of the plane; bit 2: some
// part lies behind it (3: it straddles). A plane's signbits above 7 are
// recomputed from its normal.
int BoxOnPlaneSide(const float mins[3], const float maxs[3], const cm_plane* plane);
// The index of the byte_dirs normal nearest to dir (largest positive dot
// product); 0 for null or when no dot product is positive.
int DirToByte(const float dir[3]);
// The byte_dirs normal; the zero vector for an index outside the table.
void ByteToDir(int index, float dir[3]);
// A unit right vector perpendicular to (unit) forward, and up = right x
// forward.
void MakeNormalVectors(const float forward[3], float right[3], float up[3]);
// A vector perpendicular to src: a unit axis when src has a zero component
// (x tried first), else (-y, x, 0) normalised.
void PerpendicularVector(float dst[3], const float src[3]);
// The point turned about the unit axis dir by `degrees` (right-hand rule);
// dst may be point.
void RotatePointAroundVector(float dst[3], const float dir[3], const float point[3], float degrees);
// To the nearest integer, ties to even; clamped to the int range, NaN gives 0.
int Com_RoundToInt(float x);

// Component-wise helpers; an output may be one of the inputs.

inline float DotProduct(const float a[3], const float b[3]) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
inline void VectorCopy(const float a[3], float b[3]) { b[0] = a[0], b[1] = a[1], b[2] = a[2]; }
inline void VectorClear(float a[3]) { a[0] = a[1] = a[2] = 0; }
inline void VectorSet(float v[3], float x, float y, float z) { v[0] = x, v[1] = y, v[2] = z; }
inline void VectorAdd(const float a[3], const float b[3], float out[3]) { out[0] = a[0] + b[0], out[1] = a[1] + b[1], out[2] = a[2] + b[2]; }
inline void VectorSubtract(const float a[3], const float b[3], float out[3]) { out[0] = a[0] - b[0], out[1] = a[1] - b[1], out[2] = a[2] - b[2]; }
inline void VectorScale(const float a[3], float s, float out[3]) { out[0] = a[0] * s, out[1] = a[1] * s, out[2] = a[2] * s; }
inline void VectorMA(const float a[3], float s, const float b[3], float out[3]) { out[0] = a[0] + s * b[0], out[1] = a[1] + s * b[1], out[2] = a[2] + s * b[2]; }
inline void VectorNegate(const float a[3], float out[3]) { out[0] = -a[0], out[1] = -a[1], out[2] = -a[2]; }
inline bool VectorCompare(const float a[3], const float b[3]) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }
// a x b; out must be neither a nor b.
void CrossProduct(const float a[3], const float b[3], float out[3]);
float VectorLength(const float v[3]);
