// The checked map-file view and the map-file writer.
#include "world/bsp_file.h"

// Validates a map file held in memory, counts the records in its lumps and builds such files from
// lump contents. BSP_Open fills a view that BSP_LumpCount and the header's accessors then read;
// view.data is set only on success, so a failed open leaves it null. BSP_WriteFile lays out the
// same header and directory in reverse.
bsp_open_result BSP_Open(const uint8_t* data, size_t length, bsp_view& view, int* bad_lump) {
    view = bsp_view{};
    if (!data || length < size_t(BSP_HEADER_SIZE)) return BSP_SHORT;
    bsp_header header;
    std::memcpy(&header, data, sizeof header);
    view.version = header.version;
    if (header.version != BSP_VERSION) return BSP_BAD_VERSION;
    for (int i = 0; i < BSP_NUM_LUMPS; i++) {
        const bsp_lump& l = header.lumps[i];
        if (i == LUMP_UNUSED16) {
            // Never read: an empty range so nobody can reach through it.
            view.lumps[i] = bsp_lump{0, 0};
            continue;
        }
        // 64-bit sum: offset and length near INT32_MAX must not wrap.
        if (l.fileofs < 0 || l.filelen < 0 || uint64_t(l.fileofs) + uint64_t(l.filelen) > uint64_t(length)) {
            if (bad_lump) *bad_lump = i;
            view.lumps[i] = l;
            return BSP_BAD_LUMP;
        }
        view.lumps[i] = l;
    }
    view.data = data;
    view.length = length;
    return BSP_OK;
}

// An empty lump gives 0. With 20-byte records, 40 bytes give 2 and 41 give -1, as does a bad lump
// index.
int BSP_LumpCount(const bsp_view& view, int lump, size_t record_size) {
    if (lump < 0 || lump >= BSP_NUM_LUMPS || record_size == 0) return -1;
    size_t len = size_t(view.lumps[lump].filelen);
    if (len % record_size) return -1;
    return int(len / record_size);
}

std::vector<uint8_t> BSP_WriteFile(const bsp_lumps& lumps) {
    std::vector<uint8_t> out(BSP_HEADER_SIZE, 0);
    bsp_header header{};
    std::memcpy(header.ident, "KBSP", 4);
    header.version = BSP_VERSION;
    for (int i = 0; i < BSP_NUM_LUMPS; i++) {
        const std::vector<uint8_t>& l = lumps.lump[i];
        // Padding is left out of filelen: 5 bytes at 160 put the next lump at 168.
        header.lumps[i].fileofs = int32_t(out.size());
        header.lumps[i].filelen = int32_t(l.size());
        out.insert(out.end(), l.begin(), l.end());
        while (out.size() % 4) out.push_back(0);
    }
    std::memcpy(out.data(), &header, sizeof header);
    return out;
}
