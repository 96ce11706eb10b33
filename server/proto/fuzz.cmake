# libFuzzer target of the readers of client and peer archives; libFuzzer comes with clang only.
# Run: proto_arch_request_fuzz -max_total_time=300 <corpus directory>
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  file(GLOB arch_sources ${CMAKE_CURRENT_SOURCE_DIR}/arch_*.cpp)
  list(FILTER arch_sources EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  add_executable(proto_arch_request_fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/arch_request_fuzz.cpp
    ${arch_sources}
    ${CMAKE_SOURCE_DIR}/outside/nodefabric/archive.cpp
    ${CMAKE_SOURCE_DIR}/outside/nodefabric/archive_codec.cpp)
  vorn_fuzz_target(proto_arch_request_fuzz)
  target_link_libraries(proto_arch_request_fuzz PRIVATE server_proto Threads::Threads)
  vorn_link_platform(proto_arch_request_fuzz)
endif()
