# One static library per top-level component; each folder inside it adds its sources to that
# library and builds one test executable from its *_test.cc files. *_fuzz.cc files become
# libFuzzer targets when FUZZ is on.

# vlx_discover_tests(<target>): each test case of the gtest executable becomes one CTest test,
# run in its own process (discovered when CTest runs, so no build step runs the tests), with the
# build's test environment (VLX_TEST_ENVIRONMENT).
# ThreadSanitizer slows every test several times over (the killed-writer trials of the storage tests
# take a minute on their own and twice that beside other tests), so its tree gives each test longer.
function(vlx_discover_tests target)
  if(TSAN)
    set(properties TIMEOUT 600)
  else()
    set(properties TIMEOUT 120)
  endif()
  if(VLX_TEST_ENVIRONMENT)
    list(APPEND properties ENVIRONMENT "${VLX_TEST_ENVIRONMENT}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# vlx_test_pch(<target>): with PCH on, the test executable compiles with the one precompiled
# header of the test framework and the standard library (target vlx_test_pch, made once); every
# test executable has the same flags and definitions, so one header serves them all.
function(vlx_test_pch target)
  if(NOT PCH)
    return()
  endif()
  if(NOT TARGET vlx_test_pch)
    set(source "${CMAKE_BINARY_DIR}/vlx_test_pch.cc")
    if(NOT EXISTS "${source}")
      file(WRITE "${source}" "// Holds the test executables' precompiled header.\n")
    endif()
    add_library(vlx_test_pch OBJECT "${source}")
    target_compile_options(vlx_test_pch PRIVATE ${VLX_TEST_CODE_OPTIONS})
    target_link_libraries(vlx_test_pch PRIVATE vlx_test_support GTest::gmock GTest::gtest)
    target_compile_definitions(vlx_test_pch PRIVATE VLX_VECTORS_DIR="${VLX_VECTORS_DIR}"
                               VLX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_precompile_headers(vlx_test_pch PRIVATE
      <gtest/gtest.h> <gmock/gmock.h>
      <algorithm> <chrono> <condition_variable> <functional> <map> <memory> <mutex> <optional>
      <set> <string> <thread> <unordered_map> <variant> <vector>)
  endif()
  target_precompile_headers(${target} REUSE_FROM vlx_test_pch)
endfunction()

# With UNITY on (CI), sources compile a few files to one unit: the headers they share are read,
# and their inline code generated, once per unit instead of once per file. A component library's
# units never cross a folder (the files of one room share the most headers); a test executable is
# one folder already. The sizes suit a 2-core machine with a cold cache and still leave an 8-core
# machine enough units to keep its cores busy. Sources whose file-local names clash with another
# file's go into different units (vlx_unity_apart, cmake/unity_apart.cmake).
set(VLX_UNITY_LIBRARY_BATCH 4)
set(VLX_UNITY_TEST_BATCH 4)

# vlx_unity_groups(<target> <prefix> <size> <sources>...): with UNITY on, the sources (in the order
# given, which is the folder's sorted order) go into units of at most <size> files named
# <prefix>_<n>, on <target> (which may be declared in a parent folder). Two sources that define the
# same file-local name (vlx_unity_apart) never share a unit: each source goes into the first unit
# with room whose files define none of its names.
function(vlx_unity_groups target prefix size)
  if(NOT UNITY)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  set(units 0)
  foreach(src IN LISTS ARGN)
    get_property(names GLOBAL PROPERTY "VLX_UNITY_NAMES:${src}")
    set(chosen -1)
    if(units GREATER 0)
      math(EXPR last "${units} - 1")
      foreach(unit RANGE ${last})
        if(unit_${unit}_count LESS size)
          set(clash OFF)
          foreach(name IN LISTS names)
            if(name IN_LIST unit_${unit}_names)
              set(clash ON)
              break()
            endif()
          endforeach()
          if(NOT clash)
            set(chosen ${unit})
            break()
          endif()
        endif()
      endforeach()
    endif()
    if(chosen EQUAL -1)
      set(chosen ${units})
      set(unit_${chosen}_count 0)
      set(unit_${chosen}_names "")
      math(EXPR units "${units} + 1")
    endif()
    math(EXPR unit_${chosen}_count "${unit_${chosen}_count} + 1")
    list(APPEND unit_${chosen}_names ${names})
    set_source_files_properties("${src}" TARGET_DIRECTORY ${target} PROPERTIES
                                UNITY_GROUP "${prefix}_${chosen}")
  endforeach()
endfunction()

# vlx_unity_apart(<source> <names>...): the source (relative to the top folder) defines these
# file-local names (anonymous namespace, static) that another source of its folder defines too;
# with UNITY on the two go into different units, where the one name would clash or, for
# functions, one file's overload could silently be called from the other.
function(vlx_unity_apart src)
  get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_SOURCE_DIR}")
  set_property(GLOBAL APPEND PROPERTY "VLX_UNITY_NAMES:${path}" ${ARGN})
endfunction()

# vlx_unity_options(<target>): with UNITY on, g++ takes every source included by a unit for a
# header and warns of each class there that uses a type of the file's anonymous namespace
# (-Wsubobject-linkage), which only holds for real headers; the builds without UNITY still warn.
function(vlx_unity_options target)
  if(UNITY)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# vlx_component(<target> [DEPS <libs>...]): declares the component's static library.
function(vlx_component target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  # A component starts with one generated, empty source so that it links before its folders
  # hold any code.
  set(anchor "${CMAKE_CURRENT_BINARY_DIR}/${target}_component.cc")
  if(NOT EXISTS "${anchor}")
    file(WRITE "${anchor}" "// The ${target} component.\n")
  endif()
  add_library(${target} STATIC "${anchor}")
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  vlx_unity_options(${target})
endfunction()

# vlx_folder(<component> [TEST_DEPS <libs>...]): the current folder's *.cc go into <component>;
# its *_test.cc into one gtest executable, its *_fuzz.cc into fuzz targets.
function(vlx_folder component)
  cmake_parse_arguments(ARG "" "" "TEST_DEPS" ${ARGN})
  file(GLOB all_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cc")
  set(lib_sources "")
  set(test_sources "")
  set(fuzz_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cc$")
      list(APPEND test_sources ${src})
    elseif(src MATCHES "_fuzz\\.cc$")
      list(APPEND fuzz_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" folder_name "${rel}")

  if(lib_sources)
    target_sources(${component} PRIVATE ${lib_sources})
    vlx_unity_groups(${component} "${folder_name}" ${VLX_UNITY_LIBRARY_BATCH} ${lib_sources})
  endif()

  if(test_sources)
    set(test_target "${folder_name}_tests")
    add_executable(${test_target} ${test_sources})
    target_link_libraries(${test_target} PRIVATE ${component} vlx_test_support ${ARG_TEST_DEPS}
                          GTest::gmock GTest::gtest_main)
    target_compile_definitions(${test_target} PRIVATE VLX_VECTORS_DIR="${VLX_VECTORS_DIR}"
                               VLX_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    target_compile_options(${test_target} PRIVATE ${VLX_TEST_CODE_OPTIONS})
    vlx_test_pch(${test_target})
    if(UNITY)
      # Sources of one test executable compile a few at a time as one unit: the headers they
      # share are read and their inline code generated once per batch instead of once per file.
      set_target_properties(${test_target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                            UNITY_BUILD_BATCH_SIZE ${VLX_UNITY_TEST_BATCH})
      vlx_unity_options(${test_target})
    endif()
    vlx_discover_tests(${test_target})
  endif()

  if(FUZZ)
    foreach(src IN LISTS fuzz_sources)
      get_filename_component(name "${src}" NAME_WE)
      add_executable(${name} ${src})
      target_link_libraries(${name} PRIVATE ${component})
      target_link_options(${name} PRIVATE -fsanitize=fuzzer)
      # `cmake --build <tree> --target fuzz` builds every fuzz target and nothing else.
      if(NOT TARGET fuzz)
        add_custom_target(fuzz)
      endif()
      add_dependencies(fuzz ${name})
    endforeach()
  endif()
endfunction()
