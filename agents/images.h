#pragma once
// The target programs, built for the receiver's ARM7 and carried by the host as byte arrays.
#include <cstdint>

extern const uint8_t kBootLoaderImage[];
extern const uint32_t kBootLoaderImageSize;
extern const uint8_t kDetectionAgentImage[];
extern const uint32_t kDetectionAgentImageSize;
extern const uint8_t kGenericImage[];      // generic.bin: AMD-kind flash driver
extern const uint32_t kGenericImageSize;
extern const uint8_t kGenericaImage[];     // generica.bin: Intel-kind flash driver
extern const uint32_t kGenericaImageSize;
