// The virtual filesystem: game directories, search paths, file handles.
#pragma once

#include <cstdint>

void FS_InitFilesystem();
void FS_Shutdown();
const char* FS_Gamedir();  // "basedir/basekv" or the mod's directory
// Loads a whole file (zone tag FS_Files, terminated by an extra zero byte);
// returns the length or -1. A null buffer_out only tests for the file.
int FS_LoadFile(const char* name, void** buffer_out, int flags = 0);
void FS_FreeFile(void* buffer);
// True when the name is a loose regular file in the current game directory.
bool FS_LooseFileInGamedir(const char* name);
