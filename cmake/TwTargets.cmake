# Helpers shared by every folder of the tree.
#
#   tw_library(NAME tw_rt SOURCES a.cpp b.cpp DEPS tw_x Boost::headers)
#   tw_test(NAME rt_test LABEL rt SOURCES context_test.cpp DEPS tw_rt)   -- see tw_test below
#   tw_benchmark(NAME bench_pubsub SOURCES pubsub_bench.cpp DEPS tw_pubsub)
#   tw_add_tree(dir)      -- adds every folder below dir that holds a CMakeLists.txt
#
# A test with LABEL rt, or with the CONCURRENCY option, is also part of tw_concurrency_tests,
# which scripts/test rebuilds and runs under the thread sanitizer.

set(TW_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Werror)
# g++ exempts the main file of a unit from -Wsubobject-linkage (a class with external linkage
# holding a member of a file-local type), since a .cpp is compiled once; in a unity batch no
# source is the main file, so the warning would fire on every such Impl of a .cpp.
if(TW_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TW_WARNINGS -Wno-subobject-linkage)
endif()
# Under the thread sanitizer g++ warns about the fences Asio uses; they are not ours to change.
if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND TW_WARNINGS -Wno-tsan)
endif()

function(tw_apply_flags target)
  target_compile_options(${target} PRIVATE ${TW_WARNINGS})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
endfunction()

# Precompiled headers: the heavy, stable headers, parsed once per build instead of once per
# unit. They are built by targets of their own that compile nothing else, and other targets
# reuse one of them:
#   tw_pch       the standard library set, fmt and Boost.Multiprecision: libraries and benchmarks
#   tw_pch_test  the same plus GoogleTest/GoogleMock: tests
# Only units that reach Boost.Multiprecision use them (tw_reaches_multiprecision). That was half of
# the tree while eth::U256 and eth::BigInt were Multiprecision types; since they are our own
# (eth/uint256.hpp, no Boost) only BigInt's own unit, its differential test and the calldata
# codec reach it, so the switch changes next to nothing. Multiprecision cost such a unit about 5
# CPU-seconds of parsing, and the header saved it about a seventh of its time. A unit that does
# not reach it gains nothing: timed in pairs under the same load, units without it took as long
# or longer with a header of the standard library and fmt alone (the header is 100 MB; loading
# it costs what parsing the part a unit uses would), so they compile as without precompiled
# headers.
# g++ accepts a precompiled header only where each macro given on the command line when it was
# built is given alike, and no macro that it tested is given in addition; so the builders take no
# definitions beyond the ones every unit gets (TW_PCH_DEFINITIONS, below), and these headers react
# to no definition that a single target adds (BOOST_JSON_NO_LIB, BOOST_ASIO_*, test paths, ...).
# CMake adds -Winvalid-pch, an error under -Werror: a header that stops matching fails the build
# rather than quietly slowing it. Only for g++: the fuzz preset's clang builds without.
# g++ 12 loses the system-header mark of the precompiled headers' lines, so the optimiser's
# warnings about inlined standard-library code (-Warray-bounds on std::string's operator+ of a
# temporary, say) are no longer silenced in units that use one: write around them (append), and
# configure with -DTW_PCH=OFF to see whether a warning is of that kind.
# Off by default for now: a whole build with them (default and thread-sanitizer presets) has not
# passed yet, so some units may still hit the warnings described above.
option(TW_PCH "Precompile the heavy, stable headers" OFF)
set(TW_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <deque> <expected> <filesystem> <functional> <map> <memory> <mutex> <optional> <set>
  <shared_mutex> <span> <stdexcept> <string> <string_view> <system_error> <thread> <tuple>
  <unordered_map> <unordered_set> <utility> <variant> <vector>
  <fmt/format.h> <boost/multiprecision/cpp_int.hpp>)
set(TW_PCH_TEST_HEADERS <gtest/gtest.h> <gmock/gmock.h>)
if(TW_PCH AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # fmt's headers test FMT_SHARED, which fmt::fmt gives its users; every unit gets it, so that
  # the units that do not link fmt themselves can reuse the header too.
  get_target_property(TW_PCH_DEFINITIONS fmt::fmt INTERFACE_COMPILE_DEFINITIONS)
  if(TW_PCH_DEFINITIONS)
    add_compile_definitions(${TW_PCH_DEFINITIONS})
  endif()
  foreach(pch tw_pch tw_pch_test)
    add_library(${pch} STATIC ${CMAKE_SOURCE_DIR}/cmake/pch.cpp)
    tw_apply_flags(${pch})
  endforeach()
  target_link_libraries(tw_pch_test PRIVATE GTest::gmock)
  target_precompile_headers(tw_pch PRIVATE ${TW_PCH_HEADERS})
  target_precompile_headers(tw_pch_test PRIVATE ${TW_PCH_HEADERS} ${TW_PCH_TEST_HEADERS})
  set(TW_PCH_ENABLED ON)
endif()

# Sets out to TRUE when the file includes Boost.Multiprecision, directly or through the tree's
# own headers. Answers are kept for the rest of the configure run.
function(tw_reaches_multiprecision file out)
  string(MAKE_C_IDENTIFIER "${file}" key)
  get_property(known GLOBAL PROPERTY TW_MP_${key} SET)
  if(known)
    get_property(answer GLOBAL PROPERTY TW_MP_${key})
    set(${out} ${answer} PARENT_SCOPE)
    return()
  endif()
  set_property(GLOBAL PROPERTY TW_MP_${key} FALSE)  # an include cycle ends here
  set(answer FALSE)
  file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"]")
  foreach(line IN LISTS includes)
    if(line MATCHES "boost/multiprecision")
      set(answer TRUE)
      break()
    endif()
    if(line MATCHES "\"([^\"]+)\"" AND EXISTS "${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}")
      tw_reaches_multiprecision("${CMAKE_SOURCE_DIR}/${CMAKE_MATCH_1}" sub)
      if(sub)
        set(answer TRUE)
        break()
      endif()
    endif()
  endforeach()
  set_property(GLOBAL PROPERTY TW_MP_${key} ${answer})
  set(${out} ${answer} PARENT_SCOPE)
endfunction()

# kind: tw_pch or tw_pch_test. The units of the target that reach Boost.Multiprecision use it,
# the others none.
function(tw_use_pch target kind)
  if(NOT TW_PCH_ENABLED)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(heavy 0)
  set(light "")
  foreach(src IN LISTS sources)
    if(src MATCHES "\\.(cpp|cc)$")
      get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
      set(reaches FALSE)
      # A source generated at build time (an embedded file, say) includes nothing heavy.
      if(EXISTS "${path}")
        tw_reaches_multiprecision("${path}" reaches)
      endif()
      if(reaches)
        math(EXPR heavy "${heavy} + 1")
      else()
        list(APPEND light "${src}")
      endif()
    endif()
  endforeach()
  if(heavy EQUAL 0)
    return()
  endif()
  target_precompile_headers(${target} REUSE_FROM ${kind})
  if(light)
    set_source_files_properties(${light} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
  endif()
endfunction()

# Unity builds: a target's .cpp sources compile in batches of at most TW_UNITY_BATCH_SIZE, each
# batch one generated unit in the build tree that includes them. Most of a unit's time goes to
# the standard library, fmt and the tree's own headers, and to the inline functions and
# templates they instantiate; a batch parses and emits them once, which about halves a cold
# build's CPU time. So the sources of one target must not define the same file-local name twice
# (share it in a header instead). A batch includes its sources by their path from the source
# root, not by absolute path as CMake's own unity builds do, so that checkouts in different
# folders share ccache entries (CCACHE_BASEDIR). Sources with compile definitions or options of
# their own, or SKIP_UNITY_BUILD_INCLUSION, compile alone, and so do sources generated at build
# time: such a file exists only after a build, so batching it when it is there would make the
# configure after the first build write a new batch and recompile the target.
function(tw_unity target)
  if(NOT TW_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(members "")
  foreach(src IN LISTS sources)
    if(NOT src MATCHES "\\.cpp$")
      continue()
    endif()
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${path}")
    get_source_file_property(defs "${src}" COMPILE_DEFINITIONS)
    get_source_file_property(opts "${src}" COMPILE_OPTIONS)
    get_source_file_property(skip "${src}" SKIP_UNITY_BUILD_INCLUSION)
    get_source_file_property(generated "${src}" GENERATED)
    if(rel MATCHES "^\\.\\./" OR NOT EXISTS "${path}" OR generated OR defs OR opts OR skip)
      continue()
    endif()
    list(APPEND members "${src}|${rel}")
  endforeach()
  list(LENGTH members count)
  if(count LESS 2)
    return()
  endif()
  # Batches of near-equal size: 10 sources at a limit of 8 make two batches of 5.
  math(EXPR batches "(${count} + ${TW_UNITY_BATCH_SIZE} - 1) / ${TW_UNITY_BATCH_SIZE}")
  set(index 0)
  foreach(batch RANGE 1 ${batches})
    math(EXPR first "(${count} * (${batch} - 1)) / ${batches}")
    math(EXPR last "(${count} * ${batch}) / ${batches} - 1")
    if(last LESS first)
      continue()
    endif()
    set(content "// Generated by tw_unity (cmake/TwTargets.cmake): one batch of ${target}.\n")
    set(batched "")
    foreach(i RANGE ${first} ${last})
      list(GET members ${i} member)
      string(REPLACE "|" ";" parts "${member}")
      list(GET parts 0 src)
      list(GET parts 1 rel)
      string(APPEND content "#include \"${rel}\"\n")
      list(APPEND batched "${src}")
    endforeach()
    list(LENGTH batched size)
    if(size LESS 2)
      continue()
    endif()
    set(unit "${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/batch_${index}.cpp")
    math(EXPR index "${index} + 1")
    file(CONFIGURE OUTPUT "${unit}" CONTENT "${content}" @ONLY)
    set_source_files_properties(${batched} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE "${unit}")
  endforeach()
endfunction()

# Batches a target once its folder's CMakeLists.txt is read to the end, so that sources added
# later with target_sources are batched too.
function(tw_unity_later target)
  # A deferred call reads its arguments when it runs, so the name is written into it now.
  cmake_language(EVAL CODE "cmake_language(DEFER DIRECTORY [[${CMAKE_CURRENT_SOURCE_DIR}]] CALL tw_unity [[${target}]])")
endfunction()

function(tw_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  if(A_SOURCES)
    add_library(${A_NAME} STATIC ${A_SOURCES})
    tw_apply_flags(${A_NAME})
    tw_use_pch(${A_NAME} tw_pch)
    tw_unity_later(${A_NAME})
    target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
  else()
    add_library(${A_NAME} INTERFACE)
    target_include_directories(${A_NAME} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${A_NAME} INTERFACE ${A_DEPS})
  endif()
endfunction()

# Generated code (the contract bindings): packing and unpacking of call data, which never
# dominates the time of a call. -O1 compiles it in about an eighth less time than -O2; a Debug
# build keeps -O0.
function(tw_generated_code target)
  target_compile_options(${target} PRIVATE $<$<NOT:$<CONFIG:Debug>>:-O1>)
endfunction()

# Tests. tw_test declares one test: its sources, what it links, its labels and time-out.
#
#   tw_test(NAME db_test LABEL store [EXTRA_LABELS integration] [CONCURRENCY] [TIMEOUT 300]
#           SOURCES db_test.cpp DEPS tw_db
#           [DEFINITIONS TW_CHILD="$<TARGET_FILE:child>"] [NEEDS child])
#
# LABEL names the layer; EXTRA_LABELS adds e.g. "integration". DEFINITIONS are macros of the
# test's own sources; NEEDS are targets that must be built before its cases run (a child
# program, the node's binary).
#
# A test is not a program of its own. A test program compiled as one unit spent most of its time
# parsing and instantiating the same GoogleTest, GoogleMock, standard library and fmt code as
# every other, so tw_test_programs (called by the top CMakeLists.txt once every folder is read)
# packs the tests of one label (tests with DEFINITIONS apart), and of one side of the concurrency
# set, into programs of at most
# TW_UNITY_BATCH_SIZE sources, each program one unit. A program of several tests is named
# <label>[_concurrency]_tests_<n> and built in tests/ of the build tree; a test alone in its
# program keeps its name and folder. Each test keeps its CTest cases, labels, time-out and
# working folder: for discovery, the program's main (test/support/gtest_main.cpp) lists one
# test's cases at a time, those whose file is one of the test's sources, and fails on a case of
# none, so that no case is lost. Since a program is one unit, two of its sources that define the
# same name fail to compile, rather than share one definition at link time: share such a helper
# in a header, or give it a name of its own.
function(tw_test)
  cmake_parse_arguments(A "CONCURRENCY" "NAME;LABEL;TIMEOUT" "SOURCES;DEPS;EXTRA_LABELS;DEFINITIONS;NEEDS" ${ARGN})
  get_property(known GLOBAL PROPERTY TW_TESTS)
  if(A_NAME IN_LIST known)
    message(FATAL_ERROR "tw_test: ${A_NAME} is declared twice")
  endif()
  set(sources "")
  foreach(src IN LISTS A_SOURCES)
    get_filename_component(path "${src}" ABSOLUTE BASE_DIR "${CMAKE_CURRENT_SOURCE_DIR}")
    list(APPEND sources "${path}")
  endforeach()
  set(concurrency OFF)
  if(A_CONCURRENCY OR A_LABEL STREQUAL "rt")
    set(concurrency ON)
  endif()
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 120)
  endif()
  set_property(GLOBAL APPEND PROPERTY TW_TESTS ${A_NAME})
  set(p TW_TEST_${A_NAME})
  set_property(GLOBAL PROPERTY ${p}_LABEL "${A_LABEL}")
  set(labels ${A_LABEL} ${A_EXTRA_LABELS})
  if(concurrency)
    list(APPEND labels concurrency)
  endif()
  set_property(GLOBAL PROPERTY ${p}_LABELS ${labels})
  set_property(GLOBAL PROPERTY ${p}_CONCURRENCY ${concurrency})
  set_property(GLOBAL PROPERTY ${p}_TIMEOUT ${A_TIMEOUT})
  set_property(GLOBAL PROPERTY ${p}_SOURCES ${sources})
  set_property(GLOBAL PROPERTY ${p}_DEPS ${A_DEPS})
  set_property(GLOBAL PROPERTY ${p}_DEFINITIONS ${A_DEFINITIONS})
  set_property(GLOBAL PROPERTY ${p}_NEEDS ${A_NEEDS})
  set_property(GLOBAL PROPERTY ${p}_DIR "${CMAKE_CURRENT_BINARY_DIR}")
endfunction()

# One program of the tests named in ARGN.
function(tw_test_program program)
  set(tests ${ARGN})
  set(deps "")
  set(needs "")
  set(concurrency OFF)
  set(members "")     # absolute paths, for the non-unity build
  set(content "// Generated by tw_test_program (cmake/TwTargets.cmake): the tests ${tests}.\n")
  set(table "// Generated by tw_test_program (cmake/TwTargets.cmake): each source of the program, and its test.\n")
  string(APPEND table "extern const char* const twTestSources[];\nconst char* const twTestSources[] = {\n")
  foreach(test IN LISTS tests)
    set(p TW_TEST_${test})
    get_property(sources GLOBAL PROPERTY ${p}_SOURCES)
    get_property(definitions GLOBAL PROPERTY ${p}_DEFINITIONS)
    get_property(more GLOBAL PROPERTY ${p}_DEPS)
    get_property(more_needs GLOBAL PROPERTY ${p}_NEEDS)
    get_property(c GLOBAL PROPERTY ${p}_CONCURRENCY)
    list(APPEND deps ${more})
    list(APPEND needs ${more_needs})
    if(c)
      set(concurrency ON)
    endif()
    foreach(path IN LISTS sources)
      file(RELATIVE_PATH rel "${CMAKE_SOURCE_DIR}" "${path}")
      if(rel MATCHES "^\\.\\./")
        message(FATAL_ERROR "tw_test ${test}: ${path} is outside the source tree")
      endif()
      if(path IN_LIST members)
        message(FATAL_ERROR "tw_test ${test}: ${rel} is a source of another test of its program")
      endif()
      string(APPEND table "    \"${rel}\", \"${test}\",\n")
      list(APPEND members "${path}")
      foreach(def IN LISTS definitions)
        if(def MATCHES "^([A-Za-z_][A-Za-z0-9_]*)(=(.*))?$")
          string(APPEND content "#define ${CMAKE_MATCH_1} ${CMAKE_MATCH_3}\n")
        else()
          message(FATAL_ERROR "tw_test ${test}: ${def} is not NAME or NAME=VALUE")
        endif()
      endforeach()
      string(APPEND content "#include \"${rel}\"\n")
      foreach(def IN LISTS definitions)
        string(REGEX REPLACE "=.*" "" name "${def}")
        string(APPEND content "#undef ${name}\n")
      endforeach()
      if(NOT TW_UNITY)
        set_source_files_properties("${path}" PROPERTIES COMPILE_DEFINITIONS "${definitions}")
      endif()
    endforeach()
  endforeach()
  string(APPEND table "    nullptr};\n")
  list(REMOVE_DUPLICATES deps)

  set(gen "${CMAKE_BINARY_DIR}/tests/sources/${program}")
  file(CONFIGURE OUTPUT "${gen}/sources.cpp" CONTENT "${table}" @ONLY)
  if(TW_UNITY)
    # file(GENERATE) fills in the generator expressions of the definitions (a child's path).
    file(GENERATE OUTPUT "${gen}/unit.cpp" CONTENT "${content}")
    set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
    add_executable(${program} ${members} "${gen}/unit.cpp" "${gen}/sources.cpp")
  else()
    add_executable(${program} ${members} "${gen}/sources.cpp")
  endif()
  list(LENGTH tests count)
  if(count EQUAL 1)
    get_property(dir GLOBAL PROPERTY TW_TEST_${tests}_DIR)
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${dir}")
  else()
    set_target_properties(${program} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  endif()
  tw_apply_flags(${program})
  tw_use_pch(${program} tw_pch_test)
  target_link_libraries(${program} PRIVATE ${deps} tw_gtest_main GTest::gmock GTest::gtest)
  if(needs)
    add_dependencies(${program} ${needs})
  endif()
  if(concurrency)
    add_dependencies(tw_concurrency_tests ${program})
  endif()
  if(NOT TW_TEST_DEBUG_INFO AND NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND NOT CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
    target_link_options(${program} PRIVATE -Wl,--strip-debug)
    # The link drops the line tables anyway, so the test's own units do not make them: a tenth
    # less compile time for a test unit and a quarter of its object size.
    target_compile_options(${program} PRIVATE -g0)
  endif()

  foreach(test IN LISTS tests)
    set(p TW_TEST_${test})
    get_property(timeout GLOBAL PROPERTY ${p}_TIMEOUT)
    get_property(labels GLOBAL PROPERTY ${p}_LABELS)
    get_property(dir GLOBAL PROPERTY ${p}_DIR)
    # The thread sanitizer slows a test five- to fifteen-fold, more on a machine busy with builds.
    if(CMAKE_CXX_FLAGS MATCHES "-fsanitize=thread")
      math(EXPR timeout "${timeout} * 5")
    endif()
    gtest_discover_tests(${program}
      TEST_LIST ${test}_TESTS
      TEST_FILTER "tw-test:${test}"
      WORKING_DIRECTORY "${dir}"
      PROPERTIES TIMEOUT ${timeout}
      DISCOVERY_TIMEOUT 60)
    # Labels are set by a script of our own that CTest runs after the discovered list is
    # loaded: a list of several labels does not survive gtest_discover_tests' own quoting.
    set(labels_script "${gen}/${test}_labels.cmake")
    # Written only when it changes, as every file a configure makes.
    string(CONCAT script
      "if(DEFINED ${test}_TESTS)\n"
      "  set_tests_properties(\${${test}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    file(CONFIGURE OUTPUT "${labels_script}" CONTENT "${script}" @ONLY)
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_script}")
  endforeach()
endfunction()

# Packs the declared tests into programs (see tw_test). Called once, by the top CMakeLists.txt,
# after every folder is read.
function(tw_test_programs)
  get_property(all GLOBAL PROPERTY TW_TESTS)
  set(groups "")
  foreach(test IN LISTS all)
    get_property(label GLOBAL PROPERTY TW_TEST_${test}_LABEL)
    get_property(c GLOBAL PROPERTY TW_TEST_${test}_CONCURRENCY)
    get_property(definitions GLOBAL PROPERTY TW_TEST_${test}_DEFINITIONS)
    set(group "${label}")
    # Definitions mostly name paths of this checkout, which a unit that includes them carries
    # into its ccache key: such tests share programs of their own, so that the other units of
    # a fresh clone still come from the cache.
    if(definitions)
      set(group "checkout")
    endif()
    if(c)
      set(group "${label}_concurrency")
    endif()
    if(NOT group IN_LIST groups)
      list(APPEND groups "${group}")
      set(group_${group} "")
    endif()
    list(APPEND group_${group} ${test})
  endforeach()
  foreach(group IN LISTS groups)
    # Tests in the order they were declared, a program filled up to the batch size; a test of
    # more sources than that is a program of its own.
    set(program "")
    set(size 0)
    set(index 1)
    set(queue ${group_${group}} "<end>")
    foreach(test IN LISTS queue)
      set(n 0)
      if(NOT test STREQUAL "<end>")
        get_property(sources GLOBAL PROPERTY TW_TEST_${test}_SOURCES)
        list(LENGTH sources n)
      endif()
      math(EXPR after "${size} + ${n}")
      if(program AND (test STREQUAL "<end>" OR after GREATER TW_UNITY_BATCH_SIZE))
        list(LENGTH program count)
        if(count EQUAL 1)
          tw_test_program(${program} ${program})
        else()
          tw_test_program(${group}_tests_${index} ${program})
          math(EXPR index "${index} + 1")
        endif()
        set(program "")
        set(size 0)
      endif()
      if(NOT test STREQUAL "<end>")
        list(APPEND program ${test})
        math(EXPR size "${size} + ${n}")
      endif()
    endforeach()
  endforeach()
endfunction()

# Every benchmark is smoke-run once by CTest with a tiny minimum time so it cannot rot.
function(tw_benchmark)
  cmake_parse_arguments(A "" "NAME;LABEL" "SOURCES;DEPS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  tw_apply_flags(${A_NAME})
  tw_use_pch(${A_NAME} tw_pch)
  tw_unity_later(${A_NAME})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} benchmark::benchmark)
  if(NOT A_LABEL)
    set(A_LABEL bench)
  endif()
  add_test(NAME ${A_NAME}.smoke COMMAND ${A_NAME} --benchmark_min_time=0.001)
  # A benchmark that gives up (SkipWithError) still exits 0: its report line fails the smoke.
  set_tests_properties(${A_NAME}.smoke PROPERTIES LABELS "bench;${A_LABEL}" TIMEOUT 300
                       FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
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
