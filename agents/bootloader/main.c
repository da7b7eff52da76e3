/* Boot loader for receivers whose boot ROM takes only one small program: gives them the "S"
 * download protocol that the other boot ROMs speak. */
#include "common/arm.h"
#include "common/protocol.h"

#define UART_DIV 0xE0005000u
#define UART_TX 0xE0005004u
#define UART_RX 0xE0005008u
#define UART_MODE 0xE000500Cu
#define UART_STATUS 0xE0005014u
#define MAX_PROGRAM 0x3E00u /* RAM from 0x60000000 up to the loader's copy at 0x60003E00 */

/* Registers as 16-bit words from a few bases, so the code reaches them by small offsets. */
#define R16(base, offset) (((volatile uint16_t *)(base))[(offset) / 2])

static uint32_t get_byte(void) {
  while (!(R16(UART_STATUS, 0) & 1)) {}
  return R16(UART_RX, 0) & 0xFF;
}

static uint32_t get_be32(void) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = (v << 8) | get_byte();
  return v;
}

static void set_divisor(uint32_t divisor) {
  R16(UART_DIV, 0) = divisor;
  R16(UART_DIV, 0xC) = 0x589;
}

void loader_main(void) __attribute__((noreturn, used));
void loader_main(void) {
  volatile uint16_t *clock = reg_block16(0xF0001000);  /* 0x14: key register */
  clock[0x14 / 2] = 1; clock[0xC / 2] = 4;
  clock[0x14 / 2] = 1; clock[0] = 0x23D2;
  clock[0x14 / 2] = 1; clock[0] = 0x21D2;
  while (!(clock[0] & 0x8000)) {}
  clock[0x14 / 2] = 1; clock[0] = 0x20D2;
  clock[0x14 / 2] = 1; clock[4 / 2] = 0;
  volatile uint16_t *pins = reg_block16(0xE0000060);
  pins[0x20 / 2] |= 0x65;
  pins[0] |= 0x65;
  volatile uint16_t *bus = reg_block16(0xE0002000);
  bus[0] = 0xA; bus[0x4 / 2] = 0xF; bus[0x8 / 2] = 0xA; bus[0xC / 2] = 0xA;
  volatile uint16_t *gpio = reg_block16(0xF0002C00);
  gpio[2] |= 0x800; gpio[0] |= 0x800;
  gpio[6] |= 0x18;
  gpio[2] |= 0x90; gpio[0] |= 0x90;
  volatile uint16_t *wait = reg_block16(0xF0001800);
  wait[0] = 6; wait[0x4 / 2] = 6; wait[0x8 / 2] = 6; wait[0xC / 2] = 0;

  set_divisor(0x30);  /* 38400 baud */
  while (R16(UART_STATUS, 0) & 0x200) {}
  R16(UART_TX, 0) = BOOT_ACK;

  for (;;) {
    if (get_byte() != BOOT_LOADER_COMMAND) continue;
    uint32_t command = get_byte();
    if (command == BOOT_LOADER_TO_115200) {
      set_divisor(0x10);  /* 115200 baud */
    } else if (command == BOOT_LOADER_DOWNLOAD) {
      /* Programs go below the loader's own copy. A longer one is taken off the line but
       * neither stored over the running loader and its stack nor started. */
      uint8_t *store = (uint8_t *)0x60000000;
      uint32_t n = get_be32();
      for (uint32_t i = 0; i < n; i++) {
        uint32_t b = get_byte();
        if (i < MAX_PROGRAM) store[i] = (uint8_t)b;
      }
      uint32_t entry = get_be32();
      if (n > MAX_PROGRAM) continue;
      or16(0xF0000C00, 1);  /* RAM at 0x60000000 now also answers at address 0 */
      ((void (*)(void))entry)();
    }
  }
}
