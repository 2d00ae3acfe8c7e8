# Helpers for the project's tests.
#
#   qem_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...] [FIXED_PORTS])
#       A GoogleTest program; each test case becomes a CTest test.
#       FIXED_PORTS: the program binds ports of the system's fixed lists
#       (the peer port's fallback list, the player port's list), so none of
#       its tests runs beside another test holding the "fixed_ports" lock.
#   qem_add_fuzz(NAME SOURCE src CORPUS dir [LIBS lib...])
#       A libFuzzer target when QEM_FUZZ is on; otherwise a replay program
#       that feeds every file of the seed corpus to the target, run by CTest.

include(CMakeParseArguments)

if(QEM_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  # Every test program labelled "threads" (code shared between threads); the
  # ThreadSanitizer run of tools/test.sh builds this target and runs that label.
  add_custom_target(qem_threads_tests)
endif()

function(qem_add_gtest name)
  cmake_parse_arguments(ARG "FIXED_PORTS" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 600)
  if(NOT ARG_LABELS)
    message(FATAL_ERROR "qem_add_gtest(${name}): every test program has LABELS")
  endif()
  # Test discovery flattens list-valued properties, so a program's labels go
  # in as one label joined by "/" ("unit/core/threads"); ctest -L takes a
  # regular expression, so "ctest -L threads" still selects it.
  string(REPLACE ";" "/" labels "${ARG_LABELS}")
  list(APPEND props LABELS "${labels}")
  if(ARG_FIXED_PORTS)
    list(APPEND props RESOURCE_LOCK fixed_ports)
  endif()
  if("threads" IN_LIST ARG_LABELS)
    add_dependencies(qem_threads_tests ${name})
  endif()
  # NO_PRETTY_VALUES: a parameterised test is named by its name generator
  # alone, without the printed bytes of its parameter.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
                       PROPERTIES ${props})
endfunction()

function(qem_add_fuzz name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "LIBS" ${ARGN})
  if(QEM_FUZZ)
    add_executable(${name} ${ARG_SOURCE})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  else()
    add_executable(${name}_replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/tests/fuzz/replay_main.cpp)
    target_link_libraries(${name}_replay PRIVATE ${ARG_LIBS})
    add_test(NAME ${name}_replay COMMAND ${name}_replay ${ARG_CORPUS})
    set_tests_properties(${name}_replay PROPERTIES TIMEOUT 600 LABELS fuzz)
  endif()
endfunction()
