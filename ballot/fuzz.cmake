# libFuzzer targets of the consensus wire decoders; libFuzzer comes with clang only.
# The library's sources are compiled once with coverage for all three targets.
# Run: ballot_msg_fuzz -max_total_time=300 <corpus directory>
# (VORN_FUZZ_SEEDS=<directory> makes a target write valid encodings there first;
# an empty value is refused.)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_library(ballot_fuzz_objs OBJECT ${srcs}
    ${CMAKE_SOURCE_DIR}/outside/nodefabric/archive.cpp
    ${CMAKE_SOURCE_DIR}/outside/nodefabric/archive_codec.cpp)
  target_include_directories(ballot_fuzz_objs PRIVATE ${SQLite3_INCLUDE_DIRS})
  # An undefined-behaviour report stops the run like any other finding.
  target_compile_options(ballot_fuzz_objs PRIVATE -fsanitize=fuzzer-no-link,address,undefined
                         -fno-sanitize-recover=undefined)
  foreach(kind msg proposals nodemap)
    add_executable(ballot_${kind}_fuzz ${CMAKE_CURRENT_SOURCE_DIR}/wire/paxos_${kind}_fuzz.cpp
                   $<TARGET_OBJECTS:ballot_fuzz_objs>)
    vorn_fuzz_target(ballot_${kind}_fuzz)
    target_link_libraries(ballot_${kind}_fuzz PRIVATE SQLite::SQLite3 keltmsg nodefabric
                          $<TARGET_NAME_IF_EXISTS:sysfacts> Threads::Threads)
    vorn_link_platform(ballot_${kind}_fuzz)
  endforeach()
endif()
