# The Windows x64 build (MinGW-w64): the runtime goes into every binary, the
# module's exports come from its .def file, and GoogleTest is built from
# Debian's sources with the cross compiler. Included before the warning flags
# are set, so GoogleTest builds with its own.
enable_language(RC)

# Whole-program static runtime: libgcc, libstdc++ and winpthread go into
# each binary, so that the module loads on a machine with nothing installed.
add_link_options(-static)
# Windows has no symbol visibility; exports are named by the .def file.
unset(CMAKE_CXX_VISIBILITY_PRESET)
unset(CMAKE_VISIBILITY_INLINES_HIDDEN)
set(CMAKE_POSITION_INDEPENDENT_CODE OFF)
# Keep the macros of <windows.h> from breaking the standard library.
# The C99 printf family (%zu, %lld), not msvcrt's.
add_compile_definitions(NOMINMAX WIN32_LEAN_AND_MEAN _WIN32_WINNT=0x0601 __USE_MINGW_ANSI_STDIO=1)

# Every program (tests, tools) runs with UTF-8 as its ANSI code page, as on
# Linux; the module itself follows whatever code page its host has.
set(ZFW_MANIFEST_OBJECT ${CMAKE_BINARY_DIR}/zfw-utf8-manifest.o)
file(WRITE ${CMAKE_BINARY_DIR}/zfw-utf8-manifest.rc
  "1 24 \"${CMAKE_CURRENT_LIST_DIR}/utf8-manifest.xml\"\n")
execute_process(
  COMMAND ${CMAKE_RC_COMPILER} -O coff -i ${CMAKE_BINARY_DIR}/zfw-utf8-manifest.rc -o ${ZFW_MANIFEST_OBJECT}
  RESULT_VARIABLE manifest_result)
if(NOT manifest_result EQUAL 0)
  message(FATAL_ERROR "windres could not compile the program manifest")
endif()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_CURRENT_LIST_DIR}/utf8-manifest.xml)
# A program with the property ZFW_NO_UTF8_MANIFEST set runs as most hosts do,
# in the system's ANSI code page.
add_link_options(
  "$<$<AND:$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>,$<NOT:$<BOOL:$<TARGET_PROPERTY:ZFW_NO_UTF8_MANIFEST>>>>:${ZFW_MANIFEST_OBJECT}>")
# Programs may reach the build machine's tools (tests/buildhost/BuildHost.h).
link_libraries($<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:ws2_32>)

if(ZFW_BUILD_TESTS)
  set(ZFW_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources (Debian package googletest)")
  if(NOT EXISTS ${ZFW_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${ZFW_GOOGLETEST_SOURCE} (package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(${ZFW_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  foreach(lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${lib})
      add_library(GTest::${lib} ALIAS ${lib})
    endif()
  endforeach()
  # find_package(GTest) in tests/ finds the targets above.
  list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/windows-find)
endif()
