# Helpers shared by every folder of the tree.
#
#   tw_library(NAME tw_rt SOURCES a.cpp b.cpp DEPS tw_x Boost::headers)
#   tw_test(NAME rt_test LABEL rt SOURCES context_test.cpp DEPS tw_rt)
#   tw_benchmark(NAME bench_pubsub SOURCES pubsub_bench.cpp DEPS tw_pubsub)
#   tw_add_tree(dir)      -- adds every folder below dir that holds a CMakeLists.txt
#
# A test with LABEL rt, or with the CONCURRENCY option, is also part of tw_concurrency_tests,
# which scripts/test rebuilds and runs under the thread sanitizer.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror)
# Under the thread sanitizer g++ warns about the fences Asio uses; they are not ours to change.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TW_WARNINGS -Wno-tsan)
endif()

function(tw_apply_flags target)
  target_compile_options(${target} PRIVATE ${TW_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

function(tw_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    tw_apply_flags(${A_NAME})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

# LABEL names the layer; EXTRA_LABELS adds e.g. "integration". Tests are discovered at run
# time so a failing case is reported by name.
function(tw_test)
  cmake_parse_arguments(A "CONCURRENCY" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS;EXTRA_LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  set(labels ${A_LABEL} ${A_EXTRA_LABELS})
  if(A_CONCURRENCY OR A_LABEL STREQUAL "rt")
    add_dependencies(tw_concurrency_tests ${A_NAME})
    list(APPEND labels concurrency)
  endif()
  tw_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gmock GTest::gtest_main)
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  # The thread sanitizer slows a test five- to fifteen-fold, more on a machine busy with builds.
  if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 5")
  endif()
  gtest_discover_tests(${A_NAME}
    PROPERTIES TIMEOUT ${A_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
  # Labels are set by a script of our own that CTest runs after the discovered list is
  # loaded: a list of several labels does not survive gtest_discover_tests' own quoting.
  set(labels_script "${CMAKE_CURRENT_BINARY_DIR}/${A_NAME}_labels.cmake")
  file(WRITE "${labels_script}"
    "if(DEFINED ${A_NAME}_TESTS)\n"
    "  set_tests_properties(\${${A_NAME}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
endfunction()

# Every benchmark is smoke-run once by CTest with a tiny minimum time so it cannot rot.
function(tw_benchmark)
  cmake_parse_arguments(A "" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  tw_apply_flags(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  if(NOT A_LABEL)
    set(A_LABEL bench)
  endif()
  add_test(NAME ${A_NAME}.smoke COMMAND ${A_NAME} --benchmark_min_time=0.001)
  set_tests_properties(${A_NAME}.smoke PROPERTIES LABELS "bench;${A_LABEL}" TIMEOUT 300)
endfunction()

function(tw_add_tree dir)
  file(GLOB_RECURSE lists RELATIVE ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/${dir}/*CMakeLists.txt)
  list(SORT lists)
  foreach(list ${lists})
    if(list MATCHES "node_modules")
      continue()
    endif()
    get_filename_component(folder ${list} DIRECTORY)
    add_subdirectory(${CMAKE_SOURCE_DIR}/${folder} ${CMAKE_BINARY_DIR}/${folder})
  endforeach()
endfunction()
