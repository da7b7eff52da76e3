/* The boot loader runs from its copy at 0x60003E00 (the boot ROM stores it at 0x60000000);
 * its stack top is 0x60004000, so the image must stay within 480 bytes. */
ENTRY(_start)
MEMORY { COPY (rwx) : ORIGIN = 0x60003E00, LENGTH = 480 }
SECTIONS {
  .text : {
    KEEP(*(.start))
    *(.text*)
    *(.rodata*)
    *(.data*)
    . = ALIGN(4);
    _image_end = .;
  } > COPY
  .bss (NOLOAD) : { _bss_start = .; *(.bss*) *(COMMON) _bss_end = .; } > COPY
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
ASSERT(_bss_end == _bss_start, "the boot loader must not have zero-initialised data")
ASSERT(_image_end - 0x60003E00 <= 480, "boot loader image larger than 480 bytes")
