#pragma once
// The stop request as the engine sees it: the process-wide request of the link layer, due for
// a context when its port's operation may be cut (link/stop_request.h).
#include "link/stop_request.h"

struct EngineContext;

bool StopDue(const EngineContext& ctx);
