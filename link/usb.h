#pragma once
// Whether a "COMn" port is a USB serial adapter (interface 00), read from sysfs.

// sysfsRoot is "/sys" in the program and a fixture tree in tests. 1 = USB serial port.
int IsUsbSerialPort(const char* portName, const char* sysfsRoot = "/sys");
