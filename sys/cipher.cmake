# The cipher and the control records: pure driver code, linked by the driver and
# tried on its own by the unit tests.
set(halvern_cipher_dir ${CMAKE_CURRENT_SOURCE_DIR})
add_library(halvern_cipher STATIC
  ${halvern_cipher_dir}/TeaCipher.cpp
  ${halvern_cipher_dir}/TeaCipherSse2.cpp
  ${halvern_cipher_dir}/TeaCipherAvx2.cpp
  ${halvern_cipher_dir}/TeaCipherAvx512.cpp
  ${halvern_cipher_dir}/ImageControl.cpp)
target_include_directories(halvern_cipher PUBLIC ${halvern_cipher_dir})
halvern_driver_code(halvern_cipher)

# Each vector path is built for its own instruction set and only called when the
# processor offers it; the portable path and the path choice keep to general-purpose
# registers, so they need no extended state saved around them. The vector paths are
# built at -O3 whatever the build type: at -O2 the interleaved rounds run at half speed.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64|i.86)$")
  set_source_files_properties(${halvern_cipher_dir}/TeaCipher.cpp
    PROPERTIES COMPILE_OPTIONS "-mgeneral-regs-only")
  set_source_files_properties(${halvern_cipher_dir}/TeaCipherSse2.cpp
    PROPERTIES COMPILE_OPTIONS "-msse2;-O3")
  set_source_files_properties(${halvern_cipher_dir}/TeaCipherAvx2.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx2;-O3")
  set_source_files_properties(${halvern_cipher_dir}/TeaCipherAvx512.cpp
    PROPERTIES COMPILE_OPTIONS "-mavx512f;-O3")
endif()
