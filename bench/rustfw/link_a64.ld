ENTRY(_start)
_stack_top = 0x40100000;
SECTIONS
{
  . = 0x40000000;
  .text : { KEEP(*(.text.start)) *(.text .text.*) }
  .rodata : { *(.rodata .rodata.*) }
  .data : { *(.data .data.*) }
  .bss : { *(.bss .bss.*) }
}
