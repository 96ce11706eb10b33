# libFuzzer target of the transport's frame decoder; libFuzzer comes with clang only.
# Run: nodefabric_frame_fuzz -max_total_time=300 <corpus directory>
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(nodefabric_frame_fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/transport_frame_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/transport_frame.cpp)
  vorn_fuzz_target(nodefabric_frame_fuzz)
endif()
