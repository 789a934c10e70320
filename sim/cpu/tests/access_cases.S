@ Code for the core's tests of where and when an access happened.  The test
@ sets r1 to a recording peripheral region, r2 and r5 to RAM, r6 to flash.
    .syntax unified
    .cpu cortex-m4
    .thumb

    .text
    .global Reset_Handler
Reset_Handler:
    b Reset_Handler

@ Peripheral reads, each found at its own instruction and time (zero wait
@ states): LDR at 0, STR at 2, LDR at 3, ADDS at 5, LDR at 6 (2 + 1: its
@ address just computed), the same address again at 9 (pipelined: 1), then
@ an LDM of two words at 10.
    .balign 4
    .global sequence, sequence_a, sequence_b, sequence_c, sequence_d, sequence_e, sequence_end
sequence:
sequence_a: ldr r0, [r1]
            str r0, [r2]
sequence_b: ldr r0, [r1, #4]
            adds r1, #8
sequence_c: ldr r0, [r1]
sequence_d: ldr r0, [r1]
sequence_e: ldm r1, {r3, r4}
sequence_end:
            nop

@ A RAM read through r5, then r5 pointed at the peripheral: from the
@ registers at the peripheral read, the first read looks like it too.
    .balign 4
    .global stale, stale_read, stale_end
stale:      ldr r0, [r5]
            mov r5, r1
stale_read: ldr r0, [r5]
stale_end:  nop

@ A loop of two blocks: the first moves the locator past a stale address (a
@ fence after its first load, whose base it then overwrites), the second
@ reads the peripheral with its first instruction.  From the second pass on
@ the core goes from one to the other by a step it kept; each read is still
@ found at its own instruction.
    .balign 4
    .global fenced_loop, fenced_loop_read, fenced_loop_end
fenced_loop:
            movs r3, #3
1:          ldr r0, [r5]
            mov r5, r2
            ldr r0, [r5]
            b 2f
2:
fenced_loop_read:
            ldr r0, [r1]
            subs r3, #1
            bne 1b
fenced_loop_end:
            nop

@ A store to flash faults after two instructions (2 cycles).
    .balign 4
    .global faulting, faulting_store
faulting:   movs r0, #1
            adds r0, #1
faulting_store:
            str r0, [r6]
            adds r0, #1

@ A sleep: the run ends after the WFI (MOVS 1, WFI 1).
    .balign 4
    .global sleeping, sleeping_after
sleeping:   movs r0, #1
            wfi
sleeping_after:
            movs r0, #2

@ A WFE, which this Unicorn ends like an undefined instruction, with an
@ undefined instruction right behind it: the first run ends after the WFE
@ (MOVS 1, WFE 1), the second at the UDF.
    .balign 4
    .global waiting, waiting_after
waiting:    movs r0, #1
            wfe
waiting_after:
            udf #1

@ An undefined instruction at a branch target: MOVS 1 and BL 1 + 1 have run.
    .balign 4
    .global undefined, undefined_at
undefined:  movs r0, #1
            bl undefined_at
            nop
    .balign 4
undefined_at:
            udf #0

@ Accesses that must always be aligned, each of them at r7, which the tests
@ make unaligned: each is a usage fault before it runs.
    .balign 4
    .global unaligned_ldrd, unaligned_strd, unaligned_ldm, unaligned_stm
unaligned_ldrd: ldrd r0, r3, [r7]
unaligned_strd: strd r0, r3, [r7]
unaligned_ldm:  ldm r7, {r0, r3}
unaligned_stm:  stm r7, {r0, r3}
