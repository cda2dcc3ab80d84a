# Small helpers so each area globs its own sources and no shared list has to be edited
# when a file is added.

# velmora_glob(<var> <dir>...): every .cpp below the directories.
function(velmora_glob var)
  set(result)
  foreach(dir IN LISTS ARGN)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${dir}/*.cpp)
    list(APPEND result ${found})
  endforeach()
  set(${var} ${result} PARENT_SCOPE)
endfunction()

# velmora_test(<name> SOURCES <dir>... LIBS <lib>...): one GoogleTest binary from the
# .cpp files of the directories, registered with CTest. Nothing happens for an empty
# directory, so an area can exist before its first test does.
function(velmora_test name)
  cmake_parse_arguments(T "" "" "DIRS;LIBS;PROPERTIES" ${ARGN})
  velmora_glob(sources ${T_DIRS})
  if(NOT sources)
    return()
  endif()
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${T_LIBS} velmora_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE
    VELMORA_BINARY_DIR="${CMAKE_BINARY_DIR}"
    VELMORA_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ${T_PROPERTIES})
endfunction()

# velmora_library(<name> DIRS <dir>... [EXCLUDE <regex>] LIBS <lib>...): a static library of
# the .cpp files below the directories; an interface library while the area has no sources.
function(velmora_library name)
  cmake_parse_arguments(L "" "EXCLUDE" "DIRS;LIBS" ${ARGN})
  velmora_glob(sources ${L_DIRS})
  if(L_EXCLUDE)
    list(FILTER sources EXCLUDE REGEX "${L_EXCLUDE}")
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${L_LIBS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${L_LIBS})
  endif()
endfunction()
