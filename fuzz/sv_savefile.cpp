// Arbitrary bytes as a saved game's server file: the reader must refuse or
// accept without reading outside the bytes, and what it accepts must hold
// terminated texts that fit their fields.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "server/server.h"

namespace {
void check(bool condition) {
    if (!condition) __builtin_trap();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    // An exact-size copy, so any read past the end is caught.
    std::vector<uint8_t> bytes(data, data + size);
    saved_server parsed;
    const char* why = SV_ParseServerFile(bytes.data(), static_cast<int>(bytes.size()), &parsed);
    if (why) return 0;
    check(strlen(parsed.comment) <= static_cast<size_t>(SAVE_COMMENT_BYTES));
    check(parsed.mapcmd[0] != 0 && strlen(parsed.mapcmd) < sizeof parsed.mapcmd);
    check(parsed.variable_count >= 0 && parsed.variable_count <= MAX_SAVED_VARIABLES);
    for (int i = 0; i < parsed.variable_count; i++) {
        const uint8_t* name = parsed.variables + i * 2 * SAVE_FIELD_BYTES;
        check(memchr(name, 0, SAVE_FIELD_BYTES) != nullptr);
        check(memchr(name + SAVE_FIELD_BYTES, 0, SAVE_FIELD_BYTES) != nullptr);
    }
    return 0;
}
