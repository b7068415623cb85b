# Helpers shared by every module's CMakeLists.txt.

# suite_test(NAME name SOURCES a.cpp ... [LIBS lib ...] [LABELS l ...] [TIMEOUT s] [PACED pattern])
# One GoogleTest program; each of its tests is its own CTest entry. Tests matching the PACED
# gtest pattern measure a rate against the wall clock: they run alone (RUN_SERIAL), so a busy
# parallel run cannot starve them.
function(suite_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;PACED" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testsupport GTest::gmock GTest::gtest_main Threads::Threads)
  if(T_PACED)
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "-${T_PACED}"
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      TEST_FILTER "${T_PACED}"
      # LABELS last: its list spreads over the property pairs, and RUN_SERIAL after it was lost.
      PROPERTIES TIMEOUT ${T_TIMEOUT} RUN_SERIAL TRUE LABELS "${T_LABELS}")
  else()
    gtest_discover_tests(${T_NAME}
      DISCOVERY_MODE PRE_TEST
      DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  endif()
endfunction()

# suite_fuzz(NAME name SOURCES target.cpp ... [LIBS lib ...] [CORPUS dir])
# With AURALITH_FUZZ the target is a libFuzzer program (fuzz_<name>) that scripts/fuzz runs for a
# bounded time. In every other build the same entry point is linked with a small driver that
# replays the seed corpus as an ordinary test, so the seeds stay valid inputs.
function(suite_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  set(target fuzz_${F_NAME})
  if(AURALITH_FUZZ)
    add_executable(${target} ${F_SOURCES})
    target_compile_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    if(F_CORPUS)
      set_property(TARGET ${target} PROPERTY SUITE_CORPUS "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
      file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${target} ${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}\n")
    else()
      file(APPEND "${CMAKE_BINARY_DIR}/fuzz-targets.txt" "${target} -\n")
    endif()
  else()
    add_executable(${target} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testsupport/fuzz_replay.cpp)
    target_link_libraries(${target} PRIVATE ${F_LIBS})
    if(F_CORPUS)
      add_test(NAME ${target}.replay COMMAND ${target} "${CMAKE_CURRENT_SOURCE_DIR}/${F_CORPUS}")
    endif()
  endif()
endfunction()

# suite_bench(NAME name SOURCES a.cpp ... [LIBS lib ...])
function(suite_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT AURALITH_BENCH)
    return()
  endif()
  find_package(benchmark REQUIRED)
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  # Every benchmark program lands in <build>/bench/, named <area>_bench or the like.
  set_target_properties(${B_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# engine_module(NAME dsp [SOURCES a.cpp ...] [LIBS lib ...])
# The engine module in this folder: target engine_<name>, namespace auralith::<name>. Code
# includes module headers from the engine's source root ("dsp/biquad.h"). Without sources the
# module is header-only (an INTERFACE target).
function(engine_module)
  cmake_parse_arguments(M "" "NAME" "SOURCES;LIBS" ${ARGN})
  set(root "${PROJECT_SOURCE_DIR}/desktop/engine/src")
  if(M_SOURCES)
    add_library(engine_${M_NAME} STATIC ${M_SOURCES})
    target_include_directories(engine_${M_NAME} PUBLIC "${root}")
    target_link_libraries(engine_${M_NAME} PUBLIC rtguard Threads::Threads ${M_LIBS})
  else()
    add_library(engine_${M_NAME} INTERFACE)
    target_include_directories(engine_${M_NAME} INTERFACE "${root}")
    target_link_libraries(engine_${M_NAME} INTERFACE rtguard Threads::Threads ${M_LIBS})
  endif()
endfunction()
