/* Layout of the test images: flash at 0, RAM at 0x20000000.  The same
 * addresses exist on QEMU's mps2-an386 (4 MB at each), so the peer checks
 * link with this script for both boards. */
MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 1024K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

ENTRY(Reset_Handler)

SECTIONS
{
    .vectors 0x00000000 : { KEEP(*(.vectors)) } > FLASH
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

    /* Kept over a warm reset: neither copied nor cleared. */
    .noinit (NOLOAD) : ALIGN(4) { *(.noinit) } > SRAM

    __stack_top = ORIGIN(SRAM) + LENGTH(SRAM);

    .init_array : { KEEP(*(.init_array*)) } > FLASH
    ASSERT(SIZEOF(.init_array) == 0, "test images must not need constructors")
    /DISCARD/ : { *(.ARM.exidx* .ARM.extab*) }
    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}
