# Cross-compiles the system code for Windows with mingw-w64.
#   cmake -S . -B build-windows/x86_64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
#         -DHALVERN_WINDOWS_ARCH=x86_64     (the driver, halvern.sys)
#   ... -DHALVERN_WINDOWS_ARCH=i686          (Varnock.exe, Kestra.dll, Threnk64.exe)
set(CMAKE_SYSTEM_NAME Windows)
if(NOT HALVERN_WINDOWS_ARCH)
  set(HALVERN_WINDOWS_ARCH x86_64)
endif()
# try_compile projects read this file again and need the same choice.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES HALVERN_WINDOWS_ARCH)
set(CMAKE_SYSTEM_PROCESSOR ${HALVERN_WINDOWS_ARCH})

set(triple ${HALVERN_WINDOWS_ARCH}-w64-mingw32)
# The posix thread model gives the standard library its mutex (Kestra).
set(CMAKE_C_COMPILER ${triple}-gcc-posix)
set(CMAKE_CXX_COMPILER ${triple}-g++-posix)
set(CMAKE_RC_COMPILER ${triple}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
