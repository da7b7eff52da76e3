# sim_arm_program(name chip irq load-address stack-top): builds one of the small ARM7 test
# programs (crt.S + prog.c here) as <name>.bin in the caller's build folder and appends it to
# the caller's sim_programs list. Used by the simulator tests and its benchmark, which build
# nothing when SIM_ARM_TOOLS is false (no ARM cross tool chain).
set(SIM_ARM_DIR ${CMAKE_CURRENT_LIST_DIR})
find_program(ARM_GCC arm-none-eabi-gcc)
find_program(ARM_OBJCOPY arm-none-eabi-objcopy)
if(ARM_GCC AND ARM_OBJCOPY)
  set(SIM_ARM_TOOLS TRUE)
else()
  set(SIM_ARM_TOOLS FALSE)
endif()
function(sim_arm_program name chip irq base stack)
  math(EXPR irqstack "${stack} - 0x200" OUTPUT_FORMAT HEXADECIMAL)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name}.bin)
  add_custom_command(OUTPUT ${out}
    COMMAND ${ARM_GCC} -mcpu=arm7tdmi -mthumb -mthumb-interwork -Os -ffreestanding -nostdlib
            -nostartfiles -DCHIP=${chip} -DUSE_IRQ=${irq} -T ${SIM_ARM_DIR}/link.ld
            -Wl,--defsym=load_addr=${base} -Wl,--defsym=stack_top=${stack}
            -Wl,--defsym=irq_stack_top=${irqstack} -o ${name}.elf ${SIM_ARM_DIR}/crt.S ${SIM_ARM_DIR}/prog.c -lgcc
    COMMAND ${ARM_OBJCOPY} -O binary ${name}.elf ${name}.bin
    DEPENDS ${SIM_ARM_DIR}/crt.S ${SIM_ARM_DIR}/prog.c ${SIM_ARM_DIR}/link.ld
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR} VERBATIM)
  set(sim_programs ${sim_programs} ${out} PARENT_SCOPE)
endfunction()
