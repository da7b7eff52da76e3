/* Entered by the boot ROM at 0x60000000 in ARM state. Copies the image to 0x60003E00, eleven
 * words at a time, and continues in the copy's main routine (Thumb). Until the jump this code
 * only uses PC-relative loads, since it runs away from its link address. */
        .syntax unified
        .arm
        .section .start, "ax"
        .global _start
        .type _start, %function
_start:
        ldr     sp, =0x60004000
        mov     r11, #0x60000000
        ldr     r12, =0x60003E00
        ldr     r14, =_image_end
1:      ldmia   r11!, {r0-r10}
        stmia   r12!, {r0-r10}
        cmp     r12, r14
        blo     1b
        ldr     r0, =loader_main
        bx      r0
        .ltorg
