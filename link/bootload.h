#pragma once
// The two byte protocols that bring the first program into the receiver's RAM: the boot ROM
// download with echo and checksum, and the "S" protocol of the boot loader (and of the boot
// ROMs that speak it themselves). Return 1 for success and 0 for failure.
#include <cstdint>

#include "agents/common/protocol.h"

struct SerialState;

// Sum, modulo 2^32, of the image read as little-endian 32-bit words (a last partial word is
// taken with zero bytes after it).
uint32_t BootLoaderChecksum(const uint8_t* image, uint32_t length);

// Probes the boot ROM under the short read time-outs; an unanswered probe is a success with
// nothing sent. Otherwise sends the image with a byte-by-byte echo and checks its checksum.
int DownloadBootLoader(SerialState& port, const uint8_t* image, uint32_t length);

// The same, telling a failure before the boot ROM took the download from one inside it, which
// leaves the boot ROM waiting for the rest (FinishBootRomDownload).
enum BootLoaderOutcome { kBootLoaderDone, kBootLoaderRefused, kBootLoaderCut };
BootLoaderOutcome DownloadBootLoaderWithOutcome(SerialState& port, const uint8_t* image, uint32_t length);

// After kBootLoaderCut: feeds the boot ROM filler bytes while it echoes them, so that it ends
// its download and listens for the probe again.
void FinishBootRomDownload(SerialState& port);

// Sends a program with the "S" protocol, switching the link to 115200 baud first when the
// job's baud rate is 115200 or more; entry address 0; ends with the program's ACK.
int SendProgramToLoader(SerialState& port, const uint8_t* image, uint32_t length,
                        int32_t jobBaudRate);
