// Info strings: "\\key\\value" pairs carrying user and server settings over
// the network. Everything here reads outside input, so every walk is bounded
// by the terminator and every copy by its buffer.

#include <cstring>

#include "core/common.h"
#include "core/shared.h"

namespace {

// One field (key or value) inside an info string.
struct info_field {
    const char* start;
    size_t length;
};

// Reads the key and value of the pair at p. Returns the position after the
// pair, or null at the end of the string. has_value is false when the string
// ends right after the key.
const char* read_pair(const char* p, info_field& key, info_field& value, bool& has_value) {
    if (*p == '\\') p++;
    if (!*p) return nullptr;
    key.start = p;
    while (*p && *p != '\\') p++;
    key.length = static_cast<size_t>(p - key.start);
    has_value = *p == '\\';
    if (has_value) p++;
    value.start = p;
    while (*p && *p != '\\') p++;
    value.length = static_cast<size_t>(p - value.start);
    return p;
}

bool field_equals(const info_field& field, const char* text, size_t text_length) {
    return field.length == text_length && std::memcmp(field.start, text, text_length) == 0;
}

void copy_field(const info_field& field, char* out, size_t size) {
    size_t length = field.length < size - 1 ? field.length : size - 1;
    std::memcpy(out, field.start, length);
    out[length] = 0;
}

// The forbidden characters are judged on the low 7 bits, because that is
// what is stored: 0xDC would otherwise pass and become a backslash.
bool contains_low7(const char* text, char c) {
    for (; *text; text++)
        if ((static_cast<unsigned char>(*text) & 0x7F) == static_cast<unsigned char>(c)) return true;
    return false;
}

}  // namespace

const char* Info_ValueForKey(const char* info, const char* key) {
    static char buffers[2][MAX_INFO_STRING];
    static unsigned next;
    char* result = buffers[next++ & 1];
    result[0] = 0;
    if (!info || !key) return result;

    const size_t key_length = std::strlen(key);
    info_field field_key, field_value;
    bool has_value;
    for (const char* p = info; (p = read_pair(p, field_key, field_value, has_value));) {
        if (!has_value) break;
        if (field_equals(field_key, key, key_length)) {
            copy_field(field_value, result, MAX_INFO_STRING);
            break;
        }
    }
    return result;
}

void Info_RemoveKey(char* info, const char* key) {
    if (!info || !key) return;
    if (std::strchr(key, '\\')) {
        Com_Print("Info_RemoveKey: Tried to remove illegal key '%s'\n", key);
        return;
    }
    const size_t key_length = std::strlen(key);
    info_field field_key, field_value;
    bool has_value;
    char* pair_start = info;
    for (;;) {
        const char* pair_end = read_pair(pair_start, field_key, field_value, has_value);
        if (!pair_end) return;
        if (field_equals(field_key, key, key_length)) {
            // Every pair with this key goes, so a duplicate sent by a peer can
            // never stand in front of the value set after it.
            std::memmove(pair_start, pair_end, std::strlen(pair_end) + 1);
        } else {
            pair_start = const_cast<char*>(pair_end);
        }
    }
}

bool Info_CheckPair(const char* key, const char* value) {
    if (!key || !value) return false;
    if (contains_low7(key, '\\') || contains_low7(value, '\\')) {
        Com_Print("Can't use keys or values with a \\ (attempted to set key '%s')\n", key);
        return false;
    }
    if (contains_low7(key, ';') || contains_low7(value, ';')) {
        Com_Print("Can't use keys or values with a semicolon (attempted to set key '%s')\n", key);
        return false;
    }
    if (contains_low7(key, '"') || contains_low7(value, '"')) {
        Com_Print("Can't use keys or values with a \" (attempted to set key '%s')\n", key);
        return false;
    }
    if (std::strlen(key) >= MAX_INFO_KEY || std::strlen(value) >= MAX_INFO_VALUE) {
        Com_Print("Keys and values must be < 64 characters (attempted to set key '%s')\n", key);
        return false;
    }
    return true;
}

void Info_SetValueForKey(char* info, const char* key, const char* value) {
    if (!info || !Info_CheckPair(key, value)) return;

    Info_RemoveKey(info, key);
    if (!*value) return;

    char pair[MAX_INFO_STRING];
    const int pair_length = Com_FormatBuf(pair, sizeof pair, "\\%s\\%s", key, value);
    if (pair_length < 0 || static_cast<size_t>(pair_length) + strnlen(info, MAX_INFO_STRING) >= MAX_INFO_STRING) {
        Com_Print("Info string length exceeded while trying to set '%s'\n", pair);
        return;
    }

    // Only printable 7-bit characters are stored.
    char* out = info + std::strlen(info);
    for (const char* in = pair; *in; in++) {
        const char c = static_cast<char>(static_cast<unsigned char>(*in) & 0x7F);
        if (c >= 32 && c <= 126) *out++ = c;
    }
    *out = 0;
}

void Info_NextPair(const char** cursor, char* key_out, char* value_out) {
    key_out[0] = value_out[0] = 0;
    if (!cursor || !*cursor) return;
    info_field field_key, field_value;
    bool has_value;
    const char* next = read_pair(*cursor, field_key, field_value, has_value);
    if (!next) {
        *cursor = *cursor + std::strlen(*cursor);
        return;
    }
    copy_field(field_key, key_out, MAX_INFO_STRING);
    copy_field(field_value, value_out, MAX_INFO_STRING);
    *cursor = next;
}

void Info_Print(const char* info) {
    if (!info) return;
    info_field field_key, field_value;
    bool has_value;
    for (const char* p = info; (p = read_pair(p, field_key, field_value, has_value));) {
        char key[MAX_INFO_STRING];
        copy_field(field_key, key, sizeof key);
        if (!has_value) {
            Com_Print("%-20sMISSING VALUE\n", key);
            break;
        }
        char value[MAX_INFO_STRING];
        copy_field(field_value, value, sizeof value);
        Com_Print("%-20s%s\n", key, value);
    }
}

bool Info_Validate(const char* info) {
    if (!info) return false;
    if (strnlen(info, MAX_INFO_STRING) >= MAX_INFO_STRING) return false;
    return !std::strchr(info, '"') && !std::strchr(info, ';');
}
