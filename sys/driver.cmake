# The driver proper, built as a library that the driver host and the tests load
# into the kernel layer (the layer's LoadDriver calls its DriverEntry).
set(halvern_driver_dir ${CMAKE_CURRENT_SOURCE_DIR})
add_library(halvern_driver STATIC
  ${halvern_driver_dir}/CipherPool.cpp
  ${halvern_driver_dir}/Driver.cpp
  ${halvern_driver_dir}/Dispatch.cpp
  ${halvern_driver_dir}/Queries.cpp
  ${halvern_driver_dir}/Worker.cpp)
target_include_directories(halvern_driver PUBLIC ${halvern_driver_dir})
target_link_libraries(halvern_driver PUBLIC halvern_cipher halvern_nt)
halvern_driver_code(halvern_driver)
