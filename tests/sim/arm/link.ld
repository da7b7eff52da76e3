ENTRY(_start)
SECTIONS
{
  . = load_addr;
  .text : { KEEP(*(.text.start)) *(.text.startup*) *(.text*) *(.glue_7*) *(.vfp11_veneer) *(.v4_bx) *(.rodata*) }
  .data : { *(.data*) }
  . = ALIGN(4);
  .bss : { __bss_start__ = .; *(.bss*) *(COMMON) . = ALIGN(4); __bss_end__ = .; }
  /DISCARD/ : { *(.ARM.exidx*) *(.comment) }
}
