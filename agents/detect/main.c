/* Detection agent: answers the host's questions about the receiver (baseband and RF chip,
 * configuration words, bus width, flash ids), moves the link to the job's baud rate, and
 * receives and starts the flash driver. Polled serial port, interrupts masked. */
#include "common/arm.h"
#include "common/chip.h"

#define ACK 0x06
#define NAK 0x15

static uint32_t chip;          /* baseband chip code */
static uint32_t busWidth;      /* last answer of command 2 */
static uint32_t flashBase;     /* command 4 */
static uint16_t extCodes[4];   /* device codes 2 and 3 of the low chip, then of the high chip */
static uint8_t clockParams[8]; /* commands 64, 68, 92 */
static uint8_t packet[1032];   /* 2 length bytes, up to 1029 bytes of payload and checksum */

void jump_to(uint32_t entry) NORETURN;

/* ---- serial port: the second kind on chip 0x25, the first kind on all others ---- */

static int second_kind(void) { return chip == 0x25; }

static uint32_t rx_ready(void) {
  return second_kind() ? (rd16(0xE0005014) & 1) : (rd16(0x80030002) & 0x10);
}

static uint32_t get_byte(void) {
  while (!rx_ready()) {}
  return (second_kind() ? rd16(0xE0005008) : rd16(0x80030006)) & 0xFF;
}

static void put_byte(uint32_t b) {
  if (second_kind()) {
    while (rd16(0xE0005014) & 0x200) {}
    wr16(0xE0005004, b);
  } else {
    while (rd16(0x80030002) & 0x40) {}
    wr16(0x80030004, b);
  }
}

static void port_setup(void) {
  if (second_kind()) {
    wr16(0xE000500C, rd16(0xE000500C) & ~0x180u);
    or16(0xE000500C, 0x180);
  } else {
    wr16(0x80030000, 0xD0);
    or16(0x80030000, 0x8000);
    wr16(0x80030000, rd16(0x80030000) & ~0x8000u);
  }
}

/* After a rejected request, drop whatever is still arriving of it: wait until the line has
 * been quiet for a while, so that its remaining bytes are not taken for the next request. */
static void drain_line(void) {
  for (uint32_t quiet = 0; quiet < 200000; quiet++) {
    if (rx_ready()) {
      (void)get_byte();
      quiet = 0;
    }
  }
}

/* Receives one request into `packet`; returns its payload length, or -1 when it was
 * rejected (NAK sent). */
static int receive_request(void) {
  uint32_t length = get_byte() << 8;
  length |= get_byte();
  if (length == 0 || length + 3 > sizeof packet) {
    put_byte(NAK);
    drain_line();
    return -1;
  }
  uint32_t sum = (length >> 8) + length;
  for (uint32_t i = 0; i <= length; i++) {
    uint32_t b = get_byte();
    packet[2 + i] = (uint8_t)b;
    sum += b;
  }
  if ((sum & 0xFF) != 0) {
    put_byte(NAK);
    drain_line();
    return -1;
  }
  put_byte(ACK);
  return (int)length;
}

/* Sends reply payload p[0..n-1] as a frame, then takes the host's answer, whatever it is. */
static void send_reply(const uint8_t *p, uint32_t n) {
  uint32_t sum = (n >> 8) + n;
  put_byte(n >> 8);
  put_byte(n);
  for (uint32_t i = 0; i < n; i++) {
    put_byte(p[i]);
    sum += p[i];
  }
  put_byte((0x100 - (sum & 0xFF)) & 0xFF);
  (void)get_byte();
}

/* ---- commands ---- */

static uint32_t bus_width(void) {
  static const uint8_t byWidthBits[4] = {8, 16, 32, 0};
  switch (chip) {
    case 0x20: case 0x22: case 0x23: return byWidthBits[(rd16(0x8001001C) >> 2) & 3];
    case 0x21: {
      uint32_t bits = (rd16(0x8001001C) >> 5) & 3;
      return bits == 0 ? 8 : bits == 1 ? 16 : 0;
    }
    case 0x30: {
      uint32_t bits = (rd16(0x80010000) >> 2) & 3;
      return bits == 1 ? 16 : bits == 2 ? 32 : 0;
    }
    case 0x36: return (rd16(0x80090000) & 0x20) ? 16 : 8;
    default: return 16;  /* 0x25, 0x26, 0x35 */
  }
}

static void set_chip_select(uint32_t n) {
  uint32_t reg = 0x80090000 + 4 * n;
  if (chip == 0x35 || chip == 0x36) {
    if (n <= 3) wr16(reg, chip == 0x35 ? 0x36 : 0x16);
    return;
  }
  if (chip == 0x25 || n > 7) return;
  uint32_t v = 0xF010 + n * 256 + (busWidth == 16 ? 0x40 : 0x60);
  uint32_t mode = rd16(0x8001002C);
  uint32_t sel = rd16(0x80010014);
  if (chip == 0x30) {
    v += 6;
  } else if (chip == 0x26) {
    if (sel == 1) v += mode == 0 ? 6 : mode == 1 ? 2 : 0;
    else v += mode == 0 ? 1 : 0;
  } else {
    if (sel == 0) v += mode == 0 ? 6 : mode == 1 ? 2 : 0;
    else v += mode == 0 ? 4 : mode == 1 ? 1 : 0;
  }
  wr16(reg, v);
}

/* Bus words of the flash: 16-bit for one chip, 32-bit for two chips side by side. */
static int wide(void) { return busWidth == 32; }
static uint32_t rd_word(uint32_t a) { return wide() ? rd32(a) : rd16(a); }
static void wr_word(uint32_t a, uint32_t v) {
  if (wide()) wr32(a, v); else wr16(a, v);
}

static void autoselect(uint32_t a) {
  if (wide()) {
    wr32(a + 0x15554, 0xAAAAAAAA);
    wr32(a + 0xAAA8, 0x55555555);
    wr32(a + 0x15554, 0x90909090);
  } else {
    wr16(a + 0xAAAA, 0xAAAA);
    wr16(a + 0x5554, 0x5555);
    wr16(a + 0xAAAA, 0x9090);
  }
}

/* Identifies what answers at the chip select; fills ids[0..3] (manufacturer and device of the
 * low chip, then of the high chip) and returns the number of chips reported. */
static uint32_t flash_ids(uint16_t ids[4]) {
  uint32_t step = wide() ? 4 : 2;
  uint32_t a = flashBase & ~(step - 1);
  uint32_t b = a + step;
  uint32_t a0 = rd_word(a), b0 = rd_word(b);
  uint32_t manuf, device;
  for (int i = 0; i < 4; i++) extCodes[i] = 0;
  wr_word(a, wide() ? 0x00900090 : 0x90);
  uint32_t a1 = rd_word(a), b1 = rd_word(b);
  uint32_t forceHigh = 0, forceLow = 0;
  int autoselected = 0;
  if (a1 == a0 && b1 == b0) {
    autoselected = 1;                        /* AMD kind: ignores a lone 0x90 */
  } else if (!wide() ? a1 == 0x90 : ((a1 & 0xFFFF) == 0x90 || (a1 >> 16) == 0x90)) {
    if (!wide()) {                           /* RAM, or nothing */
      wr16(a, 0x1234);
      uint32_t r1 = rd16(a);
      wr16(b, 0x1234);
      wr16(a, 0xEDCB);
      uint32_t r2 = rd16(a);
      if (r1 == 0x1234 && r2 == 0xEDCB && rd16(b) == 0x1234) manuf = device = 0;
      else { manuf = 0x00FF; device = 0xFFFF; }
    } else {
      wr32(a, 0x12345678);
      uint32_t r1 = rd32(a);
      wr32(b, 0x12345678);
      wr32(a, 0xEDCBA987);
      uint32_t r2 = rd32(a);
      if ((r1 & 0xFFFF) == (r2 & 0xFFFF)) {
        autoselected = 1;                    /* the low chip kept its contents */
        forceHigh = 0xFFFF0000;
      } else if ((r1 >> 16) == (r2 >> 16)) {
        autoselected = 1;
        forceLow = 0x0000FFFF;
      } else if (r1 == 0x12345678 && r2 == 0xEDCBA987 && rd32(b) == 0x12345678) {
        manuf = device = 0;
      } else {
        manuf = 0x00FF00FF;
        device = 0xFFFFFFFF;
      }
    }
  } else {
    manuf = a1;                              /* Intel kind, now in identifier mode */
    device = b1;
  }
  if (autoselected) {
    autoselect(a);
    manuf = rd_word(a) | forceHigh | forceLow;
    device = rd_word(b) | forceHigh | forceLow;
    uint32_t e2 = rd_word(a + 0x0E * step), e3 = rd_word(a + 0x0F * step);
    extCodes[0] = (uint16_t)e2;
    extCodes[1] = (uint16_t)e3;
    extCodes[2] = (uint16_t)(e2 >> 16);
    extCodes[3] = (uint16_t)(e3 >> 16);
  }
  ids[0] = (uint16_t)manuf;
  ids[1] = (uint16_t)device;
  ids[2] = (uint16_t)(manuf >> 16);
  ids[3] = (uint16_t)(device >> 16);
  return wide() ? 2 : 1;
}

static uint32_t rf_chip(void) {
  switch (chip) {
    case 0x26: return 1;
    case 0x36: return 2;
    case 0x30: return (rd16(0x80010000) >> 6) & 1;
    case 0x35:
      or32(0x80080000, 0xE800);
      wr32(0x80010058, 2);
      wr16(0x8002000C, 0x890);
      delay_turns(16);
      wr16(0x80020004, 0xF8);
      while (!(rd16(0x80020010) & 1)) {}
      return ((rd16(0x80020008) >> 1) & 3) == 2 ? 3 : 1;
    default: return 0xFF;
  }
}

static uint32_t boot_mode(void) {
  switch (chip) {
    case 0x35: return (rd16(0x80010000) & 3) == 3;
    case 0x36: case 0x30: return rd16(0x80010000) & 1;
    case 0x25: return !(rd16(0xF0000C04) & 1);
    case 0x26: return (rd16(0x8001001C) & 3) == 2;
    default: return rd16(0x8001001C) & 1;
  }
}

static uint32_t chip_config(void) {
  if (chip == 0x30) return rd16(0x80010000);
  if (chip == 0x35 || chip == 0x36) return rd32(0x80010000) & 0xFFFF;
  return rd16(0x8001001C);
}

/* Divisors by baud rate for the three families of serial clock; 0 = rate not supported. */
static const uint32_t kRates[7] = {38400, 57600, 115200, 230400, 307200, 460800, 921600};
static const uint16_t kDivRf[7] = {0x500, 0x354, 0x1AC, 0xD4, 0xA0, 0x6C, 0x34};
static const uint16_t kDivBx2[7] = {0x500, 0x350, 0x1B0, 0xD0, 0xA0, 0, 0};
static const uint8_t kDiv25[7] = {0x30, 0x20, 0x10, 0x08, 0x06, 0x04, 0};

static void write_params(uint32_t reg, int count) {
  for (int i = 0; i < count; i++) wr16(reg, clockParams[i]);
}

static void change_baud(uint32_t baud) {
  delay_turns(12500);
  if (chip == 0x30 || chip == 0x35 || chip == 0x36) {
    if (chip == 0x30) {
      or16(0x80010100, 0x14);
      wr16(0x8001021C, 2);
      wr16(0x8002000C, 0x880);
    } else {
      or32(0x80080000, chip == 0x35 ? 0xE800 : 0x151000);
      wr32(0x80010058, 2);
      wr16(0x8002000C, 0x890);
    }
    write_params(0x80020000, 6);
    if (chip == 0x30 && !(rd16(0x80010000) & 0x40)) {
      wr16(0x80020004, clockParams[6]);
    } else {
      wr16(0x80020000, clockParams[6]);
      wr16(0x80020004, clockParams[7]);
    }
    delay_turns(62500);
    if (chip == 0x30) {
      wr16(0x80010200, 0xA);
      wr16(0x80010204, 0);
    } else if (chip == 0x35) {
      wr32(0x80010040, 0x118);
      wr32(0x80010044, 0);
    } else {
      or16(0x8004004C, 3);
      wr32(0x80010040, 0x108);
      wr32(0x80010044, 8);
    }
    delay_turns(3750);
    if (chip == 0x30) {
      wr16(0x80010208, 0x40);
      wr16(0x80010220, 0xA);
    } else {
      wr32(0x80010048, 0x40);
      wr32(0x8001005C, 2);
    }
  } else if (chip == 0x26) {
    or16(0x8001010C, 0x8000);
    delay_turns(1625);
    wr16(0x80010012, 1);
    wr16(0x8004000C, 0x891);
    write_params(0x80040000, 7);
    wr16(0x80040004, clockParams[7]);
    delay_turns(62500);
    wr16(0x80010016, 0x50);
    delay_turns(3750);
    wr16(0x80010014, 1);
    wr16(0x8001002C, 0);
    or16(0x80010018, 0x40);
  }
  for (int i = 0; i < 7; i++) {
    if (kRates[i] != baud) continue;
    uint32_t divisor = chip == 0x25 ? kDiv25[i]
                     : (chip == 0x30 || chip == 0x35 || chip == 0x36) ? kDivRf[i] : kDivBx2[i];
    if (divisor) wr16(chip == 0x25 ? 0xE0005000 : 0x80030008, divisor);
  }
  port_setup();
}

static void early_setup(void) {
  switch (chip) {
    case 0x20:
      wr16(0x80010100, 0x7F00);
      wr16(0x80050002, 0x33FF);
      wr16(0x80050000, 0x7590);
      goto bx2_common;
    case 0x22: case 0x23:
      wr16(0x80010100, 0x7F00);
      goto bx2_common;
    case 0x21:
      wr16(0x80010060, 0x101);
      wr32(0xE000000C, 0xFFC00780);
    bx2_common:
      wr16(0x80010014, 0);
      wr16(0x8001002C, 1);
      wr16(0x800D120C, 0);
      break;
    case 0x26: wr16(0x80010100, 0x700); break;
    case 0x30: wr16(0x80010100, 0xFC00); wr16(0x80010104, 1); break;
    case 0x35: wr32(0x80080000, 0x40015); break;
    case 0x36: wr32(0x80080000, 0x100002A); break;
    default: break;
  }
}

/* Serves requests until command 10 (returns the driver's entry) or 46 (returns -1). */
static int32_t agent_main(void) {
  uint8_t reply[11];
  port_setup();
  put_byte(ACK);
  for (;;) {
    int n = receive_request();
    if (n < 0) continue;
    const uint8_t *req = packet + 2;
    uint32_t code = req[0];
    reply[0] = (uint8_t)(code + 1);
    uint32_t len = 1;
    switch (code) {
      case 0:
        change_baud(be32(req + 1));
        continue;
      case 2:
        busWidth = bus_width();
        reply[1] = (uint8_t)busWidth;
        len = 2;
        break;
      case 4:
        flashBase = be32(req + 2);
        set_chip_select(req[1]);
        break;
      case 6: {
        uint16_t ids[4];
        uint32_t count = flash_ids(ids);
        reply[1] = (uint8_t)count;
        for (uint32_t i = 0; i < 2 * count; i++) put_be16(reply + 2 + 2 * i, ids[i]);
        len = 2 + 4 * count;
        break;
      }
      case 8: {
        uint8_t *dst = (uint8_t *)be32(req + 1);
        for (int i = 5; i < n; i++) *dst++ = req[i];
        break;
      }
      case 10:
        return (int32_t)be32(req + 1);
      case 36: {
        const uint8_t *p = (const uint8_t *)be32(req + 1);
        uint32_t sum = 0;
        for (uint32_t count = be32(req + 5); count; count--) sum += *p++;
        reply[1] = (uint8_t)(0x100 - (sum & 0xFF));
        len = 2;
        break;
      }
      case 44: reply[1] = (uint8_t)chip; len = 2; break;
      case 46:
        send_reply(reply, 1);
        return -1;
      case 62: reply[1] = (uint8_t)rf_chip(); len = 2; break;
      case 64: case 68: case 92:
        for (int i = 0; i < (code == 64 ? 7 : 8); i++) clockParams[i] = req[1 + i];
        break;
      case 70: put_be16(reply + 1, chip_config()); len = 3; break;
      case 72: put_be16(reply + 1, rd16(0x80010004)); len = 3; break;
      case 76: reply[1] = (uint8_t)boot_mode(); len = 2; break;
      case 78: {
        /* As many chips as command 6 reports: two on a 32-bit bus, else one. */
        uint32_t count = wide() ? 2 : 1;
        for (uint32_t i = 0; i < 2 * count; i++) put_be16(reply + 1 + 2 * i, extCodes[i]);
        len = 1 + 4 * count;
        break;
      }
      default:
        continue;  /* acknowledged and ignored */
    }
    send_reply(reply, len);
  }
}

void agent_entry(void) NORETURN __attribute__((used));
void agent_entry(void) {
  chip = IdentifyBaseband(1);
  if (chip == 0) ResetReceiver(0, 0);
  early_setup();
  int32_t entry = agent_main();
  if (entry == -1) ResetReceiver(chip, 0);
  jump_to((uint32_t)entry);
}

__attribute__((section(".version"), used)) static const char kVersion[] = "VERSION=2.3";
