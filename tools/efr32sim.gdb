# gdb commands for the simulated board (efr32sim --gdb).  Load with
#   gdb-multiarch -x tools/efr32sim.gdb -ex 'target remote 127.0.0.1:3333' build/firmware/demo.elf

# gdb keeps the registers it read before a "monitor reset": nothing in the
# remote protocol tells it that they changed.  This resets and reads them anew.
define reset
  monitor reset
  maintenance flush register-cache
  x/i $pc
end
document reset
Warm reset of the simulated board, RAM kept, as the reset pin does; the core
is held at Reset_Handler, and gdb shows the registers after the reset.
end
