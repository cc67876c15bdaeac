// Picture figures over the sample data (build/basekv/pak0.pak): decoding
// every picture and texture it holds from memory (PCX, WAL, TGA, PNG, JPEG),
// and registering all of them through the image table (filesystem read,
// decode, palette conversion, resampling, light tables and mipmaps) with a GL
// whose uploads do nothing, so the renderer's own CPU cost is what is
// measured and the driver's is left out; and the same registration with
// Mesa's software driver (llvmpipe) doing the uploads, through an EGL context
// without a window or a display (skipped with its reason when none can be
// had). Prints the figures; nothing here asserts a time.
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/core.h"
#include "filesystem/filesystem.h"
#include "renderer/r_image.h"
#include "renderer/r_image_load.h"
#include "tests/support/archive_writer.h"
#include "tests/support/fake_gl.h"

namespace {

struct picture_file {
    std::string name;
    std::string bytes;
};

// Every picture member of the sample pack, read straight from its
// directory (a 12-byte header, then 64-byte entries: name, offset, length).
const std::vector<picture_file>& sample_pictures() {
    static std::vector<picture_file> files = [] {
        std::vector<picture_file> out;
        std::string pak = read_bytes(std::string(T2_BUILD_DIR) + "/basekv/pak0.pak");
        if (pak.size() < 12 || pak.compare(0, 4, "PACK") != 0) return out;
        auto u32 = [&](size_t at) {
            uint32_t v;
            memcpy(&v, pak.data() + at, 4);
            return v;
        };
        size_t dir = u32(4), length = u32(8);
        for (size_t e = dir; e + 64 <= dir + length && e + 64 <= pak.size(); e += 64) {
            std::string name(pak.data() + e, strnlen(pak.data() + e, 56));
            size_t at = u32(e + 56), size = u32(e + 60);
            const char* ext = strrchr(name.c_str(), '.');
            if (!ext || at + size > pak.size()) continue;
            if (!strcmp(ext, ".pcx") || !strcmp(ext, ".wal") || !strcmp(ext, ".tga") || !strcmp(ext, ".png") ||
                !strcmp(ext, ".jpg"))
                out.push_back({name, pak.substr(at, size)});
        }
        return out;
    }();
    return files;
}

bool decode(const picture_file& f) {
    const uint8_t* data = reinterpret_cast<const uint8_t*>(f.bytes.data());
    const char* ext = strrchr(f.name.c_str(), '.') + 1;
    uint8_t* pixels = nullptr;
    bool ok;
    int w, h, s;
    if (!strcmp(ext, "pcx"))
        ok = PCX_Decode(f.name.c_str(), data, f.bytes.size(), &pixels, nullptr, &w, &h);
    else if (!strcmp(ext, "wal"))
        ok = WAL_Decode(f.name.c_str(), data, f.bytes.size(), nullptr, nullptr);
    else if (!strcmp(ext, "tga"))
        ok = TGA_Decode(f.name.c_str(), data, f.bytes.size(), &pixels, &w, &h, &s);
    else if (!strcmp(ext, "png"))
        ok = PNG_Decode(f.name.c_str(), data, f.bytes.size(), &pixels, &w, &h, &s);
    else
        ok = JPG_Decode(f.name.c_str(), data, f.bytes.size(), &pixels, &w, &h, &s);
    Z_Free(pixels);
    return ok;
}

// The image type the game would ask for, by folder.
int type_of(const std::string& name) {
    if (name.rfind("textures/", 0) == 0) return it_wall;
    if (name.rfind("env/", 0) == 0) return it_sky;
    if (name.rfind("sprites/", 0) == 0) return it_sprite;
    if (name.rfind("pics/", 0) == 0) return it_pic;
    return it_skin;
}

void start_core() {
    static bool started = false;
    if (started) return;
    started = true;
    Com_InitCommandCore();
    Com_RegisterVariables();
    sys_console_output = false;
    Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY);
    Cvar_ForceSet("basedir", T2_BUILD_DIR);
    FS_InitFilesystem();
}

// Uploads, parameters and binds that do nothing: the figure is the
// renderer's work before the driver.
void no_tex_image(GLenum, GLint, GLint, GLsizei, GLsizei, GLint, GLenum, GLenum, const GLvoid*) {}
void no_tex_parameter(GLenum, GLenum, GLint) {}
void no_bind(GLenum, GLuint) {}
void no_delete(GLsizei, const GLuint*) {}

void start_table() {
    fake_gl_reset();
    fake_gl_install();
    kgl.glTexImage2D = no_tex_image;
    kgl.glTexParameteri = no_tex_parameter;
    kgl.glBindTexture = no_bind;
    kgl.glDeleteTextures = no_delete;
    glConfig = gl_config{};
    glConfig.max_texture_size = 16384;  // what llvmpipe offers
    glState = gl_state{};
    GL_RegisterImageVariables();
    GL_InitImageTable();
    GL_SetTextureBits();
}

void BM_DecodeSamplePictures(benchmark::State& state) {
    start_core();
    const std::vector<picture_file>& files = sample_pictures();
    if (files.empty()) {
        state.SkipWithError("no sample data: build the tree first");
        return;
    }
    size_t bytes = 0;
    int failed = 0;
    for (auto _ : state)
        for (const picture_file& f : files) {
            failed += !decode(f);
            bytes += f.bytes.size();
        }
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["failed"] = failed;
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_DecodeSamplePictures)->Unit(benchmark::kMillisecond);

// One registration of every picture of the sample data, as a level start
// would do it (with the resampling buffer kept during the registration),
// then the purge that frees them again.
void BM_RegisterSamplePictures(benchmark::State& state) {
    start_core();
    const std::vector<picture_file>& files = sample_pictures();
    if (files.empty()) {
        state.SkipWithError("no sample data: build the tree first");
        return;
    }
    start_table();
    Cvar_ForceSet("gl_replacepcx", state.range(0) ? "1" : "0");
    Cvar_ForceSet("gl_replacewal", state.range(0) ? "1" : "0");
    int images = 0;
    for (auto _ : state) {
        registration_sequence++;
        r_registering = true;
        images = 0;
        for (const picture_file& f : files) images += GL_FindImage(f.name.c_str(), type_of(f.name)) != nullptr;
        r_registering = false;
        // The next registration uses nothing: everything but the pictures goes.
        registration_sequence++;
        GL_PurgeStaleImages();
        state.PauseTiming();
        GL_ShutdownImageTable();
        GL_InitImageTable();
        state.ResumeTiming();
    }
    state.counters["files"] = static_cast<double>(files.size());
    state.counters["images"] = images;
    GL_ShutdownImageTable();
    GL_UnregisterImageVariables();
}
BENCHMARK(BM_RegisterSamplePictures)->Arg(0)->Arg(1)->ArgName("replacements")->Unit(benchmark::kMillisecond);

// An OpenGL context of Mesa's software driver without any window system
// (EGL on the surfaceless platform), with `kgl` resolved from it. Null when
// there is none; the reason is in *why.
bool start_llvmpipe(std::string* why) {
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    void* egl = dlopen("libEGL.so.1", RTLD_NOW | RTLD_LOCAL);
    if (!egl) return *why = "no libEGL.so.1", false;
    auto get_proc = reinterpret_cast<PFNEGLGETPROCADDRESSPROC>(dlsym(egl, "eglGetProcAddress"));
    if (!get_proc) return *why = "no eglGetProcAddress", false;
    auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(get_proc("eglGetPlatformDisplayEXT"));
    auto initialize = reinterpret_cast<PFNEGLINITIALIZEPROC>(get_proc("eglInitialize"));
    auto bind_api = reinterpret_cast<PFNEGLBINDAPIPROC>(get_proc("eglBindAPI"));
    auto choose = reinterpret_cast<PFNEGLCHOOSECONFIGPROC>(get_proc("eglChooseConfig"));
    auto create = reinterpret_cast<PFNEGLCREATECONTEXTPROC>(get_proc("eglCreateContext"));
    auto make_current = reinterpret_cast<PFNEGLMAKECURRENTPROC>(get_proc("eglMakeCurrent"));
    if (!get_display || !initialize || !bind_api || !choose || !create || !make_current)
        return *why = "EGL lacks the surfaceless platform calls", false;
    EGLDisplay display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
    EGLint major, minor;
    if (display == EGL_NO_DISPLAY || !initialize(display, &major, &minor)) return *why = "no surfaceless display", false;
    if (!bind_api(EGL_OPENGL_API)) return *why = "no desktop OpenGL through EGL", false;
    const EGLint attributes[] = {EGL_SURFACE_TYPE, EGL_PBUFFER_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
    EGLConfig config;
    EGLint count = 0;
    if (!choose(display, attributes, &config, 1, &count) || count < 1) return *why = "no OpenGL configuration", false;
    EGLContext context = create(display, config, EGL_NO_CONTEXT, nullptr);
    if (context == EGL_NO_CONTEXT || !make_current(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
        return *why = "no context without a surface", false;
#define RESOLVE(ret, name, params) kgl.name = reinterpret_cast<ret(*) params>(get_proc(#name));
    KGL_CORE_FUNCTIONS(RESOLVE)
#undef RESOLVE
    const char* renderer = reinterpret_cast<const char*>(kgl.glGetString(GL_RENDERER));
    if (!renderer) return *why = "the context answers no GL_RENDERER", false;
    *why = renderer;
    return true;
}

void BM_RegisterSamplePicturesLlvmpipe(benchmark::State& state) {
    start_core();
    const std::vector<picture_file>& files = sample_pictures();
    if (files.empty()) {
        state.SkipWithError("no sample data: build the tree first");
        return;
    }
    static std::string renderer;
    static bool have_context = start_llvmpipe(&renderer);
    if (!have_context) {
        state.SkipWithError(renderer.c_str());
        return;
    }
    glConfig = gl_config{};
    GLint max_size = 0;
    kgl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &max_size);
    glConfig.max_texture_size = max_size;
    glState = gl_state{};
    GL_RegisterImageVariables();
    GL_InitImageTable();
    GL_SetTextureBits();
    int images = 0;
    for (auto _ : state) {
        registration_sequence++;
        r_registering = true;
        images = 0;
        for (const picture_file& f : files) images += GL_FindImage(f.name.c_str(), type_of(f.name)) != nullptr;
        r_registering = false;
        registration_sequence++;
        GL_PurgeStaleImages();
        kgl.glFinish();  // the uploads are done when this returns
        state.PauseTiming();
        GL_ShutdownImageTable();
        GL_InitImageTable();
        state.ResumeTiming();
    }
    state.SetLabel(renderer);
    state.counters["images"] = images;
    GL_ShutdownImageTable();
    GL_UnregisterImageVariables();
}
BENCHMARK(BM_RegisterSamplePicturesLlvmpipe)->Unit(benchmark::kMillisecond);

// GL_Upload32 of one 512 x 512 RGBA wall: resampling is not needed, so this
// is the light table and the CPU mipmaps.
void BM_Upload512Wall(benchmark::State& state) {
    start_core();
    start_table();
    std::vector<uint8_t> rgba(512 * 512 * 4);
    for (size_t i = 0; i < rgba.size(); i++) rgba[i] = static_cast<uint8_t>(i * 7);
    int w, h;
    for (auto _ : state) GL_Upload32(rgba.data(), 512, 512, true, false, 3, &w, &h);
    GL_ShutdownImageTable();
    GL_UnregisterImageVariables();
}
BENCHMARK(BM_Upload512Wall)->Unit(benchmark::kMicrosecond);

}  // namespace
