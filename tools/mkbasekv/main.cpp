// mkbasekv: builds the sample data set and writes it as one pack file.
//
//   mkbasekv [--maps DIR] [--loose DIR] [--preview DIR] OUTPUT.pak
//
// --maps DIR     compile every DIR/*.map into maps/<name>.bsp (when the map
//                compiler is built in)
// --loose DIR    also write every member as a loose file below DIR
// --preview DIR  write each 8-bit picture as an enlarged PNG below DIR, for
//                looking at the pictures with any image viewer
#include "mkbasekv.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#ifdef MKBASEKV_HAVE_MAPC
#include "tools/mapc/mapc.h"
#endif

namespace fs = std::filesystem;

namespace {

void Write_File(const fs::path& path, const kv_bytes& data) {
    std::error_code ec;
    if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
    // Written beside the target and renamed, so a failed run never leaves a
    // half-written file where the engine would find it.
    fs::path temp = path;
    temp += ".tmp";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
        if (!out) KV_Fatal("cannot write %s", temp.string().c_str());
    }
    fs::rename(temp, path, ec);
    if (ec) KV_Fatal("cannot rename %s: %s", temp.string().c_str(), ec.message().c_str());
}

void Compile_Maps(kv_output& out, const fs::path& dir) {
    std::vector<fs::path> sources;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return;  // no map descriptions in this tree
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.is_regular_file() && entry.path().extension() == ".map") sources.push_back(entry.path());
    if (ec) KV_Fatal("cannot list %s: %s", dir.string().c_str(), ec.message().c_str());
    std::sort(sources.begin(), sources.end());
#ifdef MKBASEKV_HAVE_MAPC
    for (const fs::path& src : sources) {
        std::ifstream in(src, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) KV_Fatal("cannot read %s", src.string().c_str());
        std::vector<uint8_t> bsp;
        std::string error;
        std::string name = src.filename().string();
        if (!mapc_compile(text, name, bsp, error)) KV_Fatal("%s", error.c_str());
        KV_AddFile(out, "maps/" + src.stem().string() + ".bsp", std::move(bsp));
    }
#else
    (void)out;
    if (!sources.empty())
        std::fprintf(stderr, "mkbasekv: built without the map compiler; %zu map descriptions skipped\n",
                     sources.size());
#endif
}

// Decodes one of our own PCX files (already checked) for the preview.
kv_picture Decode_Own_PCX(const kv_bytes& b) {
    kv_picture p = Pic_New((b[8] | b[9] << 8) + 1, (b[10] | b[11] << 8) + 1, 0);
    size_t pos = 128, i = 0;
    while (i < p.pixels.size()) {
        uint8_t c = b[pos++];
        int run = 1;
        if (c >= 0xC0) {
            run = c & 0x3F;
            c = b[pos++];
        }
        while (run-- > 0 && i < p.pixels.size()) p.pixels[i++] = c;
    }
    return p;
}

void Write_Previews(const kv_output& out, const fs::path& dir) {
    for (const kv_file& f : out.files) {
        if (f.name.size() < 4 || f.name.compare(f.name.size() - 4, 4, ".pcx") != 0) continue;
        kv_picture p = Decode_Own_PCX(f.data);
        int scale = std::clamp(256 / std::max(p.width, p.height), 1, 4);
        std::vector<uint8_t> src = Pic_ToRGBA(p), big;
        for (int y = 0; y < p.height * scale; y++)
            for (int x = 0; x < p.width * scale; x++) {
                const uint8_t* px = &src[(size_t(y / scale) * size_t(p.width) + size_t(x / scale)) * 4];
                // Transparent pixels show as a checkerboard.
                bool light = ((x / 4) + (y / 4)) & 1;
                for (int c = 0; c < 3; c++) big.push_back(px[3] ? px[c] : uint8_t(light ? 200 : 150));
                big.push_back(255);
            }
        fs::path target = dir / f.name;
        target.replace_extension(".png");
        Write_File(target, PNG_Encode(p.width * scale, p.height * scale, big));
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string maps_dir, loose_dir, preview_dir, output;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) KV_Fatal("%s needs a directory", arg.c_str());
            return argv[++i];
        };
        if (arg == "--maps") maps_dir = value();
        else if (arg == "--loose") loose_dir = value();
        else if (arg == "--preview") preview_dir = value();
        else if (!arg.empty() && arg[0] == '-') KV_Fatal("unknown option %s", arg.c_str());
        else if (output.empty()) output = arg;
        else KV_Fatal("more than one output file given");
    }
    if (output.empty()) {
        std::fprintf(stderr, "usage: mkbasekv [--maps DIR] [--loose DIR] [--preview DIR] OUTPUT.pak\n");
        return 2;
    }

    kv_output out;
    Palette_Generate(out);
    Pictures_Generate(out);
    Textures_Generate(out);
    Models_Generate(out);
    Sounds_Generate(out);
    Configs_Generate(out);
    if (!maps_dir.empty()) Compile_Maps(out, maps_dir);

    std::string error = Check_Set(out.files);
    if (!error.empty()) KV_Fatal("check failed: %s", error.c_str());

    kv_bytes pack = Pack_Build(out.files);
    Write_File(output, pack);
    if (!loose_dir.empty())
        for (const kv_file& f : out.files) Write_File(fs::path(loose_dir) / f.name, f.data);
    if (!preview_dir.empty()) Write_Previews(out, preview_dir);
    std::printf("mkbasekv: %zu files, %zu bytes in %s\n", out.files.size(), pack.size(), output.c_str());
    return 0;
}
