// Message buffers and primitive encodings.
#include "net/msg.h"

#include <climits>
#include <cstring>

#include "core/common.h"
#include "core/shared.h"

// ---- the buffer ----

void SZ_Init(sizebuf* buf, uint8_t* data, int length) {
    // Zeroing the whole struct also clears allowoverflow, so a caller that wants overflow
    // tolerated must set it after this call. The buffer only points at `data`, which must
    // therefore outlive it.
    std::memset(buf, 0, sizeof *buf);
    buf->data = data;
    buf->maxsize = length;
}

// Empties the buffer for reuse but keeps its storage, size and allowoverflow setting. The
// overflowed mark stays up until it is cleared here or by SZ_Init.
void SZ_Clear(sizebuf* buf) {
    buf->cursize = 0;
    buf->readcount = 0;
    buf->overflowed = 0;
}

// Reserves `length` bytes at the end and returns where they start; the caller must fill them,
// since cursize already counts them.
void* SZ_GetSpace(sizebuf* buf, int length) {
    if (length < 0) Com_Error(ERROR_FATAL, "SZ_GetSpace: negative length %d", length);
    // The sum is taken in 64 bits so that a huge length cannot wrap negative and pass the test.
    if (static_cast<int64_t>(buf->cursize) + length > buf->maxsize) {
        if (!buf->allowoverflow)
            Com_Error(ERROR_FATAL, "SZ_GetSpace: overflow without allowoverflow set (%d+%d > %d)", buf->cursize,
                      length, buf->maxsize);
        if (length > buf->maxsize) Com_Error(ERROR_FATAL, "SZ_GetSpace: %i is > full buffer size", length);
        Com_DPrint("SZ_GetSpace: overflowed maxsize\n");
        // Everything written so far is dropped and the new block lands at the start: with maxsize
        // 10 and cursize 8, a request for 4 leaves cursize 4. The contents are then only a
        // fragment, so owners must check overflowed before sending.
        buf->cursize = 0;
        buf->readcount = 0;
        buf->overflowed = 1;
    }
    void* space = buf->data + buf->cursize;
    buf->cursize += length;
    return space;
}

// An oversize block into a buffer that may overflow is an overflow like any
// other: its owner discards the message. Text from a peer can be that long,
// and it must never end the program.
static bool SZ_OversizeOverflow(sizebuf* buf, int64_t length) {
    // False means the caller goes on to SZ_GetSpace, which handles both a fitting block and an
    // ordinary overflow.
    if (!buf->allowoverflow || length <= buf->maxsize) return false;
    Com_DPrint("SZ_GetSpace: overflowed maxsize\n");
    buf->cursize = 0;
    buf->readcount = 0;
    buf->overflowed = 1;
    return true;
}

void SZ_Write(sizebuf* buf, const void* data, int length) {
    // This must come first, because SZ_GetSpace treats a block larger than the whole buffer as
    // fatal even when overflow is allowed.
    if (SZ_OversizeOverflow(buf, length)) return;
    void* space = SZ_GetSpace(buf, length);
    if (length > 0) std::memcpy(space, data, static_cast<size_t>(length));
}

// Appends text so that successive prints form one terminated string.
void SZ_Print(sizebuf* buf, const char* text) {
    size_t text_length = std::strlen(text);
    if (text_length >= INT_MAX) text_length = INT_MAX - 1;
    int length = static_cast<int>(text_length);
    if (buf->cursize > 0 && buf->data[buf->cursize - 1] == 0) {
        // Continue the string: the text goes over the old terminator.
        if (static_cast<int64_t>(buf->cursize) + length <= buf->maxsize || !buf->allowoverflow) {
            uint8_t* space = static_cast<uint8_t*>(SZ_GetSpace(buf, length));
            // Only `length` bytes were reserved because the old terminator's byte is reused. With
            // "ab" and its zero stored (cursize 3), printing "cd" copies three bytes from offset
            // 2, giving "abcd" and its zero, cursize 5.
            std::memcpy(space - 1, text, text_length + 1);
            return;
        }
        // It does not fit: the buffer is about to be emptied, so there is no
        // old terminator to reuse and the text starts afresh below.
    }
    if (SZ_OversizeOverflow(buf, static_cast<int64_t>(length) + 1)) return;
    std::memcpy(SZ_GetSpace(buf, length + 1), text, text_length + 1);
}

// ---- quantisation ----

int32_t MSG_Trunc(float value) {
    // Within [-2^31, 2^31) the conversion is defined; everything else, NaN
    // included, gives what the hardware's truncating conversion gives.
    if (value >= -2147483648.0f && value < 2147483648.0f) return static_cast<int32_t>(value);
    // The low 16 bits of this value are zero, so an out-of-range or NaN coordinate goes out as 0.
    return INT32_MIN;
}

// ---- writing ----

void MSG_WriteByte(sizebuf* buf, int value) {
    uint8_t* p = static_cast<uint8_t*>(SZ_GetSpace(buf, 1));
    p[0] = static_cast<uint8_t>(value);
}

void MSG_WriteShort(sizebuf* buf, int value) {
    uint8_t* p = static_cast<uint8_t*>(SZ_GetSpace(buf, 2));
    // Low byte first, keeping only the low 16 bits: -2 is sent as FE FF and MSG_ReadShort restores
    // the sign.
    uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void MSG_WriteLong(sizebuf* buf, int32_t value) {
    uint8_t* p = static_cast<uint8_t*>(SZ_GetSpace(buf, 4));
    uint32_t v = static_cast<uint32_t>(value);
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void MSG_WriteFloat(sizebuf* buf, float value) {
    // The bit pattern is copied, not converted, so the float travels exactly.
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    MSG_WriteLong(buf, static_cast<int32_t>(bits));
}

void MSG_WriteString(sizebuf* buf, const char* text) {
    if (!text) {
        // A null text is sent as an empty string, a lone zero byte, so the reader still finds a
        // string there.
        SZ_Write(buf, "", 1);
        return;
    }
    size_t length = std::strlen(text);
    if (length >= INT_MAX) length = INT_MAX - 1;
    SZ_Write(buf, text, static_cast<int>(length) + 1);
}

// Coordinates travel as signed eighths, truncated toward zero: 100.3 becomes 802 and is read back
// as 100.25. Values must stay within -4096 to 4095.875, or the short wraps.
void MSG_WriteCoord(sizebuf* buf, float value) { MSG_WriteShort(buf, MSG_Trunc(value * 8.0f)); }

void MSG_WritePos(sizebuf* buf, const float pos[3]) {
    MSG_WriteCoord(buf, pos[0]);
    MSG_WriteCoord(buf, pos[1]);
    MSG_WriteCoord(buf, pos[2]);
}

void MSG_WriteAngle(sizebuf* buf, float degrees) { MSG_WriteByte(buf, MSG_AngleBits(degrees)); }

void MSG_WriteAngle16(sizebuf* buf, float degrees) { MSG_WriteShort(buf, MSG_Angle16Bits(degrees)); }

void MSG_WriteDir(sizebuf* buf, const float* dir) {
    if (!dir) {
        MSG_WriteByte(buf, 0);
        return;
    }
    // Starting from zero means only directions with a positive dot product can win; a zero vector
    // matches none and sends index 0, the same byte as a null `dir`.
    float best_dot = 0;
    int best = 0;
    for (int i = 0; i < NUM_VERTEX_NORMALS; i++) {
        float dot = DotProduct(dir, byte_dirs[i]);
        if (dot > best_dot) {
            best_dot = dot;
            best = i;
        }
    }
    MSG_WriteByte(buf, best);
}

// ---- reading ----

void MSG_BeginReading(sizebuf* buf) { buf->readcount = 0; }

// Claims `size` bytes at the read cursor: returns them when all are there,
// null otherwise; the cursor advances either way (never wrapping).
static const uint8_t* MSG_Take(sizebuf* buf, int size) {
    // Reading is bounded by what was written and also by the storage size, whichever is smaller.
    int valid = buf->cursize < buf->maxsize ? buf->cursize : buf->maxsize;
    int at = buf->readcount;
    const uint8_t* p = (at >= 0 && valid >= 0 && size <= valid - at) ? buf->data + at : nullptr;
    // Advancing after a failed read leaves the cursor beyond the valid data, so later reads fail
    // too and a caller can detect the overrun by comparing readcount with cursize.
    buf->readcount = at > INT32_MAX - size ? INT32_MAX : at + size;
    return p;
}

// Here -1 is ambiguous: it is both the byte 0xFF and the end of the data. MSG_ReadShort and
// MSG_ReadLong share this, while MSG_ReadByte returns 0 to 255 for real data.
int MSG_ReadChar(sizebuf* buf) {
    const uint8_t* p = MSG_Take(buf, 1);
    return p ? static_cast<signed char>(p[0]) : -1;
}

int MSG_ReadByte(sizebuf* buf) {
    const uint8_t* p = MSG_Take(buf, 1);
    return p ? p[0] : -1;
}

int MSG_ReadShort(sizebuf* buf) {
    const uint8_t* p = MSG_Take(buf, 2);
    return p ? static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)) : -1;
}

int MSG_ReadLong(sizebuf* buf) {
    const uint8_t* p = MSG_Take(buf, 4);
    if (!p) return -1;
    uint32_t v = p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
                 static_cast<uint32_t>(p[3]) << 24;
    return static_cast<int32_t>(v);
}

float MSG_ReadCoord(sizebuf* buf) { return static_cast<float>(MSG_ReadShort(buf)) * 0.125f; }

void MSG_ReadPos(sizebuf* buf, float pos[3]) {
    pos[0] = MSG_ReadCoord(buf);
    pos[1] = MSG_ReadCoord(buf);
    pos[2] = MSG_ReadCoord(buf);
}

// The byte is signed, so angles come back in -180 up to just under 180: byte 64 gives 90 and byte
// 192 gives -90.
float MSG_ReadAngle(sizebuf* buf) { return static_cast<float>(MSG_ReadChar(buf)) * (360.0f / 256.0f); }

float MSG_ReadAngle16(sizebuf* buf) { return static_cast<float>(MSG_ReadShort(buf)) * (360.0f / 65536.0f); }

void MSG_ReadDir(sizebuf* buf, float dir[3]) {
    int index = MSG_ReadByte(buf);
    // Catches both the -1 of an exhausted buffer and an index beyond the table, which a peer could
    // send; either yields the zero vector.
    if (index < 0 || index >= NUM_VERTEX_NORMALS) {
        VectorClear(dir);
        return;
    }
    VectorCopy(byte_dirs[index], dir);
}

void MSG_ReadData(sizebuf* buf, void* out, int length) {
    uint8_t* bytes = static_cast<uint8_t*>(out);
    // Bytes past the end of the data are stored as 0xFF, so `out` is always filled completely.
    for (int i = 0; i < length; i++) bytes[i] = static_cast<uint8_t>(MSG_ReadByte(buf));
}

// Reads up to MAX_MSG_STRING - 1 characters into `area`; with `stop_at_newline`
// a newline also ends the text (consumed, not stored).
static char* MSG_ReadText(sizebuf* buf, char* area, bool stop_at_newline) {
    int length = 0;
    do {
        int c = MSG_ReadByte(buf);
        if (c == -1 || c == 0) break;
        if (stop_at_newline && c == '\n') break;
        // A real 0xFF byte arrives as 255, distinct from the -1 tested above, and is replaced by a
        // dot.
        if (c == 0xFF) c = '.';
        area[length++] = static_cast<char>(c);
    } while (length < MAX_MSG_STRING - 1);
    // The loop stops at MAX_MSG_STRING - 1 characters, which leaves room for this zero. The rest
    // of a longer string stays unread, and the next read starts there.
    area[length] = 0;
    return area;
}

char* MSG_ReadString(sizebuf* buf) {
    // The result lives in static storage and is overwritten by the next call, so copy it to keep
    // it. MSG_ReadStringLine has its own area, so the two do not disturb each other.
    static char area[MAX_MSG_STRING];
    return MSG_ReadText(buf, area, false);
}

char* MSG_ReadStringLine(sizebuf* buf) {
    static char area[MAX_MSG_STRING];
    return MSG_ReadText(buf, area, true);
}
