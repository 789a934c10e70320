# gdb unwinding out of an exception handler.  At `function`, the core is put
# into the state an exception taken there on the process stack leaves:
# the frame on PSP (its PC where the core was, its LR the caller's), the
# handler on MSP, IPSR 15 (SysTick), EXC_RETURN 0xFFFFFFFD in LR.
break function
continue
set $frame = $sp - 0x100
set *(unsigned int *)($frame + 0x00) = $r0
set *(unsigned int *)($frame + 0x04) = 0x22222222
set *(unsigned int *)($frame + 0x08) = 0x33333333
set *(unsigned int *)($frame + 0x0c) = 0x44444444
set *(unsigned int *)($frame + 0x10) = 0xcccccccc
set *(unsigned int *)($frame + 0x14) = $lr
set *(unsigned int *)($frame + 0x18) = $pc
set *(unsigned int *)($frame + 0x1c) = 0x01000000
set $handler_sp = $sp
set $psp = $frame
set $control = 2
set $msp = $handler_sp
set $xpsr = 0x0100000f
set $lr = 0xfffffffd
set $pc = Default_Handler
maintenance flush register-cache
info registers sp msp psp control xpsr
bt
set $primask = 1
maintenance flush register-cache
info registers primask
kill
