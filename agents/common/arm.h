/* Register access and small helpers shared by the target programs. */
#ifndef AGENTS_COMMON_ARM_H
#define AGENTS_COMMON_ARM_H
#include <stdint.h>

static inline uint16_t rd16(uint32_t a) { return *(volatile uint16_t *)a; }
static inline void wr16(uint32_t a, uint32_t v) { *(volatile uint16_t *)a = (uint16_t)v; }
static inline uint32_t rd32(uint32_t a) { return *(volatile uint32_t *)a; }
static inline void wr32(uint32_t a, uint32_t v) { *(volatile uint32_t *)a = v; }
static inline void or16(uint32_t a, uint32_t bits) { wr16(a, rd16(a) | bits); }
static inline void or32(uint32_t a, uint32_t bits) { wr32(a, rd32(a) | bits); }

/* A register block's base held in a register, so that its registers are reached by small
 * offsets instead of one literal address each (the compiler cannot fold it back). */
static inline volatile uint16_t *reg_block16(uint32_t base) {
  __asm__("" : "+r"(base));
  return (volatile uint16_t *)base;
}

/* Busy wait of `turns` decrement-and-branch turns at the clock in force. */
static inline void delay_turns(uint32_t turns) {
  __asm__ volatile("1: sub %0, %0, #1\n\tbne 1b" : "+l"(turns) : : "cc");
}

/* Big-endian field access in packet buffers. */
static inline uint32_t be32(const uint8_t *p) {
  return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}
static inline void put_be16(uint8_t *p, uint32_t v) { p[0] = (uint8_t)(v >> 8); p[1] = (uint8_t)v; }
static inline void put_be32(uint8_t *p, uint32_t v) {
  p[0] = (uint8_t)(v >> 24); p[1] = (uint8_t)(v >> 16); p[2] = (uint8_t)(v >> 8); p[3] = (uint8_t)v;
}

#define NORETURN __attribute__((noreturn))
#endif
