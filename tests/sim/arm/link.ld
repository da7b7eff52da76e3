ENTRY(_start)
SECTIONS
{
  . = load_addr;
  .text : { KEEP(*(.text.start)) *(.text.startup*) *(.text*) *(.glue_7*) *(.vfp11_veneer) *(.v4_bx) *(.rodata*) }
  .data : { *(.data*) }
  /* Data on its own 1 KiB pages: the emulator checks every store into a page that holds
     translated code. */
  . = ALIGN(0x400);
  .bss : { __bss_start__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
