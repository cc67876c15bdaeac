// Hands the core its calls into the server.
#include "core/common.h"
#include "host/host.h"
#include "server/server.h"

static void server_shutdown(const char* final_message, bool reconnect) { SV_Shutdown(final_message, reconnect); }

void Host_InstallServer() {
    host.server_init = SV_Init;
    host.server_frame = SV_Frame;
    host.server_shutdown = server_shutdown;
}
