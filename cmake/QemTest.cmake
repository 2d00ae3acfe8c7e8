# Helpers for the project's tests.
#
#   qem_add_gtest(NAME SOURCES src... [LIBS lib...] [LABELS label...])
#       A GoogleTest program; each test case becomes a CTest test.
#   qem_add_fuzz(NAME SOURCE src CORPUS dir [LIBS lib...])
#       A libFuzzer target when QEM_FUZZ is on; otherwise a replay program
#       that feeds every file of the seed corpus to the target, run by CTest.

include(CMakeParseArguments)

if(QEM_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

function(qem_add_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  set(props TIMEOUT 600)
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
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
