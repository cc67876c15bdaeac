// The sprite reader fed arbitrary bytes: a frame count past the file keeps
// only the frames the file holds, and every frame has a size of at least 1.
// Seeds: sprites of one and of three frames, and one cut short.
#include "fuzz/mdl_fuzz.h"
#include "tests/support/model_files.h"

namespace {

std::vector<std::string> seeds() {
    return {model_files::sp2({"sprites/a.pcx"}), model_files::sp2({"a.pcx", "b.pcx", "c.pcx"}),
            model_files::sp2({"a.pcx", "b.pcx"}, 3)};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    mdl_fuzz::start(argc, argv, seeds);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mdl_fuzz::run(Mod_LoadSpriteModel, data, size, 1, [size](gl_model* m) {
        mdl_fuzz::check(m->type == mod_sprite && m->sprite);
        const sprite_model* s = m->sprite;
        mdl_fuzz::check(s->numframes >= 1 && s->numframes <= SP2_MAX_FRAMES);
        mdl_fuzz::check(12 + size_t(s->numframes) * 80 <= size);
        for (int i = 0; i < s->numframes; i++)
            mdl_fuzz::check(s->frames[i].width >= 1 && s->frames[i].height >= 1 && s->frames[i].image);
    });
    return 0;
}
