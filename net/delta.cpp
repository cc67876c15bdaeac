// Delta compression of entity states, player states and user commands, and
// the move checksum of protocol 34.
//
// Index of this file:
//   wire values and sized fields
//   entities
//   player states
//   user commands
//   move checksum
#include "net/delta.h"

#include <cstdlib>
#include <cstring>

#include "core/common.h"
#include "core/shared.h"

namespace {

// ---- wire values and sized fields ----

// The wire values that decide "changed": what the reader will see.
int32_t CharBits(float v) { return MSG_Trunc(v * 4.0f) & 0xFF; }
// Scales 0..1 to 0..255, the inverse of the division by 255 in ReadBlendFovRdflags: 1.0 becomes
// 255. The mask keeps eight bits, so a value above 1 wraps instead of saturating: 2.0 gives 510,
// which goes out as 254.
int32_t BlendBits(float v) { return MSG_Trunc(v * 255.0f) & 0xFF; }
// One byte holds the whole number only, so 90.25 travels as 90, and 256 or more wraps.
int32_t FovBits(float v) { return MSG_Trunc(v) & 0xFF; }

// Compares the encoded coordinates, not the floats. A movement too small to alter the wire value
// would cost bytes and give the reader the number it already has.
bool CoordsDiffer(const float a[3], const float b[3]) {
    return MSG_CoordBits(a[0]) != MSG_CoordBits(b[0]) || MSG_CoordBits(a[1]) != MSG_CoordBits(b[1]) ||
           MSG_CoordBits(a[2]) != MSG_CoordBits(b[2]);
}

// Same idea in quarter units: 1.25 and 1.3 both encode as 5, so they count as equal and nothing is
// sent.
bool CharsDiffer(const float a[3], const float b[3]) {
    return CharBits(a[0]) != CharBits(b[0]) || CharBits(a[1]) != CharBits(b[1]) || CharBits(a[2]) != CharBits(b[2]);
}

// These values are already the 16-bit integers that travel, so an exact comparison is also a
// comparison of wire values.
bool ShortsDiffer(const int16_t a[3], const int16_t b[3]) { return a[0] != b[0] || a[1] != b[1] || a[2] != b[2]; }

// Each component takes one byte in quarter units, so 1.25 is sent as 5. The byte is read back as
// signed, which limits the range to -32..31.75; anything outside wraps.
void WriteChars(sizebuf* msg, const float v[3]) {
    MSG_WriteByte(msg, CharBits(v[0]));
    MSG_WriteByte(msg, CharBits(v[1]));
    MSG_WriteByte(msg, CharBits(v[2]));
}

// Inverse of WriteChars: a byte of 5 becomes 1.25. The three reads must stay in the order of the
// three writes.
void ReadChars(sizebuf* msg, float v[3]) {
    v[0] = static_cast<float>(MSG_ReadChar(msg)) * 0.25f;
    v[1] = static_cast<float>(MSG_ReadChar(msg)) * 0.25f;
    v[2] = static_cast<float>(MSG_ReadChar(msg)) * 0.25f;
}

// Narrows the int of the message reader to the 16-bit type of the movement, stat and command
// fields.
int16_t ReadInt16(sizebuf* msg) { return static_cast<int16_t>(MSG_ReadShort(msg)); }

// The size bits for a value: a byte below 256, a short below `short_limit`,
// both bits (a long) above. A negative value takes the byte form, as the
// signed field always has.
uint32_t width_bits(int64_t value, int64_t short_limit, uint32_t bit8, uint32_t bit16) {
    // With a short_limit of 0x8000, 200 gives bit8, 300 gives bit16 and 40000 gives both. With a
    // limit of 0x10000, 40000 still gives bit16 alone. The limit has to match how ReadSized
    // interprets the 16-bit form of that field.
    if (value < 256) return bit8;
    if (value < short_limit) return bit16;
    return bit8 | bit16;
}

// Skin, effects and renderfx share one pattern: both size bits mean a long.
void WriteSized(sizebuf* msg, uint32_t bits, uint32_t bit8, uint32_t bit16, int32_t value) {
    // The test for both bits has to come first, because a long also satisfies each of the
    // single-bit tests below and would be cut to a byte. With neither bit set nothing is written.
    if ((bits & (bit8 | bit16)) == (bit8 | bit16))
        MSG_WriteLong(msg, value);
    else if (bits & bit8)
        MSG_WriteByte(msg, value);
    else if (bits & bit16)
        MSG_WriteShort(msg, value);
}

// `unsigned_short`: the 16-bit form reads 0..65535 rather than a signed short.
void ReadSized(sizebuf* msg, uint32_t bits, uint32_t bit8, uint32_t bit16, bool unsigned_short, int32_t* out) {
    // Mirrors WriteSized and must test in the same order. With neither bit set *out is left alone,
    // so the field keeps the value inherited from the previous state. As an example of the
    // unsigned form, 40000 travels as 0x9C40: a signed read gives -25536, and the mask restores
    // 40000.
    if ((bits & (bit8 | bit16)) == (bit8 | bit16))
        *out = MSG_ReadLong(msg);
    else if (bits & bit8)
        *out = MSG_ReadByte(msg);
    else if (bits & bit16)
        *out = unsigned_short ? (MSG_ReadShort(msg) & 0xFFFF) : MSG_ReadShort(msg);
}

}  // namespace

// ---- entities ----

void MSG_WriteDeltaEntity(const entity_state* from, const entity_state* to, sizebuf* msg, bool force,
                          bool newentity) {
    // No new state means the entity is gone: the message is just the flag bytes and the number,
    // which comes from the old state.
    if (!to) {
        // The lines below read from->number, so this branch relies on Com_Error not returning.
        if (!from) Com_Error(ERROR_DROP, "MSG_WriteDeltaEntity: NULL");
        uint32_t bits = U_REMOVE;
        // U_NUMBER16 lies in the second flag byte, so it needs U_MOREBITS1 to make the reader
        // fetch that byte. Removing entity 12 takes one flag byte and a one-byte number; removing
        // entity 300 takes two flag bytes and a short.
        if (from->number >= 256) bits |= U_NUMBER16 | U_MOREBITS1;
        MSG_WriteByte(msg, static_cast<int>(bits & 0xFF));
        if (bits & U_NUMBER16) {
            MSG_WriteByte(msg, static_cast<int>((bits >> 8) & 0xFF));
            MSG_WriteShort(msg, from->number);
        } else {
            MSG_WriteByte(msg, from->number);
        }
        // A removal carries no fields, and everything below dereferences `to`.
        return;
    }
    // Valid numbers run from 1 to DELTA_MAX_ENTITIES - 1. The upper bound is the one
    // CL_ParseEntityBits enforces; it accepts 0, which is refused only here.
    if (to->number < 1 || to->number >= DELTA_MAX_ENTITIES)
        Com_Error(ERROR_DROP, "MSG_WriteDeltaEntity: bad entity number %i", to->number);
    // Without an old state the delta is taken against all zeros, so only non-zero fields are sent.
    // MSG_ParseDeltaEntity starts from the same empty state when its `from` is null; the two
    // defaults have to agree.
    static const entity_state zero_state{};
    if (!from) from = &zero_state;

    uint32_t bits = 0;
    // Each axis has its own bit, so an entity sliding along x sends one coordinate. As in
    // CoordsDiffer, the encoded values are compared.
    if (MSG_CoordBits(to->origin[0]) != MSG_CoordBits(from->origin[0])) bits |= U_ORIGIN1;
    if (MSG_CoordBits(to->origin[1]) != MSG_CoordBits(from->origin[1])) bits |= U_ORIGIN2;
    if (MSG_CoordBits(to->origin[2]) != MSG_CoordBits(from->origin[2])) bits |= U_ORIGIN3;
    if (MSG_AngleBits(to->angles[0]) != MSG_AngleBits(from->angles[0])) bits |= U_ANGLE1;
    if (MSG_AngleBits(to->angles[1]) != MSG_AngleBits(from->angles[1])) bits |= U_ANGLE2;
    if (MSG_AngleBits(to->angles[2]) != MSG_AngleBits(from->angles[2])) bits |= U_ANGLE3;

    // The cast makes a negative skin a large number, so -1 goes out as a long. Without it
    // width_bits would choose the byte form and the reader would get 255.
    if (to->skinnum != from->skinnum)
        bits |= width_bits(static_cast<uint32_t>(to->skinnum), 0x10000, U_SKIN8, U_SKIN16);
    // Exactly one of the two frame bits is set, never both: unlike the sized fields around it, a
    // frame has no long form.
    if (to->frame != from->frame) bits |= to->frame < 256 ? U_FRAME8 : U_FRAME16;
    // The limit is 0x8000, not the 0x10000 used for skins, because ReadSized reads these two
    // fields as signed shorts. An effects value of 0x8000 therefore needs the long form; as a
    // short it would come back as -32768.
    if (to->effects != from->effects) bits |= width_bits(to->effects, 0x8000, U_EFFECTS8, U_EFFECTS16);
    if (to->renderfx != from->renderfx) bits |= width_bits(to->renderfx, 0x8000, U_RENDERFX8, U_RENDERFX16);
    if (to->solid != from->solid) bits |= U_SOLID;
    if (to->event) bits |= U_EVENT;  // one-shot: sent whenever present
    if (to->modelindex != from->modelindex) bits |= U_MODEL;
    if (to->modelindex2 != from->modelindex2) bits |= U_MODEL2;
    if (to->modelindex3 != from->modelindex3) bits |= U_MODEL3;
    if (to->modelindex4 != from->modelindex4) bits |= U_MODEL4;
    if (to->sound != from->sound) bits |= U_SOUND;
    // A beam sends old_origin every time, so its bits are never empty and the early return below
    // never skips it. Other entities send it only when new, since for a known entity the reader
    // takes the previous origin instead.
    if (to->renderfx & RF_BEAM)
        bits |= U_OLDORIGIN;
    else if (newentity && CoordsDiffer(to->old_origin, from->old_origin))
        bits |= U_OLDORIGIN;

    // An unchanged entity writes nothing at all, and the reader has to carry it over by itself.
    // With `force` a bare header still goes out: for a number below 256, a zero flag byte and the
    // number.
    if (!bits && !force) return;

    // Comes after the test above, because a large number is not a change in itself, and before the
    // continuation bits, because this flag lies in the second byte and can make that byte
    // necessary.
    if (to->number >= 256) bits |= U_NUMBER16;
    // The flag bytes are chained: the reader fetches each further byte only if a bit in the ones
    // before it says so. A flag in the third byte alone therefore also sends the second byte, even
    // if that holds nothing but its own continuation bit.
    if (bits & 0xFF000000)
        bits |= U_MOREBITS3 | U_MOREBITS2 | U_MOREBITS1;
    else if (bits & 0x00FF0000)
        bits |= U_MOREBITS2 | U_MOREBITS1;
    else if (bits & 0x0000FF00)
        bits |= U_MOREBITS1;

    MSG_WriteByte(msg, static_cast<int>(bits & 0xFF));
    // The same three ranges as above, so the number of bytes written agrees with the continuation
    // bits just set. The lowest byte goes first.
    if (bits & 0xFF000000) {
        MSG_WriteByte(msg, static_cast<int>((bits >> 8) & 0xFF));
        MSG_WriteByte(msg, static_cast<int>((bits >> 16) & 0xFF));
        MSG_WriteByte(msg, static_cast<int>((bits >> 24) & 0xFF));
    } else if (bits & 0x00FF0000) {
        MSG_WriteByte(msg, static_cast<int>((bits >> 8) & 0xFF));
        MSG_WriteByte(msg, static_cast<int>((bits >> 16) & 0xFF));
    } else if (bits & 0x0000FF00) {
        MSG_WriteByte(msg, static_cast<int>((bits >> 8) & 0xFF));
    }

    // The number sits between the flags and the fields, where CL_ParseEntityBits expects it.
    if (bits & U_NUMBER16)
        MSG_WriteShort(msg, to->number);
    else
        MSG_WriteByte(msg, to->number);

    // Fields carry no tags: only the flag bits and this order tell the reader what a byte means.
    // MSG_ParseDeltaEntity reads in exactly the same order, so a field added or moved here must be
    // added or moved there, or everything after it is misread.
    if (bits & U_MODEL) MSG_WriteByte(msg, to->modelindex);
    if (bits & U_MODEL2) MSG_WriteByte(msg, to->modelindex2);
    if (bits & U_MODEL3) MSG_WriteByte(msg, to->modelindex3);
    if (bits & U_MODEL4) MSG_WriteByte(msg, to->modelindex4);
    if (bits & U_FRAME8) MSG_WriteByte(msg, to->frame);
    if (bits & U_FRAME16) MSG_WriteShort(msg, to->frame);
    // The width comes from the bits chosen earlier, not from the value, so the data cannot
    // disagree with the header already written.
    WriteSized(msg, bits, U_SKIN8, U_SKIN16, to->skinnum);
    WriteSized(msg, bits, U_EFFECTS8, U_EFFECTS16, static_cast<int32_t>(to->effects));
    WriteSized(msg, bits, U_RENDERFX8, U_RENDERFX16, to->renderfx);
    if (bits & U_ORIGIN1) MSG_WriteCoord(msg, to->origin[0]);
    if (bits & U_ORIGIN2) MSG_WriteCoord(msg, to->origin[1]);
    if (bits & U_ORIGIN3) MSG_WriteCoord(msg, to->origin[2]);
    if (bits & U_ANGLE1) MSG_WriteAngle(msg, to->angles[0]);
    if (bits & U_ANGLE2) MSG_WriteAngle(msg, to->angles[1]);
    if (bits & U_ANGLE3) MSG_WriteAngle(msg, to->angles[2]);
    // All three coordinates travel under one bit, unlike the origin above.
    if (bits & U_OLDORIGIN) MSG_WritePos(msg, to->old_origin);
    if (bits & U_SOUND) MSG_WriteByte(msg, to->sound);
    if (bits & U_EVENT) MSG_WriteByte(msg, to->event);
    if (bits & U_SOLID) MSG_WriteShort(msg, to->solid);
}

// Reads the header of one entity: one to four flag bytes, then the number, which is returned. The
// flags go to MSG_ParseDeltaEntity for the fields that follow. Neither function acts on U_REMOVE,
// so the caller has to test it before parsing fields.
int CL_ParseEntityBits(sizebuf* msg, uint32_t* bits) {
    // The mask keeps a negative result of the read from setting the upper 24 bits before their
    // bytes have been read.
    uint32_t total = static_cast<uint32_t>(MSG_ReadByte(msg)) & 0xFF;
    // These three reads depend on each other: each continuation bit is tested in the total built
    // up so far, so they cannot be reordered.
    if (total & U_MOREBITS1) total |= (static_cast<uint32_t>(MSG_ReadByte(msg)) & 0xFF) << 8;
    if (total & U_MOREBITS2) total |= (static_cast<uint32_t>(MSG_ReadByte(msg)) & 0xFF) << 16;
    if (total & U_MOREBITS3) total |= (static_cast<uint32_t>(MSG_ReadByte(msg)) & 0xFF) << 24;
    // As an unsigned value a negative read becomes huge, -1 turning into 4294967295, so the single
    // comparison below rejects it together with numbers that are too high.
    uint32_t number = static_cast<uint32_t>(total & U_NUMBER16 ? MSG_ReadShort(msg) : MSG_ReadByte(msg));
    if (number >= static_cast<uint32_t>(DELTA_MAX_ENTITIES))
        Com_Error(ERROR_DROP, "CL_ParseEntityBits: Bad entity number %u", number);
    *bits = total;
    return static_cast<int>(number);
}

// Rebuilds a state in three steps: copy the old one, reset what must not be inherited, then
// overwrite the fields whose bits are set. `number` and `bits` come from CL_ParseEntityBits, which
// has to be called first on the same message.
void MSG_ParseDeltaEntity(sizebuf* msg, const entity_state* from, entity_state* to, int number, uint32_t bits,
                          net_protocol protocol) {
    if (!to) Com_Error(ERROR_DROP, "MSG_ParseDeltaEntity: NULL");
    if (from) {
        // `from` and `to` may be the same object, in which case the state is updated in place.
        if (to != from) *to = *from;
        // The previous position becomes the lerp origin, except that the
        // enhanced protocol keeps a beam's end point (and one that is sent).
        bool keep_old_origin =
            protocol.version == PROTOCOL_VERSION_ENHANCED && ((bits & U_OLDORIGIN) || (from->renderfx & RF_BEAM));
        // Must run before the new origin is read. If the old x is 100 and the message brings 108,
        // old_origin gets 100 and origin 108; done later, both would be 108 and there would be
        // nothing to interpolate. An old_origin in the message still overwrites this copy further
        // down.
        if (!keep_old_origin) VectorCopy(to->origin, to->old_origin);
    } else {
        *to = entity_state{};
    }
    to->number = number;
    // Events happen once. The copied state may still hold the last one, which would fire again
    // with every update if it were not cleared here.
    to->event = 0;
    // Even with no field sent, the number, event and old origin have been brought up to date
    // above.
    if (!bits) return;

    // From here on the order is that of the writes in MSG_WriteDeltaEntity.
    if (bits & U_MODEL) to->modelindex = MSG_ReadByte(msg);
    if (bits & U_MODEL2) to->modelindex2 = MSG_ReadByte(msg);
    if (bits & U_MODEL3) to->modelindex3 = MSG_ReadByte(msg);
    if (bits & U_MODEL4) to->modelindex4 = MSG_ReadByte(msg);
    if (bits & U_FRAME8) to->frame = MSG_ReadByte(msg);
    if (bits & U_FRAME16) to->frame = MSG_ReadShort(msg);
    // Skins use the unsigned short form, matching the 0x10000 limit in the writer; the two calls
    // below use the signed one, matching 0x8000.
    ReadSized(msg, bits, U_SKIN8, U_SKIN16, true, &to->skinnum);
    // ReadSized fills a signed int, while effects is unsigned. The temporary starts with the
    // inherited value so that an effects field that was not sent survives the round trip.
    int32_t effects = static_cast<int32_t>(to->effects);
    ReadSized(msg, bits, U_EFFECTS8, U_EFFECTS16, false, &effects);
    to->effects = static_cast<uint32_t>(effects);
    ReadSized(msg, bits, U_RENDERFX8, U_RENDERFX16, false, &to->renderfx);
    if (bits & U_ORIGIN1) to->origin[0] = MSG_ReadCoord(msg);
    if (bits & U_ORIGIN2) to->origin[1] = MSG_ReadCoord(msg);
    if (bits & U_ORIGIN3) to->origin[2] = MSG_ReadCoord(msg);
    if (bits & U_ANGLE1) to->angles[0] = MSG_ReadAngle(msg);
    if (bits & U_ANGLE2) to->angles[1] = MSG_ReadAngle(msg);
    if (bits & U_ANGLE3) to->angles[2] = MSG_ReadAngle(msg);
    if (bits & U_OLDORIGIN) MSG_ReadPos(msg, to->old_origin);
    if (bits & U_SOUND) to->sound = MSG_ReadByte(msg);
    if (bits & U_EVENT) to->event = MSG_ReadByte(msg);
    if (bits & U_SOLID) to->solid = MSG_ReadShort(msg);
}

// ---- player states ----

void MSG_WriteDeltaPlayerstate_Default(const player_state* from, const player_state* to, sizebuf* msg) {
    if (!to) Com_Error(ERROR_DROP, "MSG_WriteDeltaPlayerstate_Default: NULL");
    // A missing old state counts as all zeros, as it does in CopyOrZero on the reading side.
    static const player_state zero_state{};
    if (!from) from = &zero_state;
    const pmove_state& pm = to->pmove;
    const pmove_state& opm = from->pmove;

    unsigned flags = 0;
    if (pm.pm_type != opm.pm_type) flags |= PS_M_TYPE;
    // One flag covers the whole vector: a change on a single axis sends all three components.
    if (ShortsDiffer(pm.origin, opm.origin)) flags |= PS_M_ORIGIN;
    if (ShortsDiffer(pm.velocity, opm.velocity)) flags |= PS_M_VELOCITY;
    if (pm.pm_time != opm.pm_time) flags |= PS_M_TIME;
    if (pm.pm_flags != opm.pm_flags) flags |= PS_M_FLAGS;
    if (pm.gravity != opm.gravity) flags |= PS_M_GRAVITY;
    if (ShortsDiffer(pm.delta_angles, opm.delta_angles)) flags |= PS_M_DELTA_ANGLES;
    if (CharsDiffer(to->viewoffset, from->viewoffset)) flags |= PS_VIEWOFFSET;
    // Any of the three angles sets the same flag, and then all three are sent. The blend loop
    // below works the same way with its four components.
    for (int i = 0; i < 3; i++)
        if (MSG_Angle16Bits(to->viewangles[i]) != MSG_Angle16Bits(from->viewangles[i])) flags |= PS_VIEWANGLES;
    if (CharsDiffer(to->kick_angles, from->kick_angles)) flags |= PS_KICKANGLES;
    for (int i = 0; i < 4; i++)
        if (BlendBits(to->blend[i]) != BlendBits(from->blend[i])) flags |= PS_BLEND;
    if (FovBits(to->fov) != FovBits(from->fov)) flags |= PS_FOV;
    if (to->rdflags != from->rdflags) flags |= PS_RDFLAGS;
    // Frame, offset and angles of the weapon share one flag, so a new frame number alone costs
    // seven bytes: one for the frame and three for each vector.
    if (to->gunframe != from->gunframe || CharsDiffer(to->gunoffset, from->gunoffset) ||
        CharsDiffer(to->gunangles, from->gunangles))
        flags |= PS_WEAPONFRAME;
    if (to->gunindex != from->gunindex) flags |= PS_WEAPONINDEX;

    // Written even when zero, as is the stat mask at the end, so an unchanged player state takes
    // six bytes. The parsers get these flags as an argument: the caller reads this short first.
    MSG_WriteShort(msg, static_cast<int>(flags));
    if (flags & PS_M_TYPE) MSG_WriteByte(msg, pm.pm_type);
    if (flags & PS_M_ORIGIN)
        for (int16_t v : pm.origin) MSG_WriteShort(msg, v);
    if (flags & PS_M_VELOCITY)
        for (int16_t v : pm.velocity) MSG_WriteShort(msg, v);
    if (flags & PS_M_TIME) MSG_WriteByte(msg, pm.pm_time);
    if (flags & PS_M_FLAGS) MSG_WriteByte(msg, pm.pm_flags);
    if (flags & PS_M_GRAVITY) MSG_WriteShort(msg, pm.gravity);
    if (flags & PS_M_DELTA_ANGLES)
        for (int16_t v : pm.delta_angles) MSG_WriteShort(msg, v);
    if (flags & PS_VIEWOFFSET) WriteChars(msg, to->viewoffset);
    if (flags & PS_VIEWANGLES)
        for (float v : to->viewangles) MSG_WriteAngle16(msg, v);
    if (flags & PS_KICKANGLES) WriteChars(msg, to->kick_angles);
    // The weapon index goes out before the weapon frame, although the flags were worked out the
    // other way round. The parsers rely on this order.
    if (flags & PS_WEAPONINDEX) MSG_WriteByte(msg, to->gunindex);
    if (flags & PS_WEAPONFRAME) {
        MSG_WriteByte(msg, to->gunframe);
        WriteChars(msg, to->gunoffset);
        WriteChars(msg, to->gunangles);
    }
    if (flags & PS_BLEND)
        for (float v : to->blend) MSG_WriteByte(msg, BlendBits(v));
    if (flags & PS_FOV) MSG_WriteByte(msg, FovBits(to->fov));
    if (flags & PS_RDFLAGS) MSG_WriteByte(msg, to->rdflags);

    // One bit for each stat, so MAX_STATS may not exceed 32. If stats 1 and 5 changed, the mask is
    // 0x22 and two shorts follow, the lower index first.
    uint32_t statbits = 0;
    for (int i = 0; i < MAX_STATS; i++)
        if (to->stats[i] != from->stats[i]) statbits |= 1u << i;
    MSG_WriteLong(msg, static_cast<int32_t>(statbits));
    for (int i = 0; i < MAX_STATS; i++)
        if (statbits & (1u << i)) MSG_WriteShort(msg, to->stats[i]);
}

// Stats without a bit keep what CopyOrZero put there, so that has to run first.
static void ReadStats(sizebuf* msg, player_state* to) {
    uint32_t statbits = static_cast<uint32_t>(MSG_ReadLong(msg));
    for (int i = 0; i < MAX_STATS; i++)
        if (statbits & (1u << i)) to->stats[i] = ReadInt16(msg);
}

// The tail that both player state formats share, in the order of the writer. A blend byte of 255
// becomes 1.0 again.
static void ReadBlendFovRdflags(sizebuf* msg, player_state* to, unsigned flags) {
    if (flags & PS_BLEND)
        for (float& v : to->blend) v = static_cast<float>(MSG_ReadByte(msg)) / 255.0f;
    if (flags & PS_FOV) to->fov = static_cast<float>(MSG_ReadByte(msg));
    if (flags & PS_RDFLAGS) to->rdflags = MSG_ReadByte(msg);
}

// Gives the parsers their starting point: an empty state, or a copy of the old one. When both
// pointers are the same the state is already in place and is updated there.
static void CopyOrZero(const player_state* from, player_state* to) {
    if (!from)
        *to = player_state{};
    else if (from != to)
        *to = *from;
}

// Counterpart of MSG_WriteDeltaPlayerstate_Default without the leading flags short, which the
// caller has already consumed. Each read matches a write there in order and width.
void MSG_ParseDeltaPlayerstate_Default(sizebuf* msg, const player_state* from, player_state* to, unsigned flags) {
    if (!to) Com_Error(ERROR_DROP, "MSG_ParseDeltaPlayerstate_Default: NULL");
    CopyOrZero(from, to);
    pmove_state& pm = to->pmove;
    if (flags & PS_M_TYPE) pm.pm_type = MSG_ReadByte(msg);
    if (flags & PS_M_ORIGIN)
        for (int16_t& v : pm.origin) v = ReadInt16(msg);
    if (flags & PS_M_VELOCITY)
        for (int16_t& v : pm.velocity) v = ReadInt16(msg);
    if (flags & PS_M_TIME) pm.pm_time = static_cast<uint8_t>(MSG_ReadByte(msg));
    if (flags & PS_M_FLAGS) pm.pm_flags = static_cast<uint8_t>(MSG_ReadByte(msg));
    if (flags & PS_M_GRAVITY) pm.gravity = ReadInt16(msg);
    if (flags & PS_M_DELTA_ANGLES)
        for (int16_t& v : pm.delta_angles) v = ReadInt16(msg);
    if (flags & PS_VIEWOFFSET) ReadChars(msg, to->viewoffset);
    if (flags & PS_VIEWANGLES)
        for (float& v : to->viewangles) v = MSG_ReadAngle16(msg);
    if (flags & PS_KICKANGLES) ReadChars(msg, to->kick_angles);
    if (flags & PS_WEAPONINDEX) to->gunindex = MSG_ReadByte(msg);
    if (flags & PS_WEAPONFRAME) {
        to->gunframe = MSG_ReadByte(msg);
        ReadChars(msg, to->gunoffset);
        ReadChars(msg, to->gunangles);
    }
    ReadBlendFovRdflags(msg, to, flags);
    // The stat mask is always present in this format, so it is read without a test; the enhanced
    // format makes it optional.
    ReadStats(msg, to);
}

// Each extra flag gates its own field on its own, right after the pair its
// player-state flag carries, so a server can send a lone vertical change.
void MSG_ParseDeltaPlayerstate_Enhanced(sizebuf* msg, const player_state* from, player_state* to, unsigned flags,
                                        unsigned extraflags) {
    if (!to) Com_Error(ERROR_DROP, "MSG_ParseDeltaPlayerstate_Enhanced: NULL");
    CopyOrZero(from, to);
    pmove_state& pm = to->pmove;
    if (flags & PS_M_TYPE) pm.pm_type = MSG_ReadByte(msg);
    // Only x and y belong to this flag here, where the default format reads three shorts. If the
    // height did not change, pm.origin[2] keeps the copied value. Velocity and view angles are
    // split in the same way.
    if (flags & PS_M_ORIGIN) {
        pm.origin[0] = ReadInt16(msg);
        pm.origin[1] = ReadInt16(msg);
    }
    if (extraflags & EPS_PMOVE_ORIGIN2) pm.origin[2] = ReadInt16(msg);
    if (flags & PS_M_VELOCITY) {
        pm.velocity[0] = ReadInt16(msg);
        pm.velocity[1] = ReadInt16(msg);
    }
    if (extraflags & EPS_PMOVE_VELOCITY2) pm.velocity[2] = ReadInt16(msg);
    if (flags & PS_M_TIME) pm.pm_time = static_cast<uint8_t>(MSG_ReadByte(msg));
    if (flags & PS_M_FLAGS) pm.pm_flags = static_cast<uint8_t>(MSG_ReadByte(msg));
    if (flags & PS_M_GRAVITY) pm.gravity = ReadInt16(msg);
    if (flags & PS_M_DELTA_ANGLES)
        for (int16_t& v : pm.delta_angles) v = ReadInt16(msg);
    if (flags & PS_VIEWOFFSET) ReadChars(msg, to->viewoffset);
    if (flags & PS_VIEWANGLES) {
        to->viewangles[0] = MSG_ReadAngle16(msg);
        to->viewangles[1] = MSG_ReadAngle16(msg);
    }
    if (extraflags & EPS_VIEWANGLE2) to->viewangles[2] = MSG_ReadAngle16(msg);
    if (flags & PS_KICKANGLES) ReadChars(msg, to->kick_angles);
    if (flags & PS_WEAPONINDEX) to->gunindex = MSG_ReadByte(msg);
    // Carries the frame alone. The gun's offset and angles have bits of their own below, so an
    // animation step costs one byte instead of seven.
    if (flags & PS_WEAPONFRAME) to->gunframe = MSG_ReadByte(msg);
    if (extraflags & EPS_GUNOFFSET) ReadChars(msg, to->gunoffset);
    if (extraflags & EPS_GUNANGLES) ReadChars(msg, to->gunangles);
    ReadBlendFovRdflags(msg, to, flags);
    // The two bytes still have to be consumed, or ReadStats would take them as the start of its
    // mask.
    if (flags & PS_EXTRA16) MSG_ReadShort(msg);  // meaning unknown: skipped
    if (extraflags & EPS_STATS) ReadStats(msg, to);
}

// ---- user commands ----

void MSG_WriteDeltaUsercmd(sizebuf* msg, const usercmd* from, const usercmd* to, net_protocol protocol) {
    // With no previous command the delta is taken against zeros, matching the empty command
    // MSG_ReadDeltaUsercmd starts from.
    static const usercmd zero_cmd{};
    if (!from) from = &zero_cmd;

    unsigned bits = 0;
    if (to->angles[0] != from->angles[0]) bits |= CM_ANGLE1;
    if (to->angles[1] != from->angles[1]) bits |= CM_ANGLE2;
    if (to->angles[2] != from->angles[2]) bits |= CM_ANGLE3;
    if (to->forwardmove != from->forwardmove) bits |= CM_FORWARD;
    if (to->sidemove != from->sidemove) bits |= CM_SIDE;
    if (to->upmove != from->upmove) bits |= CM_UP;
    if (to->buttons != from->buttons) bits |= CM_BUTTONS;
    if (to->impulse != from->impulse) bits |= CM_IMPULSE;
    MSG_WriteByte(msg, static_cast<int>(bits));

    // The short forms are announced by flags inside the buttons byte, so they are possible only
    // when that byte is sent. A command whose buttons did not change uses full shorts even on a
    // protocol that knows the short forms.
    bool extended = protocol.version == PROTOCOL_VERSION_ENHANCED &&
                    protocol.minor >= PROTOCOL_MINOR_USERCMD_EXTENDED && (bits & CM_BUTTONS);
    unsigned buttons = to->buttons;
    if (extended) {
        // Bits 0x04..0x40 of the buttons byte are flags in this form, so only
        // the buttons a client defines travel; a move byte holds value / 5
        // only while that fits a signed byte.
        buttons &= BUTTON_MASK;
        // 400 fits as 80 and 635 as 127. 640 would need 128 and 403 is no multiple of 5, so both
        // stay shorts and nothing is lost.
        auto fits_fifth = [](int v) { return v % 5 == 0 && std::abs(v / 5) <= 127; };
        // The forward flag is set only if the move is sent, while the side and up flags depend on
        // the value alone. The loop that writes the moves checks the CM_ bit first, so a flag for
        // an unsent move adds no data.
        if ((bits & CM_FORWARD) && fits_fifth(to->forwardmove)) buttons |= BUTTON_FORWARD_BYTE;
        if (fits_fifth(to->sidemove)) buttons |= BUTTON_SIDE_BYTE;
        if (fits_fifth(to->upmove)) buttons |= BUTTON_UP_BYTE;
        // A pitch of 640 is sent as 10. The quotient must stay within -127..127, so angles beyond
        // 8128 in either direction keep the full short.
        if ((bits & CM_ANGLE1) && to->angles[0] % 64 == 0 && std::abs(to->angles[0] / 64) < 128)
            buttons |= BUTTON_ANGLE1_BYTE;
        // No range check is needed: a 16-bit angle divided by 256 always fits a signed byte. 16384
        // is sent as 64.
        if ((bits & CM_ANGLE2) && to->angles[1] % 256 == 0) buttons |= BUTTON_ANGLE2_BYTE;
        // Goes out ahead of the angles and moves, because the reader needs its flags to know how
        // wide they are.
        MSG_WriteByte(msg, static_cast<int>(buttons));
    } else {
        // The tests below look for size flags in this variable. Left as they were, ordinary button
        // bits with the same values would be taken for them.
        buttons = 0;  // no short forms
    }

    if (bits & CM_ANGLE1) {
        if (buttons & BUTTON_ANGLE1_BYTE)
            MSG_WriteByte(msg, to->angles[0] / 64);
        else
            MSG_WriteShort(msg, to->angles[0]);
    }
    if (bits & CM_ANGLE2) {
        if (buttons & BUTTON_ANGLE2_BYTE)
            MSG_WriteByte(msg, to->angles[1] / 256);
        else
            MSG_WriteShort(msg, to->angles[1]);
    }
    // The third angle has no short form.
    if (bits & CM_ANGLE3) MSG_WriteShort(msg, to->angles[2]);
    // Pairs each move with its change bit and its size flag, in wire order: forward, side, up.
    const struct {
        unsigned bit;
        unsigned byte_flag;
        int16_t value;
    } moves[3] = {{CM_FORWARD, BUTTON_FORWARD_BYTE, to->forwardmove},
                  {CM_SIDE, BUTTON_SIDE_BYTE, to->sidemove},
                  {CM_UP, BUTTON_UP_BYTE, to->upmove}};
    for (const auto& m : moves) {
        if (!(bits & m.bit)) continue;
        if (buttons & m.byte_flag)
            MSG_WriteByte(msg, m.value / 5);
        else
            MSG_WriteShort(msg, m.value);
    }
    // In the plain layout the buttons follow the moves and are sent unmasked; in the extended one
    // they have already been written.
    if ((bits & CM_BUTTONS) && !extended) MSG_WriteByte(msg, to->buttons);
    if (bits & CM_IMPULSE) MSG_WriteByte(msg, to->impulse);
    // The duration and light level have no change bit and always travel, so the shortest command
    // is three bytes: the bits, msec and lightlevel.
    MSG_WriteByte(msg, to->msec);
    MSG_WriteByte(msg, to->lightlevel);
}

// Reads the plain layout only: angles and moves as full shorts, with the buttons after the moves.
// It takes no protocol argument and does not interpret the size flags of the extended form.
void MSG_ReadDeltaUsercmd(sizebuf* msg, const usercmd* from, usercmd* to) {
    if (!from)
        *to = usercmd{};
    else if (from != to)
        *to = *from;
    unsigned bits = static_cast<unsigned>(MSG_ReadByte(msg)) & 0xFF;  // past end: every bit
    if (bits & CM_ANGLE1) to->angles[0] = ReadInt16(msg);
    if (bits & CM_ANGLE2) to->angles[1] = ReadInt16(msg);
    if (bits & CM_ANGLE3) to->angles[2] = ReadInt16(msg);
    if (bits & CM_FORWARD) to->forwardmove = ReadInt16(msg);
    if (bits & CM_SIDE) to->sidemove = ReadInt16(msg);
    if (bits & CM_UP) to->upmove = ReadInt16(msg);
    if (bits & CM_BUTTONS) to->buttons = static_cast<uint8_t>(MSG_ReadByte(msg));
    if (bits & CM_IMPULSE) to->impulse = static_cast<uint8_t>(MSG_ReadByte(msg));
    // Read without a test, as the writer always sends both.
    to->msec = static_cast<uint8_t>(MSG_ReadByte(msg));
    to->lightlevel = static_cast<uint8_t>(MSG_ReadByte(msg));
}

// ---- move checksum ----

// Shared by every client and server of this protocol; written out in the
// protocol reference.
const uint8_t msg_checksum_table[CHECKSUM_TABLE_SIZE] = {
    0xe8, 0x13, 0x19, 0x54, 0xf4, 0x82, 0x1e, 0x6f, 0x36, 0x91, 0x8b, 0xb2, 0x47, 0x45, 0x00, 0x16,
    0xf3, 0xdd, 0x00, 0x78, 0x56, 0xe1, 0x59, 0xd9, 0x2c, 0x78, 0x3f, 0x34, 0x2b, 0x61, 0x3c, 0x8b,
    0x63, 0x84, 0xfc, 0x44, 0x77, 0xf5, 0x7e, 0x15, 0x52, 0x0f, 0x9d, 0xe0, 0x9c, 0xd7, 0x11, 0xae,
    0xdb, 0x97, 0x52, 0xe8, 0x73, 0x71, 0x4e, 0xec, 0xc6, 0x6f, 0x51, 0x7a, 0x7b, 0x86, 0x4d, 0x6f,
    0x82, 0x8f, 0x4a, 0x74, 0xfd, 0xc5, 0x20, 0xdf, 0xcf, 0x42, 0xa2, 0x67, 0x3d, 0x15, 0x2f, 0x1c,
    0x51, 0xe1, 0x50, 0x31, 0x2d, 0x1f, 0xf5, 0x78, 0x54, 0x98, 0x56, 0xa2, 0xa7, 0x5b, 0x8a, 0xa3,
    0x61, 0x19, 0xdc, 0x51, 0x75, 0x86, 0x73, 0xee, 0x1c, 0xa0, 0x79, 0xd1, 0x8c, 0x59, 0xd0, 0x06,
    0x72, 0x00, 0xe1, 0xb9, 0x0a, 0x4b, 0xf8, 0x2f, 0x87, 0xb8, 0x08, 0x66, 0xa8, 0x61, 0xe8, 0x90,
    0x7d, 0x1b, 0x4c, 0x8d, 0xae, 0xd4, 0xc6, 0x8f, 0x04, 0xa0, 0x5a, 0xa7, 0x37, 0x84, 0x0b, 0x4a,
    0xea, 0xb7, 0xd8, 0xc9, 0x9b, 0x51, 0x6c, 0x4f, 0xd3, 0xaa, 0x09, 0x31, 0x55, 0x7e, 0x7c, 0x18,
    0x36, 0xd9, 0x92, 0x4f, 0x6a, 0x79, 0x7f, 0xc8, 0x22, 0xc1, 0x7e, 0x51, 0x73, 0x5c, 0xde, 0x92,
    0x5f, 0x6e, 0x3e, 0xfb, 0x1c, 0x13, 0x36, 0xbe, 0x00, 0x14, 0xa1, 0x01, 0xb0, 0x2f, 0x97, 0x29,
    0x60, 0x5e, 0xac, 0x2a, 0x02, 0x2c, 0x9b, 0xea, 0x31, 0x7b, 0xee, 0xd7, 0x51, 0x0c, 0x72, 0x83,
    0x35, 0x0b, 0x74, 0xc3, 0x03, 0x78, 0x18, 0x64, 0xa7, 0x5c, 0xda, 0x51, 0xca, 0xa3, 0x28, 0xc0,
    0xb6, 0x38, 0xb0, 0xdf, 0xa8, 0x14, 0x26, 0x09, 0x8a, 0x85, 0x33, 0x6e, 0x13, 0x9a, 0x5d, 0x9e,
    0x72, 0x36, 0x40, 0xc4, 0x21, 0x65, 0xf5, 0x02, 0xc9, 0x26, 0x98, 0x4f, 0x2e, 0xe0, 0x5e, 0x78,
    0x20, 0xdb, 0x67, 0x45, 0xf8, 0x42, 0xd5, 0x67, 0x29, 0xd7, 0xcd, 0x0f, 0xdc, 0x70, 0x11, 0xad,
    0xc4, 0xb9, 0x70, 0x51, 0x75, 0x48, 0x42, 0xb5, 0x47, 0x08, 0x1c, 0xa2, 0x78, 0x12, 0x9c, 0x5b,
    0x3b, 0x46, 0xa7, 0x0a, 0x94, 0xdc, 0xdd, 0x50, 0xaa, 0xb0, 0x18, 0x41, 0xf2, 0xa4, 0x30, 0x68,
    0xea, 0x48, 0x27, 0xaf, 0x9d, 0x67, 0x3a, 0x2c, 0xaf, 0x31, 0x78, 0x3c, 0x04, 0xab, 0x4c, 0x0e,
    0x34, 0xc4, 0xad, 0x64, 0x4f, 0x6f, 0x4b, 0x9d, 0x1e, 0xdb, 0x12, 0x04, 0xef, 0x16, 0x19, 0x31,
    0x8e, 0x84, 0xd6, 0x1b, 0xfb, 0x3d, 0x5e, 0xab, 0xc5, 0xe7, 0x38, 0x21, 0xe4, 0x9b, 0x91, 0x4c,
    0x03, 0xa1, 0x95, 0xf4, 0x6c, 0x7d, 0xc3, 0xb9, 0xf7, 0xa5, 0x26, 0x05, 0xf9, 0x7c, 0xb9, 0x6c,
    0x3b, 0xeb, 0x0f, 0xb0, 0x6c, 0x1b, 0x2f, 0x05, 0x8c, 0x6f, 0xc8, 0x04, 0x56, 0x5a, 0xc2, 0x00,
    0x93, 0x8e, 0x5a, 0x9d, 0x5b, 0x1c, 0x0b, 0xb3, 0x20, 0x4d, 0x84, 0x78, 0xa4, 0x34, 0x06, 0xe2,
    0xb7, 0x3e, 0xf8, 0x82, 0xf0, 0x4a, 0x1c, 0xee, 0x59, 0xcc, 0xa7, 0xdb, 0xb5, 0x85, 0xab, 0x0d,
    0xcf, 0x30, 0x41, 0xa3, 0xbc, 0xd0, 0xf0, 0x3a, 0x6a, 0x07, 0x69, 0x84, 0xb6, 0xdc, 0x38, 0x7e,
    0x7f, 0xcb, 0x80, 0x46, 0x47, 0xeb, 0x72, 0xb2, 0x88, 0x6f, 0x0e, 0x6a, 0xe7, 0x96, 0x4b, 0x66,
    0xdf, 0x7a, 0x31, 0xbd, 0x03, 0x44, 0xa5, 0x64, 0x23, 0x9d, 0x81, 0xea, 0xa7, 0xdc, 0xf3, 0xea,
    0xfe, 0xa0, 0xfc, 0x20, 0x68, 0x8a, 0x05, 0x68, 0xf5, 0x9c, 0x5a, 0x93, 0x62, 0x78, 0x3f, 0xc4,
    0x60, 0xb0, 0x09, 0xa1, 0x0c, 0x4b, 0xc2, 0x0b, 0x52, 0xfa, 0x44, 0x65, 0x4b, 0x2a, 0x55, 0xa6,
    0xc3, 0x1b, 0x65, 0xbb, 0xc8, 0xae, 0x66, 0x3b, 0x09, 0x1d, 0xc4, 0xc0, 0x00, 0x7b, 0xf9, 0x6c,
    0x08, 0x44, 0x66, 0x5c, 0x5b, 0x85, 0x62, 0x3a, 0x23, 0x8d, 0x06, 0x89, 0x26, 0x88, 0xc7, 0xae,
    0x8d, 0x06, 0x3a, 0x21, 0x3e, 0x60, 0xcf, 0xa8, 0x40, 0xe8, 0x70, 0x1e, 0x06, 0x32, 0x08, 0x2b,
    0xcd, 0xd1, 0x5f, 0xb2, 0x61, 0x6b, 0xda, 0x50, 0x37, 0xa3, 0x0b, 0xf3, 0x1f, 0x1e, 0xbf, 0x24,
    0xbf, 0x05, 0x4a, 0xf6, 0xe4, 0xb0, 0xd4, 0x95, 0x49, 0xbd, 0xf2, 0x23, 0xf5, 0xdd, 0x1a, 0x34,
    0xc2, 0x2d, 0xc2, 0x1d, 0xcd, 0x72, 0x05, 0x45, 0x88, 0xf2, 0x93, 0x99, 0x28, 0xe9, 0xe2, 0xe7,
    0xb5, 0xf1, 0x2d, 0x26, 0x5c, 0xf0, 0x9f, 0xa5, 0x07, 0xaf, 0x0a, 0xd3, 0xe7, 0x18, 0xfb, 0xd6,
    0x66, 0x91, 0x27, 0x8a, 0xde, 0xeb, 0xb2, 0xe0, 0x28, 0x47, 0xa9, 0x25, 0xee, 0x99, 0x68, 0x77,
    0xa1, 0xc4, 0xe3, 0x97, 0x35, 0x18, 0x98, 0x8f, 0x83, 0x05, 0xc4, 0xbb, 0x44, 0x72, 0xd4, 0xc0,
    0x11, 0xcf, 0xe2, 0xbd, 0x13, 0x51, 0x70, 0xe5, 0xdf, 0x42, 0x80, 0x26, 0xd2, 0x41, 0xa5, 0xd8,
    0xfa, 0x33, 0x6f, 0xf3, 0x85, 0x51, 0x80, 0x24, 0x7a, 0x8d, 0x3d, 0xb1, 0xa4, 0x90, 0x3c, 0x7a,
    0x25, 0x40, 0x51, 0x7b, 0x4c, 0xca, 0xf1, 0x50, 0xd8, 0x2f, 0xbd, 0x77, 0xd3, 0x55, 0x05, 0x5c,
    0x5d, 0x28, 0x9d, 0x34, 0x9e, 0x00, 0xb5, 0x44, 0xc4, 0x67, 0x3c, 0xad, 0x8c, 0x0f, 0x26, 0x7a,
    0xbd, 0x2e, 0xd0, 0x99, 0x5f, 0x7c, 0x96, 0x53, 0x71, 0x5a, 0x05, 0xf8, 0x1f, 0xea, 0xfc, 0x34,
    0x97, 0x6b, 0x18, 0xb6, 0x76, 0xa6, 0xe5, 0xd5, 0x5b, 0x1b, 0xf6, 0x29, 0x03, 0xcb, 0xb9, 0x45,
    0xac, 0x40, 0xf3, 0x14, 0xc8, 0x3e, 0x27, 0xf1, 0xda, 0x56, 0x79, 0x90, 0xa5, 0x70, 0xd9, 0x78,
    0xc4, 0x97, 0xb2, 0xe7, 0xc8, 0xc9, 0xc1, 0x6b, 0x1e, 0x63, 0x26, 0x3e, 0xa5, 0x8d, 0x2b, 0xc6,
    0xbf, 0xe1, 0xa6, 0x77, 0x8a, 0xa9, 0xf5, 0x8d, 0x6d, 0xf2, 0xdc, 0xf0, 0xf8, 0xd8, 0x1b, 0x0c,
    0x98, 0xa4, 0xe0, 0x50, 0xfc, 0x1a, 0xbf, 0x4e, 0x52, 0xf4, 0xb6, 0xd4, 0x75, 0xcc, 0x8c, 0xb1,
    0x5d, 0xcd, 0x40, 0x7c, 0x73, 0x0f, 0x6d, 0xd9, 0x0c, 0x55, 0xe2, 0x33, 0x01, 0x7b, 0x0d, 0xdb,
    0x63, 0x9d, 0x42, 0x98, 0x58, 0x42, 0x56, 0x34, 0x59, 0x76, 0x51, 0x12, 0xb8, 0x85, 0xa3, 0xb8,
    0xee, 0xd8, 0x61, 0xd6, 0x3f, 0xed, 0xf5, 0x01, 0xf6, 0x7c, 0x02, 0x19, 0xea, 0x53, 0x65, 0x58,
    0xe5, 0x3e, 0xcf, 0x3f, 0xa8, 0x66, 0x14, 0x3c, 0x08, 0x9f, 0x7e, 0xea, 0x9a, 0x7c, 0x57, 0x16,
    0x5a, 0x4c, 0x8c, 0x5f, 0x47, 0xc7, 0xb6, 0x5c, 0x68, 0xfa, 0x02, 0x93, 0xfc, 0xd3, 0xc4, 0x9f,
    0x30, 0xd5, 0x0e, 0xf8, 0xc6, 0xb9, 0x47, 0x94, 0xbd, 0x4b, 0x0e, 0x5d, 0x2d, 0x4a, 0xef, 0x7b,
    0x11, 0x73, 0xc6, 0x93, 0xfc, 0x85, 0x9b, 0xc9, 0xd5, 0x99, 0x92, 0x27, 0xa4, 0x2c, 0xbd, 0xf5,
    0xf7, 0x92, 0x34, 0xd5, 0x4c, 0xe8, 0x58, 0x8c, 0xd7, 0x6a, 0x27, 0xee, 0xda, 0xd8, 0x23, 0x72,
    0x8c, 0x37, 0xf4, 0xaf, 0x22, 0xc8, 0x96, 0x0c, 0x8f, 0xeb, 0xb0, 0x6b, 0x83, 0x8b, 0xed, 0xf3,
    0x12, 0xe0, 0x69, 0x59, 0xde, 0xe6, 0xa9, 0xba, 0x61, 0x51, 0x1d, 0xa4, 0x5a, 0x8c, 0x34, 0x4f,
    0x07, 0xcb, 0x90, 0x04, 0xec, 0xf7, 0xed, 0x09, 0xaf, 0xf1, 0xc2, 0xb3, 0x8e, 0xa2, 0x48, 0x78,
    0xd5, 0x6d, 0x9b, 0x59, 0x96, 0xe6, 0x81, 0x8a, 0xd6, 0x3d, 0xef, 0x79, 0x66, 0x4b, 0xff, 0x11,
    0xf4, 0x9e, 0x16, 0x20, 0x48, 0xcc, 0x9c, 0x02, 0x07, 0x0a, 0x1f, 0xad, 0xaa, 0xf7, 0x34, 0xe8,
    0xab, 0xc3, 0x64, 0x97, 0x5b, 0x84, 0xcf, 0x70, 0xcc, 0xe4, 0x1a, 0x90, 0x4d, 0x20, 0x9b, 0xd9,
};

// 1021 is prime and leaves the last start (1020) four entries inside.
int MSG_ChecksumTableIndex(int32_t sequence) { return static_cast<int>(sequence % 1021); }

// Condenses a command's bytes and its sequence number into one byte. Both ends must use the same
// table, coverage limit and sequence, or equal commands give different results.
uint8_t MSG_CommandChecksum(const uint8_t* bytes, int length, int32_t sequence) {
    // A negative sequence would give a negative remainder, and so an index in front of the table.
    if (sequence < 0) Sys_Error("sequence < 0, this shouldn't happen\n");
    // A negative length counts as empty, and bytes past CHECKSUM_MAX_COVERED do not affect the
    // result. The clamp also keeps the copy below within `work`.
    int covered = length < 0 ? 0 : (length > CHECKSUM_MAX_COVERED ? CHECKSUM_MAX_COVERED : length);
    uint8_t work[CHECKSUM_MAX_COVERED + 4];
    if (covered > 0) std::memcpy(work, bytes, static_cast<size_t>(covered));
    // Appends four table bytes picked by the sequence, so the same command is mixed with different
    // bytes as the sequence advances. Sequence 2000 starts at entry 979, and 1021 starts at 0
    // again. They directly follow the covered bytes, so an empty command is hashed from these four
    // alone.
    std::memcpy(work + covered, msg_checksum_table + MSG_ChecksumTableIndex(sequence), 4);
    int total = covered + 4;
    uint16_t crc = CRC_Block(work, static_cast<size_t>(total));
    uint8_t sum = 0;
    // The sum is kept modulo 256 and covers the appended table bytes too, as the CRC does.
    for (int i = 0; i < total; i++) sum = static_cast<uint8_t>(sum + work[i]);
    // Only the low byte of the CRC counts: a CRC of 0x1234 and a sum of 0x5A give 0x34 ^ 0x5A =
    // 0x6E.
    return static_cast<uint8_t>((crc & 0xFF) ^ sum);
}
