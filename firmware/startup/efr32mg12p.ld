/* EFR32MG12P image layout.
 *
 * Flash from 0: the vector table (RESET), then code and constants.
 * RAM from 0x20000000, never cleared or copied at reset:
 *   HEAP   0x20000000  4096 bytes, reserved, unused
 *   RAM    0x20001000  4 bytes: n
 *   STACK  0x20001008  4096 bytes, 8-byte aligned; SP starts at its top
 *
 * Start-up runs no library code, so the image must need none: the asserts
 * below fail the link on initialised or zeroed RAM data, constructors, or any
 * drift of the layout.
 */

MEMORY
{
    FLASH (rx)  : ORIGIN = 0x00000000, LENGTH = 1024K
    SRAM  (rwx) : ORIGIN = 0x20000000, LENGTH = 256K
}

ENTRY(Reset_Handler)

HEAP_SIZE  = 4096;
STACK_SIZE = 4096;

SECTIONS
{
    RESET 0x00000000 :
    {
        __Vectors = .;
        KEEP(*(RESET))
        __Vectors_End = .;
    } > FLASH

    .text :
    {
        /* The whole terminal library stays in the image, the routines the
           demo never calls included, so that a debugger can call them. */
        KEEP(*(.text.Terminal_setup .text.WriteChar .text.ReadChar))
        KEEP(*(.text.NewLine .text.WriteString .text.WriteDec .text.WriteInt .text.WriteHex))
        KEEP(*(.text.ReadString .text.ReadInt .text.ReadHex))
        *(.text .text.*)
    } > FLASH

    .rodata :
    {
        *(.rodata .rodata.*)
        . = ALIGN(4);
    } > FLASH

    HEAP 0x20000000 (NOLOAD) :
    {
        __heap_base = .;
        . += HEAP_SIZE;
        __heap_limit = .;
    } > SRAM

    RAM (NOLOAD) :
    {
        *(RAM)
    } > SRAM

    STACK (NOLOAD) : ALIGN(8)
    {
        __stack_base = .;
        . += STACK_SIZE;
        __initial_sp = .;
    } > SRAM

    /* Nothing may land in these: there is no start-up code to fill them. */
    .data : { *(.data .data.*) } > SRAM AT > FLASH
    .bss (NOLOAD) : { *(.bss .bss.* COMMON) } > SRAM
    .init_array : { KEEP(*(.preinit_array .init_array .init_array.* .ctors .ctors.*)) } > FLASH
    .fini_array : { KEEP(*(.fini_array .fini_array.* .dtors .dtors.*)) } > FLASH

    /DISCARD/ : { *(.ARM.exidx* .ARM.extab* .gnu.linkonce.armexidx.*) }

    .ARM.attributes 0 : { KEEP(*(.ARM.attributes)) }
}

__Vectors_Size = ABSOLUTE(__Vectors_End - __Vectors);

ASSERT(__Vectors == 0x00000000, "the vector table must be at address 0")
ASSERT(__Vectors_Size == 268, "the vector table must be 67 words (268 bytes)")
ASSERT(__Vectors_End == 0x10C, "code must start right after the vector table, at 0x10C")
ASSERT(__heap_base == 0x20000000, "HEAP must start at 0x20000000")
ASSERT(__heap_limit == 0x20001000, "HEAP must be 4096 bytes, ending at 0x20001000")
ASSERT(ADDR(RAM) == 0x20001000, "the RAM section (n) must be at 0x20001000")
ASSERT(SIZEOF(RAM) == 4, "the RAM section must hold exactly n, 4 bytes")
ASSERT(ADDR(STACK) == 0x20001008, "STACK must start at 0x20001008")
ASSERT(__stack_base % 8 == 0, "STACK must be 8-byte aligned")
ASSERT(__initial_sp == 0x20002008, "the initial stack pointer must be 0x20002008")
ASSERT(SIZEOF(.data) == 0, "initialised RAM data: nothing copies it from flash at reset")
ASSERT(SIZEOF(.bss) == 0, "zero-initialised RAM data: nothing clears it at reset")
ASSERT(SIZEOF(.init_array) == 0 && SIZEOF(.fini_array) == 0, "static constructors or destructors: nothing runs them")
ASSERT(SIZEOF(RESET) + SIZEOF(.text) + SIZEOF(.rodata) <= 1024K, "image larger than flash")
