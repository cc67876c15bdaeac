// Shared start of the model reader fuzz targets: the command core without a
// terminal, the model cache's backend without GL, seeds from the project's
// own model writers, and the checks every reader must pass on any input: a
// loaded model's every index names an entry of its table (so drawing can
// follow them), every array it claims is readable, and a refused file
// leaves nothing allocated.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/core.h"
#include "fuzz/fuzz_setup.h"
#include "renderer/r_model.h"

namespace mdl_fuzz {

using fuzz_setup::check;

inline volatile float sink;

inline void start(int* argc, char*** argv, std::vector<std::string> (*seeds)()) {
    Com_InitCommandCore();
    sys_console_output = false;
    Mod_UseNullBackend();
    fuzz_setup::write_seeds(*argc, *argv, seeds);
}

// Every index, vertex, coordinate and frame of an alias model is read.
inline void check_alias(const alias_model* a) {
    check(a && a->num_frames >= 1 && a->num_meshes >= 1);
    float sum = 0;
    for (int f = 0; f < a->num_frames; f++) sum += a->frames[f].radius + a->frames[f].scale[0];
    for (int m = 0; m < a->num_meshes; m++) {
        const alias_mesh& mesh = a->meshes[m];
        check(mesh.num_verts >= 1 && mesh.num_tris >= 1 && mesh.num_skins >= 0);
        for (int i = 0; i < 3 * mesh.num_tris; i++) check(mesh.indexes[i] >= 0 && mesh.indexes[i] < mesh.num_verts);
        for (int v = 0; v < mesh.num_verts; v++) sum += mesh.st[v].s + mesh.st[v].t;
        for (int i = 0; i < a->num_frames * mesh.num_verts; i++) {
            check(mesh.verts[i].normal < NUM_VERTEX_NORMALS);
            sum += mesh.verts[i].xyz[0];
        }
        for (int s = 0; s < mesh.num_skins; s++) sum += mesh.skins[s] ? 1.0f : 0.0f;
    }
    sink = sum;
}

// Runs a loader on an exact-size copy of the input (so a read one byte past
// it is caught) in a fresh entry, checks what it made, and frees it.
template <typename Check>
void run(void (*loader)(gl_model*, const uint8_t*, size_t), const uint8_t* data, size_t size, int entry,
         Check check_model) {
    std::vector<uint8_t> input(data, data + size);
    gl_model* model = &mod_known[entry];
    if (mod_numknown <= entry) mod_numknown = entry + 1;
    Mod_Free(model);
    Com_StrCopy(model->name, "fuzz", sizeof model->name);
    try {
        loader(model, input.data(), input.size());
        check_model(model);
    } catch (const model_refused&) {
        check(Mod_RefusalMessage()[0] != 0);
    }
    Mod_Free(model);
}

}  // namespace mdl_fuzz
