// Temporary: replaced by the other renderer file when the branches merge.
// The image code's entry points that the renderer's start-up calls, each
// doing the least that links.
#include <cstdint>

#include "renderer/r_local.h"

uint32_t d_8to24table[256];

void GL_RegisterImageVariables() {}
void GL_UnregisterImageVariables() {}
void GL_InitImageTable() {}
void GL_ShutdownImageTable() {}
void GL_PurgeStaleImages() {}
void GL_SetTextureMode(const char*) {}
void GL_SetTextureBits() {}
void GL_SetAnisotropy(float) {}
void GL_BindTexture(int) {}
void GL_BindOnUnit(int, int) {}
void GL_SelectUnit(int) {}
void GL_SetTexEnv(GLenum) {}
