// Whether a port sits on interface 0 of a USB device, read from the sysfs device tree.
#include "link/usb.h"

#include <limits.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>

#include "link/serial.h"

namespace {

// Reads a small sysfs attribute; trailing white space removed. 0 when unreadable.
int ReadAttribute(const char* path, char* out, size_t size) {
  FILE* f = fopen(path, "r");
  if (f == nullptr) return 0;
  size_t n = fread(out, 1, size - 1, f);
  fclose(f);
  while (n > 0 && (out[n - 1] == '\n' || out[n - 1] == ' ' || out[n - 1] == '\r')) n--;
  out[n] = '\0';
  return 1;
}

}  // namespace

int IsUsbSerialPort(const char* portName, const char* sysfsRoot) {
  char device[PATH_MAX];
  char resolved[PATH_MAX];
  if (sysfsRoot == nullptr || !PortDevicePath(portName, device, sizeof device) ||
      realpath(device, resolved) == nullptr)
    return 0;
  const char* ttyName = strrchr(resolved, '/');
  ttyName = ttyName ? ttyName + 1 : resolved;
  if (*ttyName == '\0') return 0;

  char root[PATH_MAX];
  char classLink[PATH_MAX];
  char dir[PATH_MAX];
  if (realpath(sysfsRoot, root) == nullptr) return 0;
  int n = snprintf(classLink, sizeof classLink, "%s/class/tty/%s/device", root, ttyName);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof classLink || realpath(classLink, dir) == nullptr)
    return 0;

  // Walk up from the tty's device to the first directory that names a USB interface,
  // never above the sysfs root.
  size_t rootLen = strlen(root);
  for (;;) {
    if (strncmp(dir, root, rootLen) != 0 || strlen(dir) <= rootLen) return 0;
    char attr[PATH_MAX + 32];
    snprintf(attr, sizeof attr, "%s/bInterfaceNumber", dir);
    char number[16];
    if (ReadAttribute(attr, number, sizeof number)) return strcmp(number, "00") == 0 ? 1 : 0;
    char* slash = strrchr(dir, '/');
    if (slash == nullptr || slash == dir) return 0;
    *slash = '\0';
  }
}
