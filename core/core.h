// The core's public header: what every other folder may use.
#pragma once

#include "core/common.h"
#include "core/zone.h"
#include "core/cmd.h"
#include "core/cvar.h"
#include "core/shared.h"
