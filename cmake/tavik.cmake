# tavik_library(<target> [INCLUDE_ROOT <dir>] [DEPS <targets>...])
#
# Builds every *.cpp in the calling directory except *_test.cpp into a static
# library, and every *_test.cpp into <target>_test, a GoogleTest binary whose
# tests are registered with CTest. Tests see TAVIK_SOURCE_DIR (the repository),
# TAVIK_BIN_DIR (where programs are built) and TAVIK_SHARED_DIR (../shared).
function(tavik_library target)
  cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "DEPS;TEST_DEPS" ${ARGN})
  if(NOT ARG_INCLUDE_ROOT)
    set(ARG_INCLUDE_ROOT ${CMAKE_SOURCE_DIR})
  endif()
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources)
  set(test_sources)
  foreach(src IN LISTS all_sources)
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${ARG_INCLUDE_ROOT} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${ARG_INCLUDE_ROOT} ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
  if(test_sources)
    tavik_test(${target}_test SOURCES ${test_sources} DEPS ${target} ${ARG_TEST_DEPS})
  endif()
endfunction()

# tavik_test(<target> SOURCES <files>... [DEPS <targets>...] [PROGRAMS <targets>...]
#            [LABELS <labels>...])
# PROGRAMS are built before the test runs (end-to-end tests run them). LABELS
# go to every discovered test (`ctest -L e2e`). Every test links the shared
# scaffolding in testing/ (testkit) and its main (testkit_main), which ends
# whatever the tests start when the test binary ends (testing/guard.h).
function(tavik_test target)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PROGRAMS;LABELS" ${ARGN})
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} testkit GTest::gmock testkit_main
                        Threads::Threads)
  # The paths are calls into testkit (testing/build_paths.h), not string
  # literals, so no test's object depends on where the checkout lives.
  target_compile_definitions(${target} PRIVATE
    TAVIK_SOURCE_DIR=::testkit::SourceDir\(\)
    TAVIK_BIN_DIR=::testkit::BinDir\(\)
    TAVIK_SHARED_DIR=::testkit::SharedDir\(\))
  target_compile_options(${target} PRIVATE -include ${CMAKE_SOURCE_DIR}/testing/build_paths.h)
  # The test code itself is compiled alike in every build but the fuzz build,
  # with light optimisation and without the sanitizers (see CMakeLists.txt):
  # the code under test keeps its build's flags, and the test binary links the
  # sanitizers' runtime through it.
  set_target_properties(${target} PROPERTIES TAVIK_TEST ON)
  if(ARG_PROGRAMS)
    add_dependencies(${target} ${ARG_PROGRAMS})
  endif()
  set(props ENVIRONMENT "TZ=UTC0")
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  # A parameterised test is named by its name generator alone ("/sample"):
  # the printed parameter value after it would put bytes of a struct in the
  # name.
  # Listing a binary's tests is given as long as a loaded two-core machine
  # may need to start a sanitized binary: the default five seconds was
  # missed once with the whole suite and other work running beside it.
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 120
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
    PROPERTIES ${props})
endfunction()
