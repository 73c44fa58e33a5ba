# Compile settings by kind of code.

# System code: the deliverables' own code, warnings are errors.
function(halvern_system_code target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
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

# A unit test: runs anywhere, also in the sanitizer build.
function(halvern_unit_test target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit TIMEOUT ${HALVERN_UNIT_TEST_TIMEOUT})
endfunction()

# An end-to-end test: needs root, /dev/fuse and loop devices; skips elsewhere.
function(halvern_e2e_test target)
  target_link_libraries(${target} PRIVATE GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS e2e TIMEOUT ${HALVERN_E2E_TEST_TIMEOUT})
endfunction()

# A test over the test list itself: each test registered in this build has a
# time-out (cmake/CheckTestTimeouts.cmake reads ctest's own listing).
function(halvern_check_test_timeouts)
  add_test(NAME test_timeouts_are_set
           COMMAND ${CMAKE_COMMAND} -DCTEST=${CMAKE_CTEST_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -P ${CMAKE_SOURCE_DIR}/cmake/CheckTestTimeouts.cmake)
  set_tests_properties(test_timeouts_are_set PROPERTIES LABELS unit TIMEOUT ${HALVERN_UNIT_TEST_TIMEOUT})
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
