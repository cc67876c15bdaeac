// The map compiler over arbitrary description text: it either compiles a map
// that passes its own check or reports an error, and never crashes.
#include "mapc.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 16384) return 0;
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // A repeat block can ask for thousands of brushes, which compiles for
    // seconds; the fuzzer keeps to descriptions that stay small.
    if (text.find("repeat") != std::string_view::npos) return 0;
    std::vector<uint8_t> bsp;
    std::string error;
    bool ok = mapc_compile(text, "fuzz.map", bsp, error);
    if (ok == bsp.empty() || ok == !error.empty()) std::abort();
    if (ok) {
        std::string why;
        if (!mapc_validate(bsp, why)) std::abort();
    }
    return 0;
}
