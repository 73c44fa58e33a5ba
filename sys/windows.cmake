# halvern.sys: the driver for 64-bit Windows, compiled by mingw-w64 against its
# ddk headers and linked against ntoskrnl alone. Every source here is kernel
# code: no red zone (interrupts use the stack), no stack protector or C run time.
add_compile_options(
  -ffreestanding -fno-stack-protector -mno-red-zone
  # GCC misreads mingw's inline read of the gs segment (KeGetCurrentThread) as
  # an access to a zero-length array.
  -Wno-array-bounds
  # Quoted for the shell: the checkout may lie under a path with blanks.
  "SHELL:-include \"${CMAKE_SOURCE_DIR}/cmake/mingw-ddk-extra.h\"")
add_compile_definitions(_AMD64_ _WIN64 NTDDI_VERSION=0x0A000000 _WIN32_WINNT=0x0A00)
include_directories(BEFORE SYSTEM ${CMAKE_FIND_ROOT_PATH}/include/ddk)

include(${CMAKE_CURRENT_SOURCE_DIR}/cipher.cmake)

add_library(halvern_sys SHARED
  ${CMAKE_CURRENT_SOURCE_DIR}/CipherPool.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Driver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Dispatch.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Queries.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Worker.cpp)
set_target_properties(halvern_sys PROPERTIES OUTPUT_NAME halvern PREFIX "" SUFFIX .sys)
target_link_libraries(halvern_sys PRIVATE halvern_cipher -lntoskrnl -lhal -lgcc)
target_link_options(halvern_sys PRIVATE
  -nostdlib -e DriverEntry
  -Wl,--subsystem,native -Wl,--image-base,0x140000000
  -Wl,--dynamicbase -Wl,--nxcompat -Wl,--exclude-all-symbols
  -Wl,--file-alignment,0x200 -Wl,--section-alignment,0x1000)
halvern_driver_code(halvern_sys)
