// Temporary: replaced when the branches merge.
// The console's drawing comes with the console itself; until then the
// screen's calls into it (declared in client/client.h) draw nothing.

void Con_CheckResize() {}
void Con_DrawConsole(float, bool) {}
void Con_DrawNotify() {}
void Con_ClearNotify() {}
