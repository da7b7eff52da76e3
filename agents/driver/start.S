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
        ldr     r1, =driver_run         /* main routine (given the RAM top), then the */
        mov     lr, pc                  /* receiver's reset */
        bx      r1
8:      b       8b

/* IRQ: the return address and scratch registers go on the interrupt stack, and
 * receive_fast() takes the bulk of a block transfer right there. Anything else runs in
 * receive_handler(), in supervisor mode (its own lr and the saved status saved first), so
 * that a nested interrupt, which the handler allows while it waits for the host's answer to
 * a reply, cannot overwrite a live link register. */
irq_entry:
        sub     lr, lr, #4
        stmfd   sp!, {r0-r3, r12, lr}
        mrs     r0, spsr
        tst     r0, #0x80               /* raced with masking: nothing to do */
        bne     9f
        ldr     r0, =receive_fast
        mov     lr, pc
        bx      r0
        cmp     r0, #0                  /* everything taken */
        bne     9f
        mrs     r0, spsr
        msr     cpsr_c, #0x93           /* supervisor, IRQ still masked */
        stmfd   sp!, {r0, lr}
        ldr     r0, =receive_handler
        mov     lr, pc
        bx      r0
        ldmfd   sp!, {r0, lr}
        msr     cpsr_c, #0x92           /* back to IRQ mode, masked */
        msr     spsr_cxsf, r0
9:      ldmfd   sp!, {r0-r3, r12, pc}^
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

/* uint8_t *take_into(uint8_t *p, uint8_t *stop): takes received bytes into p..stop as
 * described by rxPort (runtime.c): the first one at once, the next ones while the port's
 * status shows one waiting. Returns where it stopped. No stack: it runs once per interrupt
 * and loops once per byte of a block transfer. */
        .global take_into
        .type take_into, %function
take_into:
        ldr     r2, =rxPort
1:      ldr     r3, [r2, #8]            /* before: a register read first, or 0 */
        cmp     r3, #0
        ldrhne  r3, [r3]
        ldr     r3, [r2, #12]           /* data */
        ldrh    r3, [r3]
        strb    r3, [r0], #1
        ldr     r12, [r2, #20]          /* acknowledge value */
        ldr     r3, [r2, #16]           /* to a 16-bit register, or 0 */
        cmp     r3, #0
        strhne  r12, [r3]
        ldr     r3, [r2, #24]           /* to a 32-bit register, or 0 */
        cmp     r3, #0
        strne   r12, [r3]
        cmp     r0, r1
        bxeq    lr
        ldr     r3, [r2, #0]            /* status */
        ldrh    r3, [r3]
        ldr     r12, [r2, #4]           /* its byte-waiting bit */
        tst     r3, r12
        bne     1b
        bx      lr
        .ltorg
