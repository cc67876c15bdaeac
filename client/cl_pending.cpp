// Temporary: replaced by the other client files when the branches merge.
// Each definition does the least that lets the branch link; no test relies
// on what they do.
#include "client/client.h"

// The server message parser's (cl_parse.cpp).
void CL_RegisterSounds() {}

// The view code's (level registration).
void CL_PrepRefresh() {}

// The connection's gender fix-up: nothing to fix here.
void CL_FixUpGender() {}

// The key system: no key is held.
bool Key_IsDown(int) { return false; }
int Key_AnyKeyDown() { return 0; }
