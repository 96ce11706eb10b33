# Build conventions shared by every folder.
#
# A folder keeps foo.cpp, foo.h and foo_test.cpp side by side. vorn_sources()
# collects the folder's non-test sources; vorn_unit_tests() makes one GoogleTest
# program per *_test.cpp and registers it with CTest.

# vorn_sources(<var> [EXCLUDE file...]): every .cpp/.c of the current folder except
# tests (*_test.cpp), fuzz targets (*_fuzz.cpp), benchmarks (*_bench.cpp) and the
# files named after EXCLUDE (program entry points, helpers of tests).
function(vorn_sources var)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  list(FILTER found EXCLUDE REGEX "_(test|fuzz|bench)\\.cpp$")
  foreach(x ${ARG_EXCLUDE})
    list(REMOVE_ITEM found ${CMAKE_CURRENT_SOURCE_DIR}/${x})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# vorn_link_platform(<target>): the platform layer is linked whole and its symbols
# exported, as in vorn_server, so shared libraries loaded by the program find them.
function(vorn_link_platform target)
  target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,platform>")
  set_target_properties(${target} PROPERTIES ENABLE_EXPORTS ON)
endfunction()

# vorn_unit_tests(PREFIX <name> [LINK lib...] [LABELS label...] [EXTRA src...]
#                 [PLATFORM] [TIMEOUT s])
# One program per *_test.cpp of the folder, named <prefix>_<file>, labelled "unit"
# unless LABELS says otherwise. PLATFORM links the platform layer whole.
function(vorn_unit_tests)
  cmake_parse_arguments(ARG "PLATFORM" "PREFIX;TIMEOUT" "LINK;LABELS;EXTRA" ${ARGN})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(src ${tests})
    get_filename_component(stem ${src} NAME_WE)
    set(name ${ARG_PREFIX}_${stem})
    add_executable(${name} ${src} ${ARG_EXTRA})
    target_link_libraries(${name} PRIVATE ${ARG_LINK} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
    if(ARG_PLATFORM)
      vorn_link_platform(${name})
    endif()
    add_test(NAME ${name} COMMAND ${name})
    set(labels ${ARG_LABELS})
    if(name IN_LIST VORN_TSAN_TESTS)
      list(APPEND labels tsan)
      set_property(GLOBAL APPEND PROPERTY VORN_TSAN_TARGETS ${name})
    endif()
    set_tests_properties(${name} PROPERTIES LABELS "${labels}" TIMEOUT ${ARG_TIMEOUT})
  endforeach()
endfunction()

# Includes every *.cmake file of the calling folder (extra targets such as
# fuzzers). A macro, so the included files see and set the folder's variables.
macro(vorn_include_extras)
  file(GLOB _vorn_extras CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_vorn_extra ${_vorn_extras})
    include(${_vorn_extra})
  endforeach()
endmacro()

# Makes target a libFuzzer program (clang only) with AddressSanitizer and
# UndefinedBehaviorSanitizer; an undefined-behaviour report ends the run like
# any other finding.
function(vorn_fuzz_target target)
  target_compile_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined)
  target_link_options(${target} PRIVATE -fsanitize=fuzzer,address,undefined)
endfunction()
