// USB serial adapters in the sysfs device tree: the interface a port sits on, and the
// adapter's latency timer.
#include "link/usb.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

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

// The sysfs root and the class entry of the tty behind devicePath ("<root>/class/tty/<tty>"),
// both resolved. 0 when either is missing.
int TtyClassEntry(const char* devicePath, const char* sysfsRoot, char root[PATH_MAX],
                  char entry[PATH_MAX]) {
  char resolved[PATH_MAX];
  if (devicePath == nullptr || sysfsRoot == nullptr || realpath(devicePath, resolved) == nullptr ||
      realpath(sysfsRoot, root) == nullptr)
    return 0;
  const char* ttyName = strrchr(resolved, '/');
  ttyName = ttyName ? ttyName + 1 : resolved;
  if (*ttyName == '\0') return 0;
  int n = snprintf(entry, PATH_MAX, "%s/class/tty/%s", root, ttyName);
  return n > 0 && n < PATH_MAX ? 1 : 0;
}

// The interface number ("00", "01", ...) of the USB interface the tty behind devicePath sits
// on: the first directory above the tty's device that names one, never above the sysfs root.
// 0 when there is none (not a USB device).
int UsbInterfaceOf(const char* devicePath, const char* sysfsRoot, char* number, size_t size) {
  char root[PATH_MAX];
  char entry[PATH_MAX];
  char classLink[PATH_MAX + 8];
  char dir[PATH_MAX];
  if (!TtyClassEntry(devicePath, sysfsRoot, root, entry)) return 0;
  snprintf(classLink, sizeof classLink, "%s/device", entry);
  if (realpath(classLink, dir) == nullptr) return 0;
  size_t rootLen = strlen(root);
  for (;;) {
    if (strncmp(dir, root, rootLen) != 0 || strlen(dir) <= rootLen) return 0;
    char attr[PATH_MAX + 32];
    snprintf(attr, sizeof attr, "%s/bInterfaceNumber", dir);
    if (ReadAttribute(attr, number, size)) return 1;
    char* slash = strrchr(dir, '/');
    if (slash == nullptr || slash == dir) return 0;
    *slash = '\0';
  }
}

}  // namespace

int IsUsbSerialPort(const char* portName, const char* sysfsRoot) {
  char device[PATH_MAX];
  char number[16];
  if (!PortDevicePath(portName, device, sizeof device) ||
      !UsbInterfaceOf(device, sysfsRoot, number, sizeof number))
    return 0;
  return strcmp(number, "00") == 0 ? 1 : 0;
}

int IsUsbTty(const char* devicePath, const char* sysfsRoot) {
  char number[16];
  return UsbInterfaceOf(devicePath, sysfsRoot, number, sizeof number);
}

int UsbLatencyTimerPath(const char* devicePath, const char* sysfsRoot, char* out, size_t outSize) {
  char root[PATH_MAX];
  char entry[PATH_MAX];
  if (!IsUsbTty(devicePath, sysfsRoot) || !TtyClassEntry(devicePath, sysfsRoot, root, entry))
    return 0;
  int n = snprintf(out, outSize, "%s/device/latency_timer", entry);
  if (n <= 0 || static_cast<size_t>(n) >= outSize) return 0;
  return access(out, F_OK) == 0 ? 1 : 0;
}

int SetLatencyTimer(const char* path, uint32_t ms, uint32_t* previous) {
  char text[16];
  if (!ReadAttribute(path, text, sizeof text)) return 0;
  char* end = nullptr;
  unsigned long found = strtoul(text, &end, 10);
  if (end == text || *end != '\0' || found > 255) return 0;
  if (previous) *previous = static_cast<uint32_t>(found);
  if (found == ms) return 1;
  FILE* f = fopen(path, "w");
  if (f == nullptr) return 0;
  bool ok = fprintf(f, "%u\n", ms) > 0;
  ok = fclose(f) == 0 && ok;  // sysfs reports a refused value when the write is flushed
  return ok ? 1 : 0;
}
