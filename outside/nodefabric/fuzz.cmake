# libFuzzer target of the archive reader; libFuzzer comes with clang only.
# Run: nodefabric_archive_fuzz -max_total_time=300 <corpus directory>
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(nodefabric_archive_fuzz
    ${CMAKE_CURRENT_SOURCE_DIR}/archive_fuzz.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/archive.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/archive_codec.cpp)
  vorn_fuzz_target(nodefabric_archive_fuzz)
endif()
