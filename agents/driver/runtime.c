/* Flash driver runtime, shared by both command sets: an interrupt-driven receiver that parses
 * and answers requests, a pool of block buffers and a queue of flash jobs, and the job loop
 * that erases and programs in the foreground while the host keeps sending. */
#include <stddef.h>

#include "common/arm.h"
#include "common/chip.h"
#include "common/lzss_decode.h"
#include "driver/flash.h"

#define ACK 0x06
#define NAK 0x15

struct BlockBuffer {
  uint16_t length;  /* raw: data bytes; LZSS: valid bits; window block: unused (1024) */
  uint16_t kind;    /* 0 raw, 1 raw through the decoder window, 2 LZSS */
  uint32_t offset;
  uint8_t data[1024];
};

struct FlashJob {
  uint8_t kind;     /* 0 write next block, 1 erase sector, 2 erase chip, 3 lock, 4 unlock */
  uint8_t unused[3];
  uint32_t address; /* sector offset; the chip size for an erase-chip job */
  uint32_t size;    /* sector size */
};

enum { JOB_WRITE = 0, JOB_ERASE_SECTOR = 1, JOB_ERASE_CHIP = 2, JOB_LOCK = 3, JOB_UNLOCK = 4 };
enum { RX_LENGTH_HIGH, RX_LENGTH_LOW, RX_PAYLOAD, RX_CHECKSUM };

void irq_unmask(void);
uint32_t irq_mask(void);
void irq_restore(uint32_t cpsr);

struct FlashContext flash;
uint32_t lastOpOffset;

static uint32_t chip;
static uint32_t intc;              /* interrupt controller of the BX2 family */
static uint32_t ramTop;

/* pool */
static struct BlockBuffer *blocks;
static struct FlashJob *jobs;
static uint32_t blockCount, slotCount;
static volatile uint32_t freeBlocks, freeSlots;
static uint32_t blockIn, blockOut, jobIn, jobOut;

/* connection */
static volatile uint32_t started, finish;
static uint32_t duplexMode;
static volatile uint32_t blockThreshold, slotThreshold;

/* counters and records */
static uint32_t blocksWritten, errorCount, eraseTime, writeTime;
static volatile uint32_t lastOpKind, chipEraseRunning, jobStart;
static uint32_t activity[4];       /* kind, offset, expected, actual */

/* receiver */
static volatile uint32_t awaitingAck = 1;  /* the start-up reply is the first thing sent */
static volatile uint32_t answerArrived, answer;
static volatile uint32_t requestsOpen;  /* requests being carried out with the IRQ unmasked */
static uint32_t rxState, rxLength, rxRemaining, rxSum, rxCode, rxDuplex;
static uint32_t rxDiscarding, rxLastByte;
static uint8_t rxHeader[16];       /* the first payload bytes: code and fixed fields */
static uint8_t earlyReply[16];
static uint8_t reply[16];

/* time base */
static uint32_t timeOrigin;

/* LZSS decoding */
static LzssDecoder decoder;  /* zero-initialised: ready to use */
static struct {
  LzssResume r;              /* the block being decoded */
  uint32_t block, stage, copied;
} ahead;
volatile uint32_t aheadWork;

/* ---------------- time base, 1/32768 s ---------------- */

/* The free-running counter of the BX3 chips and of chip 0x25: the register of its low half
 * (the high half follows). */
static uint32_t counterLow;

/* The counter, read until both halves agree across a carry. A leaf without stack: the flash
 * waits read the time on every turn. */
static uint32_t counter_now(void) {
  uint32_t low = counterLow, a, b;
  do {
    a = rd16(low + 4) << 16;
    a |= rd16(low);
    b = rd16(low + 4) << 16;
    b |= rd16(low);
  } while (a != b);
  return a - timeOrigin;
}

/* The real-time clock of the other chips (reading the sub-second count latches the rest). */
static uint32_t rtc_now(void) {
  while (rd16(0x80010044) & 1) {}
  uint32_t sub;
  do sub = rd16(0x80010040);
  while (sub != rd16(0x80010040));
  uint32_t hm = rd16(0x80010030);                /* minute << 8 | second */
  uint32_t t = rd16(0x80010034);                 /* day << 8 | hour */
  t = (t >> 8) * 24 + (t & 0x1F);                /* hours */
  t = t * 60 + ((hm >> 8) & 0x3F);               /* minutes */
  t = t * 60 + (hm & 0x3F);                      /* seconds */
  return t * 32768 + sub - timeOrigin;
}

uint32_t (*Now)(void) = rtc_now;

/* Starts the time base; time 0 is the start of the driver. */
static void time_init(void) {
  if (chip == 0x30 || chip == 0x35 || chip == 0x36) {
    or16(0x80040018, 2);
    wr16(0x80040018, rd16(0x80040018) & ~2u);
    counterLow = 0x8004000C;
  } else if (chip == 0x25) {
    while (!(rd16(0xF0002800) & 0x20)) {}
    or16(0xF0002800, 0x10);
    wr16(0xF0002804, 0);
    wr16(0xF0002808, 0);
    wr16(0xF000280C, 0);
    wr16(0xF0002800, rd16(0xF0002800) & ~0x10u);
    counterLow = 0xF0002804;
  }
  if (counterLow) Now = counter_now;
  timeOrigin = Now();  /* timeOrigin is still 0 */
}

/* ---------------- serial port ---------------- */

static int rf_family(void) { return chip == 0x30 || chip == 0x35 || chip == 0x36; }

static void put_byte(uint32_t b) {
  if (chip == 0x25) {
    while (rd16(0xE0005014) & 0x200) {}
    wr16(0xE0005004, b);
  } else {
    while (rd16(0x80030002) & 0x40) {}
    wr16(0x80030004, b);
  }
}

/* How the receive side of the port is served, set up by driver_run() for the chip: the status
 * register and its byte-waiting bit, a register read before the data (or 0), the data
 * register, and the acknowledge write (value to a 16-bit or a 32-bit register; the other
 * address 0). take_into() in start.S reads it at these offsets. */
struct RxPort {
  uint32_t status, ready, before, data, ack16, ackValue, ack32;
};
struct RxPort rxPort;
_Static_assert(offsetof(struct RxPort, ack32) == 24, "take_into() reads struct RxPort");

/* 1 while the port holds a received byte. */
static ALWAYS_INLINE uint32_t rx_ready(void) { return (rd16(rxPort.status) & rxPort.ready) != 0; }

/* Stores received bytes from p on: the first one (known to be there), then more while the
 * port holds them, up to `stop`; returns where it stopped. A leaf in start.S that needs no
 * stack, since it runs for every byte of a block transfer. */
uint8_t *take_into(uint8_t *p, uint8_t *stop);

/* One received byte (one is there). */
static uint32_t take_byte(void) {
  uint8_t b;
  take_into(&b, &b + 1);
  return b;
}

static void set_up_port(void) {
  static const struct RxPort second = {0xE0005014, 1, 0xF0003C18, 0xE0005008, 0xF0003C40, 0x20, 0};
  if (chip == 0x25) {
    rxPort = second;
    return;
  }
  rxPort.status = 0x80030002;
  rxPort.ready = 0x10;
  rxPort.data = 0x80030006;
  rxPort.ackValue = chip == 0x35 || chip == 0x36 ? 1 : 4;
  if (rf_family()) rxPort.ack32 = 0x800A002C;
  else rxPort.ack16 = intc + 0x34;
}

static void receive_interrupt(int on) {
  if (chip == 0x25) {
    if (on) {
      or16(0xE0005010, 1);
      wr16(0xF0003C74, 1);
      or16(0xF0003C20, 0x20);
      or16(0xF0003C00, 1);
    } else {
      wr16(0xE0005010, rd16(0xE0005010) & ~1u);
      wr16(0xF0003C74, 0);
      wr16(0xF0003C20, rd16(0xF0003C20) & ~0x20u);
      wr16(0xF0003C00, rd16(0xF0003C00) & ~1u);
    }
  } else if (rf_family()) {
    uint32_t bit = chip == 0x30 ? 4 : 1;
    wr32(0x800A002C, on ? bit : 0);
    wr32(0x800A0008, on ? rd32(0x800A0008) | (1u << 25) : rd32(0x800A0008) & ~(1u << 25));
  } else {
    wr16(intc + 0x34, on ? 4 : 0);
    wr16(intc + 0x04, on ? rd16(intc + 0x04) | 0x800 : rd16(intc + 0x04) & ~0x800u);
    wr16(intc + 0x2C, on ? rd16(intc + 0x2C) | 4 : rd16(intc + 0x2C) & ~4u);
  }
}

/* Sends a frame of `head` followed by `bodyLength` bytes of flash from `bodyOffset` (read as
 * 32-bit words). With duplex mode off it waits for the host's answer and sends the frame
 * again until the answer is ACK. */
static void send_frame(const uint8_t *head, uint32_t headLength, uint32_t bodyOffset,
                       uint32_t bodyLength) {
  uint32_t n = headLength + bodyLength;
  for (;;) {
    uint32_t sum = (n >> 8) + n;
    put_byte(n >> 8);
    put_byte(n);
    for (uint32_t i = 0; i < headLength; i++) {
      put_byte(head[i]);
      sum += head[i];
    }
    for (uint32_t i = 0; i < bodyLength; i += 4) {
      uint32_t w = rd32(flash.base + bodyOffset + i);
      for (int k = 0; k < 4; k++, w >>= 8) {
        put_byte(w & 0xFF);
        sum += w & 0xFF;
      }
    }
    put_byte(-sum & 0xFF);
    if (duplexMode) return;
    while (!answerArrived) {}
    if (answer == ACK) return;
    answerArrived = 0;
  }
}

static void send_reply(uint32_t length) { send_frame(reply, length, 0, 0); }

/* ---------------- status ---------------- */

static void put_be24(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 16);
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)v;
}

/* The 11-byte status record; `blocksTaken` and `slotsTaken` are already counted as used. */
static void put_status(uint8_t *p, uint32_t blocksTaken, uint32_t slotsTaken) {
  p[0] = (uint8_t)(freeBlocks - blocksTaken);
  put_be16(p + 1, blocksWritten);
  p[3] = (uint8_t)errorCount;
  p[4] = (uint8_t)(freeSlots - slotsTaken);
  uint32_t erase = eraseTime;
  if (chipEraseRunning) erase += Now() - jobStart;
  put_be24(p + 5, erase);
  put_be24(p + 8, writeTime);
}

static void status_reply(void) {
  put_status(reply + 1, 0, 0);
  send_reply(12);
}

/* ---------------- rings ---------------- */

static void commit_block(void) {
  freeBlocks--;
  if (++blockIn == blockCount) blockIn = 0;
  aheadWork = 1;  /* it may be the block to decode ahead */
}

static void queue_job(uint32_t kind, uint32_t address, uint32_t size) {
  struct FlashJob *j = &jobs[jobIn];
  j->kind = (uint8_t)kind;
  j->address = address;
  j->size = size;
  freeSlots--;
  if (++jobIn == slotCount) jobIn = 0;
}

/* ---------------- requests ---------------- */

/* Where a request's data bytes start, and how they are kept; 0 = no data. */
static uint32_t data_start(uint32_t code) {
  static const uint8_t starts[][2] = {{28, 5}, {30, 5}, {88, 5}, {90, 5}, {40, 6}, {42, 6},
                                      {82, 13}, {86, 13}, {84, 14}, {26, 4}};
  for (uint32_t i = 0; i < sizeof starts / sizeof starts[0]; i++)
    if (starts[i][0] == code) return starts[i][1];
  return 0;
}

static int duplex_code(uint32_t code) {
  return code == 30 || code == 42 || code == 82 || code == 84 || code == 86 || code == 90;
}

static void take_payload_byte(uint32_t i, uint32_t b) {
  if (i < sizeof rxHeader) rxHeader[i] = (uint8_t)b;
  uint32_t start = data_start(rxCode);
  if (start == 0 || i < start) return;
  uint32_t at = i - start;
  if (rxCode == 26) {
    uint32_t n = rxHeader[1];
    at += ((uint32_t)rxHeader[2] << 8) | rxHeader[3];
    if (n < blockCount && at < 1024) blocks[n].data[at] = (uint8_t)b;
  } else if (at < 1024) {
    blocks[blockIn].data[at] = (uint8_t)b;
  }
}

static uint32_t data_bytes(void) {
  uint32_t start = data_start(rxCode);
  uint32_t n = rxLength > start ? rxLength - start : 0;
  return n > 1024 ? 1024 : n;
}

/* Fills in the block at the producer position from the request and commits it. */
static void fill_block(uint32_t kind, uint32_t offset) {
  struct BlockBuffer *b = &blocks[blockIn];
  uint32_t n = data_bytes();
  b->kind = (uint16_t)kind;
  b->offset = offset;
  b->length = (uint16_t)(kind == 2 ? 8 * n - rxHeader[5 + (rxCode == 84 ? 8 : 0)] : n);
  commit_block();
}

/* CRC-16 (reflected 0xA001, no final XOR) tables, made at start-up instead of being
 * downloaded: the byte table, and the pair table of crc_words.S (two bytes a step) where the
 * RAM top is 0x10000 or more, its 512 bytes taken from the pool. A 16 KB receiver keeps
 * those for its block buffers and takes a byte a step. */
uint16_t crcTable[256];
static uint16_t *crcPairs;

static void make_crc_tables(uint16_t *pairs) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c >> 1 ^ (0xA001 & -(c & 1));
    crcTable[i] = (uint16_t)c;
  }
  if (!pairs) return;
  for (uint32_t i = 0; i < 256; i++) pairs[i] = crcTable[crcTable[i] & 0xFF] ^ crcTable[i] >> 8;
  crcPairs = pairs;
}

/* The CRC of n bytes from p on, started from crc, a byte at a time: the few bytes before and
 * after the whole words of a range. */
static uint32_t crc_bytes(const uint8_t *p, uint32_t n, uint32_t crc) {
  for (; n; n--) crc = crcTable[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
  return crc;
}

/* The same over whole words of flash (crc_words.S): two bytes a step with the pair table,
 * else a byte a step. */
uint32_t crc_words(const uint32_t *p, uint32_t words, uint32_t crc, const uint16_t *pairs);

static void run_request(void) {
  const uint8_t *h = rxHeader;
  uint32_t code = rxCode;
  reply[0] = (uint8_t)(code + 1);
  switch (code) {
    case 12:
      flash.base = be32(h + 1);
      flash.wide = h[5] == 32;
      flash.base &= flash.wide ? ~3u : ~1u;
      started = 1;
      send_reply(1);
      return;
    case 14: case 16: case 26:
      status_reply();
      return;
    case 18:
      queue_job(JOB_ERASE_SECTOR, be32(h + 1), be32(h + 5));
      status_reply();
      return;
    case 20:
      queue_job(JOB_ERASE_CHIP, be32(h + 1), 0);
      send_reply(1);
      return;
    case 22: {
      struct BlockBuffer *b = &blocks[blockIn];
      uint32_t offset = be32(h + 1), length = be32(h + 5) & 0xFFFF;
      if (length > 1024) length = 1024;
      for (uint32_t i = 0; i < length / 4; i++) ((uint32_t *)b->data)[i] = rd32(flash.base + offset + 4 * i);
      b->kind = 0;
      b->offset = offset;
      b->length = (uint16_t)length;
      reply[12] = (uint8_t)blockIn;
      commit_block();
      put_status(reply + 1, 0, 0);
      send_reply(13);
      return;
    }
    case 24:
      for (uint32_t n = h[2]; n; n--) queue_job(JOB_WRITE, 0, 0);
      status_reply();
      return;
    case 28: case 40: case 88:
      reply[12] = (uint8_t)blockIn;
      fill_block(code == 28 ? 0 : code == 40 ? 2 : 1, be32(h + 1));
      put_status(reply + 1, 0, 0);
      send_reply(13);
      return;
    case 30: case 42: case 90:
      fill_block(code == 30 ? 0 : code == 42 ? 2 : 1, be32(h + 1));
      queue_job(JOB_WRITE, 0, 0);
      break;
    case 82: case 84: case 86:
      queue_job(JOB_ERASE_SECTOR, be32(h + 1), be32(h + 5));
      fill_block(code == 82 ? 0 : code == 84 ? 2 : 1, be32(h + 9));
      queue_job(JOB_WRITE, 0, 0);
      break;
    case 32: {
      uint32_t length = be32(h + 5);
      if (length > 1024) length = 1024;
      reply[1] = reply[2] = reply[3] = 0;
      send_frame(reply, 4, be32(h + 1), length & ~3u);
      return;
    }
    case 34: {
      ReadMode();
      const uint8_t *p = (const uint8_t *)(flash.base + be32(h + 1));
      uint32_t n = be32(h + 5), head = (0u - (uint32_t)p) & 3;
      if (head > n) head = n;
      uint32_t crc = crc_bytes(p, head, (h[9] << 8) | h[10]);
      p += head;
      n -= head;
      crc = crc_words((const uint32_t *)p, n >> 2, crc, crcPairs);
      put_be16(reply + 1, crc_bytes(p + (n & ~3u), n & 3, crc));
      send_reply(3);
      return;
    }
    case 38:
      reply[1] = kChipEraseSupported;
      send_reply(2);
      return;
    case 46:
      finish = 1;
      status_reply();
      return;
    case 48:
      blockThreshold = h[1];
      return;
    case 50:
      slotThreshold = h[1];
      return;
    case 52:
      reply[1] = (uint8_t)lastOpKind;
      put_be32(reply + 2, lastOpOffset);
      send_reply(6);
      return;
#ifdef FLASH_KIND_INTEL
    case 54: case 56:
      queue_job(code == 54 ? JOB_LOCK : JOB_UNLOCK, be32(h + 1), 0);
      send_reply(1);
      return;
    case 66:
      flash.pageSize = be32(h + 1) << (flash.wide ? 1 : 0);
      send_reply(1);
      return;
#else
    case 60:
      flash.noErrorBits = h[1];
      send_reply(1);
      return;
#endif
    case 58:
      reply[1] = (uint8_t)activity[0];
      for (int i = 0; i < 3; i++) put_be32(reply + 2 + 4 * i, activity[1 + i]);
      send_reply(14);
      return;
    case 74:
      duplexMode = h[1];
      send_reply(1);
      return;
    case 80:
      queue_job(JOB_ERASE_SECTOR, be32(h + 1), be32(h + 5));
      for (uint32_t n = h[10]; n; n--) queue_job(JOB_WRITE, 0, 0);
      status_reply();
      return;
    default:
      /* Not ours: acknowledged, no reply. Nothing will answer it, so take no answer. */
      awaitingAck = 0;
      rxState = RX_LENGTH_HIGH;
      return;
  }
  /* block writes: the early reply has gone out in duplex handling */
  if (!rxDuplex) status_reply();
}

static void prepare_early_reply(void) {
  uint32_t slots = (rxCode == 82 || rxCode == 84 || rxCode == 86) ? 2 : 1;
  earlyReply[0] = ACK;
  earlyReply[1] = 0;
  earlyReply[2] = 12;
  earlyReply[3] = (uint8_t)(rxCode + 1);
  put_status(earlyReply + 4, 1, slots);
  uint32_t sum = 12;
  for (int i = 3; i < 15; i++) sum += earlyReply[i];
  earlyReply[15] = (uint8_t)(-sum & 0xFF);
}

/* Bytes closer together than this belong to the same burst (about 20 ms: a host sends its next
 * request only after it has seen the NAK, and a busy receiver may take bytes late). */
#define QUIET_TICKS 655u

/* Once payload byte 17 (the last of the fixed fields, where the early reply goes out) is in:
 * when the rest of the request's data goes to one buffer, as a block transfer's does, it is
 * taken as a run of rxRemaining bytes to rxRunAt by receive_fast(); else byte by byte. */
static uint8_t *rxRunAt;

static void plan_run(void) {
  uint32_t start = data_start(rxCode), at = 18 - start;  /* data index of payload byte 18 */
  uint8_t *buffer;
  if (start == 0) return;
  if (rxCode == 26) {
    uint32_t n = rxHeader[1];
    if (n >= blockCount) return;
    at += ((uint32_t)rxHeader[2] << 8) | rxHeader[3];
    buffer = blocks[n].data;
  } else {
    buffer = blocks[blockIn].data;
  }
  if (at >= 1024 || rxRemaining > 1024 - at) return;
  rxRunAt = buffer + at;
}

/* The first thing the receive interrupt runs (in IRQ mode, from irq_entry): the planned run,
 * as far as the port holds it, summed from the buffer afterwards. 1 when it took bytes and the
 * port holds no more; 0 when no run is planned, or when the run has ended and a byte is
 * waiting for receive_handler(). Never unmasks the interrupt. */
uint32_t receive_fast(void) __attribute__((used));
uint32_t receive_fast(void) {
  uint8_t *p = rxRunAt;
  if (!p) return 0;
  uint8_t *stop = p + rxRemaining, *end = take_into(p, stop);
  uint32_t sum = rxSum;
  while (p != end) sum += *p++;
  rxSum = sum;
  rxRemaining = (uint32_t)(stop - end);
  if (end != stop) {
    rxRunAt = end;
    return 1;
  }
  rxRunAt = 0;
  rxState = RX_CHECKSUM;
  return !rx_ready();
}

/* One received byte; 0 when it completed a request that was then carried out (the interrupt
 * may have been unmasked meanwhile). */
static int receive_byte(uint32_t b) {
  if (awaitingAck) {
    answer = b;
    answerArrived = 1;
    if (b == ACK) {
      awaitingAck = 0;
      rxState = RX_LENGTH_HIGH;
    }
    return 1;
  }
  if (rxDiscarding) {
    /* After a NAK: the rest of the rejected request is dropped until the line is quiet. */
    uint32_t t = Now();
    uint32_t quietFor = t - rxLastByte;
    rxLastByte = t;
    if (quietFor < QUIET_TICKS) return 1;
    rxDiscarding = 0;
  }
  switch (rxState) {
    case RX_LENGTH_HIGH:
      rxLength = b;
      rxSum = b;
      rxState = RX_LENGTH_LOW;
      return 1;
    case RX_LENGTH_LOW:
      rxLength = (rxLength << 8) | b;
      rxRemaining = rxLength;
      rxSum += b;
      rxState = rxLength ? RX_PAYLOAD : RX_CHECKSUM;
      rxCode = 0xFF;  /* an empty frame carries no request: nothing of the last one runs again */
      rxDuplex = 0;
      return 1;
    case RX_PAYLOAD: {
      uint32_t i = rxLength - rxRemaining;
      rxSum += b;
      if (i == 0) {
        rxCode = b;
        rxDuplex = duplexMode && duplex_code(b) && rxLength > 18;
        if (rxDuplex) prepare_early_reply();
      }
      take_payload_byte(i, b);
      if (rxDuplex && i == 17) {
        for (int k = 0; k < 16; k++) put_byte(earlyReply[k]);
      }
      if (--rxRemaining == 0) rxState = RX_CHECKSUM;
      else if (i == 17) plan_run();
      return 1;
    }
    default: {
      rxSum += b;
      uint32_t good = (rxSum & 0xFF) == 0;
      rxState = RX_LENGTH_HIGH;
      if (!rxDuplex) put_byte(good ? ACK : NAK);
      if (!good) {
        if (rxDuplex) {
          /* The early reply already told the host the block was taken: it was not, and
           * the host must learn it. Count it as a failure so that no job runs any more; the
           * activity kind is none the host knows, so its diagnosis does not describe a
           * flash wait that never happened. */
          errorCount++;
          activity[0] = ACT_SPOILT_REQUEST;
          activity[1] = activity[2] = activity[3] = 0;
          awaitingAck = 1;
          answerArrived = 0;
          return 1;
        }
        rxDiscarding = 1;
        rxLastByte = Now();
        return 1;
      }
      awaitingAck = 1;
      answerArrived = 0;
      if (rxDuplex) {
        run_request();
        return 0;
      }
      requestsOpen++;
      irq_unmask();
      run_request();
      requestsOpen--;
      return 0;
    }
  }
}

/* The receive interrupt, in supervisor mode with IRQ masked, when receive_fast() has not
 * taken everything: takes every byte the port holds, the first one without asking (one is
 * there). It ends after carrying out a request, since that may unmask the interrupt; bytes
 * still waiting then raise it again. Nested in a request being carried out (which waits for
 * the host's answer) it takes one byte, as a plain interrupt does: it must not carry out
 * further requests on top of that one, each nesting deeper into the stack. */
void receive_handler(void) __attribute__((used));
void receive_handler(void) {
  while (!receive_fast() && receive_byte(take_byte()) && !requestsOpen && rx_ready()) {}
}

/* ---------------- job loop ---------------- */

void RecordActivity(uint32_t kind, uint32_t offset, uint32_t expected, uint32_t actual) {
  activity[0] = kind + flash.wide;
  activity[1] = offset;
  activity[2] = expected;
  activity[3] = actual;
}

uint32_t FlashRead(uint32_t offset) { return BusRead(flash.base + offset, flash.wide); }
void FlashWrite(uint32_t offset, uint32_t value) { BusWrite(flash.base + offset, flash.wide, value); }

int IsBlank(uint32_t offset, uint32_t length, uint32_t *badOffset, uint32_t *badValue) {
  const volatile uint32_t *p = (const volatile uint32_t *)(flash.base + offset);
  for (uint32_t n = length / 32; n; n--, p += 8) {
    uint32_t all = p[0];  /* the words one after another: no spill to the stack */
    all &= p[1];
    all &= p[2];
    all &= p[3];
    all &= p[4];
    all &= p[5];
    all &= p[6];
    all &= p[7];
    if (all == 0xFFFFFFFFu) continue;
    /* name the first bus word of the range that is not all ones */
    uint32_t step = flash.wide ? 4 : 2, mask = flash.wide ? 0xFFFFFFFFu : 0xFFFFu;
    for (uint32_t o = offset; o < offset + length; o += step) {
      uint32_t w = FlashRead(o);
      if (w != mask) {
        *badOffset = o;
        *badValue = w;
        return 0;
      }
    }
    break;
  }
  *badOffset = *badValue = 0xFFFFFFFFu;
  return 1;
}

/* Sends a deferred reply (49 or 51) once its threshold is met, or at once after a failure so
 * that the host sees the error instead of waiting for a buffer that will never free. */
static __attribute__((noinline)) void send_deferred_replies(int failed) {
  uint32_t saved = irq_mask();
  uint32_t sendBlocks = blockThreshold && (failed || freeBlocks >= blockThreshold);
  uint32_t sendSlots = slotThreshold && (failed || freeSlots >= slotThreshold);
  if (sendBlocks) blockThreshold = 0;
  if (sendSlots) slotThreshold = 0;
  irq_restore(saved);
  if (sendBlocks) {
    reply[0] = 49;
    status_reply();
  }
  if (sendSlots) {
    reply[0] = 51;
    status_reply();
  }
}

static ALWAYS_INLINE void deferred_replies(int failed) {
  if (blockThreshold || slotThreshold) send_deferred_replies(failed);  /* idle loop unmasked */
}

/* Coded blocks (kinds 1 and 2) are decoded into the decoder's window and, kind 2, copied from
 * there back into their own buffer, whose coded bytes are no longer needed. The block after
 * the one being programmed is decoded ahead, in short steps while the flash programs each word
 * (DecodeAhead), so that the flash does not wait for it; write_next_block() finishes what is
 * left. The window is the coder's history: blocks pass through it strictly in ring order, the
 * next one begun only once the one before it is decoded and copied back. */
enum { AHEAD_NONE, AHEAD_DECODING, AHEAD_COPYING, AHEAD_READY };

/* Bytes decoded, and bytes copied back, in one step taken during a word program: a few
 * microseconds, well within the flash's busy time. */
#define AHEAD_DECODE_BYTES 12u
#define AHEAD_COPY_BYTES 64u

/* Advances the block being decoded, ahead.block: begins it (AHEAD_NONE), or decodes up to
 * `decodeBytes` of it, or copies up to `copyBytes` of it back (ARM code, where the decoder's
 * working set fits the registers). Returns 1 once it is ready. */
__attribute__((noinline, target("arm"))) static uint32_t advance(uint32_t decodeBytes,
                                                                 uint32_t copyBytes) {
  struct BlockBuffer *b = &blocks[ahead.block];
  if (ahead.stage == AHEAD_NONE) {
    LzssResumeStart(&decoder, &ahead.r, b->kind, b->data, b->length);
    ahead.copied = 0;
    ahead.stage = AHEAD_DECODING;
  } else if (ahead.stage == AHEAD_DECODING) {
    if (!LzssResumeStep(&decoder, &ahead.r, decodeBytes)) return 0;
    /* a window block's buffer already holds its bytes */
    ahead.stage = b->kind == LZSS_KIND_CODED ? AHEAD_COPYING : AHEAD_READY;
  } else if (ahead.stage == AHEAD_COPYING) {
    /* Whole words from the window (4-byte aligned), each result word joined from two of
     * them when the block does not start on a word there. */
    const uint32_t *w = (const uint32_t *)decoder.window;
    uint32_t i = ahead.copied, n = ahead.r.n, end = n - i > copyBytes ? i + copyBytes : n;
    uint32_t at = decoder.windowPos - n + i, j = (at >> 2) & 255, shift = (at & 3) * 8;
    uint32_t *to = (uint32_t *)(b->data + i);  /* 4-byte aligned in the buffer */
    for (uint32_t low = w[j], high; i < end; i += 4, low = high) {
      j = (j + 1) & 255;
      high = w[j];
      *to++ = shift ? low >> shift | high << (32 - shift) : low;
    }
    ahead.copied = i;
    if (i >= n) ahead.stage = AHEAD_READY;
  }
  return ahead.stage == AHEAD_READY;
}

/* One step of decoding ahead, called by the command sets while a program runs (through
 * DecodeAheadIfDue()): once the receive interrupt has committed the block after the one
 * being programmed, begins it, then advances it step by step. aheadWork is cleared when
 * nothing is left to do, and before the pool is looked at, so that a block committed
 * meanwhile sets it again. */
void DecodeAhead(void) {
  if (ahead.stage == AHEAD_NONE) {
    aheadWork = 0;
    if (blockCount - freeBlocks < 2) return;  /* only the block being programmed */
    ahead.block = blockOut + 1 == blockCount ? 0 : blockOut + 1;
    aheadWork = 1;
  }
  if (advance(AHEAD_DECODE_BYTES, AHEAD_COPY_BYTES)) aheadWork = 0;
}

static int write_next_block(void) {
  struct BlockBuffer *b = &blocks[blockOut];
  uint32_t length = b->length;
  if (b->kind != 0) {
    /* decoded ahead, in part or entirely, or not at all */
    if (ahead.stage == AHEAD_NONE) ahead.block = blockOut;
    while (!advance(LZSS_BLOCK_BYTES, LZSS_BLOCK_BYTES)) {}
    length = ahead.r.n;
  }
  ahead.stage = AHEAD_NONE;  /* the next block may be begun */
  aheadWork = 1;
  uint32_t start = Now();
  lastOpOffset = b->offset;
  if (!ProgramBlock(b->offset, b->data, length)) return 0;
  writeTime += Now() - start;
  uint32_t saved = irq_mask();
  freeBlocks++;
  if (++blockOut == blockCount) blockOut = 0;
  blocksWritten++;
  irq_restore(saved);
  return 1;
}

static int run_job(const struct FlashJob *job) {
  switch (job->kind) {
    case JOB_WRITE:
      return write_next_block();
    case JOB_ERASE_SECTOR:
      lastOpOffset = job->address;
      if (!FlashEraseSector(job->address, job->size)) return 0;
      eraseTime += Now() - jobStart;
      return 1;
    case JOB_ERASE_CHIP: {
      lastOpOffset = 0;
      chipEraseRunning = 1;
      int ok = FlashEraseChip(job->address);
      uint32_t saved = irq_mask();
      chipEraseRunning = 0;
      if (ok) eraseTime += Now() - jobStart;
      irq_restore(saved);
      return ok;
    }
    case JOB_LOCK:
      lastOpOffset = job->address;
      return FlashLockSector(job->address);
    case JOB_UNLOCK:
      lastOpOffset = job->address;
      return FlashUnlockSector(job->address);
    default:
      return 1;
  }
}

/* Identifies the chip and returns the RAM top; runs on a temporary stack before anything. */
uint32_t driver_setup(void) __attribute__((used));
uint32_t driver_setup(void) {
  chip = IdentifyBaseband(0);
  switch (chip) {
    case 0x21: case 0x25: ramTop = 0x4000; break;
    case 0x35: case 0x36: ramTop = 0x10000; break;
    case 0x30: ramTop = 0x18000; wr16(0x80050000, 0x40); break;
    default: ramTop = 0x20000; break;
  }
  return ramTop;
}

extern uint8_t _bss_end[];

/* Divides the RAM from the end of the data to 0x300 below the top (the stacks) into block
 * buffers and job slots, after the CRC pair table where there is one. */
static void divide_pool(void) {
  uint32_t start = (uint32_t)_bss_end, e = ramTop - 0x300;
  uint16_t *pairs = 0;
  if (ramTop >= 0x10000) {
    pairs = (uint16_t *)start;
    start += 256 * sizeof *pairs;
  }
  make_crc_tables(pairs);
  uint32_t p = start, n = 0;
  while (p < e && p + 1044 < e) {
    p += 1044;
    n++;
  }
  blockCount = n;
  slotCount = n;
  while (p < e && p + 12 < e && slotCount < 128) {
    p += 12;
    slotCount++;
  }
  blocks = (struct BlockBuffer *)start;
  jobs = (struct FlashJob *)(start + blockCount * sizeof(struct BlockBuffer));
  freeBlocks = blockCount;
  freeSlots = slotCount;
}

void driver_run(void) __attribute__((used));
void driver_run(void) {
  if (chip == 0x20 || chip == 0x22 || chip == 0x23 || chip == 0x26) intc = 0x800A0000;
  else if (chip == 0x21) intc = 0x80000000;
  set_up_port();
  divide_pool();
  time_init();
  receive_interrupt(1);
  irq_unmask();

  reply[0] = 11;  /* answer to the end of the download */
  send_frame(reply, 1, 0, 0);
  while (!started) {}
  ReadMode();

  int failed = 0;
  while (!finish) {
    deferred_replies(failed);
    if (freeSlots == slotCount || failed) continue;
    if (errorCount) {
      failed = 1;  /* a block that arrived spoilt after its early reply */
      deferred_replies(1);
      continue;
    }
    const struct FlashJob *job = &jobs[jobOut];
    if (job->kind != JOB_WRITE) jobStart = Now();
    lastOpKind = job->kind;
    if (!run_job(job)) {
      uint32_t saved = irq_mask();
      errorCount++;
      irq_restore(saved);
      failed = 1;
      deferred_replies(1);
      continue;
    }
    uint32_t saved = irq_mask();
    freeSlots++;
    if (++jobOut == slotCount) jobOut = 0;
    irq_restore(saved);
  }
  if (duplexMode) {
    while (!answerArrived) {}
  }
  receive_interrupt(0);
  irq_mask();
  ReadMode();
  ResetReceiver(chip, 1);
}
