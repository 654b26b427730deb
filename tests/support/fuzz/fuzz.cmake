# Fuzz harnesses: every tests/<dir>/NAME_fuzz.cpp is a program of its own
# (one harness each, so an engine can drive it), with its seed corpus in the
# folder NAME_fuzz/ beside it and, where the input has keywords, the
# dictionary NAME_fuzz.dict. The ordinary build links each harness with the
# replay main and runs it over its corpus as a test; scripts/fuzz builds them
# with LPC2K_FUZZ_ENGINE set, linked with clang's libFuzzer instead.
option(LPC2K_FUZZ_ENGINE "Link the fuzz harnesses with libFuzzer (clang) instead of the replay main" OFF)

if(NOT WIN32)
  add_library(lpc2kflash_fuzz_support STATIC ${CMAKE_CURRENT_LIST_DIR}/fuzz_support.cpp)
  target_include_directories(lpc2kflash_fuzz_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
    ${CMAKE_CURRENT_SOURCE_DIR}/support)
  target_link_libraries(lpc2kflash_fuzz_support PUBLIC lpc2kflash_core)
  # Files a host finds in the installation (the shipped chip database).
  target_compile_definitions(lpc2kflash_fuzz_support PUBLIC LPC2K_DATA_DIR="${PROJECT_SOURCE_DIR}/data")
  add_custom_target(lpc2kflash_fuzzers)
endif()

# The harnesses of one test directory; extra arguments are libraries they link.
function(lpc2k_fuzz_directory dir)
  if(WIN32)
    return()
  endif()
  file(GLOB harnesses CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_fuzz.cpp)
  foreach(source ${harnesses})
    get_filename_component(name ${source} NAME_WE)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE lpc2kflash_fuzz_support ${ARGN})
    add_dependencies(lpc2kflash_fuzzers ${name})
    if(LPC2K_FUZZ_ENGINE)
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    else()
      target_sources(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/support/fuzz/fuzz_replay_main.cpp)
      add_test(NAME ${name} COMMAND ${name} ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/${name})
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${LPC2K_TEST_ENV}" TIMEOUT 600)
    endif()
  endforeach()
endfunction()

# The program that writes the seed corpora (scripts/fuzz-seeds runs it).
if(NOT WIN32 AND NOT LPC2K_FUZZ_ENGINE AND TARGET lpc2kflash_sim)
  add_executable(fuzz_seeds ${CMAKE_CURRENT_LIST_DIR}/fuzz_seeds.cpp)
  target_link_libraries(fuzz_seeds PRIVATE lpc2kflash_fuzz_support lpc2kflash_sim)
endif()
