# Helpers shared by every package: one library target per package, one test
# binary per package, build-time embedding of folders.

set(QUARNEL_ROOT ${CMAKE_SOURCE_DIR})

# ThreadSanitizer build (scripts/test --tsan): every target, tests included.
option(QUARNEL_TSAN "Build with ThreadSanitizer" OFF)
if(QUARNEL_TSAN)
  if(QUARNEL_SANITIZE)
    message(FATAL_ERROR "QUARNEL_TSAN and QUARNEL_SANITIZE cannot be combined")
  endif()
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# One precompiled header shared by every target built with the common flags, so
# the standard library and the big third-party headers are parsed once.
if(QUARNEL_PCH)
  add_library(quarnel_pch OBJECT ${QUARNEL_ROOT}/cmake/pch.cc)
  target_precompile_headers(quarnel_pch PRIVATE ${QUARNEL_ROOT}/cmake/pch.h)
  target_link_libraries(quarnel_pch PRIVATE nlohmann_json::nlohmann_json)
endif()

# Unity builds (scripts/test): each target's sources compiled a batch at a
# time, so the headers they share are parsed once per batch rather than once
# per source. A source that cannot share a batch (a name of its own file
# scope that another source of its target also defines) is listed in
# cmake/Unity.cmake and compiled alone.
option(QUARNEL_UNITY "Compile each target's sources in batches" OFF)
set(QUARNEL_UNITY_BATCH 8 CACHE STRING "Sources per batch of a unity build")
if(QUARNEL_UNITY)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${QUARNEL_UNITY_BATCH})
  # GCC takes a batch's sources for headers and warns of every class that
  # holds a type of its own source's anonymous namespace; the ordinary build
  # still warns of a header that does.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()

# A test's own sources at -O1 (scripts/test): they compile in three quarters
# of the time, and the libraries under test keep the build type's level.
option(QUARNEL_TEST_O1 "Compile test sources at -O1 in optimised builds" OFF)

function(quarnel_use_pch target)
  if(QUARNEL_PCH)
    target_precompile_headers(${target} REUSE_FROM quarnel_pch)
  endif()
endfunction()

# quarnel_library(name SOURCES ... DEPS ...): a package library; headers sit
# beside sources and are included as "<package>/<file>.h" from internal/.
function(quarnel_library name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${Q_SOURCES})
  target_include_directories(${name} PUBLIC ${QUARNEL_ROOT}/internal ${QUARNEL_ROOT})
  target_link_libraries(${name} PUBLIC ${Q_DEPS})
  quarnel_use_pch(${name})
endfunction()

# quarnel_test(name SOURCES ... DEPS ... [LABELS ...] [SLOW Suite.Case ...]):
# one GoogleTest binary; its tests are listed by ctest when ctest runs, not at
# build time. SLOW names the cases that need long real time (a real process's
# grace period): they get the label "slow", so `ctest -LE slow` can leave them
# out, and start first, so they do not end a parallel run alone.
function(quarnel_test name)
  cmake_parse_arguments(Q "" "" "SOURCES;DEPS;LABELS;SLOW" ${ARGN})
  add_executable(${name} ${Q_SOURCES})
  target_link_libraries(${name} PRIVATE ${Q_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  if(QUARNEL_TEST_O1)
    # GCC 12 at -O1 takes a std::variant moved into a vector for uninitialised.
    target_compile_options(${name} PRIVATE "$<$<CONFIG:RelWithDebInfo,Release>:-O1;-Wno-maybe-uninitialized>")
  endif()
  quarnel_use_pch(${name})
  include(GoogleTest)
  set(env "QUARNEL_BUILD_DIR=${CMAKE_BINARY_DIR}")
  if(Q_SLOW)
    if(Q_LABELS)
      # The discovery script takes PROPERTIES flat: a second label would read as a property.
      message(FATAL_ERROR "quarnel_test(${name}): SLOW cases take the one label slow")
    endif()
    list(JOIN Q_SLOW ":" slow)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "-${slow}"
      PROPERTIES LABELS "${Q_LABELS}" ENVIRONMENT "${env}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST TEST_FILTER "${slow}"
      PROPERTIES LABELS slow ENVIRONMENT "${env}" COST 1000)
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
      PROPERTIES LABELS "${Q_LABELS}" ENVIRONMENT "${env}")
  endif()
endfunction()

# quarnel_embed(target NAME dir): compiles every file below dir into the
# target, reachable as quarnel::embed::Tree through the function `name`().
# The folder is listed at build time, so files made by an earlier build step
# (the web applications) are picked up.
function(quarnel_embed target name dir)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/embed_${name}.cc)
  add_custom_target(${target}_embed_${name}
    COMMAND quarnel-embedgen ${name} ${dir} ${out}
    BYPRODUCTS ${out}
    DEPENDS quarnel-embedgen
    COMMENT "embedding ${dir}")
  target_sources(${target} PRIVATE ${out})
  add_dependencies(${target} ${target}_embed_${name})
endfunction()

# quarnel_fuzz_target(name source libs...): with QUARNEL_FUZZ (clang) a
# libFuzzer binary; in the ordinary build a plain program replaying the seed
# corpus fuzz/corpus/NAME as a test, so targets keep compiling and seeds stay
# regression tests.
function(quarnel_fuzz_target name source)
  add_executable(${name} ${source})
  target_link_libraries(${name} PRIVATE ${ARGN})
  if(QUARNEL_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  else()
    target_sources(${name} PRIVATE ${QUARNEL_ROOT}/fuzz/replay_main.cc)
    add_test(NAME ${name}_corpus COMMAND ${name} ${QUARNEL_ROOT}/fuzz/corpus/${name})
  endif()
endfunction()
