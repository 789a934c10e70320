@ A compute-bound image for the speed figures: 24 million passes of a
@ five-instruction loop that counts through a stack variable, as unoptimised
@ code keeps one, then the end.  120 million instructions, no peripheral.
@ Assembled for each board: on this one the end is an endless loop the
@ simulator reports as halted; on QEMU's mps2-an386 (BOARD_MPS2) it is
@ semihosting's exit call, SYS_EXIT (0x18) with ADP_Stopped_ApplicationExit
@ (0x20026).  Bare runs stop at `done`.
#ifndef PASSES
#define PASSES 24000000
#endif
    .syntax unified
    .cpu cortex-m4
    .thumb

    .text
    @ The vector table at 0, as far as it goes: SP and the reset vector.
    .word 0x20002000
    .word Reset_Handler

    .global Reset_Handler
    .type Reset_Handler, %function
Reset_Handler:
    ldr r0, =PASSES
    sub sp, #8
    movs r1, #0
    str r1, [sp]
1:  ldr r1, [sp]
    adds r1, #1
    str r1, [sp]
    subs r0, #1
    bne 1b
    .global done
done:
#ifdef BOARD_MPS2
    movs r0, #0x18
    ldr r1, =0x20026
    bkpt #0xAB
#endif
    b done
    .size Reset_Handler, . - Reset_Handler
    .ltorg
