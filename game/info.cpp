// User info text: "\key\value\key\value". The module keeps its own small
// reader and writer because it may use no engine code.
#include "game/game.h"

#include <cstring>

namespace {

// One key/value pair at *cursor (which points at a backslash); false at the
// end of the text or when the text is malformed.
bool Next_Pair(const char*& cursor, const char*& key, size_t& key_length, const char*& value, size_t& value_length) {
    // For "\name\bob\hand\1" the first call gives key "name" with length 4 and value "bob" with
    // length 3, and leaves cursor on the backslash before "hand". The pointers lead into the text
    // itself, so neither part ends in a zero byte and the lengths must be used.
    if (*cursor != '\\') return false;
    key = ++cursor;
    while (*cursor && *cursor != '\\') cursor++;
    key_length = static_cast<size_t>(cursor - key);
    // A key with no second backslash is malformed, while "\name\" passes and gives an empty value.
    if (*cursor != '\\') return false;
    value = ++cursor;
    while (*cursor && *cursor != '\\') cursor++;
    value_length = static_cast<size_t>(cursor - value);
    return true;
}

bool Key_Matches(const char* key, size_t key_length, const char* wanted) {
    // The length test comes first, so "name" does not match "names" and memcmp stays inside both
    // texts.
    return std::strlen(wanted) == key_length && std::memcmp(key, wanted, key_length) == 0;
}

bool Word_Ok(const char* text) {
    size_t length = std::strlen(text);
    if (length >= MAX_KEY_TEXT) return false;
    // A backslash inside a word would read back as the start of another key or value.
    return std::strpbrk(text, "\\\";") == nullptr;
}

}  // namespace

bool Info_Valid(const char* info) {
    // strnlen stops at the limit, so the searches below only run on a text known to end within it.
    size_t length = strnlen(info, MAX_INFO_TEXT);
    if (length >= MAX_INFO_TEXT) return false;
    if (std::strpbrk(info, "\";")) return false;
    const char* cursor = info;
    while (*cursor) {
        const char *key, *value;
        size_t key_length, value_length;
        if (!Next_Pair(cursor, key, key_length, value, value_length)) return false;
        if (key_length == 0 || key_length >= MAX_KEY_TEXT || value_length >= MAX_KEY_TEXT) return false;
    }
    return true;
}

// The first matching key wins. A missing key or malformed text leaves out empty, and a long value
// is cut: "rifle" with size 4 gives "rif". Size 0 only asks whether the key is there.
bool Info_Value(const char* info, const char* wanted, char* out, size_t size) {
    if (size) out[0] = 0;
    const char* cursor = info;
    while (*cursor) {
        const char *key, *value;
        size_t key_length, value_length;
        if (!Next_Pair(cursor, key, key_length, value, value_length)) return false;
        if (Key_Matches(key, key_length, wanted)) {
            if (size == 0) return true;
            size_t n = value_length < size - 1 ? value_length : size - 1;
            std::memcpy(out, value, n);
            out[n] = 0;
            return true;
        }
    }
    return false;
}

void Info_Remove(char* info, const char* wanted) {
    char* cursor = info;
    while (*cursor) {
        char* start = cursor;
        const char* c = cursor;
        const char *key, *value;
        size_t key_length, value_length;
        if (!Next_Pair(c, key, key_length, value, value_length)) return;
        cursor = const_cast<char*>(c);
        if (Key_Matches(key, key_length, wanted)) {
            // The tail moves down with its zero byte and the scan resumes at the same spot, so
            // repeated pairs of the key go too.
            std::memmove(start, cursor, std::strlen(cursor) + 1);
            cursor = start;
        }
    }
}

bool Info_Set(char* info, size_t size, const char* key, const char* value) {
    if (!Word_Ok(key) || key[0] == 0 || !Word_Ok(value)) return false;
    Info_Remove(info, key);
    if (value[0] == 0) return true;
    size_t used = std::strlen(info);
    // Two backslashes and both words: "name" and "bob" need 2 + 4 + 3 = 9 bytes, plus one for the
    // ending zero.
    size_t extra = 2 + std::strlen(key) + std::strlen(value);
    if (used + extra + 1 > size) return false;  // refused whole, never cut
    char* end = info + used;
    *end++ = '\\';
    std::memcpy(end, key, std::strlen(key));
    end += std::strlen(key);
    *end++ = '\\';
    std::memcpy(end, value, std::strlen(value) + 1);
    return true;
}

bool Text_Equal_Constant_Time(const char* a, const char* b) {
    // Compares every byte of the longer text, so the time does not tell how
    // much of a guess was right.
    size_t la = std::strlen(a), lb = std::strlen(b);
    size_t n = la > lb ? la : lb;
    unsigned difference = static_cast<unsigned>(la ^ lb);
    for (size_t i = 0; i < n; i++) {
        unsigned char ca = i < la ? static_cast<unsigned char>(a[i]) : 0;
        unsigned char cb = i < lb ? static_cast<unsigned char>(b[i]) : 0;
        difference |= static_cast<unsigned>(ca ^ cb);
    }
    return difference == 0;
}

void Text_Copy(char* out, size_t size, const char* text) {
    if (size == 0) return;
    size_t n = strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = 0;
}
