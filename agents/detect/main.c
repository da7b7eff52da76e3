/* Detection agent: answers the host's questions about the receiver (baseband and RF chip,
 * configuration words, bus width, flash ids), moves the link to the job's baud rate, and
 * receives and starts the flash driver. Polled serial port, interrupts masked. */
#include "common/arm.h"
#include "common/chip.h"
#include "common/chips.h"
#include "common/protocol.h"

static uint32_t chip;          /* baseband chip code */
static uint32_t chipIndex;     /* its place in kChipCodes */
static uint32_t busWidth;      /* last answer of command 2 */
static uint32_t flashBase;     /* command 4 */
static uint32_t extCode2, extCode3; /* device codes 2 and 3 (low chip in the low half) */
static uint8_t clockParams[8]; /* commands 64, 68, 92 */
static uint8_t packet[1032];   /* 2 length bytes, up to 1029 bytes of payload and checksum */

void jump_to(uint32_t entry) NORETURN;

/* ---- serial port: the second kind on chip 0x25, the first kind on all others ---- */

struct Port {
  uint32_t status, rxData, txData, divisor;
  uint16_t rxReady, txBusy;  /* status bits */
  const uint16_t *setup;     /* set-up sequence, at start-up and after each baud change */
};
static const uint16_t kSetupFirst[] = {
    REG_W16(0x80030000, 0xD0), REG_OR16(0x80030000, 0x8000), REG_CLR16(0x80030000, 0x8000),
    REG_END};
static const uint16_t kSetupSecond[] = {
    REG_CLR16(0xE000500C, 0x180), REG_OR16(0xE000500C, 0x180), REG_END};
static const struct Port kFirstKind = {0x80030002, 0x80030006, 0x80030004, 0x80030008,
                                       0x10, 0x40, kSetupFirst};
static const struct Port kSecondKind = {0xE0005014, 0xE0005008, 0xE0005004, 0xE0005000,
                                        0x1, 0x200, kSetupSecond};
static const struct Port *port;

static uint32_t rx_ready(void) { return rd16(port->status) & port->rxReady; }

static uint32_t get_byte(void) {
  while (!rx_ready()) {}
  return rd16(port->rxData) & 0xFF;
}

static void put_byte(uint32_t b) {
  while (rd16(port->status) & port->txBusy) {}
  wr16(port->txData, b);
}

static void port_setup(void) { run_reg_ops(port->setup, 0); }

/* Polling turns that make a silence on the line (some tens of milliseconds): it ends a frame
 * whose length arrived spoilt, and the dropping of a rejected one. */
#define QUIET_TURNS 200000u

/* A byte of a frame already begun, or -1 when the line stays quiet for QUIET_TURNS. */
static int next_byte(void) {
  for (uint32_t n = QUIET_TURNS; n; n--)
    if (rx_ready()) return (int)(rd16(port->rxData) & 0xFF);
  return -1;
}

/* After a rejected request, drop whatever is still arriving of it: wait until the line has
 * been quiet for a while, so that its remaining bytes are not taken for the next request. */
static void drain_line(void) {
  while (next_byte() >= 0) {}
}

/* Receives one request into `packet`; returns its payload length, or -1 when it was
 * rejected (NAK sent). */
static int receive_request(void) {
  uint32_t length = get_byte() << 8;
  int b = next_byte();
  length |= (uint32_t)b;
  if (b >= 0 && length != 0 && length + 3 <= sizeof packet) {
    uint32_t sum = (length >> 8) + length;
    for (uint32_t i = 0; i <= length && (b = next_byte()) >= 0; i++) {
      packet[2 + i] = (uint8_t)b;
      sum += (uint32_t)b;
    }
    if (b >= 0 && (sum & 0xFF) == 0) {
      put_byte(LINK_ACK);
      return (int)length;
    }
  }
  put_byte(LINK_NAK);
  drain_line();
  return -1;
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

/* What the commands read and do by chip (in the order of kChipCodes). Bus width (command 2):
 * the value for bits busShift+1..busShift of register busReg (0: no register, always
 * busMap[0]). Boot-mode flag (command 76): 1 when register bootReg AND bootMask equals
 * bootWant. Baud change (command 0): clock 0 for none, 1 for chip 0x26's, 2 + n for the
 * n-th of the chips clocked by the RF chip (0x30, 0x35, 0x36). */
struct ChipInfo {
  uint8_t busReg, busShift, busMap[4];
  uint8_t bootReg, bootMask, bootWant;
  uint8_t clock;
};
static const uint32_t kInfoRegs[] = {0, 0x8001001C, 0x80010000, 0x80090000, 0xF0000C04};
#define CHIP_CODE_(code, engine, name, ramTop, rf, clock, uart) code,
#define CHIP_DIVISORS_(code, engine, name, ramTop, rf, clock, uart) BASEBAND_DIVISORS(rf, uart),
static const uint8_t kChipCodes[BASEBAND_CHIP_COUNT] = {BASEBAND_CHIPS(CHIP_CODE_)};
static const uint8_t kChipDivisors[BASEBAND_CHIP_COUNT] = {BASEBAND_CHIPS(CHIP_DIVISORS_)};
static const struct ChipInfo kChipInfo[BASEBAND_CHIP_COUNT] = {
    {1, 2, {8, 16, 32, 0}, 1, 1, 1, 0},  /* 0x20 */
    {1, 5, {8, 16, 0, 0}, 1, 1, 1, 0},   /* 0x21 */
    {1, 2, {8, 16, 32, 0}, 1, 1, 1, 0},  /* 0x22 */
    {1, 2, {8, 16, 32, 0}, 1, 1, 1, 0},  /* 0x23 */
    {0, 0, {16}, 4, 1, 0, 0},            /* 0x25 */
    {0, 0, {16}, 1, 3, 2, 1},            /* 0x26 */
    {2, 2, {0, 16, 32, 0}, 2, 1, 1, 2},  /* 0x30 */
    {0, 0, {16}, 2, 3, 3, 3},            /* 0x35 */
    {3, 5, {8, 16, 8, 16}, 2, 1, 1, 4},  /* 0x36: bit 5 alone */
};

static uint32_t bus_width(void) {
  const struct ChipInfo *c = &kChipInfo[chipIndex];
  uint32_t bits = c->busReg ? (rd16(kInfoRegs[c->busReg]) >> c->busShift) & 3 : 0;
  return c->busMap[bits];
}

static uint32_t boot_mode(void) {
  const struct ChipInfo *c = &kChipInfo[chipIndex];
  return (rd16(kInfoRegs[c->bootReg]) & c->bootMask) == c->bootWant;
}

static void set_chip_select(uint32_t n) {
  /* What is added to the value by the two mode registers: rows by 0x80010014 (chip 0x26:
   * 1, else; other chips: 0, else), columns by 0x8001002C (0, 1, other). */
  static const uint8_t kModeAdd[3][3] = {{6, 2, 0}, {1, 0, 0}, {4, 1, 0}};
  uint32_t reg = 0x80090000 + 4 * n;
  if (chip == 0x35 || chip == 0x36) {
    if (n <= 3) wr16(reg, chip == 0x35 ? 0x36 : 0x16);
    return;
  }
  if (chip == 0x25 || n > 7) return;
  uint32_t v = 0xF010 + n * 256 + (busWidth == 16 ? 0x40 : 0x60);
  uint32_t mode = rd16(0x8001002C);
  uint32_t sel = rd16(0x80010014);
  uint32_t row = chip == 0x26 ? (sel == 1 ? 0 : 1) : (sel == 0 ? 0 : 2);
  v += chip == 0x30 ? 6 : kModeAdd[row][mode < 2 ? mode : 2];
  wr16(reg, v);
}

/* Bus words of the flash: 16-bit for one chip, 32-bit for two chips side by side (the low
 * chip in the low half). A 16-bit write keeps the low half of the value. */
static uint32_t wide(void) { return busWidth == 32; }
static uint32_t rd_word(uint32_t a) { return wide() ? rd32(a) : rd16(a); }
static void wr_word(uint32_t a, uint32_t v) {
  if (wide()) wr32(a, v); else wr16(a, v);
}

/* Identifies what answers at the chip select: the manufacturer ids and device codes, the low
 * chip in the low halves. */
static void flash_ids(uint32_t *manuf, uint32_t *device) {
  uint32_t w = wide();
  uint32_t step = 2 << w;
  uint32_t a = flashBase & ~(step - 1);
  uint32_t b = a + step;
  uint32_t a0 = rd_word(a), b0 = rd_word(b);
  uint32_t force = 0;
  int autoselected = 0;
  extCode2 = extCode3 = 0;
  wr_word(a, 0x00900090);
  uint32_t a1 = rd_word(a), b1 = rd_word(b);
  *manuf = a1;                                /* Intel kind, now in identifier mode */
  *device = b1;
  if (a1 == a0 && b1 == b0) {
    autoselected = 1;                         /* AMD kind: ignores a lone 0x90 */
  } else if ((a1 & 0xFFFF) == 0x90 || (a1 >> 16) == 0x90) {
    uint32_t pattern = 0x12345678 >> (w ? 0 : 16);  /* RAM, or nothing */
    uint32_t mask = w ? 0xFFFFFFFF : 0xFFFF;
    wr_word(a, pattern);
    uint32_t r1 = rd_word(a);
    wr_word(b, pattern);
    wr_word(a, ~pattern);
    uint32_t r2 = rd_word(a);
    *manuf = 0x00FF00FF;
    *device = 0xFFFFFFFF;
    if (w && (r1 & 0xFFFF) == (r2 & 0xFFFF)) {
      autoselected = 1;                       /* the low chip kept its contents */
      force = 0xFFFF0000;
    } else if (w && (r1 >> 16) == (r2 >> 16)) {
      autoselected = 1;
      force = 0x0000FFFF;
    } else if (r1 == pattern && r2 == (~pattern & mask) && rd_word(b) == pattern) {
      *manuf = *device = 0;
    }
  }
  if (autoselected) {
    wr_word(a + (0xAAAA << w), 0xAAAAAAAA);   /* autoselect sequence */
    wr_word(a + (0x5554 << w), 0x55555555);
    wr_word(a + (0xAAAA << w), 0x90909090);
    *manuf = rd_word(a) | force;
    *device = rd_word(b) | force;
    extCode2 = rd_word(a + 0x0E * step);
    extCode3 = rd_word(a + 0x0F * step);
  }
}

/* Puts the low halves of x and y, then on a 32-bit bus their high halves, as 16-bit fields;
 * returns the number of bytes. */
static uint32_t put_pairs(uint8_t *r, uint32_t x, uint32_t y) {
  uint32_t n = 0;
  for (uint32_t shift = 0; shift <= (wide() ? 16 : 0); shift += 16, n += 4) {
    put_be16(r + n, x >> shift);
    put_be16(r + n + 2, y >> shift);
  }
  return n;
}

static uint32_t chip_config(void) {
  if (chip == 0x30) return rd16(0x80010000);
  if (chip == 0x35 || chip == 0x36) return rd32(0x80010000) & 0xFFFF;
  return rd16(0x8001001C);
}


/* Clock change of the chips whose processor clock comes from the RF chip (0x30, 0x35, 0x36):
 * the start of the RF chip's reprogramming and clock parameters 0 to 5 ... */
static const uint16_t kClockStart30[] = {
    REG_OR16(0x80010100, 0x14), REG_W16(0x8001021C, 2), REG_W16(0x8002000C, 0x880),
    REG_PARAMS(0x80020000, 0, 6), REG_END};
static const uint16_t kClockStart35[] = {
    REG_OR32(0x80080000, 0xE800), REG_W32(0x80010058, 2), REG_W16(0x8002000C, 0x890),
    REG_PARAMS(0x80020000, 0, 6), REG_END};
static const uint16_t kClockStart36[] = {
    REG_OR32(0x80080000, 0x151000), REG_W32(0x80010058, 2), REG_W16(0x8002000C, 0x890),
    REG_PARAMS(0x80020000, 0, 6), REG_END};
/* ... then parameter 6 alone (chip 0x30 without bit 6 of 0x80010000) or 6 and 7 ... */
static const uint16_t kClockLast1[] = {REG_PARAMS(0x80020004, 6, 1), REG_END};
static const uint16_t kClockLast2[] = {
    REG_PARAMS(0x80020000, 6, 1), REG_PARAMS(0x80020004, 7, 1), REG_END};
/* ... and the switch to the new clock. */
static const uint16_t kClockEnd30[] = {
    REG_DELAY(62500), REG_W16(0x80010200, 0xA), REG_W16(0x80010204, 0),
    REG_DELAY(3750), REG_W16(0x80010208, 0x40), REG_W16(0x80010220, 0xA), REG_END};
static const uint16_t kClockEnd35[] = {
    REG_DELAY(62500), REG_W32(0x80010040, 0x118), REG_W32(0x80010044, 0),
    REG_DELAY(3750), REG_W32(0x80010048, 0x40), REG_W32(0x8001005C, 2), REG_END};
static const uint16_t kClockEnd36[] = {
    REG_DELAY(62500), REG_OR16(0x8004004C, 3), REG_W32(0x80010040, 0x108),
    REG_W32(0x80010044, 8), REG_DELAY(3750), REG_W32(0x80010048, 0x40),
    REG_W32(0x8001005C, 2), REG_END};
/* The whole clock change of chip 0x26. */
static const uint16_t kClock26[] = {
    REG_OR16(0x8001010C, 0x8000), REG_DELAY(1625), REG_W16(0x80010012, 1),
    REG_W16(0x8004000C, 0x891), REG_PARAMS(0x80040000, 0, 7), REG_PARAMS(0x80040004, 7, 1),
    REG_DELAY(62500), REG_W16(0x80010016, 0x50), REG_DELAY(3750), REG_W16(0x80010014, 1),
    REG_W16(0x8001002C, 0), REG_OR16(0x80010018, 0x40), REG_END};
/* Chip 0x35's RF probe, up to the wait for its answer. */
static const uint16_t kRfProbe35[] = {
    REG_OR32(0x80080000, 0xE800), REG_W32(0x80010058, 2), REG_W16(0x8002000C, 0x890),
    REG_DELAY(16), REG_W16(0x80020004, 0xF8), REG_END};

static uint32_t rf_chip(void) {
  switch (chip) {
    case 0x26: return 1;
    case 0x36: return 2;
    case 0x30: return (rd16(0x80010000) >> 6) & 1;
    case 0x35:
      run_reg_ops(kRfProbe35, 0);
      while (!(rd16(0x80020010) & 1)) {}
      return ((rd16(0x80020008) >> 1) & 3) == 2 ? 3 : 1;
    default: return 0xFF;
  }
}

static void change_baud(uint32_t baud) {
  static const uint16_t *const kStart[3] = {kClockStart30, kClockStart35, kClockStart36};
  static const uint16_t *const kEnd[3] = {kClockEnd30, kClockEnd35, kClockEnd36};
  const struct ChipInfo *c = &kChipInfo[chipIndex];
  delay_turns(12500);
  if (c->clock == 1) {
    run_reg_ops(kClock26, clockParams);
  } else if (c->clock) {
    uint32_t r = c->clock - 2;
    run_reg_ops(kStart[r], clockParams);
    run_reg_ops(r == 0 && !(rd16(0x80010000) & 0x40) ? kClockLast1 : kClockLast2, clockParams);
    run_reg_ops(kEnd[r], 0);
  }
  for (int i = 0; i < UART_RATE_COUNT; i++) {
    uint32_t divisor = kUartDivisors[kChipDivisors[chipIndex]][i];
    if (kUartRates9600[i] * 9600 == baud && divisor) wr16(port->divisor, divisor);
  }
  port_setup();
}

/* Early set-up writes by chip; chips 0x20 to 0x23 end with kEarlyBx2. */
static const uint16_t kEarly20[] = {
    REG_W16(0x80010100, 0x7F00), REG_W16(0x80050002, 0x33FF), REG_W16(0x80050000, 0x7590),
    REG_END};
static const uint16_t kEarly21[] = {
    REG_W16(0x80010060, 0x101), REG_W32(0xE000000C, 0xFFC00780), REG_END};
static const uint16_t kEarly22[] = {REG_W16(0x80010100, 0x7F00), REG_END};
static const uint16_t kEarlyBx2[] = {
    REG_W16(0x80010014, 0), REG_W16(0x8001002C, 1), REG_W16(0x800D120C, 0), REG_END};
static const uint16_t kEarly25[] = {REG_END};
static const uint16_t kEarly26[] = {REG_W16(0x80010100, 0x700), REG_END};
static const uint16_t kEarly30[] = {REG_W16(0x80010100, 0xFC00), REG_W16(0x80010104, 1), REG_END};
static const uint16_t kEarly35[] = {REG_W32(0x80080000, 0x40015), REG_END};
static const uint16_t kEarly36[] = {REG_W32(0x80080000, 0x100002A), REG_END};

static const uint16_t *const kEarly[9] = {kEarly20, kEarly21, kEarly22, kEarly22, kEarly25,
                                          kEarly26, kEarly30, kEarly35, kEarly36};

static void early_setup(void) {
  while (kChipCodes[chipIndex] != chip) chipIndex++;
  run_reg_ops(kEarly[chipIndex], 0);
  if (chipIndex < 4) run_reg_ops(kEarlyBx2, 0);
}

/* Serves requests until CMD_END_DOWNLOAD (returns the driver's entry) or CMD_END_SESSION
 * (returns -1). */
static int32_t agent_main(void) {
  uint8_t reply[11];
  port_setup();
  put_byte(LINK_ACK);
  for (;;) {
    int n = receive_request();
    if (n < 0) continue;
    const uint8_t *req = packet + 2;
    uint32_t code = req[0];
    uint32_t arg = be32(req + 1);  /* the first 32-bit field, where there is one */
    uint32_t v = 0;                /* a reply's one 8-bit or 16-bit field */
    uint32_t len = REPLY_LEN_U8;
    reply[0] = (uint8_t)REPLY_CODE(code);
    switch (code) {
      case CMD_SET_BAUD_RATE:
        change_baud(arg);
        continue;
      case CMD_GET_BUS_WIDTH: v = busWidth = bus_width(); break;
      case CMD_SET_CHIP_SELECT:
        flashBase = arg << 8 | req[5];  /* bytes 2 to 5, after the chip select */
        set_chip_select(req[1]);
        len = REPLY_LEN_CODE;
        break;
      case CMD_GET_FLASH_IDS: {
        uint32_t manuf, device;
        flash_ids(&manuf, &device);
        v = 1 + wide();
        len = REPLY_LEN_U8 + put_pairs(reply + 2, manuf, device);
        break;
      }
      case CMD_DOWNLOAD_CHUNK:
        for (int i = 5; i < n; i++) ((uint8_t *)arg)[i - 5] = req[i];
        len = REPLY_LEN_CODE;
        break;
      case CMD_END_DOWNLOAD:
        return (int32_t)arg;
      case CMD_GET_CHECKSUM:
        for (uint32_t count = be32(req + 5); count; count--) v -= *(const uint8_t *)arg++;
        break;
      case CMD_GET_BASEBAND_CHIP: v = chip; break;
      case CMD_END_SESSION:
        send_reply(reply, REPLY_LEN_CODE);
        return -1;
      case CMD_GET_RF_CHIP: v = rf_chip(); break;
      case CMD_SET_RF_CLOCK_RATIO: case CMD_SET_RF_SYNTHESIZER: case CMD_SET_RF_SYNTHESIZER2:
        for (int i = 0; i < (code == CMD_SET_RF_CLOCK_RATIO ? 7 : 8); i++)
          clockParams[i] = req[1 + i];
        len = REPLY_LEN_CODE;
        break;
      case CMD_READ_CHIP_CONFIG: v = chip_config(); len = REPLY_LEN_U16; break;
      case CMD_READ_CLOCK_CONFIG: v = rd16(0x80010004); len = REPLY_LEN_U16; break;
      case CMD_GET_BOOT_MODE: v = boot_mode(); break;
      case CMD_GET_FLASH_IDS_EXTENDED:
        /* as many chips as CMD_GET_FLASH_IDS reports: two on a 32-bit bus, else one */
        len = REPLY_LEN_CODE + put_pairs(reply + 1, extCode2, extCode3);
        break;
      default:
        continue;  /* acknowledged and ignored */
    }
    if (len == REPLY_LEN_U16) put_be16(reply + 1, v);
    else if (len == REPLY_LEN_U8 || code == CMD_GET_FLASH_IDS) reply[1] = (uint8_t)v;
    send_reply(reply, len);
  }
}

void agent_entry(void) NORETURN __attribute__((used));
void agent_entry(void) {
  int32_t entry = -1;
  chip = IdentifyBaseband(1);
  if (chip) {  /* else an unknown chip: reset the receiver */
    port = BasebandUart(chip) == UART_SECOND_KIND ? &kSecondKind : &kFirstKind;
    early_setup();
    entry = agent_main();
  }
  if (entry == -1) ResetReceiver(chip, 0);
  jump_to((uint32_t)entry);
}

__attribute__((section(".version"), used)) static const char kVersion[] = "VERSION=2.3";
