// Arbitrary bytes through every info-string operation. The input is split at
// newlines into an info string, a key and a value (so seeds stay text); the
// info string is also used unbounded, as a status reply from the network
// would be. A NUL byte ends a field early, as it would in the engine.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/core.h"

namespace {

char print_buffer[1 << 14];
void drop_printed(int, char* buffer) { buffer[0] = 0; }

// Splits off the next newline-terminated field, as a C string.
std::string next_field(const uint8_t*& data, size_t& size) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    const size_t length = end ? static_cast<size_t>(end - data) : size;
    std::string field(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), length));
    const size_t consumed = end ? length + 1 : length;
    data += consumed;
    size -= consumed;
    return field;
}

void check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool initialized = false;
    if (!initialized) {
        initialized = true;
        Z_Init();
    }
    Com_BeginRedirect(1, print_buffer, sizeof print_buffer, drop_printed);

    const std::string raw = next_field(data, size);
    const std::string key = next_field(data, size);
    const std::string value = next_field(data, size);

    // Reading: any length.
    Info_ValueForKey(raw.c_str(), key.c_str());
    Info_Validate(raw.c_str());
    Info_Print(raw.c_str());
    {
        const char* cursor = raw.c_str();
        char pair_key[MAX_INFO_STRING], pair_value[MAX_INFO_STRING];
        for (size_t steps = 0;; steps++) {
            check(steps <= raw.size() + 1);  // every step makes progress
            const char* before = cursor;
            Info_NextPair(&cursor, pair_key, pair_value);
            check(std::strlen(pair_key) < MAX_INFO_STRING && std::strlen(pair_value) < MAX_INFO_STRING);
            if (!*before) break;
            check(cursor > before);
        }
    }

    // Editing: a string that fits the buffer every caller uses.
    char info[MAX_INFO_STRING];
    Com_StrCopy(info, raw.c_str(), sizeof info);
    Info_SetValueForKey(info, key.c_str(), value.c_str());
    check(std::strlen(info) < MAX_INFO_STRING);
    if (!std::strchr(key.c_str(), '\\')) {
        Info_RemoveKey(info, key.c_str());
        check(Info_ValueForKey(info, key.c_str())[0] == 0);
    }
    Info_SetValueForKey(info, value.c_str(), key.c_str());
    check(std::strlen(info) < MAX_INFO_STRING);
    Info_ValueForKey(info, value.c_str());

    Com_EndRedirect();
    return 0;
}
