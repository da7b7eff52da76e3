#pragma once
// USB serial adapters, read from sysfs: whether a "COMn" port is one (interface 00), and the
// adapter's latency timer, which decides how long it holds received bytes before passing them on.
#include <cstddef>
#include <cstdint>

// sysfsRoot is "/sys" in the program and a fixture tree in tests. 1 = USB serial port.
int IsUsbSerialPort(const char* portName, const char* sysfsRoot = "/sys");

// Whether the terminal device at devicePath (links followed) sits on a USB device, on any
// interface. 1 or 0.
int IsUsbTty(const char* devicePath, const char* sysfsRoot = "/sys");

// The latency timer attribute of the adapter behind the terminal device at devicePath
// (<sysfsRoot>/class/tty/<tty>/device/latency_timer, as FTDI adapters have it). Returns 1 with
// the path in out when the tty sits on a USB device and the attribute exists, else 0.
int UsbLatencyTimerPath(const char* devicePath, const char* sysfsRoot, char* out, size_t outSize);

// Reads a latency timer attribute (milliseconds) into *previous and writes ms to it when it
// holds another value. 1 when the timer now holds ms, 0 when it cannot be read or written.
int SetLatencyTimer(const char* path, uint32_t ms, uint32_t* previous);
