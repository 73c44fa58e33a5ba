# The Windows cross-build (cmake/mingw-w64.cmake, scripts/cross-build.sh): the
# system code alone, against Windows' own headers and libraries, with the
# compile settings of the native build. 64-bit: the driver; 32-bit: the programs.

# Every library a target needs is named by the target: nothing is linked by default.
set(CMAKE_C_STANDARD_LIBRARIES "")
set(CMAKE_CXX_STANDARD_LIBRARIES "")

if(CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  add_subdirectory(sys)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^i.86$")
  # Everything of the compiler's run time is linked in, so that each program and
  # library needs only Windows' own DLLs.
  add_link_options(-static)

  # The user-mode layer's place is taken by Windows itself.
  add_library(halvern_win32 INTERFACE)
  target_link_libraries(halvern_win32 INTERFACE -ladvapi32 -luser32 -lkernel32)
  # The C run time enters main itself, argv from the command line.
  add_library(halvern_win32_main INTERFACE)

  add_subdirectory(md5)
  add_subdirectory(Varnock)
  add_subdirectory(formatter)
  add_subdirectory(Threnk64)
else()
  message(FATAL_ERROR "Windows cross-build for ${CMAKE_SYSTEM_PROCESSOR}: only x86_64 and i686")
endif()
