/* A flash driver is downloaded at address 0 (while the detection agent runs at 0x2400) and
 * runs there: its first bytes are the exception vectors. The image must fit below 0x2400 and
 * its zero-initialised data end at or below 0x30C0, so that a 16 KB receiver keeps at least
 * three block buffers in the pool that follows. */
ENTRY(_start)
MEMORY { RAM (rwx) : ORIGIN = 0, LENGTH = 0x30C0 }
SECTIONS {
  .text : {
    KEEP(*(.vectors))
    *(.text*)
    *(.rodata*)
    *(.data*)
    . = ALIGN(4);
    _image_end = .;
  } > RAM
  .bss (NOLOAD) : { _bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); _bss_end = .; } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
ASSERT(_image_end <= 0x2400, "flash driver image larger than 0x2400 bytes")
ASSERT(_bss_end <= 0x30C0, "flash driver data end above 0x30C0")
