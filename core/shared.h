// Info strings, text and path helpers, and the vector and angle helpers shared
// by every subsystem (and, through the game interface, by the game module).
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int MAX_INFO_STRING = 512;
constexpr int MAX_INFO_KEY = 64;
constexpr int MAX_INFO_VALUE = 64;
constexpr int MAX_TOKEN_CHARS = 1024;
constexpr int MAX_PARSE_TOKEN = 128;  // Com_ParseToken's buffer; longer tokens come back empty
constexpr int NUM_VERTEX_NORMALS = 162;

using vec3_t = float[3];

struct cm_plane;  // server/game_api.h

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
// and values with a backslash, semicolon or double quote, or of 64
// characters or more, and a pair that would not fit, with a message.
void Info_SetValueForKey(char* info, const char* key, const char* value);
// Whether Info_SetValueForKey would take this pair on its own (the room
// left in a string aside); prints its message when it would not.
bool Info_CheckPair(const char* key, const char* value);
// Reads the next pair at *cursor into key_out and value_out (each at least
// MAX_INFO_STRING bytes; longer fields are cut) and advances the cursor;
// both outputs are empty at the end.
void Info_NextPair(const char** cursor, char* key_out, char* value_out);
void Info_Print(const char* info);
// True when an info string from outside fits (shorter than MAX_INFO_STRING)
// and carries no double quote or semicolon, which would break out of a
// quoted command argument.
bool Info_Validate(const char* info);

// ---- parsing and strings ----
// Next token ("//" comments, "quoted text"); *cursor becomes null at the end.
char* Com_ParseToken(const char** cursor);
void Com_StrCopy(char* dst, const char* src, size_t size);
void Com_StrCat(char* dst, const char* src, size_t size);
// Always terminated; returns the length the whole text would have (C99), so
// a result >= size means the text was cut.
[[gnu::format(printf, 3, 4)]] int Com_FormatBuf(char* dst, size_t size, const char* format, ...);
// One of two alternating 2048-byte buffers.
[[gnu::format(printf, 1, 2)]] char* Com_FormatTemp(const char* format, ...);
void Com_StrLower(char* text);
bool Com_IsNumber(const char* text);
const char* Com_StrFindNoCase(const char* text, const char* part);
bool Com_WildcardMatch(const char* pattern, const char* text);
int Com_StrCaseCmp(const char* a, const char* b);  // ASCII A-Z only
int Com_StrNCaseCmp(const char* a, const char* b, size_t n);
void Com_AsciiFold(char* text);
uint16_t Com_Swap16(uint16_t value);
// Touches one byte of every 4096 (from the end) so the block is paged in;
// the bytes are added into com_page_in_sum so the reads cannot be dropped.
void Com_PageIn(const void* data, size_t size);
extern volatile unsigned com_page_in_sum;
uint16_t CRC_Block(const uint8_t* data, size_t length);

// ---- paths ----
const char* Com_SkipPath(const char* path);
void Com_FilePath(const char* path, char* out, size_t size);
const char* Com_FileExtension(const char* path);  // ".bsp", or "" without a dot
void Com_StripExtension(const char* in, char* out, size_t size);
void Com_DefaultExtension(char* path, size_t size, const char* ext);
// Normalises a relative path in place ("\\" to "/", no empty or "."
// components, "x/.." removed). A normaliser, not a sanitiser: a leading ".."
// stays.
void Com_CleanPath(char* path);

// ---- vectors and angles ----
extern const float vec3_origin[3];
extern const float byte_dirs[NUM_VERTEX_NORMALS][3];

void AngleVectors(const float angles[3], float forward[3], float right[3], float up[3]);
void AnglesToAxis(const float angles[3], float axis[3][3]);
void VecToAngles(const float vector[3], float angles[3]);
float LerpAngle(float from, float to, float fraction);
float CalcFov(float fov_x, float width, float height);
float VectorNormalize(float v[3]);
float VectorNormalizeTo(const float v[3], float out[3]);
void AddPointToBounds(const float point[3], float mins[3], float maxs[3]);
void ClearBounds(float mins[3], float maxs[3]);
float RadiusFromBounds(const float mins[3], const float maxs[3]);
int PlaneTypeForNormal(const float normal[3]);
int BoxOnPlaneSide(const float mins[3], const float maxs[3], const cm_plane* plane);
int DirToByte(const float dir[3]);
void ByteToDir(int index, float dir[3]);
void MakeNormalVectors(const float forward[3], float right[3], float up[3]);
void PerpendicularVector(float dst[3], const float src[3]);
void RotatePointAroundVector(float dst[3], const float dir[3], const float point[3], float degrees);
int Com_RoundToInt(float x);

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
void CrossProduct(const float a[3], const float b[3], float out[3]);
float VectorLength(const float v[3]);
