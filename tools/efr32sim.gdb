# gdb commands for the simulated board (efr32sim --gdb).  Load with
#   gdb-multiarch -x tools/efr32sim.gdb -ex 'target remote 127.0.0.1:3333' build/firmware/demo.elf

# A monitor command can move the board behind gdb's back (monitor reset,
# monitor goto): nothing in the remote protocol tells gdb, which learns of
# a move only from a stop.  After every monitor command gdb forgets what it
# read, as it does at a stop: the registers and the frames made from them,
# and its cache of the stack, from which `bt` would find the old callers.
define hookpost-monitor
  maintenance flush register-cache
  maintenance flush dcache
end

# Warm reset, and the instruction at the new PC.
define reset
  monitor reset
  x/i $pc
end
document reset
Warm reset of the simulated board, RAM kept, as the reset pin does; the core
is held at Reset_Handler, and gdb shows the registers after the reset.
end

# To a cycle of the recorded history, shown as a stop is.
define goto
  monitor goto $arg0
  frame
end
document goto
goto CYCLE: the board as it was at that cycle of its recorded history (the
first point at or after it where the board can stand), and the frame there.
end
