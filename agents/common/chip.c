#include "common/chip.h"

uint32_t IdentifyBaseband(int strict) {
  uint32_t rom20 = rd32(0x20000020);
  if (rom20 == 0xE59F0010) {
    uint32_t rom24 = rd32(0x20000024);
    if (rom24 != 0xE3A01001) {
      uint32_t code = rd32(0x80010010) & 0xFF;
      uint32_t want = rom24 == 0xE3A01030 ? 0x35 : 0x36;
      return (!strict || code == want) ? code : 0;
    }
  } else if (rom20 == 0xE59F0014) {
    uint32_t code = rd16(0x80010010) & 0xFF;
    return (!strict || code == 0x30) ? code : 0;
  }
  uint32_t code = rd16(0x80010020);
  if (!strict) return code;
  switch (code) {
    case 0x20: case 0x21: case 0x22: case 0x23: case 0x25: case 0x26: return code;
    default: return 0;
  }
}

static void NORETURN restart_pair(uint32_t x, uint32_t y) {
  wr16(x, 0xCCC);
  wr16(y, 1);
  for (;;) {}
}

static void NORETURN jump_to_boot_rom(void) {
  ((void (*)(void))0x20000000)();
  for (;;) {}
}

static void read16_times(uint32_t a, int n) {
  while (n--) (void)rd16(a);
}

void ResetReceiver(uint32_t code, int driver) {
  switch (code) {
    case 0x20:
      wr16(0x80010014, 0);
      wr16(0x8001002C, 2);
      jump_to_boot_rom();
    case 0x21:
      wr16(0x80010014, 0);
      wr16(0x8001002C, 2);
      wr32(0xE000000C, 0);
      restart_pair(0x80010070, 0x80010074);
    case 0x25:
      wr16(0xF0001014, 1);
      wr16(0xF000100C, 8);
      for (;;) {}
    case 0x26:
      read16_times(0x80040008, 16);
      wr16(0x80040004, 0x40);
      restart_pair(0x80010070, 0x80010074);
    case 0x30: {
      wr16(0x80010220, 0);
      wr32(0x800A002C, 0xC);
      wr32(0x800A0008, 0);
      wr16(0x80010208, (rd16(0x80010208) & ~0x70u) | 0x30);
      wr16(0x80010204, 3);
      uint32_t rfBit = rd16(0x80010000) & 0x40;
      if (rfBit) {
        read16_times(0x80020008, 16);
        wr16(0x80020004, 0x40);
        delay_turns(43750);
        read16_times(0x80020008, 16);
      }
      uint32_t sel = (rd16(0x80010000) >> 8) & 3;
      wr16(0x80010208, sel ? 0x04 + 0x10 * sel : (rfBit ? 0 : 0x30));
      wr16(0x8001021C, 0);
      wr16(0x8002000C, driver ? 0x1A : 0);
      restart_pair(0x80010030, 0x80010034);
    }
    case 0x35:
    case 0x36: {
      wr32(0x8001005C, 0);
      wr32(0x800A002C, 3);
      wr32(0x800A0008, 0);
      uint32_t clk = rd32(0x80010048) & ~0x70u;
      if (!(code == 0x36 && driver)) clk |= 0x30;
      wr32(0x80010048, clk);
      wr32(0x80010044, 3);
      read16_times(0x80020008, 16);
      wr16(0x80020004, 0x40);
      delay_turns(43750);
      read16_times(0x80020008, 16);
      uint32_t sel = (rd32(0x80010000) >> 4) & 3;
      uint32_t value = sel ? 0x02 + 0x10 * sel : 0;
      if (sel == 0 && code == 0x36 && driver) value = 2;
      wr32(0x80010048, value);
      wr32(0x80010058, 0);
      wr16(0x8002000C, 0x1A);
      if (code == 0x36) jump_to_boot_rom();
      restart_pair(0x8001003C, 0x80010034);
    }
    default:  /* 0x22, 0x23 and no known chip */
      wr16(0x80010014, 0);
      wr16(0x8001002C, 2);
      restart_pair(0x80010070, 0x80010074);
  }
}
