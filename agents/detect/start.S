/* Entered at address 0 in ARM state. Copies the image to 0x2400 where it is linked, then, from
 * the copy: supervisor mode with IRQ and FIQ masked, stack at 0x4000, zero-initialised data
 * cleared, and the agent's entry (Thumb). Until the jump only PC-relative code runs. */
        .syntax unified
        .arm
        .section .start, "ax"
        .global _start
        .type _start, %function
_start:
        msr     cpsr_c, #0xD3
        mov     r0, #0
        ldr     r1, =0x2400
        ldr     r2, =_image_end
1:      ldr     r3, [r0], #4
        str     r3, [r1], #4
        cmp     r1, r2
        blo     1b
        ldr     r0, =in_copy
        bx      r0
in_copy:
        ldr     sp, =0x4000
        ldr     r0, =_bss_start
        ldr     r1, =_bss_end
        mov     r2, #0
2:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     2b
        ldr     r0, =agent_entry
        bx      r0
        .ltorg

/* Jumps to a downloaded program's entry in ARM state (bit 0 clear) or Thumb state (set). */
        .global jump_to
        .type jump_to, %function
jump_to:
        bx      r0
