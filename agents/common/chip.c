#include "common/chip.h"

uint32_t IdentifyBaseband(int strict) {
  uint32_t rom20 = rd32(0x20000020), rom24;
  uint32_t code, known;
  if (rom20 == 0xE59F0010 && (rom24 = rd32(0x20000024)) != 0xE3A01001) {
    code = rd32(0x80010010) & 0xFF;
    known = code == (rom24 == 0xE3A01030 ? 0x35 : 0x36);
  } else if (rom20 == 0xE59F0014) {
    code = rd16(0x80010010) & 0xFF;
    known = code == 0x30;
  } else {
    code = rd16(0x80010020);
    known = code - 0x20 < 7 && ((0x6F >> (code - 0x20)) & 1);  /* 0x20-0x23, 0x25, 0x26 */
  }
  return (!strict || known) ? code : 0;
}

static void NORETURN jump_to_boot_rom(void) {
  ((void (*)(void))0x20000000)();
  for (;;) {}
}

/* The RF chip's part of a reset on chips 0x30, 0x35 and 0x36. */
static void reset_rf_chip(void) {
  for (int pass = 0; pass < 2; pass++) {
    for (int n = 0; n < 16; n++) (void)rd16(0x80020008);
    if (pass == 0) {
      wr16(0x80020004, 0x40);
      delay_turns(43750);
    }
  }
}

void ResetReceiver(uint32_t code, int driver) {
  uint32_t restart = 0x80010070;  /* restart pair: 0xCCC to this register, then 1 to ... */
  uint32_t restart2 = 0x80010074; /* ... this one */
  switch (code) {
    case 0x25:
      wr16(0xF0001014, 1);
      wr16(0xF000100C, 8);
      for (;;) {}
    case 0x26:
      for (int n = 0; n < 16; n++) (void)rd16(0x80040008);
      wr16(0x80040004, 0x40);
      break;
    case 0x30: {
      wr16(0x80010220, 0);
      wr32(0x800A002C, 0xC);
      wr32(0x800A0008, 0);
      wr16(0x80010208, (rd16(0x80010208) & ~0x70u) | 0x30);
      wr16(0x80010204, 3);
      uint32_t rfBit = rd16(0x80010000) & 0x40;
      if (rfBit) reset_rf_chip();
      uint32_t sel = (rd16(0x80010000) >> 8) & 3;
      wr16(0x80010208, sel ? 0x04 + 0x10 * sel : (rfBit ? 0 : 0x30));
      wr16(0x8001021C, 0);
      wr16(0x8002000C, driver ? 0x1A : 0);
      restart = 0x80010030;
      restart2 = 0x80010034;
      break;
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
      reset_rf_chip();
      uint32_t sel = (rd32(0x80010000) >> 4) & 3;
      uint32_t value = sel ? 0x02 + 0x10 * sel : 0;
      if (sel == 0 && code == 0x36 && driver) value = 2;
      wr32(0x80010048, value);
      wr32(0x80010058, 0);
      wr16(0x8002000C, 0x1A);
      if (code == 0x36) jump_to_boot_rom();
      restart = 0x8001003C;
      restart2 = 0x80010034;
      break;
    }
    default:  /* 0x20 to 0x23 and no known chip */
      wr16(0x80010014, 0);
      wr16(0x8001002C, 2);
      if (code == 0x20) jump_to_boot_rom();
      if (code == 0x21) wr32(0xE000000C, 0);
  }
  wr16(restart, 0xCCC);
  wr16(restart2, 1);
  for (;;) {}
}

/* Register blocks that the sequences reach, by their index in an operation. */
static const uint32_t kRegBlocks[] = REG_BLOCKS;

void run_reg_ops(const uint16_t *p, const uint8_t *params) {
  for (;;) {
    uint32_t w = *p++;
    uint32_t op = w >> 13;
    if (op == REG_OP_END) return;
    uint32_t a = kRegBlocks[(w >> 9) & 15] + ((w & 0x1FF) << 1);
    uint32_t v = *p++;
    if (op >= REG_OP_W32) v = v << 16 | *p++;
    switch (op) {
      case REG_OP_W16: wr16(a, v); break;
      case REG_OP_OR16: or16(a, v); break;
      case REG_OP_CLR16: wr16(a, rd16(a) & ~v); break;
      case REG_OP_PARAMS:
        for (uint32_t i = v >> 8; i < (v >> 8) + (v & 0xFF); i++) wr16(a, params[i]);
        break;
      case REG_OP_DELAY: delay_turns(v); break;
      case REG_OP_W32: wr32(a, v); break;
      default: or32(a, v); break;
    }
  }
}
