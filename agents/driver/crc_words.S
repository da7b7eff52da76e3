/* CRC-16 (reflected 0xA001) over whole 32-bit words of flash, low byte first, two bytes per
 * step:
 *
 *     x = crc ^ (two bytes, the first in the low half);  crc = T2[x & 0xFF] ^ T[x >> 8]
 *
 * where T is the usual byte table and T2[i] is the register after byte i and then a zero byte
 * went through it (crcPairTable, filled at start-up). Twelve instructions a word against 24 a
 * byte at a time; four words are loaded at once, and the caller takes the last few bytes.
 * This runs over every byte the host verifies, a MiB or more per job, while the host waits
 * for the answer.
 *
 * uint32_t crc_words(const uint32_t *p, uint32_t quads, uint32_t crc, const uint16_t *table)
 * takes quads groups of four words (16 bytes) from p on; table is the byte table T. crc must
 * fit in 16 bits; the result does. */
        .syntax unified
        .arm
        .text
        .global crc_words
        .type crc_words, %function

/* Two bytes through the register: x holds crc XOR the two bytes in its low half (what lies
 * above bit 15 is ignored). lr holds 0x1FE, so that one AND takes a byte of x and doubles it
 * into an offset in a table of halfwords. */
.macro half x
        and     r8, lr, \x, lsl #1
        ldrh    r8, [r12, r8]
        and     r9, lr, \x, lsr #7
        ldrh    r9, [r3, r9]
        eor     r2, r8, r9
.endm

.macro word w
        eor     r10, r2, \w
        half    r10
        eor     r10, r2, \w, lsr #16
        half    r10
.endm

crc_words:
        push    {r4-r10, lr}
        ldr     r12, =crcPairTable
        mov     lr, #0xFF
        mov     lr, lr, lsl #1          /* 0x1FE */
        cmp     r1, #0
        beq     2f
1:      ldmia   r0!, {r4-r7}
        word    r4
        word    r5
        word    r6
        word    r7
        subs    r1, r1, #1
        bne     1b
2:      mov     r0, r2
        pop     {r4-r10, lr}
        bx      lr
        .size crc_words, . - crc_words
        .ltorg
