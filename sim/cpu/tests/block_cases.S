@ Loops of one block each, for what the decoder says about them: whether a
@ pass always moves one of its registers by a constant (a counter), so that
@ the loop can never be one that waits, and whether it may change the
@ execution priority.  BLOCK name, counts, sets_priority: from the label to
@ its END.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .macro BLOCK name, counts, sets_priority
    .section .blocks, "a"
    .balign 4
    .word block_\name, end_\name, \counts, \sets_priority, name_\name
    .section .rodata
name_\name:
    .asciz "\name"
    .text
    .balign 4
block_\name:
    .endm

    .macro END name
end_\name:
    .endm

    .text
    .word 0x20002000
    .word Reset_Handler + 1
    .global Reset_Handler
Reset_Handler:
    b Reset_Handler

@ ---- counters: a register only this instruction writes, moved by a constant --

BLOCK subs_immediate, 1, 0
1:  subs r0, #1
    bne 1b
END subs_immediate

BLOCK add_wide_immediate, 1, 0
1:  add.w r3, r3, #4
    cmp r3, r4
    bne 1b
END add_wide_immediate

BLOCK load_post_indexed, 1, 0
1:  ldr r1, [r0], #4
    cmp r1, #0
    beq 1b
END load_post_indexed

BLOCK load_pre_indexed, 1, 0
1:  ldrb r3, [r5, #1]!
    cmp r3, #0
    bne 1b
END load_pre_indexed

BLOCK load_multiple_writeback, 1, 0
1:  ldmia r0!, {r1, r2}
    cmp r1, r2
    bne 1b
END load_multiple_writeback

@ ---- not counters: a pass can leave every register as it found it ----------

BLOCK polling_a_register, 0, 0
1:  ldr r1, [r0]
    tst r1, #1
    beq 1b
END polling_a_register

BLOCK adds_zero, 0, 0
1:  adds r0, #0
    bne 1b
END adds_zero

BLOCK add_to_another_register, 0, 0
1:  adds r0, r1, #1
    bne 1b
END add_to_another_register

BLOCK counter_also_written_elsewhere, 0, 0
1:  adds r0, #1
    mov r0, r2
    cmp r0, r2
    beq 1b
END counter_also_written_elsewhere

BLOCK counter_in_an_it_block, 0, 0
1:  cmp r1, #0
    it ne
    addne r0, #1
    b 1b
END counter_in_an_it_block

BLOCK load_multiple_without_writeback, 0, 0
1:  ldmia r0, {r1, r2}
    cmp r1, r2
    bne 1b
END load_multiple_without_writeback

@ ---- the execution priority -------------------------------------------------

BLOCK cpsie, 0, 1
1:  cpsie i
    b 1b
END cpsie

BLOCK msr_basepri, 0, 1
1:  msr basepri, r0
    b 1b
END msr_basepri

BLOCK mrs_primask, 0, 0
1:  mrs r0, primask
    b 1b
END mrs_primask
