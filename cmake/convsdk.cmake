# Helpers shared by the component folders.
#
# convsdk_library(NAME DIR [DEPS ...])
# convsdk_library(NAME DIR EXCLUDE SUBDIR... DEPS ...)
#   A static library from every *.cc / *.c below DIR, except *_test.cc and
#   what lies below an EXCLUDE folder (a folder that is a library of its
#   own). Include root is the repository root: #include "core/runtime/log.h".
#
# convsdk_tests(DIR LIBS ...)
#   One test binary per folder below DIR that holds *_test.cc files,
#   named test_<folder path with _>, every test registered with ctest.

function(convsdk_library name dir)
  cmake_parse_arguments(PARSE_ARGV 2 ARG "" "" "EXCLUDE;DEPS")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       "${CMAKE_SOURCE_DIR}/${dir}/*.cc" "${CMAKE_SOURCE_DIR}/${dir}/*.c")
  list(FILTER srcs EXCLUDE REGEX "_test\\.cc$")
  foreach(x ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "^${CMAKE_SOURCE_DIR}/${x}/")
  endforeach()
  if(NOT srcs)
    set(stub "${CMAKE_BINARY_DIR}/${name}_empty.cc")
    file(WRITE "${stub}" "namespace { [[maybe_unused]] int ${name}_empty; }\n")
    set(srcs "${stub}")
  endif()
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}>")
  target_link_libraries(${name} PUBLIC ${ARG_UNPARSED_ARGUMENTS} ${ARG_DEPS} Threads::Threads)
endfunction()

function(convsdk_tests dir)
  if(NOT CONVSDK_BUILD_TESTS)
    return()
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${CMAKE_SOURCE_DIR}/${dir}/*_test.cc")
  set(folders "")
  foreach(t ${tests})
    get_filename_component(d "${t}" DIRECTORY)
    list(APPEND folders "${d}")
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(d ${folders})
    file(GLOB srcs CONFIGURE_DEPENDS "${d}/*_test.cc")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${d}")
    string(REPLACE "/" "_" exe "test_${rel}")
    add_executable(${exe} ${srcs})
    target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    target_compile_definitions(${exe} PRIVATE CONVSDK_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endforeach()
endfunction()
