/* What the detection agent and the flash drivers share about the receiver: the baseband
 * chip code and the per-chip reset sequence. */
#ifndef AGENTS_COMMON_CHIP_H
#define AGENTS_COMMON_CHIP_H
#include <stdint.h>
#include "common/arm.h"

/* Baseband chip code from the boot ROM words and the chip registers. With `strict`, a value
 * that is not one of the known codes gives 0. */
uint32_t IdentifyBaseband(int strict);

/* Restarts the receiver the way its chip needs. `code` 0 means no chip is known; `driver`
 * selects the flash drivers' variant of the sequence. */
void ResetReceiver(uint32_t code, int driver) NORETURN;
#endif
