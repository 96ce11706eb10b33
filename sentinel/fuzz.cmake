# libFuzzer target of the monitor protocol record readers; libFuzzer comes with clang only.
# Run: sentinel_mon_record_fuzz -max_total_time=300 <corpus directory>
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(sentinel_mon_record_fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/cls_mon_serialize_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cls_mon_serialize.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/cls_mon_log.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sentinel_seam.cpp
    ${CMAKE_SOURCE_DIR}/outside/nodefabric/archive.cpp
    ${CMAKE_SOURCE_DIR}/outside/nodefabric/archive_codec.cpp)
  vorn_fuzz_target(sentinel_mon_record_fuzz)
  target_link_libraries(sentinel_mon_record_fuzz PRIVATE nodefabric notifyproxy platform boundscheck Threads::Threads)
endif()
