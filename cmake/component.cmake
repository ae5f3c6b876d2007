# le_component(<name> [DEPS <libs>...] [TEST_DEPS <libs>...])
#
# Builds the component in the calling folder as one static library from its *.cc files, and
# beside it, from the same folder:
#   *_test.cc   one GoogleTest binary <name>_test, each test registered with CTest
#   *_bench.cc  one Google Benchmark binary per file (when LE_BENCH is on)
#   *_fuzz.cc   one libFuzzer binary per file (only in the LE_FUZZ build); its seed corpus is
#               testdata/fuzz/<file stem>/ in the same folder. In every other build the same
#               file is linked with cmake/fuzz_replay_main.cc into <file stem>_replay, and the
#               test <file stem>_corpus runs the committed corpus through it once.
# In the fuzz build only the libraries and fuzz targets are built.
function(le_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB all CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  set(srcs ${all})
  list(FILTER srcs EXCLUDE REGEX "(_test|_bench|_fuzz|_main)\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()

  if(LE_FUZZ)
    set(fuzzers ${all})
    list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")
    foreach(src IN LISTS fuzzers)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_link_libraries(${stem} PRIVATE ${name} ${ARG_TEST_DEPS})
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      set_property(GLOBAL APPEND PROPERTY LE_FUZZERS "${stem}|${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${stem}")
    endforeach()
    return()
  endif()

  set(fuzzers ${all})
  list(FILTER fuzzers INCLUDE REGEX "_fuzz\\.cc$")
  foreach(src IN LISTS fuzzers)
    get_filename_component(stem ${src} NAME_WE)
    add_executable(${stem}_replay ${src} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cc)
    target_link_libraries(${stem}_replay PRIVATE ${name} ${ARG_TEST_DEPS})
    add_test(NAME ${stem}_corpus
      COMMAND ${stem}_replay ${CMAKE_CURRENT_SOURCE_DIR}/testdata/fuzz/${stem})
    set_tests_properties(${stem}_corpus PROPERTIES TIMEOUT 600)
  endforeach()

  set(tests ${all})
  list(FILTER tests INCLUDE REGEX "_test\\.cc$")
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${name}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 600)
  endif()

  if(LE_BENCH)
    set(benches ${all})
    list(FILTER benches INCLUDE REGEX "_bench\\.cc$")
    foreach(src IN LISTS benches)
      get_filename_component(stem ${src} NAME_WE)
      add_executable(${stem} ${src})
      target_link_libraries(${stem} PRIVATE ${name} ${ARG_TEST_DEPS} benchmark::benchmark)
      set_property(GLOBAL APPEND PROPERTY LE_BENCHES ${stem})
    endforeach()
  endif()
endfunction()
