#include "engine/port_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/serial.h"

int PortMemoryPath(const char* devicePath, const char* xdgStateHome, const char* home, char* out,
                   size_t outSize) {
  if (devicePath == nullptr || *devicePath == '\0') return 0;
  char name[256];
  size_t n = strlen(devicePath);
  if (n >= sizeof name) return 0;
  for (size_t i = 0; i <= n; i++) name[i] = devicePath[i] == '/' ? '_' : devicePath[i];
  int len;
  if (xdgStateHome != nullptr && xdgStateHome[0] == '/')
    len = snprintf(out, outSize, "%s/varnflash/%s", xdgStateHome, name);
  else if (home != nullptr && home[0] == '/')
    len = snprintf(out, outSize, "%s/.local/state/varnflash/%s", home, name);
  else
    return 0;
  return len > 0 && static_cast<size_t>(len) < outSize ? 1 : 0;
}

int ParsePortMemory(const char* text, PortMemory* out) {
  long rate = 0, running = 0;
  char end = 0;
  if (sscanf(text, "%ld %ld%c", &rate, &running, &end) < 2 || rate <= 0 || rate > 4000000 ||
      (running != 0 && running != 1) || (end != 0 && end != '\n'))
    return 0;
  out->baudRate = static_cast<int32_t>(rate);
  out->running = static_cast<int32_t>(running);
  return 1;
}

namespace {

int PathOfPort(const char* portName, char* out, size_t outSize) {
  char device[1024];
  return PortDevicePath(portName, device, sizeof device) &&
         PortMemoryPath(device, getenv("XDG_STATE_HOME"), getenv("HOME"), out, outSize);
}

// mkdir -p of the directory part of path.
void MakeParents(const char* path) {
  char dir[1024];
  snprintf(dir, sizeof dir, "%s", path);
  for (char* p = dir + 1; *p; p++) {
    if (*p != '/') continue;
    *p = '\0';
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) return;
    *p = '/';
  }
}

}  // namespace

PortMemory RecallPort(const char* portName) {
  PortMemory memory{0, 0};
  char path[1024];
  if (!PathOfPort(portName, path, sizeof path)) return memory;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return memory;
  char text[64];
  ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return memory;
  text[n] = '\0';
  if (!ParsePortMemory(text, &memory)) memory = PortMemory{0, 0};
  return memory;
}

void RememberPort(const char* portName, const PortMemory& memory) {
  char path[1024], temporary[1100];
  if (!PathOfPort(portName, path, sizeof path)) return;
  MakeParents(path);
  snprintf(temporary, sizeof temporary, "%s.%d", path, static_cast<int>(getpid()));
  int fd = open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char text[64];
  int len = snprintf(text, sizeof text, "%d %d\n", memory.baudRate, memory.running);
  bool ok = write(fd, text, static_cast<size_t>(len)) == len;
  ok = close(fd) == 0 && ok;
  // Renamed into place whole, so that a run killed while writing leaves the old memory.
  if (!ok || rename(temporary, path) != 0) unlink(temporary);
}
