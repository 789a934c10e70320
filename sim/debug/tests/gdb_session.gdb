# The README's guided session, after `target remote 127.0.0.1:PORT`: the
# reference parameter, n before and after the store through it, the core's
# registers, the end of the dialogue as monitor end gives it, USART0 read
# through its model once the dialogue is over, and the reset command of
# tools/efr32sim.gdb.
break function
continue
print value
print &n
print n
watch n
continue
print n
info registers xpsr
info registers
continue
monitor end
x/x 0x40010040
reset
print $pc
print n
kill
