/* CRC-16 (reflected 0xA001) over whole 32-bit words of flash, low byte first, with the usual
 * byte table T: crc = T[(crc ^ byte) & 0xFF] ^ (crc >> 8). A register holding 0x1FE lets one
 * AND take the low byte of crc ^ byte and double it into an offset in the table of
 * halfwords, so that a byte costs four instructions and a word 19 with the load and the loop,
 * against 24 as the compiler writes it. This runs over every byte the host verifies, a MiB or
 * more per job, while the host waits for the answer.
 *
 * uint32_t crc_words(const uint32_t *p, uint32_t words, uint32_t crc, const uint16_t *table)
 * crc must fit in 16 bits; the result does. */
        .syntax unified
        .arm
        .text
        .global crc_words
        .type crc_words, %function

/* The byte of w at bit `shift` through the register r2. */
.macro byte w, shift
.if \shift
        eor     r12, r2, \w, lsr #\shift
.else
        eor     r12, r2, \w
.endif
        and     r12, lr, r12, lsl #1
        ldrh    r12, [r3, r12]
        eor     r2, r12, r2, lsr #8
.endm

crc_words:
        push    {r4, lr}
        mov     lr, #0xFF
        mov     lr, lr, lsl #1          /* 0x1FE */
        subs    r1, r1, #1
        bcc     2f
1:      ldr     r4, [r0], #4
        byte    r4, 0
        byte    r4, 8
        byte    r4, 16
        byte    r4, 24
        subs    r1, r1, #1
        bcs     1b
2:      mov     r0, r2
        pop     {r4, lr}
        bx      lr
        .size crc_words, . - crc_words
