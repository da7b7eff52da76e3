#include "engine/stop.h"

#include "engine/context.h"

bool StopDue(const EngineContext& ctx) { return StopDue(ctx.serial); }
