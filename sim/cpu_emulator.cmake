# The CPU emulator of the simulated target, on Unicorn (libunicorn-dev).
# Defines lpc2k_cpu_emulator where Unicorn is installed; the Windows build has
# no emulator.
include_guard(GLOBAL)
if(NOT WIN32 AND NOT TARGET lpc2k_cpu_emulator)
  find_path(LPC2K_UNICORN_INCLUDE unicorn/unicorn.h)
  find_library(LPC2K_UNICORN_LIBRARY unicorn)
  if(LPC2K_UNICORN_INCLUDE AND LPC2K_UNICORN_LIBRARY)
    add_library(lpc2k_cpu_emulator STATIC ${CMAKE_CURRENT_LIST_DIR}/cpu_emulator.cpp)
    target_include_directories(lpc2k_cpu_emulator PUBLIC ${CMAKE_CURRENT_LIST_DIR}
      PRIVATE ${LPC2K_UNICORN_INCLUDE})
    target_link_libraries(lpc2k_cpu_emulator PRIVATE ${LPC2K_UNICORN_LIBRARY})
  endif()
endif()
# The simulated target runs its code agents on the emulator.
if(TARGET lpc2k_cpu_emulator AND TARGET lpc2kflash_sim)
  target_sources(lpc2kflash_sim PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cpu_emulator_agent.cpp)
  target_link_libraries(lpc2kflash_sim PUBLIC lpc2k_cpu_emulator)
  target_compile_definitions(lpc2kflash_sim PUBLIC LPC2K_SIM_CPU_EMULATOR=1)
endif()
