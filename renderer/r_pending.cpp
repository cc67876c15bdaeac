// Temporary: replaced by the other renderer file when the branches merge.
#include "renderer/r_local.h"

gl_config glConfig;
gl_state glState;
