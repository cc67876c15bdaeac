// A minimal loose-file stand-in until the full search path lands: files are
// read from "basedir/<game or basekv>/name" only.
#include "filesystem/filesystem.h"

#include <cstdio>
#include <cstring>

#include "core/core.h"

// Every path here starts from this directory: FS_InitFilesystem fills it from two cvars, and loads
// and lookups read it through FS_Gamedir. While it is still empty, FS_Gamedir answers "./basekv",
// which is also what the default cvars produce.
static char fs_gamedir[MAX_OSPATH];

void FS_InitFilesystem() {
    const char* base = Cvar_Get("basedir", ".", CV_NOSET | CV_LOCAL_ONLY)->string;
    const char* game = Cvar_Get("game", "", CV_LATCH_GAME | CV_SERVERINFO | CV_LOCAL_ONLY)->string;
    Com_FormatBuf(fs_gamedir, sizeof fs_gamedir, "%s/%s", base, game[0] ? game : "basekv");
}

void FS_Shutdown() {}

const char* FS_Gamedir() { return fs_gamedir[0] ? fs_gamedir : "./basekv"; }

static bool name_is_safe(const char* name) {
    // The ".." test matches anywhere, so a harmless name like "a..b" is refused too.
    if (!name || !name[0] || name[0] == '/' || strstr(name, "..") || strchr(name, ':')) return false;
    for (const char* p = name; *p; p++)
        if ((unsigned char)*p < 32) return false;
    return true;
}

// Returns the length, or -1 with *buffer_out null. A null buffer_out only measures the file;
// otherwise the caller releases the buffer with FS_FreeFile.
int FS_LoadFile(const char* name, void** buffer_out, int) {
    if (buffer_out) *buffer_out = nullptr;
    if (!name_is_safe(name)) return -1;
    char path[MAX_OSPATH * 2];
    if (Com_FormatBuf(path, sizeof path, "%s/%s", FS_Gamedir(), name) >= (int)sizeof path) return -1;
    FILE* f = fopen(path, "rb");
    if (!f) return -1;
    fseek(f, 0, SEEK_END);
    long length = ftell(f);
    fseek(f, 0, SEEK_SET);
    if (length < 0) {
        fclose(f);
        return -1;
    }
    if (buffer_out) {
        // The extra byte holds a terminator outside the returned length, so an empty file yields 0
        // and a one-byte buffer.
        char* data = (char*)Z_TagMalloc(length + 1, TAG_FS_FILES);
        if ((long)fread(data, 1, length, f) != length) {
            Z_Free(data);
            fclose(f);
            return -1;
        }
        data[length] = 0;
        *buffer_out = data;
    }
    fclose(f);
    return (int)length;
}

void FS_FreeFile(void* buffer) {
    if (!buffer) Com_Error(ERROR_FATAL, "FS_FreeFile: NULL");
    Z_Free(buffer);
}

bool FS_LooseFileInGamedir(const char* name) {
    char path[MAX_OSPATH];
    Com_FormatBuf(path, sizeof path, "%s/%s", FS_Gamedir(), name);
    const char* found = Sys_FindFirst(path, 0, FIND_SUBDIR | FIND_HIDDEN | FIND_SYSTEM);
    // Ends the search on a miss too; afterwards found is only compared with null.
    Sys_FindClose();
    return found != nullptr;
}
