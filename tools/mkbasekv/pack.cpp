// The "PACK" archive: a 12-byte header, the member data, then a directory of
// 64-byte entries (56-byte name, offset, length).
#include "mkbasekv.h"

#include <algorithm>

kv_bytes Pack_Build(std::vector<kv_file> files) {
    std::sort(files.begin(), files.end(), [](const kv_file& a, const kv_file& b) { return a.name < b.name; });
    for (size_t i = 1; i < files.size(); i++)
        if (files[i].name == files[i - 1].name) KV_Fatal("pack member '%s' given twice", files[i].name.c_str());
    kv_bytes b;
    Put_Tag(b, "PACK");
    Put_U32(b, 0);  // directory offset, patched below
    Put_U32(b, 0);  // directory length
    std::vector<uint32_t> offsets;
    for (const kv_file& f : files) {
        if (f.name.empty() || f.name.size() > PACK_NAME_MAX)
            KV_Fatal("pack member name '%s' is empty or longer than %zu characters", f.name.c_str(), PACK_NAME_MAX);
        if (b.size() + f.data.size() > 0x7FFFFFFFu) KV_Fatal("pack grows beyond 2 GiB");
        offsets.push_back(uint32_t(b.size()));
        b.insert(b.end(), f.data.begin(), f.data.end());
        while (b.size() & 3) b.push_back(0);  // members start 4-byte aligned
    }
    const uint32_t dir_offset = uint32_t(b.size());
    for (size_t i = 0; i < files.size(); i++) {
        Put_Name(b, files[i].name, 56);
        Put_U32(b, offsets[i]);
        Put_U32(b, uint32_t(files[i].data.size()));
    }
    Patch_I32(b, 4, int32_t(dir_offset));
    Patch_I32(b, 8, int32_t(files.size() * 64));
    return b;
}
