@ Start-up of the test programs: exception vectors, stacks, zeroed data, then main (Thumb).
  .syntax unified
  .arm
  .section .text.start,"ax"
  .global _start
_start:
  b reset
  b .
  b .
  b .
  b .
  b .
  b irq_entry
  b .
reset:
  msr cpsr_c, #0xD2
  ldr sp, =irq_stack_top
  msr cpsr_c, #0xD3
  ldr sp, =stack_top
  ldr r0, =__bss_start__
  ldr r1, =__bss_end__
  mov r2, #0
1:cmp r0, r1
  strlo r2, [r0], #4
  blo 1b
  ldr r0, =main
  mov lr, pc
  bx r0
  b .
  .ltorg

@ IRQ entry: saves the return address and the saved status, takes one byte through
@ irq_byte (Thumb C), and on the byte 'N' lets a nested interrupt take the next byte before
@ returning. Always returns with SUBS PC, LR, #4.
  .text
  .global irq_entry
  .type irq_entry, %function
irq_entry:
  stmfd sp!, {r0-r3, r12, lr}
  mrs r0, spsr
  stmfd sp!, {r0}
  ldr r1, =depth
  ldr r2, [r1]
  add r2, r2, #1
  str r2, [r1]
  ldr r1, =maxdepth
  ldr r3, [r1]
  cmp r2, r3
  strgt r2, [r1]
  ldr r12, =irq_byte
  mov lr, pc
  bx r12
  cmp r0, #'N'
  bne 2f
  ldr r1, =ring_head
  ldr r3, [r1]
  mrs r12, cpsr
  bic r12, r12, #0x80
  msr cpsr_c, r12
1:ldr r2, [r1]
  cmp r2, r3
  beq 1b
  orr r12, r12, #0x80
  msr cpsr_c, r12
2:ldr r1, =depth
  ldr r2, [r1]
  sub r2, r2, #1
  str r2, [r1]
  ldmfd sp!, {r0}
  msr spsr_cxsf, r0
  ldmfd sp!, {r0-r3, r12, lr}
  subs pc, lr, #4
  .ltorg

  .global irq_unmask
  .type irq_unmask, %function
irq_unmask:
  mrs r0, cpsr
  bic r0, r0, #0x80
  msr cpsr_c, r0
  bx lr
