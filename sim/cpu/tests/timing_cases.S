@ Short instruction sequences and what they cost on a Cortex-M4, worked out
@ by hand from the Technical Reference Manual's timings (table 3-1, section
@ 3.3.2, and for the FPU table 7-1) and the rules timing.hpp states for P
@ and division.
@
@ CASE name, cycles: the sequence from the case to its END, run once on a
@ core whose registers start as r1 = 0x20000000 (RAM), r2 = 0x20000100,
@ r3 = 1, r4 = 2, sp = 0x20002000, the others 0.  Cases named flash_* run
@ with the flash's one wait state and a cold cache; the others at zero wait
@ states, as the manual counts.  Each case starts on a word.
    .syntax unified
    .cpu cortex-m4
    .fpu fpv4-sp-d16
    .thumb

    .macro CASE name, cycles
    .section .cases, "a"
    .balign 4
    .word case_\name, end_\name, \cycles, name_\name
    .section .rodata
name_\name:
    .asciz "\name"
    .text
    .balign 4
case_\name:
    .endm

    .macro END name
end_\name:
    nop
    .endm

    .text
    .word 0x20002000
    .word Reset_Handler + 1
    .global Reset_Handler
Reset_Handler:
    b Reset_Handler

@ ---- data processing -------------------------------------------------------

CASE alu, 4                     @ 1 + 1 + 1 + 1
    movs r0, #1
    adds r0, #2
    lsls r0, r0, #3
    eors r0, r0
END alu

CASE multiplies, 3              @ MULS 1, MLA 1, UMULL 1
    muls r3, r4
    mla r0, r3, r4, r0
    umull r0, r5, r3, r4
END multiplies

CASE it_block, 4                @ CMP 1, IT 1, both moves 1 whether they pass or not
    cmp r0, #0
    ite eq
    moveq r5, #1
    movne r5, #2
END it_block

CASE isb, 2                     @ 1 + a refill of 1
    isb
END isb

@ ---- loads and stores ------------------------------------------------------

CASE ldr, 2
    ldr r0, [r1]
END ldr

CASE ldr_pipelined, 3           @ 2, then 1: pipelined behind a load
    ldr r0, [r1]
    ldr r5, [r1, #4]
END ldr_pipelined

CASE ldr_address_from_load, 4  @ 2 + 2: the second load's address is the first's result
    ldr r5, [r1]
    ldr r0, [r5]
END ldr_address_from_load

CASE str, 1
    str r0, [r1]
END str

CASE ldr_after_str, 3           @ 1 + 2: nothing pipelines behind a store
    str r0, [r1]
    ldr r5, [r1, #4]
END ldr_after_str

CASE str_after_ldr, 3           @ 2 + 1, the manual's "LDR R0,[R1,R2]; STR R0,[R3,#20]"
    ldr r0, [r1]
    str r0, [r1, #4]
END str_after_ldr

CASE address_just_computed, 4   @ ADDS 1, LDR 2 + 1: no forwarding to the address
    adds r1, #4
    ldr r0, [r1]
END address_just_computed

CASE ldrd, 3                    @ 1 + N, N = 2
    ldrd r5, r6, [r1]
END ldrd

CASE ldm, 4                     @ 1 + N, N = 3
    ldm.w r1, {r5, r6, r7}
END ldm

CASE push_pop, 8                @ 1 + 3, 1 + 3
    push {r4, r5, r6}
    pop {r4, r5, r6}
END push_pop

CASE push_after_sub_sp, 4       @ SUB 1, PUSH 1 + 1 + 1 (SP just computed)
    sub sp, #8
    push {r4}
END push_after_sub_sp

@ ---- branches ----------------------------------------------------------------

CASE b_taken, 2                 @ 1 + P, P = 1 to a 16-bit target
    b end_b_taken
    nop
END b_taken

CASE b_to_straddling_wide, 3    @ 1 + P, P = 1 + 1: the target is 32-bit at a halfword
    b end_b_to_straddling_wide
    nop
    nop
end_b_to_straddling_wide:
    add.w r0, r0, #1

CASE beq_not_taken, 2           @ CMP 1, B<cond> not taken 1
    cmp r3, #0
    beq 1f
END beq_not_taken
1:  nop

CASE beq_taken, 3               @ CMP 1, B<cond> taken 1 + 1
    cmp r0, #0
    beq end_beq_taken
    nop
END beq_taken

CASE cbz_taken, 2               @ 1 + 1
    cbz r0, end_cbz_taken
    nop
END cbz_taken

CASE cbnz_not_taken, 1
    cbnz r0, 1f
END cbnz_not_taken
1:  nop

CASE bl_and_bx_lr, 5            @ BL 1 + 1, BX 1 + P, P = 2 through a register
    bl return_at_once
END bl_and_bx_lr

CASE pop_pc, 11                 @ BL 2, PUSH 1 + 2, POP 1 + 2 + P, P = 3 into the PC
    bl push_and_pop_pc
END pop_pc

CASE tbb, 8                     @ MOVS 1, NOP 1, TBB 2 + 1 + P, P = 3
    movs r0, #1
    nop
    tbb [pc, r0]
1:  .byte 0, (end_tbb - 1b) / 2
    .balign 2
    nop
END tbb

@ ---- loops: from the second pass on, each step between blocks is one the core
@ has taken before, and costs what it did the first time --------------------

CASE loop_of_calls, 26          @ MOVS 1; BL 1 + 1, BX LR 1 + 2, SUBS 1, BNE 1 + P, P = 1 + 1
    movs r0, #3                 @ to the BL, 32-bit at a halfword: 9 a pass, the last 7
1:  bl return_at_once           @ with BNE not taken 1: 1 + 9 + 9 + 7
    subs r0, #1
    bne 1b
END loop_of_calls

CASE tbb_loop, 69               @ MOVS 1 + 1; six passes through TBB 3 + P, P = 3, to each
    movs r0, #0                 @ of three targets in turn: MOVS 1, B 1 + 1, then SUBS 1,
    movs r1, #6                 @ BNE 1 + 1, is 12; the third falls through, 10; the last
1:  tbb [pc, r0]                @ BNE not taken 1: 2 + 12 + 12 + 10 + 12 + 12 + 9
2:  .byte (3f - 2b) / 2, (4f - 2b) / 2, (5f - 2b) / 2, 0
3:  movs r0, #1
    b 6f
4:  movs r0, #2
    b 6f
5:  movs r0, #0
6:  subs r1, #1
    bne 1b
END tbb_loop

CASE udiv_loop, 33              @ MOVS 1 + 1 + 1; UDIV 2 + ceil(10 * 5 / 32) = 4 each pass,
    movs r0, #4                 @ SUBS 1, BNE 1 + P, P = 1 + 1 to the UDIV, 32-bit at a
    movs r5, #100               @ halfword: 8 a pass, the last 6: 3 + 8 + 8 + 8 + 6
    movs r6, #7
1:  udiv r2, r5, r6
    subs r0, #1
    bne 1b
END udiv_loop

@ A block also ends where a 1 KB page of code does, whatever the instruction
@ there: the load after the boundary still pipelines behind the one before.
    .balign 1024
    .space 1024 - 8
CASE loop_across_a_page, 29     @ MOVS 1, NOP 1; NOP 1, LDR 2, LDR 1 pipelined, SUBS 1,
    movs r0, #4                 @ BNE 1 + 1: 7 a pass, the last 6 with BNE not taken 1:
    nop                         @ 2 + 7 + 7 + 7 + 6
1:  nop
    ldr r5, [r1]
page_start:
    ldr r6, [r2]                @ the first instruction of a page
    subs r0, #1
    bne 1b
END loop_across_a_page

@ ---- division: 2, or 2 + ceil(10 q / 32) for a q-bit quotient --------------

CASE udiv_short, 6              @ 1 + 1 + (2 + ceil(10 * 5 / 32)): 100 / 7, q = 7 - 3 + 1 = 5
    movs r5, #100
    movs r6, #7
    udiv r0, r5, r6
END udiv_short

CASE udiv_zero_quotient, 4      @ 1 + 1 + 2: 3 / 7 is 0
    movs r5, #3
    movs r6, #7
    udiv r0, r5, r6
END udiv_zero_quotient

CASE udiv_by_zero, 4            @ 1 + 1 + 2: divisor 0, result 0
    movs r5, #3
    movs r6, #0
    udiv r0, r5, r6
END udiv_by_zero

CASE udiv_longest, 14           @ 1 + 1 + 12: 0xFFFFFFFF / 1, q = 32
    mvn r5, #0
    movs r6, #1
    udiv r0, r5, r6
END udiv_longest

CASE sdiv_negative, 7           @ 1 + 1 + 1 + 4: -100 / 7 by magnitude, q = 5
    movs r5, #100
    negs r5, r5
    movs r6, #7
    sdiv r0, r5, r6
END sdiv_negative

@ ---- the flash: one wait state, each word cold until first fetched ------------

CASE flash_cold_words, 6        @ four NOPs 4, their two words cold 2
    nop
    nop
    nop
    nop
END flash_cold_words

CASE flash_warm_second_pass, 8  @ MOVS 1, SUBS 1, BNE taken 2, two cold words 2;
    movs r0, #2                 @ then SUBS 1, BNE not taken 1: the words are warm
1:  subs r0, #1
    bne 1b
END flash_warm_second_pass

CASE flash_loop_warm_after_first_pass, 14  @ MOVS 1, SUBS 1, BNE 1 + 1, two cold words 2;
    movs r0, #4                 @ then twice SUBS 1, BNE 1 + 1, and SUBS 1, BNE not taken 1
1:  subs r0, #1                 @ from warm words: 6 + 3 + 3 + 2
    bne 1b
END flash_loop_warm_after_first_pass

CASE flash_literal, 4           @ LDR 2 + 1 for the data read from flash, one cold word 1
    ldr r0, =0x12345678
END flash_literal

@ ---- the FPU ---------------------------------------------------------------------

CASE fp_arithmetic, 19          @ VADD 1, VMUL 1, VMLA 3, VDIV 14
    vadd.f32 s0, s1, s2
    vmul.f32 s0, s1, s2
    vmla.f32 s0, s1, s2
    vdiv.f32 s0, s1, s2
END fp_arithmetic

CASE fp_moves, 5                @ VMOV to and from a core register 1 each, of two core registers 2, VMRS 1
    vmov s0, r3
    vmov r5, s0
    vmov d0, r3, r4
    vmrs r6, fpscr
END fp_moves

CASE fp_loads_and_stores, 7     @ VLDR 2, VSTR 2, VLDR of a D register 3
    vldr s0, [r1]
    vstr s0, [r1, #4]
    vldr d1, [r1, #8]
END fp_loads_and_stores

CASE fp_push_pop, 10            @ VPUSH and VPOP of four words, 1 + 4 each
    vpush {d0, d1}
    vpop {s0-s3}
END fp_push_pop

@ ---- what the cases call -------------------------------------------------------

    .balign 4
return_at_once:
    bx lr

push_and_pop_pc:
    push {r4, lr}
    pop {r4, pc}
    .ltorg
