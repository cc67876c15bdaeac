// The MD3 reader fed arbitrary bytes: mesh offsets that run off the file,
// counts past the format's limits and triangle indices past a mesh's
// vertices must be refused. Seeds: the cube with one and with two meshes.
#include "fuzz/mdl_fuzz.h"
#include "tests/support/model_files.h"

namespace {

std::vector<std::string> seeds() {
    return {model_files::md3({{"a.pcx"}}), model_files::md3({{"a.pcx"}, {"b.pcx", "c.pcx"}}),
            model_files::md3({{"a.pcx"}}, model_files::seamed_cube(4))};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mdl_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mdl_fuzz::run(Mod_LoadAliasMD3Model, data, size, 1, [](gl_model* m) {
        mdl_fuzz::check(m->type == mod_alias);
        mdl_fuzz::check_alias(m->alias);
    });
    return 0;
}
