/* Flash driver runtime, shared by both command sets: an interrupt-driven receiver that parses
 * and answers requests, a pool of block buffers and a queue of flash jobs, and the job loop
 * that erases and programs in the foreground while the host keeps sending. */
#include <stddef.h>

#include "common/arm.h"
#include "common/chip.h"
#include "common/chips.h"
#include "common/lzss_decode.h"
#include "common/protocol.h"
#include "driver/flash.h"

struct BlockBuffer {
  uint16_t length;  /* raw: data bytes; LZSS: valid bits; window block: unused (1024) */
  uint16_t kind;    /* 0 raw, 1 raw through the decoder window, 2 LZSS */
  uint32_t offset;
  uint8_t data[1024];
};

/* A write job uses only its kind: its other bytes keep the status record that its request's
 * reply carried, for a host that asks for that reply again (send_again()). */
struct FlashJob {
  uint8_t kind;     /* 0 write next block, 1 erase sector, 2 erase chip, 3 lock, 4 unlock */
  uint8_t unused[3];
  uint32_t address; /* sector offset; the chip size for an erase-chip job */
  uint32_t size;    /* sector size */
};
_Static_assert(sizeof(struct FlashJob) == REPLY_LEN_STATUS, "a write job keeps a status record");

enum { JOB_WRITE = 0, JOB_ERASE_SECTOR = 1, JOB_ERASE_CHIP = 2, JOB_LOCK = 3, JOB_UNLOCK = 4 };
enum { RX_LENGTH_HIGH, RX_LENGTH_LOW, RX_PAYLOAD, RX_CHECKSUM, RX_SEQUENCE };

/* The sequenced link (command 94): every frame, both ways, carries a sequence number as the
 * first byte of its payload, before the request or reply code. A request whose number is the
 * one expected is carried out and answered under its number; one that repeats the number of
 * one of the last SEQ_KEPT_REPLIES requests carried out is not carried out again, and its reply
 * is sent again as it was (see send_again()), so that a host may send requests ahead of their
 * replies; every other frame, and every frame that fails its checksum, is answered with NAK. No
 * answer follows a reply (the next request acknowledges it), and a silence of gapTicks
 * inside a frame ends it, so that a frame whose length arrived spoilt cannot swallow the
 * requests after it. A length byte above SEQ_MAX_LENGTH_HIGH starts no frame. */

/* For the code that runs once per request (parsing its header, carrying it out, answering),
 * not per data byte (receive_fast()) or per flash word: compiled for size, since every byte of
 * the image is a byte less for the pool of block buffers and job slots. */
#define SMALL __attribute__((optimize("no-expensive-optimizations", "no-jump-tables")))

void irq_unmask(void);
uint32_t irq_mask(void);
void irq_restore(uint32_t cpsr);

struct FlashContext flash;
uint32_t lastOpOffset;

/* The runtime's variables in one record, so that each function reaches all of them from one
 * address instead of loading the address of each. The most used first: Thumb code reaches
 * the record's first 128 bytes with a load or store of its own. */
static struct {
  uint8_t reply[16];
  /* receiver */
  uint32_t rxState, rxLength, rxRemaining, rxSum, rxCode, rxDuplex;
  uint8_t *rxRunAt;             /* see plan_run() */
  const uint8_t *rxData;        /* the request's entry in kDataRequests, or 0 */
  volatile uint32_t answerArrived, answer;
  volatile uint32_t requestsOpen;  /* requests being carried out with the IRQ unmasked */
  uint32_t chip, duplexMode;

  /* pool */
  struct BlockBuffer *blocks;
  struct FlashJob *jobs;
  uint32_t blockCount, slotCount;
  volatile uint32_t freeBlocks, freeSlots;
  uint32_t blockIn, blockOut, jobIn, jobOut;

  /* counters */
  uint32_t blocksWritten, errorCount, eraseTime, writeTime;

  /* further off: reached with an extra addition */
  volatile uint32_t blockThreshold, slotThreshold;
  volatile uint32_t lastOpKind, chipEraseRunning, jobStart;
  volatile uint32_t started, finish;
  uint32_t rxDiscarding, rxLastByte;
  uint32_t timeOrigin;
  uint32_t counterLow;          /* register of the time base counter's low half, or 0 */
  uint16_t *crcPairs;           /* see make_crc_tables() */
  uint8_t rxHeader[16];         /* the first payload bytes: code and fixed fields */
  uint32_t activity[4];         /* kind, offset, expected, actual */
  /* the length of the last reply in rt.reply, for a host that asks for it again (0: none) */
  uint32_t lastHeadLength;
  /* the sequenced link: on, the number expected next, the number of the frame being received
   * and of the last request carried out (its reply's) */
  uint32_t seqMode, seqNext, rxSeq, replySeq;
  /* by number, of the last SEQ_KEPT_REPLIES carried out: the job slot + 1 of a block write,
   * which keeps the status record of its reply; 0 for any other request */
  uint8_t keptJob[SEQ_KEPT_REPLIES];
} rt;

/* the start-up reply is the first thing sent */
static volatile uint32_t awaitingAck = 1;

/* A silence that ends a frame (check_gap()), in 1/32768 s: about 20 ms, as a host sends its
 * next request only after it has seen the NAK and a busy receiver may take bytes late, until
 * the sequenced link sets the one its line needs. */
static uint32_t gapTicks = 655;

/* LZSS decoding */
static LzssDecoder decoder;  /* zero-initialised: ready to use */
static struct {
  LzssResume r;              /* the block being decoded */
  uint32_t block, stage, copied;
} ahead;
volatile uint32_t aheadWork;

/* The BX3 chips, whose serial interrupt is switched and acknowledged by 32-bit registers. */
static int rf_family(void) { return BasebandRfClocked(rt.chip); }

/* Sets (on 1) or clears (on 0) `bits` of the 16-bit register at a. */
static void switch_bits(uint32_t a, uint32_t bits, uint32_t on) {
  wr16(a, on ? rd16(a) | bits : rd16(a) & ~bits);
}

/* ---------------- time base, 1/32768 s ---------------- */

/* The free-running counter of the BX3 chips and of chip 0x25 (its high half follows the low
 * one), read until both halves agree across a carry. A leaf without stack: the flash waits
 * read the time on every turn. */
static uint32_t counter_now(void) {
  uint32_t low = rt.counterLow, a, b;
  do {
    a = rd16(low + 4) << 16;
    a |= rd16(low);
    b = rd16(low + 4) << 16;
    b |= rd16(low);
  } while (a != b);
  return a - rt.timeOrigin;
}

/* The real-time clock of the other chips (reading the sub-second count latches the rest).
 * The receive interrupt reads the time too: its latch between ours and our reads of the rest
 * gives us its second, which is ours unless a second began meanwhile, and then the sub-second
 * count has gone round and the reading is taken again. (Masking the interrupt instead would
 * hold it back for as long as a flash wait lasts.) */
static uint32_t rtc_now(void) {
  uint32_t sub, hm, t;
  do {
    while (rd16(0x80010044) & 1) {}
    do sub = rd16(0x80010040);
    while (sub != rd16(0x80010040));
    hm = rd16(0x80010030);                       /* minute << 8 | second */
    t = rd16(0x80010034);                        /* day << 8 | hour */
  } while (rd16(0x80010040) < sub);
  t = (t >> 8) * 24 + (t & 0x1F);                /* hours */
  t = t * 60 + ((hm >> 8) & 0x3F);               /* minutes */
  t = t * 60 + (hm & 0x3F);                      /* seconds */
  return t * 32768 + sub - rt.timeOrigin;
}

uint32_t (*Now)(void) = rtc_now;

/* Starts the time base; time 0 is the start of the driver. */
static void time_init(void) {
  if (rf_family()) {
    or16(0x80040018, 2);
    wr16(0x80040018, rd16(0x80040018) & ~2u);
    rt.counterLow = 0x8004000C;
  } else if (rt.chip == 0x25) {
    while (!(rd16(0xF0002800) & 0x20)) {}
    or16(0xF0002800, 0x10);
    wr16(0xF0002804, 0);
    wr16(0xF0002808, 0);
    wr16(0xF000280C, 0);
    wr16(0xF0002800, rd16(0xF0002800) & ~0x10u);
    rt.counterLow = 0xF0002804;
  }
  if (rt.counterLow) Now = counter_now;
  rt.timeOrigin = Now();  /* timeOrigin is still 0 */
}

/* ---------------- serial port ---------------- */

/* The interrupt controller of the other chips (enable register at +0x04, mask at +0x2C,
 * acknowledge at +0x34): at 0x80000000 on chip 0x21, else at 0x800A0000, as on 0x20, 0x22,
 * 0x23 and 0x26, whose RAM top an unknown chip code gets as well. */
static uint32_t intc(void) { return rt.chip == 0x21 ? 0x80000000 : 0x800A0000; }

static void put_byte(uint32_t b) {
  if (rt.chip == 0x25) {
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
  if (BasebandUart(rt.chip) == UART_SECOND_KIND) {
    rxPort = second;
    return;
  }
  rxPort.status = 0x80030002;
  rxPort.ready = 0x10;
  rxPort.data = 0x80030006;
  rxPort.ackValue = rt.chip == 0x35 || rt.chip == 0x36 ? 1 : 4;
  if (rf_family()) rxPort.ack32 = 0x800A002C;
  else rxPort.ack16 = intc() + 0x34;
}

/* The serial receive interrupt on (1) or off (0). */
static void receive_interrupt(uint32_t on) {
  if (rt.chip == 0x25) {
    switch_bits(0xE0005010, 1, on);
    wr16(0xF0003C74, on);
    switch_bits(0xF0003C20, 0x20, on);
    switch_bits(0xF0003C00, 1, on);
  } else if (rf_family()) {
    wr32(0x800A002C, on ? (rt.chip == 0x30 ? 4 : 1) : 0);
    wr32(0x800A0008, on ? rd32(0x800A0008) | (1u << 25) : rd32(0x800A0008) & ~(1u << 25));
  } else {
    uint32_t base = intc();
    wr16(base + 0x34, on ? 4 : 0);
    switch_bits(base + 0x04, 0x800, on);
    switch_bits(base + 0x2C, 4, on);
  }
}

/* Sends a frame of `head` followed by `bodyLength` bytes of flash from `bodyOffset` (read as
 * 32-bit words), on the sequenced link under number rt.replySeq. With duplex mode off it waits
 * for the host's answer and sends the frame again until the answer is ACK; in duplex mode it
 * returns at once, and a NAK that comes later has receive_byte() send it again. A reply's head
 * stays as it is until the host has acknowledged the frame (or, on the sequenced link, until
 * the next request). */
static void send_frame(const uint8_t *head, uint32_t headLength, uint32_t bodyOffset,
                       uint32_t bodyLength) {
  rt.lastHeadLength = headLength;
  uint32_t seq = rt.seqMode, n = headLength + bodyLength + seq;
  for (;;) {
    uint32_t sum = (n >> 8) + n;
    put_byte(n >> 8);
    put_byte(n);
    if (seq) {
      put_byte(rt.replySeq);
      sum += rt.replySeq;
    }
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
    if (rt.duplexMode || seq) return;
    /* Until the answer comes, or the link is sequenced: the start-up reply's waiter in the
     * main loop may look again only after the interrupt took the ACK, the requests after it
     * and the switch to the sequenced link, after which nothing answers (the host went on, so
     * it took the reply). */
    while (!rt.answerArrived)
      if (*(volatile uint32_t *)&rt.seqMode) return;  /* set by the interrupt */
    if (rt.answer == LINK_ACK) return;
    rt.answerArrived = 0;
  }
}

static void send_reply(uint32_t length) { send_frame(rt.reply, length, 0, 0); }

/* ---------------- status ---------------- */

static void put_be24(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 16);
  p[1] = (uint8_t)(v >> 8);
  p[2] = (uint8_t)v;
}

/* The 11-byte status record; `blocksTaken` and `slotsTaken` are already counted as used. */
static void put_status(uint8_t *p, uint32_t blocksTaken, uint32_t slotsTaken) {
  p[0] = (uint8_t)(rt.freeBlocks - blocksTaken);
  put_be16(p + 1, rt.blocksWritten);
  p[3] = (uint8_t)rt.errorCount;
  p[4] = (uint8_t)(rt.freeSlots - slotsTaken);
  uint32_t erase = rt.eraseTime;
  if (rt.chipEraseRunning) erase += Now() - rt.jobStart;
  put_be24(p + 5, erase);
  put_be24(p + 8, rt.writeTime);
}

static void status_reply(void) {
  put_status(rt.reply + 1, 0, 0);
  send_reply(REPLY_LEN_STATUS);
}

/* ---------------- rings ---------------- */

/* Commits the block at the producer position; its index goes in reply[12] for the replies
 * that carry it. */
static void commit_block(void) {
  rt.reply[12] = (uint8_t)rt.blockIn;
  rt.freeBlocks--;
  if (++rt.blockIn == rt.blockCount) rt.blockIn = 0;
  aheadWork = 1;  /* it may be the block to decode ahead */
}

static void queue_job(uint32_t kind, uint32_t address, uint32_t size) {
  struct FlashJob *j = &rt.jobs[rt.jobIn];
  j->kind = (uint8_t)kind;
  j->address = address;
  j->size = size;
  rt.freeSlots--;
  if (++rt.jobIn == rt.slotCount) rt.jobIn = 0;
}

/* ---------------- requests ---------------- */

/* The requests that carry data: code, index of the first data byte in the payload, and what
 * is done with it: the block kind (0 raw, 1 raw through the decoder window, 2 LZSS), and
 * whether a write job (REQ_WRITES) and an erase job before it (REQ_ERASES) are queued.
 * CMD_UPDATE_BUFFER_BLOCK stores into a buffer filled before. */
enum { REQ_KIND = 3, REQ_WRITES = 4, REQ_ERASES = 8 };
static const uint8_t kDataRequests[][3] = {
    {CMD_DOWNLOAD_TO_BUFFER, 5, 0},
    {CMD_DOWNLOAD_AND_WRITE_BLOCK, 5, 0 | REQ_WRITES},
    {CMD_DOWNLOAD_TO_BUFFER_UNPACKED, 5, 1},
    {CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED, 5, 1 | REQ_WRITES},
    {CMD_DOWNLOAD_TO_BUFFER_LZSS, 6, 2},
    {CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS, 6, 2 | REQ_WRITES},
    {CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE, 13, 0 | REQ_WRITES | REQ_ERASES},
    {CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_UNPACKED, 13, 1 | REQ_WRITES | REQ_ERASES},
    {CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS, 14, 2 | REQ_WRITES | REQ_ERASES},
    {CMD_UPDATE_BUFFER_BLOCK, 4, 0}};

static const uint8_t *data_request(uint32_t code) {
  for (uint32_t i = 0; i < sizeof kDataRequests / sizeof kDataRequests[0]; i++)
    if (kDataRequests[i][0] == code) return kDataRequests[i];
  return 0;
}

/* Where the data bytes of the request being received start; 0 = no data. */
static uint32_t data_start(void) { return rt.rxData ? rt.rxData[1] : 0; }

static void take_payload_byte(uint32_t i, uint32_t b) {
  if (i < sizeof rt.rxHeader) rt.rxHeader[i] = (uint8_t)b;
  uint32_t start = data_start();
  if (start == 0 || i < start) return;
  uint32_t at = i - start;
  if (rt.rxCode == CMD_UPDATE_BUFFER_BLOCK) {
    uint32_t n = rt.rxHeader[1];
    at += ((uint32_t)rt.rxHeader[2] << 8) | rt.rxHeader[3];
    if (n < rt.blockCount && at < 1024) rt.blocks[n].data[at] = (uint8_t)b;
  } else if (at < 1024) {
    rt.blocks[rt.blockIn].data[at] = (uint8_t)b;
  }
}

/* Fills in the block at the producer position from the request and commits it. */
static void fill_block(uint32_t offset) {
  struct BlockBuffer *b = &rt.blocks[rt.blockIn];
  uint32_t start = data_start(), kind = rt.rxData[2] & REQ_KIND;
  uint32_t n = rt.rxLength > start ? rt.rxLength - start : 0;
  if (n > 1024) n = 1024;
  b->kind = (uint16_t)kind;
  b->offset = offset;
  /* LZSS: the number of valid bits, from the pad bits just before the data */
  b->length = (uint16_t)(kind == 2 ? 8 * n - rt.rxHeader[start - 1] : n);
  commit_block();
}

/* Copies a status record (the reply's bytes after its code) into a write job or out of it. A
 * host with requests on their way counts the job slots of every request it has sent since the
 * last reply it has, so the slot is not taken again before that reply has arrived. */
static void copy_status(uint8_t *to, const uint8_t *from) {
  for (uint32_t i = 1; i < REPLY_LEN_STATUS; i++) *to++ = *from++;
}

/* CRC-16 (reflected 0xA001, no final XOR) tables, made at start-up instead of being
 * downloaded: the byte table, and the pair table of crc_words.S (two bytes a step) where the
 * RAM top is 0x10000 or more, its 512 bytes taken from the pool. A 16 KB receiver keeps
 * those for its block buffers and takes a byte a step. */
uint16_t crcTable[256];

static void make_crc_tables(uint16_t *pairs) {
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i;
    for (int k = 0; k < 8; k++) c = c >> 1 ^ (0xA001 & -(c & 1));
    crcTable[i] = (uint16_t)c;
  }
  if (!pairs) return;
  for (uint32_t i = 0; i < 256; i++) pairs[i] = crcTable[crcTable[i] & 0xFF] ^ crcTable[i] >> 8;
  rt.crcPairs = pairs;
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

SMALL static void run_request(void) {
  const uint8_t *h = rt.rxHeader;
  uint32_t code = rt.rxCode, length = REPLY_LEN_STATUS;  /* the reply: its code and the status */
  uint32_t kept = 0;                                     /* a block write's job slot + 1 */
  /* the first two 32-bit fields of most requests (bytes of no meaning for the others) */
  uint32_t arg1 = be32(h + 1), arg2 = be32(h + 5);
  rt.reply[0] = (uint8_t)REPLY_CODE(code);
  switch (code) {
    case CMD_SET_DRIVER_PARAMETERS:
      flash.wide = h[5] == 32;
      flash.base = arg1 & (flash.wide ? ~3u : ~1u);
      /* Read mode before any reply: the uploads this interrupt serves read the flash, which
       * the detection agent left in autoselect mode, before the main loop may run again. */
      ReadMode();
      rt.started = 1;
      length = REPLY_LEN_CODE;
      break;
    case CMD_GET_STATUS: case CMD_NO_MORE_BLOCKS: case CMD_UPDATE_BUFFER_BLOCK:
      break;
    case CMD_ERASE_SECTOR:
      queue_job(JOB_ERASE_SECTOR, arg1, arg2);
      break;
    case CMD_ERASE_CHIP:
      queue_job(JOB_ERASE_CHIP, arg1, 0);
      length = REPLY_LEN_CODE;
      break;
    case CMD_READ_BLOCK_TO_BUFFER: {
      struct BlockBuffer *b = &rt.blocks[rt.blockIn];
      uint32_t n = arg2 & 0xFFFF;
      if (n > 1024) n = 1024;
      for (uint32_t i = 0; i < n / 4; i++) ((uint32_t *)b->data)[i] = rd32(flash.base + arg1 + 4 * i);
      b->kind = 0;
      b->offset = arg1;
      b->length = (uint16_t)n;
      commit_block();
      length = REPLY_LEN_STATUS_INDEX;
      break;
    }
    case CMD_WRITE_BLOCK_GROUP:
      for (uint32_t n = h[2]; n; n--) queue_job(JOB_WRITE, 0, 0);
      break;
    case CMD_DOWNLOAD_TO_BUFFER: case CMD_DOWNLOAD_TO_BUFFER_LZSS:
    case CMD_DOWNLOAD_TO_BUFFER_UNPACKED:
    case CMD_DOWNLOAD_AND_WRITE_BLOCK: case CMD_DOWNLOAD_AND_WRITE_BLOCK_LZSS:
    case CMD_DOWNLOAD_AND_WRITE_BLOCK_UNPACKED:
    case CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE: case CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_LZSS:
    case CMD_ERASE_SECTOR_DOWNLOAD_AND_WRITE_UNPACKED: {
      uint32_t what = rt.rxData[2];
      if (what & REQ_ERASES) {
        queue_job(JOB_ERASE_SECTOR, arg1, arg2);
        arg1 = be32(h + 9);
      }
      fill_block(arg1);
      if (!(what & REQ_WRITES)) {
        length = REPLY_LEN_STATUS_INDEX;
        break;
      }
      kept = rt.jobIn + 1;
      queue_job(JOB_WRITE, 0, 0);
      if (rt.rxDuplex) return;  /* the early reply has gone out */
      break;
    }
    case CMD_UPLOAD_BLOCK:
      /* It changes nothing: a repeat of it is carried out again (send_again()). */
      if (arg2 > 1024) arg2 = 1024;
      rt.reply[1] = rt.reply[2] = rt.reply[3] = 0;
      send_frame(rt.reply, REPLY_LEN_UPLOAD_HEAD, arg1, arg2 & ~3u);
      return;
    case CMD_GET_CRC16: {
      ReadMode();
      const uint8_t *p = (const uint8_t *)(flash.base + arg1);
      uint32_t n = arg2, head = (0u - (uint32_t)p) & 3;
      if (head > n) head = n;
      uint32_t crc = crc_bytes(p, head, (h[9] << 8) | h[10]);
      p += head;
      n -= head;
      crc = crc_words((const uint32_t *)p, n >> 2, crc, rt.crcPairs);
      put_be16(rt.reply + 1, crc_bytes(p + (n & ~3u), n & 3, crc));
      length = REPLY_LEN_U16;
      break;
    }
    case CMD_QUERY_CHIP_ERASE:
      rt.reply[1] = kChipEraseSupported;
      length = REPLY_LEN_U8;
      break;
    case CMD_END_SESSION:
      rt.finish = 1;
      flash.sessionEnding = 1;  /* a flash wait in progress ends now: the reset does not wait for it */
      break;
    case CMD_WAIT_FREE_BLOCKS:
      rt.lastHeadLength = 0;  /* the reply is not due yet: a repeat of the request waits too */
      rt.blockThreshold = h[1];
      return;
    case CMD_WAIT_FREE_SLOTS:
      rt.lastHeadLength = 0;
      rt.slotThreshold = h[1];
      return;
    case CMD_GET_LAST_OPERATION:
      rt.reply[1] = (uint8_t)rt.lastOpKind;
      put_be32(rt.reply + 2, lastOpOffset);
      length = REPLY_LEN_LAST_OPERATION;
      break;
#ifdef FLASH_KIND_INTEL
    case CMD_LOCK_SECTOR: case CMD_UNLOCK_SECTOR:
      queue_job(code == CMD_LOCK_SECTOR ? JOB_LOCK : JOB_UNLOCK, arg1, 0);
      length = REPLY_LEN_CODE;
      break;
    case CMD_SET_WRITE_PAGE_SIZE:
      flash.pageSize = arg1 << (flash.wide ? 1 : 0);
      length = REPLY_LEN_CODE;
      break;
#else
    case CMD_SET_NO_ERROR_BITS:
      flash.noErrorBits = h[1];
      length = REPLY_LEN_CODE;
      break;
    case CMD_SET_PROGRAM_METHOD:
      flash.unlockBypass = h[1];
      flash.bufferWords = ((uint32_t)h[2] << 8) | h[3];
      length = REPLY_LEN_CODE;
      break;
#endif
    case CMD_GET_LAST_ACTIVITY:
      rt.reply[1] = (uint8_t)rt.activity[0];
      for (int i = 0; i < 3; i++) put_be32(rt.reply + 2 + 4 * i, rt.activity[1 + i]);
      length = REPLY_LEN_LAST_ACTIVITY;
      break;
    case CMD_SET_DUPLEX_MODE:
      rt.duplexMode = rt.seqMode ? 0 : h[1];  /* a sequenced link never answers early */
      length = REPLY_LEN_CODE;
      break;
    case CMD_SET_SEQUENCED_LINK:
      /* The sequenced link, from the next frame on; this reply goes out in the old framing
       * and takes no answer (the host's ACK, a byte of 5 or more, starts no frame). */
      rt.duplexMode = 1;
      send_reply(REPLY_LEN_CODE);
      rt.duplexMode = 0;
      gapTicks = arg1 >> 16;
      rt.seqMode = 1;
      awaitingAck = 0;
      rt.rxState = RX_LENGTH_HIGH;
      return;
    case CMD_ERASE_SECTOR_THEN_WRITE_BLOCKS:
      queue_job(JOB_ERASE_SECTOR, arg1, arg2);
      for (uint32_t n = h[10]; n; n--) queue_job(JOB_WRITE, 0, 0);
      break;
    default:
      /* Not ours: acknowledged, no reply. Nothing will answer it, so take no answer, and a
       * repeat of it gets no reply either. */
      awaitingAck = 0;
      rt.lastHeadLength = 0;
      rt.rxState = RX_LENGTH_HIGH;
      return;
  }
  if (length == REPLY_LEN_STATUS || length == REPLY_LEN_STATUS_INDEX)
    put_status(rt.reply + 1, 0, 0);
  if (kept) {
    copy_status((uint8_t *)&rt.jobs[kept - 1] + 1, rt.reply + 1);
    rt.keptJob[rt.replySeq & (SEQ_KEPT_REPLIES - 1)] = (uint8_t)kept;
  }
  send_reply(length);
}

/* The early reply of a block write in duplex handling, which counts its block and its `slots`
 * jobs as taken. */
static void prepare_early_reply(uint32_t slots) {
  rt.reply[0] = (uint8_t)(rt.rxCode + 1);
  put_status(rt.reply + 1, 1, slots);
}


/* Once payload byte 17 (the last of the fixed fields, where the early reply goes out) is in:
 * when the rest of the request's data goes to one buffer, as a block transfer's does, it is
 * taken as a run of rxRemaining bytes to rxRunAt by receive_fast(); else byte by byte. */
static void plan_run(void) {
  uint32_t start = data_start(), at = 18 - start;  /* data index of payload byte 18 */
  uint8_t *buffer;
  if (start == 0) return;
  if (rt.rxCode == CMD_UPDATE_BUFFER_BLOCK) {
    uint32_t n = rt.rxHeader[1];
    if (n >= rt.blockCount) return;
    at += ((uint32_t)rt.rxHeader[2] << 8) | rt.rxHeader[3];
    buffer = rt.blocks[n].data;
  } else {
    buffer = rt.blocks[rt.blockIn].data;
  }
  if (at >= 1024 || rt.rxRemaining > 1024 - at) return;
  rt.rxRunAt = buffer + at;
}

/* Sends again, on the sequenced link, the reply to the request just received (rxCode,
 * rxHeader), carried out before under number seq: the last request carried out or one of the
 * SEQ_KEPT_REPLIES before it. An upload is carried out again (it only reads the flash, which
 * nothing has written since); a block write's status comes from its write job; the last
 * request's reply is still in rt.reply, unless it is a reply not due yet (48, 50), which goes
 * out when it is due. 0 when nothing is kept for that number. */
SMALL static int send_again(uint32_t seq) {
  /* A block write's status from its job first: a repeat of an earlier number builds its reply
   * in rt.reply, so the last one's is there only while no earlier one was asked for since, and
   * a request of another kind comes only once every reply before it has arrived. */
  uint32_t last = rt.replySeq, kept = rt.keptJob[seq & (SEQ_KEPT_REPLIES - 1)];
  int sent = 1;
  rt.replySeq = seq;  /* the number the reply goes under */
  if (rt.rxCode == CMD_UPLOAD_BLOCK) {
    run_request();
  } else if (kept) {
    rt.reply[0] = (uint8_t)REPLY_CODE(rt.rxCode);
    copy_status(rt.reply + 1, (uint8_t *)&rt.jobs[kept - 1] + 1);
    send_reply(REPLY_LEN_STATUS);
  } else if (seq != last) {
    sent = 0;
  } else if (rt.lastHeadLength) {
    send_reply(rt.lastHeadLength);
  }
  rt.replySeq = last;
  return sent;
}

/* The end of a frame on the sequenced link, `good` when its checksum held.
 * Requests run with the interrupt masked: nothing answers a reply. */
static int receive_sequenced(uint32_t good) {
  uint32_t seq = rt.rxSeq;
  /* A frame with a number and no request runs nothing. The end of the session is taken
   * under any number: a host that lost count of them (one restarted while the driver still
   * ran) can still end it. */
  if (good && ((seq == rt.seqNext && rt.rxCode != 0xFF) || rt.rxCode == CMD_END_SESSION)) {
    rt.seqNext = (seq + 1) & 0xFF;
    rt.replySeq = seq;
    rt.keptJob[seq & (SEQ_KEPT_REPLIES - 1)] = 0;
    run_request();
    return 0;
  }
  if (good && rt.rxCode != 0xFF && ((rt.seqNext - 1 - seq) & 0xFF) < SEQ_KEPT_REPLIES && send_again(seq))
    return 1;
  put_byte(LINK_NAK);
  rt.rxDiscarding = 1;
  return 1;
}

/* At each receive interrupt: a silence of gapTicks since the last byte ends the dropping of a
 * rejected frame and, on the sequenced link, a partial frame. */
static void check_gap(void) {
  uint32_t t = Now();
  if (t - rt.rxLastByte >= gapTicks) {
    rt.rxDiscarding = 0;
    if (rt.seqMode) {
      rt.rxState = RX_LENGTH_HIGH;
      rt.rxRunAt = 0;
    }
  }
  rt.rxLastByte = t;
}

/* The first thing the receive interrupt runs (in IRQ mode, from irq_entry): the planned run,
 * as far as the port holds it, summed from the buffer afterwards. 1 when it took bytes and the
 * port holds no more; 0 when no run is planned, or when the run has ended and a byte is
 * waiting for receive_handler(). Never unmasks the interrupt. */
uint32_t receive_fast(void) __attribute__((used));
uint32_t receive_fast(void) {
  check_gap();
  uint8_t *p = rt.rxRunAt;
  if (!p) return 0;
  uint8_t *stop = p + rt.rxRemaining, *end = take_into(p, stop);
  uint32_t sum = rt.rxSum;
  while (p != end) sum += *p++;
  rt.rxSum = sum;
  rt.rxRemaining = (uint32_t)(stop - end);
  if (end != stop) {
    rt.rxRunAt = end;
    return 1;
  }
  rt.rxRunAt = 0;
  rt.rxState = RX_CHECKSUM;
  return !rx_ready();
}

/* One received byte; 0 when it completed a request that was then carried out (the interrupt
 * may have been unmasked meanwhile). */
static int receive_byte(uint32_t b) {
  if (rt.seqMode && rt.rxState == RX_LENGTH_HIGH && b > SEQ_MAX_LENGTH_HIGH) return 1;
  if (awaitingAck) {
    rt.answer = b;
    rt.answerArrived = 1;
    if (b == LINK_ACK) {
      awaitingAck = 0;
      rt.rxState = RX_LENGTH_HIGH;
    } else if (b == LINK_NAK && rt.duplexMode && rt.lastHeadLength) {
      /* The host found the reply spoilt and waits for it again; in duplex mode nothing
       * waited for its answer, so the reply goes again from here. A deferred reply not sent
       * yet has nothing to send again: it goes out when it is due. */
      if (rt.rxCode == CMD_UPLOAD_BLOCK) run_request();  /* it changes nothing */
      else send_reply(rt.lastHeadLength);
    }
    return 1;
  }
  /* After a NAK the rest of the rejected frame is dropped until check_gap() finds the line
   * quiet. */
  if (rt.rxDiscarding) return 1;
  switch (rt.rxState) {
    case RX_LENGTH_HIGH:
      rt.rxLength = b;
      rt.rxSum = b;
      rt.rxState = RX_LENGTH_LOW;
      return 1;
    case RX_LENGTH_LOW:
      rt.rxLength = (rt.rxLength << 8) | b;
      rt.rxRemaining = rt.rxLength;
      rt.rxSum += b;
      rt.rxState = rt.rxLength ? (rt.seqMode ? RX_SEQUENCE : RX_PAYLOAD) : RX_CHECKSUM;
      rt.rxCode = 0xFF;  /* an empty frame carries no request: nothing of the last one runs again */
      rt.rxData = 0;
      rt.rxDuplex = 0;
      if (!rt.seqMode) rt.lastHeadLength = 0;  /* the last reply is acknowledged: no NAK asks for it any more */
      return 1;
    case RX_SEQUENCE:
      rt.rxSeq = b;
      rt.rxSum += b;
      rt.rxRemaining = --rt.rxLength;
      rt.rxState = rt.rxLength ? RX_PAYLOAD : RX_CHECKSUM;
      return 1;
    case RX_PAYLOAD: {
      uint32_t i = rt.rxLength - rt.rxRemaining;
      rt.rxSum += b;
      if (i == 0) {
        const uint8_t *r = data_request(b);
        rt.rxCode = b;
        /* a repeated request stores nothing: its block has been taken already */
        rt.rxData = rt.seqMode && rt.rxSeq != rt.seqNext ? 0 : r;
        rt.rxDuplex = rt.duplexMode && r && (r[2] & REQ_WRITES) && rt.rxLength > 18;
        if (rt.rxDuplex) prepare_early_reply(r[2] & REQ_ERASES ? 2 : 1);
      }
      take_payload_byte(i, b);
      if (rt.rxDuplex && i == 17) {
        put_byte(LINK_ACK);  /* the request's verdict, then the reply */
        send_reply(REPLY_LEN_STATUS);
      }
      if (--rt.rxRemaining == 0) rt.rxState = RX_CHECKSUM;
      else if (i == 17) plan_run();
      return 1;
    }
    default: {
      rt.rxSum += b;
      uint32_t good = (rt.rxSum & 0xFF) == 0;
      rt.rxState = RX_LENGTH_HIGH;
      if (rt.seqMode) return receive_sequenced(good);
      if (!rt.rxDuplex) put_byte(good ? LINK_ACK : LINK_NAK);
      if (!good) {
        if (rt.rxDuplex) {
          /* The early reply already told the host the block was taken: it was not, and
           * the host must learn it. Count it as a failure so that no job runs any more; the
           * activity kind is none the host knows, so its diagnosis does not describe a
           * flash wait that never happened. */
          rt.errorCount++;
          rt.activity[0] = ACT_SPOILT_REQUEST;
          rt.activity[1] = rt.activity[2] = rt.activity[3] = 0;
          awaitingAck = 1;
          rt.answerArrived = 0;
          return 1;
        }
        rt.rxDiscarding = 1;
        return 1;
      }
      awaitingAck = 1;
      rt.answerArrived = 0;
      if (rt.rxDuplex) {
        run_request();
        return 0;
      }
      rt.requestsOpen++;
      irq_unmask();
      run_request();
      rt.requestsOpen--;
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
SMALL void receive_handler(void) {
  while (!receive_fast() && receive_byte(take_byte()) && !rt.requestsOpen && rx_ready()) {}
}

/* ---------------- job loop ---------------- */

void RecordActivity(uint32_t kind, uint32_t offset, uint32_t expected, uint32_t actual) {
  rt.activity[0] = kind + flash.wide;
  rt.activity[1] = offset;
  rt.activity[2] = expected;
  rt.activity[3] = actual;
}

uint32_t FlashRead(uint32_t offset) { return BusRead(flash.base + offset, flash.wide); }
void FlashWrite(uint32_t offset, uint32_t value) { BusWrite(flash.base + offset, flash.wide, value); }

int IsBlank(uint32_t offset, uint32_t length, uint32_t verifyKind) {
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
        if (verifyKind != NO_RECORD) RecordActivity(verifyKind, o, mask, w);
        return 0;
      }
    }
    break;  /* no such word any more: the range has become blank meanwhile */
  }
  return 1;
}

/* Sends a deferred reply (49 or 51) once its threshold is met, or at once after a failure so
 * that the host sees the error instead of waiting for a buffer that will never free. */
static SMALL __attribute__((noinline)) void send_deferred_replies(int failed) {
  uint32_t saved = irq_mask();
  uint32_t sendBlocks = rt.blockThreshold && (failed || rt.freeBlocks >= rt.blockThreshold);
  uint32_t sendSlots = rt.slotThreshold && (failed || rt.freeSlots >= rt.slotThreshold);
  if (sendBlocks) rt.blockThreshold = 0;
  if (sendSlots) rt.slotThreshold = 0;
  irq_restore(saved);
  if (sendBlocks) {
    rt.reply[0] = REPLY_CODE(CMD_WAIT_FREE_BLOCKS);
    status_reply();
  }
  if (sendSlots) {
    rt.reply[0] = REPLY_CODE(CMD_WAIT_FREE_SLOTS);
    status_reply();
  }
}

static ALWAYS_INLINE void deferred_replies(int failed) {
  if (rt.blockThreshold || rt.slotThreshold) send_deferred_replies(failed);  /* idle loop unmasked */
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
  struct BlockBuffer *b = &rt.blocks[ahead.block];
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
    if (rt.blockCount - rt.freeBlocks < 2) return;  /* only the block being programmed */
    ahead.block = rt.blockOut + 1 == rt.blockCount ? 0 : rt.blockOut + 1;
    aheadWork = 1;
  }
  if (advance(AHEAD_DECODE_BYTES, AHEAD_COPY_BYTES)) aheadWork = 0;
}

static int write_next_block(void) {
  struct BlockBuffer *b = &rt.blocks[rt.blockOut];
  uint32_t length = b->length;
  if (b->kind != 0) {
    /* decoded ahead, in part or entirely, or not at all */
    if (ahead.stage == AHEAD_NONE) ahead.block = rt.blockOut;
    while (!advance(LZSS_BLOCK_BYTES, LZSS_BLOCK_BYTES)) {}
    length = ahead.r.n;
  }
  ahead.stage = AHEAD_NONE;  /* the next block may be begun */
  aheadWork = 1;
  uint32_t start = Now();
  lastOpOffset = b->offset;
  if (!ProgramBlock(b->offset, b->data, length)) return 0;
  rt.writeTime += Now() - start;
  uint32_t saved = irq_mask();
  rt.freeBlocks++;
  if (++rt.blockOut == rt.blockCount) rt.blockOut = 0;
  rt.blocksWritten++;
  irq_restore(saved);
  return 1;
}

static int run_job(const struct FlashJob *job) {
  uint32_t kind = job->kind, address = job->address;
  int ok;
  if (kind == JOB_WRITE) return write_next_block();
  lastOpOffset = kind == JOB_ERASE_CHIP ? 0 : address;  /* an erase-chip job holds the size */
  if (kind == JOB_LOCK) return FlashLockSector(address);
  if (kind == JOB_UNLOCK) return FlashUnlockSector(address);
  if (kind == JOB_ERASE_SECTOR) {
    ok = FlashEraseSector(address, job->size);
  } else {
    rt.chipEraseRunning = 1;
    ok = FlashEraseChip(address);
  }
  uint32_t saved = irq_mask();
  rt.chipEraseRunning = 0;
  if (ok) rt.eraseTime += Now() - rt.jobStart;
  irq_restore(saved);
  return ok;
}

/* Identifies the chip and returns the RAM top (start.S passes it on to driver_run()); runs on
 * a temporary stack before anything. */
uint32_t driver_setup(void) __attribute__((used));
uint32_t driver_setup(void) {
  rt.chip = IdentifyBaseband(0);
  /* The RAM tops of common/chips.h, grouped by hand: a lookup in the table costs bytes that
   * the pool would lose. The simulator gives each chip only the RAM of the table. */
  switch (rt.chip) {
    case 0x21: case 0x25: return 0x4000;
    case 0x35: case 0x36: return 0x10000;
    case 0x30: wr16(0x80050000, 0x40); return 0x18000;
    default: return 0x20000;
  }
}

extern uint8_t _bss_end[];

/* Divides the RAM from the end of the data to 0x300 below the top (the stacks) into block
 * buffers and job slots, after the CRC pair table where there is one. */
static void divide_pool(uint32_t ramTop) {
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
  rt.blockCount = n;
  rt.slotCount = n;
  while (p < e && p + 12 < e && rt.slotCount < 128) {
    p += 12;
    rt.slotCount++;
  }
  rt.blocks = (struct BlockBuffer *)start;
  rt.jobs = (struct FlashJob *)(start + rt.blockCount * sizeof(struct BlockBuffer));
  rt.freeBlocks = rt.blockCount;
  rt.freeSlots = rt.slotCount;
}

void driver_run(uint32_t ramTop) __attribute__((used));
void driver_run(uint32_t ramTop) {
  set_up_port();
  divide_pool(ramTop);
  time_init();
  receive_interrupt(1);
  irq_unmask();

  rt.reply[0] = REPLY_CODE(CMD_END_DOWNLOAD);  /* answer to the end of the download */
  send_reply(REPLY_LEN_CODE);
  while (!rt.started) {}

  int failed = 0;
  while (!rt.finish) {
    deferred_replies(failed);
    if (rt.freeSlots == rt.slotCount || failed) continue;
    if (rt.errorCount) {
      failed = 1;  /* a job failed, or a block arrived spoilt after its early reply */
      deferred_replies(1);
      continue;
    }
    const struct FlashJob *job = &rt.jobs[rt.jobOut];
    if (job->kind != JOB_WRITE) rt.jobStart = Now();
    rt.lastOpKind = job->kind;
    int ok = run_job(job);
    uint32_t saved = irq_mask();
    if (!ok) {
      rt.errorCount++;  /* the job keeps its slot; the loop stops at the next turn */
    } else {
      rt.freeSlots++;
      if (++rt.jobOut == rt.slotCount) rt.jobOut = 0;
    }
    irq_restore(saved);
  }
  if (rt.duplexMode) {
    while (!rt.answerArrived) {}
  }
  if (rt.seqMode) {  /* the last reply leaves the transmitter before the reset */
    uint32_t t = Now();
    while (Now() - t < gapTicks) {}
  }
  receive_interrupt(0);
  irq_mask();
  ReadMode();
  ResetReceiver(rt.chip, 1);
}
