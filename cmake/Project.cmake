# Shared helpers for the project's CMake files.

# Environment under which every test runs: any sanitizer report ends the test with a failure.
set(TW_TEST_ENV
  "ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1"
  "UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1"
  "TW_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
  "TW_SOURCE_DIR=${CMAKE_SOURCE_DIR}"
  "PYTHON=/usr/bin/python3")

# tw_add_gtest(NAME <name> SOURCES <src...> [LIBS <lib...>] [LABELS <label...>] [TIMEOUT <s>]
#              [RESOURCE_LOCK <lock>] [COST <n>])
# Builds a GoogleTest program, with the tests' shared helpers (testsupport), and registers
# each of its tests with CTest. RESOURCE_LOCK and COST go to every test of the program.
function(tw_add_gtest)
  cmake_parse_arguments(T "" "NAME;TIMEOUT;RESOURCE_LOCK;COST" "SOURCES;LIBS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set(_extra)
  if(T_RESOURCE_LOCK)
    list(APPEND _extra RESOURCE_LOCK ${T_RESOURCE_LOCK})
  endif()
  if(T_COST)
    list(APPEND _extra COST ${T_COST})
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Each discovered test runs under env(1) with the suite's environment: a list-valued
  # ENVIRONMENT property does not survive the discovery script whole.
  set_target_properties(${T_NAME} PROPERTIES CROSSCOMPILING_EMULATOR "/usr/bin/env;${TW_TEST_ENV}")
  gtest_discover_tests(${T_NAME}
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT} ${_extra} LABELS "${T_LABELS}")
endfunction()

# tw_add_pytest(NAME <name> SCRIPT <file.py> [ARGS ...] [TIMEOUT <s>])
# Registers a Python test script (Debian's interpreter) that exits non-zero on failure, and
# 77 (CTest's skip) when nothing failed but a case could not run on this machine.
function(tw_add_pytest)
  cmake_parse_arguments(T "" "NAME;SCRIPT;TIMEOUT" "ARGS;LABELS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_test(NAME ${T_NAME} COMMAND /usr/bin/python3 ${T_SCRIPT} ${T_ARGS}
           WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${T_NAME} PROPERTIES ENVIRONMENT "${TW_TEST_ENV}" TIMEOUT ${T_TIMEOUT}
                       LABELS "${T_LABELS}" SKIP_RETURN_CODE 77)
endfunction()

# Adds every child folder of the current source folder that has a CMakeLists.txt.
function(tw_add_subdirs)
  file(GLOB _entries LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT _entries)
  foreach(dir ${_entries})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${dir} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      add_subdirectory(${dir})
    endif()
  endforeach()
endfunction()
