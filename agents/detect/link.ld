/* The detection agent is loaded at address 0, copies itself to 0x2400 and runs there, so
 * that address 0 upwards is free for the flash driver. Its image, data and zero-initialised
 * data must end at or below 0x3D98 (the stack top is 0x4000 on 16 KB receivers). */
ENTRY(_start)
MEMORY { RAM (rwx) : ORIGIN = 0x2400, LENGTH = 0x3D98 - 0x2400 }
SECTIONS {
  .text : {
    KEEP(*(.start))
    *(.text*)
    *(.rodata*)
    *(.data*)
    KEEP(*(.version))
    . = ALIGN(4);
    _image_end = .;
  } > RAM
  .bss (NOLOAD) : { _bss_start = .; *(.bss*) *(COMMON) . = ALIGN(4); _bss_end = .; } > RAM
  /DISCARD/ : { *(.ARM.exidx*) *(.ARM.attributes) *(.comment) }
}
ASSERT(_bss_end <= 0x3D98, "detection agent ends above 0x3D98")
ASSERT(_bss_start == _image_end, "start-up code clears the zero-initialised data from _image_end")
