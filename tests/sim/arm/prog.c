// Test program for the simulated receiver: echoes bytes over the chip's serial port, polled
// or through the receive interrupt, and answers a few command bytes:
//   '?' the deepest interrupt nesting seen, as a digit; 't' waits 3277 ticks of the time
//   base, then sends 'T'; 'B' switches the port to 115200 baud; 'R' resets the receiver the
//   chip's way; 'P' resets it with the restart pair 0x80010070 / 0x80010074; 'L' runs a
//   compute loop of 10 million turns, then sends 'L'; 'E' starts a chip erase of the AMD-kind
//   flash at chip select 0, sends 'e', echoes bytes while it polls the erase, then sends 'E'.
#include <stdint.h>

#define R16(a) (*(volatile uint16_t*)(a))
#define R32(a) (*(volatile uint32_t*)(a))

volatile uint8_t ring[256];
volatile uint32_t ring_head, depth, maxdepth;
void irq_unmask(void);

#if CHIP == 0x25
static int rx_ready(void) { return R16(0xE0005014) & 1; }
static uint8_t rx_byte(void) { return (uint8_t)R16(0xE0005008); }
static void tx(uint8_t b) { while (R16(0xE0005014) & 0x200) {} R16(0xE0005004) = b; }
static void baud115(void) { R16(0xE0005000) = 0x10; R16(0xE000500C) = 0x589; }
static uint32_t ticks(void) {
  uint32_t h, l;
  do { h = R16(0xF0002808); l = R16(0xF0002804); } while (h != R16(0xF0002808));
  return h << 16 | l;
}
static void irq_on(void) {
  R16(0xF0000C00) |= 1;  // RAM seen from address 0: the vectors
  R16(0xE0005010) |= 1; R16(0xF0003C74) = 1; R16(0xF0003C20) |= 0x20; R16(0xF0003C00) |= 1;
}
static void irq_ack(void) { (void)R16(0xF0003C18); R16(0xF0003C40) = 0x20; }
static void chip_reset(void) { R16(0xF0001014) = 1; R16(0xF000100C) = 8; for (;;) {} }
#else
static int rx_ready(void) { return R16(0x80030002) & 0x10; }
static uint8_t rx_byte(void) { return (uint8_t)R16(0x80030006); }
static void tx(uint8_t b) { while (R16(0x80030002) & 0x40) {} R16(0x80030004) = b; }
#if CHIP == 0x35
static void baud115(void) { R16(0x80030008) = 0x1AC; }
static uint32_t ticks(void) {
  uint32_t h, l;
  do { h = R16(0x80040010); l = R16(0x8004000C); } while (h != R16(0x80040010));
  return h << 16 | l;
}
static void irq_on(void) { R32(0x800A002C) = 1; R32(0x800A0008) |= 1u << 25; }
static void irq_ack(void) { R32(0x800A002C) = 1; }
static void chip_reset(void) { R16(0x8001003C) = 0xCCC; R16(0x80010034) = 1; for (;;) {} }
#else
static void baud115(void) { R16(0x80030008) = 0x1B0; }
static uint32_t ticks(void) {
  uint32_t s;
  do {
    while (R16(0x80010044) & 1) {}
    s = R16(0x80010040);
  } while (s != R16(0x80010040));
  uint32_t a = R16(0x80010030), b = R16(0x80010034);
  uint32_t secs = (b >> 8 & 0xFF) * 86400 + (b & 0x1F) * 3600 + (a >> 8 & 0x3F) * 60 + (a & 0x3F);
  return secs * 32768 + s;
}
static void irq_on(void) { R16(0x800A0034) = 4; R16(0x800A0004) |= 0x800; R16(0x800A002C) |= 4; }
static void irq_ack(void) { R16(0x800A0034) = 4; }
static void chip_reset(void) { ((void (*)(void))0x20000000)(); }
#endif
#endif

uint32_t irq_byte(void) {
  irq_ack();
  uint8_t b = rx_byte();
  ring[ring_head & 255] = b;
  ring_head = ring_head + 1;
  return b;
}

int main(void) {
  uint32_t tail = 0;
  tx(6);
  if (USE_IRQ) {
    irq_on();
    irq_unmask();
  }
  for (;;) {
    uint8_t b;
    if (USE_IRQ) {
      while (tail == ring_head) {}
      b = ring[tail & 255];
      tail++;
    } else {
      while (!rx_ready()) {}
      b = rx_byte();
    }
    switch (b) {
      case '?': tx((uint8_t)('0' + maxdepth)); break;
      case 't': {
        uint32_t t0 = ticks();
        while (ticks() - t0 < 3277) {}
        tx('T');
        break;
      }
      case 'B': baud115(); break;
      case 'L': {
        uint32_t x = 1;
        for (uint32_t i = 0; i < 10000000; i++) x = x * 1664525u + 1013904223u;
        ring[255] = (uint8_t)x;
        tx('L');
        break;
      }
      case 'E': {
        volatile uint16_t* f = (volatile uint16_t*)0x40000000;
        f[0x5555] = 0xAA; f[0x2AAA] = 0x55; f[0x5555] = 0x80;
        f[0x5555] = 0xAA; f[0x2AAA] = 0x55; f[0x5555] = 0x10;
        tx('e');
        while (!(f[0] & 0x80)) {
          if (USE_IRQ) {
            if (tail != ring_head) {
              tx(ring[tail & 255]);
              tail++;
            }
          } else if (rx_ready()) {
            tx(rx_byte());
          }
        }
        tx('E');
        break;
      }
      case 'R': chip_reset(); break;
      case 'P': R16(0x80010070) = 0xCCC; R16(0x80010074) = 1; for (;;) {}
      default: tx(b);
    }
  }
}
