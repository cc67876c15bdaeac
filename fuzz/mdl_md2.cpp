// The MD2 reader fed arbitrary bytes: counts, offsets, frame sizes and the
// triangles' vertex and texture coordinate indices that lie must be refused
// before any is followed. Seeds: the seamed cube with and without skins.
#include "fuzz/mdl_fuzz.h"
#include "tests/support/model_files.h"

namespace {

std::vector<std::string> seeds() {
    return {model_files::md2({}), model_files::md2({"models/a/skin.pcx", "models/a/b.pcx"}),
            model_files::md2({}, model_files::seamed_cube(5))};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mdl_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mdl_fuzz::run(Mod_LoadAliasMD2Model, data, size, 1, [](gl_model* m) {
        mdl_fuzz::check(m->type == mod_alias);
        mdl_fuzz::check_alias(m->alias);
        mdl_fuzz::check(m->alias->num_meshes == 1);
    });
    return 0;
}
