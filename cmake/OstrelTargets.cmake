# Sources are picked up by folder so that adding a module needs no edit here:
# <lib>/src/**.cpp is the library, <lib>/tests/**/*_test.cpp its tests,
# <lib>/benchmarks/*_bench.cpp its benchmarks. Platform files are chosen by
# suffix: *_linux.cpp here, *_win.cpp on Windows.

function(ostrel_collect_sources out dir)
  file(GLOB_RECURSE found CONFIGURE_DEPENDS "${dir}/*.cpp")
  set(kept)
  foreach(f IN LISTS found)
    if(f MATCHES "/bin/")
      continue()
    endif()
    if(WIN32)
      if(f MATCHES "_linux\\.cpp$")
        continue()
      endif()
    else()
      if(f MATCHES "_win\\.cpp$")
        continue()
      endif()
    endif()
    list(APPEND kept "${f}")
  endforeach()
  set(${out} ${kept} PARENT_SCOPE)
endfunction()

# ostrel_add_tests(<target-under-test> <folder> [SHARDS n] [LIBS ...])
# One gtest executable per library. Without SHARDS each test case becomes a
# ctest entry; with SHARDS the cases are split into n gtest shards, one ctest
# entry each, because starting a sanitized test process per case costs far
# more than most unit cases themselves.
# ostrel_add_tests(<name> <dir> [SHARDS n] [OWN_ENTRY test...]
#                  [ALONE pattern...]
#                  [PROCESSORS n] [COST seconds] LIBS ...)
# OWN_ENTRY names long tests (Suite.Case) that run in a ctest entry of their
# own, beside the shards, rather than lengthening one of them. ALONE names
# gtest patterns of cases that hold a real-time deadline of the product (a
# hardware encoder's 500 ms output): they run in one entry "<name>/alone"
# while no other entry runs, since a two-core machine busy with four entries
# misses such a deadline whatever the code does. PROCESSORS is what each
# shard and own entry counts for against ctest's -j: a sanitized media
# process with its Chromium keeps more than one core busy. COST is about how
# many seconds each shard and own entry runs on a two-core machine: one
# without ctest's cost data of an earlier run starts the costly entries
# first, so that none of them starts last and ends the run alone.
# ONLY keeps the test files whose names (without "_test.cpp") are listed,
# and of support/ only the files SUPPORT names (without ".cpp"), as the
# Windows build does. PENDING names cases (gtest patterns) that wait for a
# facility's Win32 code: the Windows build leaves them out.
# In the Windows build each test program is one ctest entry run under the
# toolchain's emulator (wine64): a Wine process costs far more to start than
# a case, and one entry prints its program's count.
function(ostrel_add_tests name dir)
  cmake_parse_arguments(ARG "" "SHARDS;PROCESSORS;COST" "LIBS;OWN_ENTRY;ALONE;ONLY;SUPPORT;PENDING" ${ARGN})
  if(NOT ARG_PROCESSORS)
    set(ARG_PROCESSORS 1)
  endif()
  if(NOT ARG_COST)
    set(ARG_COST 0)
  endif()
  file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  list(FILTER test_sources EXCLUDE REGEX "^${dir}/(support|data)/")
  file(GLOB support_sources CONFIGURE_DEPENDS "${dir}/support/*.cpp")
  if(ARG_ONLY)
    set(kept)
    foreach(stem IN LISTS ARG_ONLY)
      set(file_name "${stem}_test.cpp")
      foreach(f IN LISTS test_sources)
        get_filename_component(base "${f}" NAME)
        if(base STREQUAL file_name)
          list(APPEND kept "${f}")
        endif()
      endforeach()
    endforeach()
    set(test_sources ${kept})
    set(kept)
    foreach(f IN LISTS support_sources)
      get_filename_component(stem "${f}" NAME_WE)
      if(stem IN_LIST ARG_SUPPORT)
        list(APPEND kept "${f}")
      endif()
    endforeach()
    set(support_sources ${kept})
  endif()
  if(NOT test_sources)
    return()
  endif()
  add_executable(${name} ${test_sources} ${support_sources})
  ostrel_precompile(${name} TEST)
  # Test files keep their helpers' names short and local (parse, compact,
  # candidate, ...), so they compile one by one rather than in unity batches.
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_include_directories(${name} PRIVATE "${dir}" "${PROJECT_SOURCE_DIR}/tests/support")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} ostrel-test-support GTest::gtest GTest::gmock GTest::gtest_main)
  ostrel_spawn_shim_beside(${name})
  target_compile_definitions(${name} PRIVATE
    OSTREL_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    OSTREL_BINARY_DIR="${PROJECT_BINARY_DIR}")
  # GLib's once-per-process blocks are not leaks (tests/lsan.supp).
  set(lsan "LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/tests/lsan.supp")
  if(WIN32)
    set(pending "")
    if(ARG_PENDING)
      list(JOIN ARG_PENDING ":" patterns)
      set(pending "--gtest_filter=-${patterns}")
    endif()
    add_test(NAME ${name} COMMAND ${name} --gtest_brief=1 ${pending})
    # A program that crashes under Wine can still exit with 0: an entry
    # passes only on the program's own summary, and never beside a failure
    # or Wine's report of an unhandled exception.
    set_tests_properties(${name} PROPERTIES TIMEOUT 600 LABELS windows
      PASS_REGULAR_EXPRESSION "\\[  PASSED  \\] [0-9]+ tests?\\."
      FAIL_REGULAR_EXPRESSION "\\[  FAILED  \\]|Unhandled exception|wine: Unhandled")
  elseif(ARG_SHARDS)
    set(filter "")
    set(elsewhere ${ARG_OWN_ENTRY} ${ARG_ALONE})
    if(elsewhere)
      list(JOIN elsewhere ":" own)
      set(filter "--gtest_filter=-${own}")
    endif()
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      add_test(NAME ${name}/shard-${index} COMMAND ${name} --gtest_brief=1 ${filter})
      set_tests_properties(${name}/shard-${index} PROPERTIES TIMEOUT 600 PROCESSORS ${ARG_PROCESSORS}
        COST ${ARG_COST} ENVIRONMENT "GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index};${lsan}")
    endforeach()
    foreach(test ${ARG_OWN_ENTRY})
      add_test(NAME ${name}/${test} COMMAND ${name} --gtest_brief=1 --gtest_filter=${test})
      set_tests_properties(${name}/${test} PROPERTIES TIMEOUT 600 PROCESSORS ${ARG_PROCESSORS}
        COST ${ARG_COST} ENVIRONMENT "${lsan}")
    endforeach()
    if(ARG_ALONE)
      list(JOIN ARG_ALONE ":" alone)
      add_test(NAME ${name}/alone COMMAND ${name} --gtest_brief=1 --gtest_filter=${alone})
      set_tests_properties(${name}/alone PROPERTIES TIMEOUT 600 RUN_SERIAL TRUE ENVIRONMENT "${lsan}")
    endif()
  else()
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300 ENVIRONMENT "${lsan}")
  endif()
endfunction()

# ostrel_schedule_cases(<name> <case> <seconds> <processors> ...)
# COST and PROCESSORS (as for ostrel_add_tests) of single cases of a program
# whose cases are each their own entry. Those entries are known only once the
# program lists them, so the properties are set by a file ctest reads after
# that list; a name that no longer exists is ignored there.
function(ostrel_schedule_cases name)
  if(WIN32 OR NOT TARGET ${name})
    return()
  endif()
  set(lines "")
  set(rest ${ARGN})
  list(LENGTH rest count)
  while(count GREATER 0)
    list(POP_FRONT rest test cost processors)
    if(NOT processors)
      message(FATAL_ERROR "ostrel_schedule_cases(${name}): ${test} needs seconds and processors")
    endif()
    string(APPEND lines "set_tests_properties([==[${test}]==] PROPERTIES COST ${cost} PROCESSORS ${processors})\n")
    list(LENGTH rest count)
  endwhile()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${name}_schedule.cmake")
  file(GENERATE OUTPUT "${file}" CONTENT "${lines}")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

function(ostrel_add_benchmarks name dir)
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  if(NOT OSTREL_BUILD_BENCHMARKS)
    return()
  endif()
  file(GLOB bench_sources CONFIGURE_DEPENDS "${dir}/*_bench.cpp")
  if(NOT bench_sources)
    return()
  endif()
  add_executable(${name} ${bench_sources})
  ostrel_precompile(${name} LIBRARY)
  # As test files, benchmarks keep their helpers local (check, ...).
  set_target_properties(${name} PROPERTIES UNITY_BUILD OFF)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} benchmark::benchmark benchmark::benchmark_main)
  ostrel_spawn_shim_beside(${name})
endfunction()

# ostrel_spawn_shim_beside(<target>)
# The process stand-in finds its shim next to the running executable: one copy
# per output folder (targets here land in their CMakeLists' binary folder),
# made once however many executables share the folder.
function(ostrel_spawn_shim_beside target)
  if(WIN32 OR NOT TARGET ostrel-spawn-shim)
    return()
  endif()
  set(dir "${CMAKE_CURRENT_BINARY_DIR}")
  get_target_property(shim_dir ostrel-spawn-shim BINARY_DIR)
  if(dir STREQUAL shim_dir)
    add_dependencies(${target} ostrel-spawn-shim)
    return()
  endif()
  string(MD5 key "${dir}")
  set(copy ostrel-spawn-shim-beside-${key})
  if(NOT TARGET ${copy})
    add_custom_command(OUTPUT "${dir}/ostrel-spawn-shim"
      COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:ostrel-spawn-shim> "${dir}/ostrel-spawn-shim"
      DEPENDS ostrel-spawn-shim
      VERBATIM)
    add_custom_target(${copy} DEPENDS "${dir}/ostrel-spawn-shim")
  endif()
  add_dependencies(${target} ${copy})
endfunction()

# ostrel_add_icon_resource(<target> <id> <png>...)
# The program's icon resource <id>, one PNG per size, as its resource script
# declares it on Windows: a generated source registers the images with the
# host layer (resources.hpp) when the program starts.
function(ostrel_add_icon_resource target id)
  set(images "")
  set(registrations "")
  set(index 0)
  foreach(png IN LISTS ARGN)
    file(READ "${png}" hex HEX)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
    string(APPEND images "const unsigned char kImage${index}[] = {${bytes}};\n")
    string(APPEND registrations
      "    ostrel::platform::resources::register_icon_image(${id}, std::span<const std::uint8_t>(kImage${index}, sizeof kImage${index}));\n")
    math(EXPR index "${index} + 1")
  endforeach()
  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_icon_${id}.cpp")
  file(CONFIGURE OUTPUT "${out}" CONTENT [=[
// Generated by ostrel_add_icon_resource: icon resource @id@ of @target@.
#include <cstdint>
#include <span>

#include "ostrel/platform/resources.hpp"

namespace {

@images@
struct Registration {
  Registration() {
@registrations@  }
} registration;

}  // namespace
]=] @ONLY)
  target_sources(${target} PRIVATE "${out}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ARGN})
endfunction()

# ostrel_delay_load_stubs(<target> <folder>)
# Adds to <target> the delay-load stubs (cmake/DelayLoadStub.cmake) of each
# <soname>.symbols list in <folder>: the program then loads that library when
# it first calls it, not at start (ostrel/platform/delay_load.hpp).
function(ostrel_delay_load_stubs target folder)
  file(GLOB lists CONFIGURE_DEPENDS "${folder}/*.symbols")
  foreach(list IN LISTS lists)
    get_filename_component(file_name "${list}" NAME)
    string(REGEX REPLACE "\\.symbols$" "" soname "${file_name}")
    set(out "${CMAKE_CURRENT_BINARY_DIR}/delay_load/${target}/${soname}.cpp")
    add_custom_command(OUTPUT "${out}"
      COMMAND ${CMAKE_COMMAND} -DSONAME=${soname} -DSYMBOLS=${list} -DOUTPUT=${out}
        -P "${PROJECT_SOURCE_DIR}/cmake/DelayLoadStub.cmake"
      DEPENDS "${list}" "${PROJECT_SOURCE_DIR}/cmake/DelayLoadStub.cmake"
      VERBATIM)
    target_sources(${target} PRIVATE "${out}")
    # Each library's stubs stay an object of their own (no unity batch), so
    # that a program links only those it calls.
    set_source_files_properties("${out}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# ostrel_compile_against(<target> <PUBLIC|PRIVATE|INTERFACE> <imported target>...)
# Compiles <target> against the libraries' headers without linking them: the
# delay-load stubs stand for them.
function(ostrel_compile_against target scope)
  foreach(library IN LISTS ARGN)
    target_include_directories(${target} SYSTEM ${scope}
      $<TARGET_PROPERTY:${library},INTERFACE_INCLUDE_DIRECTORIES>)
    target_compile_options(${target} ${scope} $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_OPTIONS>)
    target_compile_definitions(${target} ${scope} $<TARGET_PROPERTY:${library},INTERFACE_COMPILE_DEFINITIONS>)
  endforeach()
endfunction()

# ostrel_precompile(<target> <LIBRARY|TEST>)
# Gives <target> the precompiled headers of its kind: the standard headers
# most files include, and for test programs GoogleTest and nlohmann/json.
# Each kind is compiled once, in a target of its own with the project's
# flags, and every target of that kind reuses it. Only headers outside the
# project are precompiled, so a change in the tree rebuilds no more than
# before. The Windows build has none: it checks that every file still
# includes what it uses.
set(OSTREL_PRECOMPILED_LIBRARY_HEADERS
  <algorithm> <array> <atomic> <chrono> <cstdint> <cstring> <filesystem> <functional> <map> <memory>
  <mutex> <optional> <string> <string_view> <system_error> <thread> <utility> <vector>)
set(OSTREL_PRECOMPILED_TEST_HEADERS ${OSTREL_PRECOMPILED_LIBRARY_HEADERS}
  <fstream> <set> <sstream> <gtest/gtest.h> <nlohmann/json.hpp>)
# X11's headers define macros (Status, Bool, None, Window) that break every
# file after them in a unity batch: a file that includes them (or the
# stand-ins' window and text headers, which do) compiles alone.
function(ostrel_unity_exclusions target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  foreach(source IN LISTS sources)
    if(NOT source MATCHES "\\.cpp$")
      continue()
    endif()
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    if(NOT EXISTS "${source}")
      continue()
    endif()
    file(STRINGS "${source}" x11_includes REGEX "^#include [<\"](X11/|window_internal\\.hpp|text_linux\\.hpp)")
    if(x11_includes)
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

function(ostrel_precompile target kind)
  ostrel_unity_exclusions(${target})
  if(NOT OSTREL_PRECOMPILED_HEADERS)
    return()
  endif()
  string(TOLOWER "${kind}" lower)
  set(owner ostrel-precompiled-${lower})
  if(NOT TARGET ${owner})
    set(source "${PROJECT_BINARY_DIR}/precompiled/${lower}.cpp")
    file(CONFIGURE OUTPUT "${source}" CONTENT "// The translation unit that compiles the precompiled headers.\n")
    add_library(${owner} OBJECT "${source}")
    if(kind STREQUAL "TEST")
      target_link_libraries(${owner} PRIVATE GTest::gtest nlohmann_json::nlohmann_json)
    endif()
    target_precompile_headers(${owner} PRIVATE ${OSTREL_PRECOMPILED_${kind}_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${owner})
endfunction()
