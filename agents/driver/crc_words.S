/* CRC-16 (reflected 0xA001) over whole 32-bit words of flash, low byte first. This runs over
 * every byte the host verifies, a MiB or more per job, while the host waits for the answer.
 *
 * With the byte table T (crcTable, runtime.c): crc = T[(crc ^ byte) & 0xFF] ^ (crc >> 8). A
 * register holding 0x1FE lets one AND take the low byte of crc ^ byte and double it into an
 * offset in the table of halfwords, so that a byte costs four instructions and a word 19 with
 * the load and the loop.
 *
 * With the pair table P as well (built by the runtime where the RAM allows it): two bytes a
 * step. Both byte steps over x = crc ^ (the next two bytes, first one low) give
 *   crc = T[T[x & 0xFF] & 0xFF ^ x >> 8] ^ T[x & 0xFF] >> 8
 *       = P[x & 0xFF] ^ T[x >> 8]      where P[i] = T[T[i] & 0xFF] ^ T[i] >> 8,
 * since T[a ^ b] = T[a] ^ T[b]. P[i] is the CRC from 0 of the byte i then a zero byte. Six
 * instructions for two bytes; four words to a load: about 13 instructions a word.
 *
 * uint32_t crc_words(const uint32_t *p, uint32_t words, uint32_t crc, const uint16_t *pairs)
 * pairs: P, or 0 for the byte loop. crc must fit in 16 bits; the result does. */
        .syntax unified
        .arm
        .text
        .global crc_words
        .type crc_words, %function

/* The byte of w at bit `shift` through the register r2 (r4: T). */
.macro byte w, shift
.if \shift
        eor     r12, r2, \w, lsr #\shift
.else
        eor     r12, r2, \w
.endif
        and     r12, lr, r12, lsl #1
        ldrh    r12, [r4, r12]
        eor     r2, r12, r2, lsr #8
.endm

/* The two bytes of w at bit `shift` (0 or 16) through the register r2 (r3: P, r4: T). At
 * shift 0 the bits of x above 15 are the other half of w: both ANDs drop them. */
.macro pair w, shift
.if \shift
        eor     r12, r2, \w, lsr #16
.else
        eor     r12, r2, \w
.endif
        and     r5, lr, r12, lsl #1
        ldrh    r5, [r3, r5]
        and     r12, lr, r12, lsr #7
        ldrh    r12, [r4, r12]
        eor     r2, r5, r12
.endm

crc_words:
        push    {r4-r9, lr}
        ldr     r4, =crcTable
        mov     lr, #0xFF
        mov     lr, lr, lsl #1          /* 0x1FE */
        cmp     r3, #0
        beq     3f
        subs    r1, r1, #4              /* groups of four words through P */
        bcc     2f
1:      ldmia   r0!, {r6-r9}
        pair    r6, 0
        pair    r6, 16
        pair    r7, 0
        pair    r7, 16
        pair    r8, 0
        pair    r8, 16
        pair    r9, 0
        pair    r9, 16
        subs    r1, r1, #4
        bcs     1b
2:      add     r1, r1, #4              /* the last words, fewer than four, a byte a step */
3:      subs    r1, r1, #1
        bcc     5f
4:      ldr     r6, [r0], #4
        byte    r6, 0
        byte    r6, 8
        byte    r6, 16
        byte    r6, 24
        subs    r1, r1, #1
        bcs     4b
5:      mov     r0, r2
        pop     {r4-r9, lr}
        bx      lr
        .ltorg
        .size crc_words, . - crc_words
