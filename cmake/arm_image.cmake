# Small images for the host's tests and tools, assembled and linked with the
# cross compiler: code at 0 (flash), no start-up files, Reset_Handler the
# entry.
#   arm_image(TARGET OUTPUT SOURCES file... [FLAGS flag...])
# OUTPUT's folder is made when missing.
find_program(ARM_GCC arm-none-eabi-gcc)
if(NOT ARM_GCC)
  message(FATAL_ERROR "arm-none-eabi-gcc not found: install Debian's gcc-arm-none-eabi (scripts/setup.sh does)")
endif()

function(arm_image target output)
  cmake_parse_arguments(IMG "" "" "SOURCES;FLAGS" ${ARGN})
  get_filename_component(output_dir ${output} DIRECTORY)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${output_dir}
    COMMAND ${ARM_GCC} -mcpu=cortex-m4 -mthumb -nostdlib -nostartfiles -Wl,-Ttext=0 -Wl,--entry=Reset_Handler
            -Wl,--fatal-warnings -Wl,--no-warn-rwx-segments ${IMG_FLAGS} ${IMG_SOURCES} -o ${output}
    DEPENDS ${IMG_SOURCES}
    COMMENT "assembling ${output}")
  add_custom_target(${target} ALL DEPENDS ${output})
endfunction()
