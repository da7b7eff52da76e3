#include <cstring>

#include "engine/engine.h"

int GetEngineVersion(char* out) {
  memcpy(out, "2.21", 5);
  return 0;
}
