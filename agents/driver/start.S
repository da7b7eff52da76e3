/* Exception vectors and start-up of a flash driver, linked and run at address 0. */
        .syntax unified
        .arm
        .section .vectors, "ax"
        .global _start
        .type _start, %function
_start:
        b       reset
1:      b       1b              /* undefined instruction */
2:      b       2b              /* software interrupt */
3:      b       3b              /* prefetch abort */
4:      b       4b              /* data abort */
5:      b       5b              /* reserved */
        b       irq_entry
6:      b       6b              /* FIQ */

reset:
        msr     cpsr_c, #0xD3           /* supervisor, IRQ and FIQ masked */
        ldr     r0, =_bss_start
        ldr     r1, =_bss_end
        mov     r2, #0
7:      cmp     r0, r1
        strlo   r2, [r0], #4
        blo     7b
        ldr     sp, =0x4000             /* every receiver has RAM up to here */
        ldr     r0, =driver_setup       /* identifies the chip, returns the RAM top */
        mov     lr, pc
        bx      r0
        msr     cpsr_c, #0xD2           /* IRQ mode: its stack 0x200 below the top */
        sub     sp, r0, #0x200
        msr     cpsr_c, #0xD3
        mov     sp, r0
        ldr     r0, =driver_run         /* main routine, then the receiver's reset */
        mov     lr, pc
        bx      r0
8:      b       8b

/* IRQ: the return address, saved status and scratch registers go on the interrupt stack.
 * The handler itself runs in supervisor mode (its own lr saved first), so that a nested
 * interrupt, which the handler allows while it waits for the host's answer to a reply,
 * cannot overwrite a live link register. */
irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        mrs     r0, spsr
        stmfd   sp!, {r0}
        tst     r0, #0x80               /* raced with masking: nothing to do */
        bne     9f
        msr     cpsr_c, #0x93           /* supervisor, IRQ still masked */
        stmfd   sp!, {lr}
        ldr     r0, =receive_handler
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {lr}
        msr     cpsr_c, #0x92           /* back to IRQ mode, masked */
9:      ldmfd   sp!, {r0}
        msr     spsr_cxsf, r0
        ldmfd   sp!, {r0-r3, r12, pc}^
        .ltorg

/* Interrupt mask of the current mode: irq_unmask() / irq_mask() return the previous CPSR. */
        .global irq_unmask
        .type irq_unmask, %function
irq_unmask:
        mrs     r0, cpsr
        bic     r1, r0, #0x80
        msr     cpsr_c, r1
        bx      lr
        .global irq_mask
        .type irq_mask, %function
irq_mask:
        mrs     r0, cpsr
        orr     r1, r0, #0x80
        msr     cpsr_c, r1
        bx      lr
        .global irq_restore
        .type irq_restore, %function
irq_restore:
        msr     cpsr_c, r0
        bx      lr
