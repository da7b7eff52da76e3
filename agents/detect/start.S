/* Entered at address 0 in ARM state: supervisor mode with IRQ and FIQ masked, then Thumb
 * state. Copies the image to 0x2400 where it is linked, then, from the copy: stack at 0x4000,
 * zero-initialised data cleared (it follows the image), and the agent's entry. Until the jump
 * to the copy only PC-relative code runs. */
        .syntax unified
        .arm
        .section .start, "ax"
        .global _start
        .type _start, %function
_start:
        msr     cpsr_c, #0xD3
        add     r0, pc, #1              @ the Thumb code that follows
        bx      r0

        .thumb
        movs    r0, #0
        movs    r1, #0x24
        lsls    r1, r1, #8              @ 0x2400
        ldr     r2, =_image_end
1:      ldmia   r0!, {r3}
        stmia   r1!, {r3}
        cmp     r1, r2
        blo     1b
        ldr     r0, =in_copy            @ a Thumb address: bit 0 set
        bx      r0
        .thumb_func
in_copy:
        movs    r0, #0x40
        lsls    r0, r0, #8
        mov     sp, r0
        ldr     r0, =_bss_end           @ r1 = _image_end = _bss_start
        movs    r2, #0
2:      cmp     r1, r0
        bhs     3f
        stmia   r1!, {r2}
        b       2b
3:      bl      agent_entry
        .ltorg

/* Jumps to a downloaded program's entry in ARM state (bit 0 clear) or Thumb state (set). */
        .global jump_to
        .thumb_func
        .type jump_to, %function
jump_to:
        bx      r0
