# Sanitizer and fuzzing builds (the asan and tsan presets). The flags apply
# to every target, our code and the tests alike, so a finding points at the
# line that caused it. Debian's own libraries stay uninstrumented.
if(ORVIK_SANITIZE STREQUAL "address")
  set(orvik_san_flags -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(ORVIK_SANITIZE STREQUAL "thread")
  set(orvik_san_flags -fsanitize=thread)
elseif(NOT ORVIK_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ORVIK_SANITIZE must be \"address\", \"thread\" or empty, not \"${ORVIK_SANITIZE}\"")
endif()

if(orvik_san_flags)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Sanitizer builds use clang (the asan and tsan presets)")
  endif()
  add_compile_options(${orvik_san_flags} -fno-omit-frame-pointer)
  add_link_options(${orvik_san_flags})
endif()

if(ORVIK_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "Fuzz targets need clang with libFuzzer (the asan preset)")
  endif()
  # Coverage feedback for every library the targets link; the fuzzer's own
  # main is linked only into the targets.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# orvik_fuzz(NAME json SOURCES json_fuzz.cpp DEPS orvik::json CORPUS testdata/json_fuzz)
#   -> libFuzzer executable orvik_<NAME>_fuzz, and a CTest case fuzz_<NAME>
#      that runs every input of the seed corpus once (a regression test).
function(orvik_fuzz)
  if(NOT ORVIK_BUILD_FUZZ)
    return()
  endif()
  cmake_parse_arguments(A "" "NAME;CORPUS" "SOURCES;DEPS" ${ARGN})
  set(target orvik_${A_NAME}_fuzz)
  string(REPLACE "/" "_" target "${target}")
  add_executable(${target} ${A_SOURCES})
  target_compile_options(${target} PRIVATE ${ORVIK_WARNINGS})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PRIVATE ${A_DEPS})
  target_link_options(${target} PRIVATE -fsanitize=fuzzer)
  set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/${A_CORPUS})
  set_property(GLOBAL APPEND PROPERTY ORVIK_FUZZ_TARGETS "${A_NAME}=${target}=${corpus}")
  if(ORVIK_BUILD_TESTS)
    add_test(NAME fuzz_${A_NAME} COMMAND ${target} -runs=0 ${corpus})
    set_tests_properties(fuzz_${A_NAME} PROPERTIES LABELS fuzz TIMEOUT 300)
  endif()
endfunction()
