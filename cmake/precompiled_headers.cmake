# Precompiled headers. Nearly every file of the tree includes the same
# standard library headers and fmt, every test file GoogleTest and every
# benchmark Google Benchmark, and parsing them was a large share of a file's compile
# time (all of it for the files a fuzz build checks for warnings alone). Each
# group of targets below parses them once, into a header precompiled by a
# target of the group's own that compiles nothing else, and its targets reuse
# it. The headers say only what the files include anyway; a file still
# includes what it uses, so a build without them (VTR_PRECOMPILED_HEADERS=OFF)
# compiles the same. clang builds use them by default and g++ builds do not
# (the top CMakeLists.txt says why).
#
# A precompiled header serves only files compiled with its flags: the same
# sanitizers and fuzzing instrumentation (set for the whole tree), the same
# macros where it has them (FMT_SHARED, GoogleTest's GTEST_HAS_PTHREAD) and
# the same -pthread, which GLib's flags add to the editor's library and tests
# alone: those two precompile their own. Targets whose flags differ from every
# group (the test main and support libraries, the Xlib helper, the benchmarks'
# helper tests, the fuzz targets' plain main) have a few small files and go
# without.
if(NOT VTR_PRECOMPILED_HEADERS)
  return()
endif()

set(vtr_pch_code
    <algorithm> <array> <atomic> <chrono> <cmath> <cstddef> <cstdint> <cstring> <filesystem> <functional>
    <limits> <map> <memory> <mutex> <optional> <span> <string> <string_view> <system_error> <utility>
    <vector> <fmt/format.h>)
set(vtr_pch_tests ${vtr_pch_code} <gtest/gtest.h>)
set(vtr_pch_bench ${vtr_pch_code} <benchmark/benchmark.h>)

# The group `name`: its header of `headers` (a list above), precompiled by the
# object library vtr_pch_<name> with the usage requirements of `links`, and
# reused by each of `targets` that exists.
set(vtr_pch_empty_source ${CMAKE_BINARY_DIR}/pch/empty.cpp)
file(CONFIGURE OUTPUT ${vtr_pch_empty_source} CONTENT "// The translation unit of a precompiled header's own target.\n")
function(vtr_pch_group name headers)
  cmake_parse_arguments(ARG "" "" "LINKS;TARGETS" ${ARGN})
  set(owner vtr_pch_${name})
  add_library(${owner} OBJECT ${vtr_pch_empty_source})
  target_link_libraries(${owner} PRIVATE ${ARG_LINKS})
  target_precompile_headers(${owner} PRIVATE ${${headers}})
  foreach(target ${ARG_TARGETS})
    if(TARGET ${target})
      target_precompile_headers(${target} REUSE_FROM ${owner})
    endif()
  endforeach()
endfunction()

# The targets of a folder whose names match `pattern`, into `out`.
function(vtr_targets_in folder pattern out)
  get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
  list(FILTER targets INCLUDE REGEX "${pattern}")
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

vtr_targets_in(${PROJECT_SOURCE_DIR}/fuzz "^fuzz_" fuzz_targets)
vtr_pch_group(code vtr_pch_code LINKS fmt::fmt
              TARGETS vtr_project vtr_character vtr_exportset vtr_render vtr_window vtr_make_samples
                      vantorell-renderer vantorell-renderer-gui ${fuzz_targets})
if(TARGET vtr_app)
  target_precompile_headers(vtr_app PRIVATE ${vtr_pch_code})
endif()

# The test and benchmark libraries' targets, found in their own folders, are
# found here again for the groups' own targets.
if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  # g++ keeps the optimisation a header was precompiled at for the code it
  # holds, so the test programs' header is precompiled at their -O1
  # (tests/CMakeLists.txt) and serves them alone, not the support libraries.
  vtr_pch_group(tests vtr_pch_tests LINKS fmt::fmt GTest::gtest
                TARGETS vtr_project_tests vtr_character_tests vtr_exportset_tests vtr_render_tests vtr_gl_tests
                        vtr_launcher_tests vtr_window_tests vtr_acceptance_tests)
  target_compile_options(vtr_pch_tests PRIVATE -O1)
  if(TARGET vtr_app_tests)
    target_precompile_headers(vtr_app_tests PRIVATE ${vtr_pch_tests})
  endif()
endif()

if(VTR_BENCHMARKS)
  find_package(benchmark REQUIRED)
  vtr_targets_in(${PROJECT_SOURCE_DIR}/bench "^bench_" bench_targets)
  vtr_pch_group(bench vtr_pch_bench LINKS fmt::fmt benchmark::benchmark TARGETS ${bench_targets})
endif()
