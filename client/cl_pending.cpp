// Temporary: replaced by the other client files when the branches merge.
//
// Each definition does the least that lets the connection run: the server's
// messages are not parsed yet, no input is read and nothing is predicted.
#include "client/client.h"

void CL_ParseServerMessage(sizebuf*) {}
void CL_ParseClientinfo(int) {}
void CL_RegisterSounds() {}

void CL_InitInput() {}
void CL_RefreshCmd(int) {}
// Keeps the channel going: the reliable commands, and an empty packet at
// least every 100 ms.
void CL_SendCmd() {
    if (cls.state < ca_connected || cls.demoplayback) return;
    if (cls.netchan.got_reliable || cls.netchan.message.cursize ||
        static_cast<uint32_t>(curtime - cls.netchan.last_sent) > 100)
        Netchan_Transmit(&cls.netchan, 0, nullptr);
}
void CL_PredictMovement() {}

void CL_Precache_f() {}
void CL_Download_f() {}
