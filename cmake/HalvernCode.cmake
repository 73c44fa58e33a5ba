# Compile settings by kind of code.

# System code: the deliverables' own code. Its warnings (the set every target
# gets) are errors in every build, not only under HALVERN_WERROR.
function(halvern_system_code target)
  target_compile_options(${target} PRIVATE -Werror)
endfunction()

# Driver code keeps kernel rules: no exceptions, no RTTI, no standard library.
function(halvern_driver_code target)
  halvern_system_code(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# Every test has a time-out, so that one that hangs fails within minutes. A
# unit test's bound leaves room for the sanitizer build; an end-to-end test's
# for a host that formats, mounts and stops on a busy machine.
set(HALVERN_UNIT_TEST_TIMEOUT 300)
set(HALVERN_E2E_TEST_TIMEOUT 900)

# Every test of the tree is registered through one of these two:
#   halvern_unit_test(<name> [options])   runs anywhere, also in the sanitizer build
#   halvern_e2e_test(<name> [options])    needs root, /dev/fuse and loop devices; skips elsewhere
# <name> is a GoogleTest program linked with GoogleTest's main, each of its tests
# registered on its own, unless an option says otherwise:
#   OWN_MAIN              a GoogleTest program with a main of its own
#   WHOLE                 the program is one test: its tests run in order in one process
#   QT_TEST               a Qt Test program, one test, on the offscreen platform
#   COMMAND <command...>  <name> is no program of the build: the test runs the command
#   TIMEOUT <s>           a bound other than the kind's
#   ENVIRONMENT <v=x...>  the test's environment
#   SKIP_RETURN_CODE <n>  the exit code by which the test says it was skipped
function(halvern_unit_test name)
  halvern_register_test(unit ${HALVERN_UNIT_TEST_TIMEOUT} ${name} ${ARGN})
endfunction()

function(halvern_e2e_test name)
  halvern_register_test(e2e ${HALVERN_E2E_TEST_TIMEOUT} ${name} ${ARGN})
endfunction()

function(halvern_register_test label timeout name)
  cmake_parse_arguments(PARSE_ARGV 3 arg "OWN_MAIN;WHOLE;QT_TEST" "TIMEOUT;SKIP_RETURN_CODE"
                        "COMMAND;ENVIRONMENT")
  if(arg_TIMEOUT)
    set(timeout ${arg_TIMEOUT})
  endif()
  set(environment ${arg_ENVIRONMENT})
  if(arg_QT_TEST)
    list(APPEND environment QT_QPA_PLATFORM=offscreen)
  endif()
  set(properties LABELS ${label} TIMEOUT ${timeout})
  if(DEFINED arg_SKIP_RETURN_CODE)
    list(APPEND properties SKIP_RETURN_CODE ${arg_SKIP_RETURN_CODE})
  endif()

  if(NOT arg_COMMAND AND NOT arg_QT_TEST)
    if(arg_OWN_MAIN)
      target_link_libraries(${name} PRIVATE GTest::gtest)
    else()
      target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main)
    endif()
  endif()
  if(NOT arg_COMMAND AND NOT arg_QT_TEST AND NOT arg_WHOLE)
    if(environment)
      # Each discovered test's properties pass as one list: one entry only.
      list(LENGTH environment entries)
      if(entries GREATER 1)
        message(FATAL_ERROR "${name}: one ENVIRONMENT entry for a GoogleTest program")
      endif()
      list(APPEND properties ENVIRONMENT ${environment})
    endif()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
    return()
  endif()
  if(arg_COMMAND)
    add_test(NAME ${name} COMMAND ${arg_COMMAND})
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  set_tests_properties(${name} PROPERTIES ${properties})
  if(environment)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${environment}")
  endif()
endfunction()

# A test over the test list itself: each test registered in this build has a
# time-out (cmake/CheckTestTimeouts.cmake reads ctest's own listing).
function(halvern_check_test_timeouts)
  halvern_unit_test(test_timeouts_are_set
    COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/CheckTestTimeouts.cmake)
endfunction()

# A test or benchmark that starts the driver host: the program's path reaches the
# code as HALVERN_HOST_PROGRAM, and the host is built first. Scope: PRIVATE unless
# given (PUBLIC for a library that starts the host for its users).
function(halvern_uses_host target)
  set(scope PRIVATE)
  if(ARGC GREATER 1)
    set(scope ${ARGV1})
  endif()
  target_compile_definitions(${target} ${scope} HALVERN_HOST_PROGRAM="$<TARGET_FILE:halvern>")
  add_dependencies(${target} halvern)
endfunction()

# Adds every subdirectory of the current directory that has a CMakeLists.txt.
function(halvern_add_child_directories)
  file(GLOB children LIST_DIRECTORIES true CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${child} AND EXISTS ${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
