// Temporary: replaced by the other client files when the branches merge.
//
// The least the download code's tests need to link: each body does nothing,
// and no test relies on what it does.
#include "client/client.h"

// The server message parser's (cl_parse.cpp).
void CL_RegisterSounds() {}

// The view code's (level registration).
void CL_PrepRefresh() {}
