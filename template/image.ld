/* The layout of an image of one's own on the EFR32MG12P: 1 MB of flash at 0,
 * 256 KB of RAM at 0x20000000 (the chip's, as the simulator's board has
 * them).  Flash: the vector table, code, constants, then .data's initial
 * values.  RAM: .data, .bss, .noinit (kept over a warm reset: neither
 * copied nor cleared), and the stack at the top, growing down from the end
 * of RAM.
 *
 * The checks at the end fail the link, with the reason, when the layout the
 * start-up code relies on does not hold. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 1024K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

ENTRY(Reset_Handler)

STACK_SIZE = 8K;

SECTIONS
{
    .vectors 0x00000000 :
    {
        __vectors_start = .;
        KEEP(*(.vectors))
        __vectors_end = .;
    } > FLASH
    .text : { *(.text .text.*) } > FLASH
    .rodata : { *(.rodata .rodata.*) . = ALIGN(4); } > FLASH

    .data : ALIGN(4)
    {
        __data_start = .;
        *(.data .data.*)
        . = ALIGN(4);
        __data_end = .;
    } > SRAM AT > FLASH
    __data_load = LOADADDR(.data);

    .bss (NOLOAD) : ALIGN(4)
    {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(4);
        __bss_end = .;
    } > SRAM

    .noinit (NOLOAD) : ALIGN(4) { *(.noinit .noinit.*) } > SRAM

    __stack_top = ORIGIN(SRAM) + LENGTH(SRAM);
    __stack_limit = __stack_top - STACK_SIZE;

    /* Nothing runs constructors: a global with one fails the link below. */
    .init_array : { KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*)) } > FLASH
    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

ASSERT(__vectors_start == 0, "the vector table must be at address 0, where the core reads it at reset")
ASSERT(__vectors_end - __vectors_start == 67 * 4,
       "the vector table must hold 67 words: the SP, 15 exception vectors and the 51 device interrupts")
ASSERT(__data_start % 4 == 0 && __data_end % 4 == 0 && __data_load % 4 == 0,
       ".data must be word-aligned: Reset_Handler copies it a word at a time")
ASSERT(__bss_start % 4 == 0 && __bss_end % 4 == 0, ".bss must be word-aligned: Reset_Handler clears it a word at a time")
ASSERT(__stack_top % 8 == 0, "the initial SP must be 8-byte aligned (AAPCS)")
ASSERT(ADDR(.noinit) + SIZEOF(.noinit) <= __stack_limit,
       "RAM is full: .data, .bss and .noinit leave less than STACK_SIZE for the stack")
ASSERT(SIZEOF(.init_array) == 0, "a global with a constructor: nothing runs constructors in this image")
