// Temporary: replaced by the other client files when the branches merge.
//
// The connection and key calls the other client files make, each doing the
// least their tests need to link and run.
#include <cstring>
#include <type_traits>

#include "client/client.h"
#include "filesystem/filesystem.h"

static_assert(std::is_trivially_copyable_v<client_state>);

void CL_ClearState() {
    memset(&cl, 0, sizeof cl);
    memset(cl_entities, 0, sizeof cl_entities);
    cl.maxclients = MAX_CLIENTS;
    SZ_Clear(&cls.netchan.message);
}

void CL_Disconnect() {
    if (cls.state <= ca_disconnected) return;
    CL_ClearState();
    cls.state = ca_disconnected;
    cls.servername[0] = 0;
}

void CL_Reconnect_f() {
    if (!cls.lastservername[0]) {
        Com_Print("No server to reconnect to.\n");
        return;
    }
    cls.connect_time = -99999;
    cls.state = ca_connecting;
    Com_Print("reconnecting...\n");
    Com_StrCopy(cls.servername, cls.lastservername, sizeof cls.servername);
}

void CL_RestartFilesystem(bool) { FS_Restart(); }

// The connection's gender fix-up: nothing to fix here.
void CL_FixUpGender() {}

// The key system: no key is held.
bool Key_IsDown(int) { return false; }
int Key_AnyKeyDown() { return 0; }
