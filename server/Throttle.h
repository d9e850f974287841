#pragma once

// The speed limits moved to the transport; the desktop's settings still
// reach the process-wide bucket by this name.
#include "server/http/Throttle.h"
