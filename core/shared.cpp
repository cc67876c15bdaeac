// Text helpers shared by every subsystem: the token parser, bounded copies and
// formatting, case-insensitive comparison and matching (ASCII A-Z only), path
// names and the 16-bit CRC.

#include "core/shared.h"

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

constexpr bool is_separator(char c) { return c == '/' || c == '\\'; }

// Script text treats every byte whose signed value is 32 or less as a blank,
// so bytes 128..255 separate tokens too.
constexpr bool is_blank(char c) { return static_cast<signed char>(c) <= 32; }

}  // namespace

// ---- parsing and strings ----

char* Com_ParseToken(const char** cursor) {
    // Every call returns this one buffer, so a caller must copy a token it wants to keep before
    // parsing the next.
    static char token[MAX_PARSE_TOKEN];
    token[0] = 0;
    if (!cursor || !*cursor) return token;

    const char* p = *cursor;
    for (;;) {
        while (*p && is_blank(*p)) p++;
        // Null is stored only when no token was found. The last token of a text leaves the cursor
        // on the terminator, and the call after it reports the end.
        if (!*p) {
            *cursor = nullptr;
            return token;
        }
        // Comments are recognised only where a token would start, so a//b is read as one token.
        if (p[0] == '/' && p[1] == '/') {
            while (*p && *p != '\n') p++;
            continue;
        }
        break;
    }

    size_t length = 0;
    bool too_long = false;
    // Characters beyond the limit are still consumed, so the cursor ends up past the whole
    // oversized token and not in its middle.
    auto collect = [&](char c) {
        if (length < MAX_PARSE_TOKEN - 1)
            token[length++] = c;
        else
            too_long = true;
    };

    // Inside quotes blanks and // are ordinary text, and a missing closing quote lets the token
    // run to the end of the text. An empty pair of quotes yields an empty token with a non-null
    // cursor, so emptiness alone does not mean the end.
    if (*p == '"') {
        p++;
        while (*p && *p != '"') collect(*p++);
        if (*p == '"') p++;
    } else {
        while (*p && !is_blank(*p)) collect(*p++);
    }
    // A token that does not fit is dropped whole rather than cut.
    token[too_long ? 0 : length] = 0;
    *cursor = p;
    return token;
}

// Cuts the text to size - 1 characters and terminates it; a zero size writes nothing. The copy
// uses memcpy, so the two buffers must not overlap.
void Com_StrCopy(char* dst, const char* src, size_t size) {
    if (!size) return;
    if (!src) src = "";
    size_t length = std::strlen(src);
    if (length > size - 1) length = size - 1;
    std::memcpy(dst, src, length);
    dst[length] = 0;
}

void Com_StrCat(char* dst, const char* src, size_t size) {
    if (!size) return;
    size_t used = strnlen(dst, size);
    // No terminator was found within size bytes: force one into the last byte and append nothing.
    if (used >= size) {
        dst[size - 1] = 0;
        return;
    }
    // With size 8 and "abcde" already stored, 3 bytes remain, which take two more characters and
    // the terminator.
    Com_StrCopy(dst + used, src, size - used);
}

int Com_FormatBuf(char* dst, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // A zero size passes null, so the call only measures the length and dst is never touched.
    const int result = std::vsnprintf(size ? dst : nullptr, size, format, args);
    va_end(args);
    return result;
}

char* Com_FormatTemp(const char* format, ...) {
    static char buffers[2][2048];
    static unsigned next;
    // The low bit of the counter picks the buffer, so a result survives one further call and is
    // overwritten by the second.
    char* buffer = buffers[next++ & 1];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffers[0], format, args);
    va_end(args);
    return buffer;
}

void Com_StrLower(char* text) {
    for (; *text; text++) *text = ascii_lower(*text);
}

// Accepts "-1.5" but not "+1", "1e3", blanks or an empty string.
bool Com_IsNumber(const char* text) {
    if (!text) return false;
    if (*text == '-') text++;
    if (!*text) return false;
    bool seen_dot = false;
    for (; *text; text++) {
        if (*text == '.') {
            if (seen_dot) return false;
            seen_dot = true;
        } else if (*text < '0' || *text > '9') {
            return false;
        }
    }
    return true;
}

const char* Com_StrFindNoCase(const char* text, const char* part) {
    const size_t part_length = std::strlen(part);
    for (; *text; text++) {
        if (!Com_StrNCaseCmp(text, part, part_length)) return text;
    }
    // Reached with an empty part only when text is empty too; the match is then the terminator
    // itself.
    return part_length ? nullptr : text;
}

bool Com_WildcardMatch(const char* pattern, const char* text) {
    // Iterative matching with one remembered star: on a mismatch the last star
    // takes one more character. Same results as trying every split
    // recursively, in time proportional to pattern times text.
    const char* star = nullptr;
    const char* star_text = nullptr;
    while (*text) {
        // A star first matches nothing. For "*ab" against "aab", b fails on the second a, so the
        // star takes the first a and "ab" then matches the rest.
        if (*pattern == '*') {
            star = pattern++;
            star_text = text;
        } else if (*pattern == '?' || (*pattern && ascii_lower(*pattern) == ascii_lower(*text))) {
            pattern++;
            text++;
        } else if (star) {
            pattern = star + 1;
            text = ++star_text;
        } else {
            return false;
        }
    }
    while (*pattern == '*') pattern++;
    return !*pattern;
}

int Com_StrCaseCmp(const char* a, const char* b) {
    for (;; a++, b++) {
        // Comparing as unsigned puts bytes 128..255 after ASCII whether or not char is signed.
        const unsigned char ca = static_cast<unsigned char>(ascii_lower(*a));
        const unsigned char cb = static_cast<unsigned char>(ascii_lower(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (!ca) return 0;
    }
}

int Com_StrNCaseCmp(const char* a, const char* b, size_t n) {
    for (; n; n--, a++, b++) {
        const unsigned char ca = static_cast<unsigned char>(ascii_lower(*a));
        const unsigned char cb = static_cast<unsigned char>(ascii_lower(*b));
        if (ca != cb) return ca < cb ? -1 : 1;
        if (!ca) return 0;
    }
    return 0;
}

void Com_AsciiFold(char* text) {
    // Each input byte produces at most one output byte, so writing in place never overtakes
    // reading.
    char* out = text;
    for (const char* in = text; *in; in++) {
        const unsigned char c = static_cast<unsigned char>(*in);
        char folded;
        switch (c) {
            case '`':
            case 0xB4: folded = '\''; break;
            case 0xC4:
            case 0xC5: folded = 'A'; break;
            case 0xD6: folded = 'O'; break;
            case 0xE4:
            case 0xE5: folded = 'a'; break;
            case 0xF6: folded = 'o'; break;
            default:
                // This continue belongs to the for loop: the byte is dropped, tabs and newlines
                // included.
                if (c < 32 || c > 126) continue;
                folded = static_cast<char>(c);
        }
        *out++ = folded;
    }
    *out = 0;
}

uint16_t Com_Swap16(uint16_t value) { return static_cast<uint16_t>((value << 8) | (value >> 8)); }

volatile unsigned com_page_in_sum;

void Com_PageIn(const void* data, size_t size) {
    if (size < 2) return;
    const volatile uint8_t* bytes = static_cast<const uint8_t*>(data);
    unsigned sum = 0;
    for (size_t offset = size - 1;; offset -= 4096) {
        sum += bytes[offset];
        // Tested before the subtraction because offset is unsigned and would wrap. A size of 10000
        // reads offsets 9999, 5903 and 1807, then stops.
        if (offset < 4096) break;
    }
    com_page_in_sum = com_page_in_sum + sum;
}

namespace {

constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; i++) {
        unsigned crc = i << 8;
        // Only bit 15 decides each step, so bits shifted above it are harmless until the cast
        // below drops them.
        for (int bit = 0; bit < 8; bit++) crc = (crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1;
        table[i] = static_cast<uint16_t>(crc);
    }
    return table;
}

constexpr std::array<uint16_t, 256> crc_table = make_crc_table();

}  // namespace

uint16_t CRC_Block(const uint8_t* data, size_t length) {
    // An empty block therefore returns 0xFFFF.
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < length; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ crc_table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

// ---- paths ----

const char* Com_SkipPath(const char* path) {
    const char* last = path;
    for (const char* p = path; *p; p++)
        if (is_separator(*p)) last = p + 1;
    return last;
}

void Com_FilePath(const char* path, char* out, size_t size) {
    if (!size) return;
    const char* name = Com_SkipPath(path);
    // The extra 1 drops the separator: "maps/e1/a.bsp" has its name at offset 8, giving the 7
    // characters of "maps/e1". A bare file name gives an empty path.
    size_t length = name > path ? static_cast<size_t>(name - path - 1) : 0;
    if (length > size - 1) length = size - 1;
    // memmove allows out to be the same buffer as path.
    std::memmove(out, path, length);
    out[length] = 0;
}

const char* Com_FileExtension(const char* path) {
    const char* component = path;
    for (const char* p = path; *p; p++)
        if (*p == '/') component = p + 1;
    const char* dot = nullptr;
    // The component's first character is never taken as the dot.
    if (*component)
        for (const char* p = component + 1; *p; p++)
            if (*p == '.') dot = p;
    // Without a dot the result points at the path's terminator, so callers get an empty string and
    // never null.
    return dot ? dot : component + std::strlen(component);
}

void Com_StripExtension(const char* in, char* out, size_t size) {
    if (!size) return;
    const char* dot = std::strrchr(in, '.');
    size_t length = dot ? static_cast<size_t>(dot - in) : std::strlen(in);
    if (length > size - 1) length = size - 1;
    std::memmove(out, in, length);
    out[length] = 0;
}

void Com_DefaultExtension(char* path, size_t size, const char* ext) {
    // Only the file name is searched, so a dot in a directory does not count. The extension is
    // appended as given and must bring its own dot.
    if (std::strchr(Com_SkipPath(path), '.')) return;
    Com_StrCat(path, ext, size);
}

void Com_CleanPath(char* path) {
    // Output never runs ahead of input, so the path is rewritten in place.
    size_t in = 0;
    size_t out = 0;
    for (;;) {
        while (is_separator(path[in])) in++;
        if (!path[in]) break;
        const size_t start = in;
        while (path[in] && !is_separator(path[in])) in++;
        const size_t length = in - start;

        if (length == 1 && path[start] == '.') continue;
        if (length == 2 && path[start] == '.' && path[start + 1] == '.') {
            size_t last = out;
            while (last > 0 && path[last - 1] != '/') last--;
            // A kept ".." cannot be cancelled by another one, so "../../a" stays as it is.
            const bool last_is_parent = out - last == 2 && path[last] == '.' && path[last + 1] == '.';
            if (out > 0 && !last_is_parent) {
                // Drops the last component with its slash: in "a/b/../c" out goes from 3 to 1, and
                // the result is "a/c".
                out = last ? last - 1 : 0;
                continue;
            }
        }
        // Slashes are written only between components, so leading and trailing ones vanish:
        // "/a//b/" becomes "a/b".
        if (out > 0) path[out++] = '/';
        std::memmove(path + out, path + start, length);
        out += length;
    }
    path[out] = 0;
}
