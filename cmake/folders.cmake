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
  if(lib_sources)
    target_sources(${component} PRIVATE ${lib_sources})
  endif()

  file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${CMAKE_CURRENT_SOURCE_DIR}")
  string(REPLACE "/" "_" folder_name "${rel}")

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
                            UNITY_BUILD_BATCH_SIZE 4)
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
