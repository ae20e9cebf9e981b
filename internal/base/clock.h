// Transitional include: the clock is base/time_source.h (and, as before,
// the context it waits with).
#pragma once

#include "base/context.h"
#include "base/time_source.h"
