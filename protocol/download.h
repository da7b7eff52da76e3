#pragma once
// Moving agent programs into the receiver over the packet link. Both return 1 or 0.
#include <cstdint>

struct PacketState;

constexpr uint32_t kDownloadChunkSize = 1024;

// Asks the running detection agent for the checksum of its own image (address 0, imageLength
// bytes) and compares it with the checksum of the image we sent.
int VerifyDetectionAgent(PacketState& link, const uint8_t* image, uint32_t imageLength);

// Sends a flash driver image to the detection agent in chunks of at most 1024 bytes, each at
// its offset in the image, then starts it at address 0. The reply to the start comes from the
// started driver.
int DownloadAgentImage(PacketState& link, const uint8_t* image, uint32_t imageLength);
