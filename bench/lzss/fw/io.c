/* Serial ring buffers, timers and the main loop of a small receiver firmware. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t*)(a))
#define UART_DATA 0x80010000u
#define UART_STAT 0x80010004u
#define UART_CTRL 0x80010008u
#define TIMER_CNT 0x80020000u
#define IRQ_MASK 0x800A002Cu
#define IRQ_ACK 0x800A0034u

typedef struct { uint8_t buf[512]; volatile uint16_t head, tail; uint32_t overruns; } Ring;

static Ring gRx, gTx;
static uint32_t gTicks, gSentences, gErrors;
static char gLine[128];
static int gLineLen;

extern int DispatchSentence(const char* s, int len);
extern int FormatGga(char* out, const void* fix);

static int RingPut(Ring* r, uint8_t c) {
  uint16_t next = (uint16_t)((r->head + 1) & 511);
  if (next == r->tail) { ++r->overruns; return 0; }
  r->buf[r->head] = c;
  r->head = next;
  return 1;
}

static int RingGet(Ring* r, uint8_t* c) {
  if (r->head == r->tail) return 0;
  *c = r->buf[r->tail];
  r->tail = (uint16_t)((r->tail + 1) & 511);
  return 1;
}

void UartIrq(void) {
  uint32_t stat = REG(UART_STAT);
  REG(IRQ_ACK) = 1u << 4;
  while (stat & 1u) {
    if (!RingPut(&gRx, (uint8_t)REG(UART_DATA))) gErrors++;
    stat = REG(UART_STAT);
  }
  if (stat & 2u) {
    uint8_t c;
    if (RingGet(&gTx, &c)) REG(UART_DATA) = c;
    else REG(UART_CTRL) &= ~2u;
  }
}

void UartSend(const char* s, int len) {
  for (int i = 0; i < len; ++i) {
    while (!RingPut(&gTx, (uint8_t)s[i])) { }
  }
  REG(UART_CTRL) |= 2u;
}

void TimerIrq(void) {
  ++gTicks;
  REG(IRQ_ACK) = 1u << 2;
}

static void Delay(uint32_t ticks) {
  uint32_t start = gTicks;
  while (gTicks - start < ticks) { }
}

int MainLoop(void) {
  uint8_t fix[20] = {0};
  char out[96];
  REG(IRQ_MASK) = ~((1u << 4) | (1u << 2));
  for (;;) {
    uint8_t c;
    while (RingGet(&gRx, &c)) {
      if (c == '\n' || gLineLen >= (int)sizeof gLine) {
        if (gLineLen > 0 && DispatchSentence(gLine, gLineLen) == 1) return 1;
        gLineLen = 0;
        ++gSentences;
      } else if (c != '\r') {
        gLine[gLineLen++] = (char)c;
      }
    }
    if ((gTicks & 1023u) == 0) {
      int n = FormatGga(out, fix);
      UartSend(out, n);
      fix[0]++;
    }
    Delay(1);
  }
}

uint32_t Checksum32(const uint32_t* p, uint32_t words) {
  uint32_t s = 0;
  while (words--) s += *p++;
  return s;
}
