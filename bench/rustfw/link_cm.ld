MEMORY { FLASH : ORIGIN = 0x08000000, LENGTH = 512K  RAM : ORIGIN = 0x20000000, LENGTH = 64K }
ENTRY(reset)
_stack_top = ORIGIN(RAM) + LENGTH(RAM);
SECTIONS
{
  .vectors : { KEEP(*(.vectors)) } >FLASH
  .text : { *(.text .text.*) } >FLASH
  .rodata : { *(.rodata .rodata.*) } >FLASH
  .data : { *(.data .data.*) } >RAM AT>FLASH
  .bss : { *(.bss .bss.*) } >RAM
  /DISCARD/ : { *(.ARM.exidx .ARM.exidx.*) }
}
