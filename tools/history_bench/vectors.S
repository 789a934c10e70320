@ The vector table at 0 for long_loop.c: the initial SP and the reset vector.
    .syntax unified
    .cpu cortex-m4
    .thumb
    .text
    .word 0x20002000
    .word Reset_Handler
