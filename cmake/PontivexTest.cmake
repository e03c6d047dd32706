# pontivex_test(NAME SOURCES <files...> LIBS <targets...> [CONCURRENCY] [RUN_SERIAL])
# One GoogleTest executable per call, registered with CTest. In the ThreadSanitizer build only
# the tests marked CONCURRENCY are built, to keep that build small.
include(GoogleTest)
# Only a build with tests needs GoogleTest installed.
if(PONTIVEX_TESTS)
  find_package(GTest REQUIRED)
endif()

function(pontivex_test name)
  cmake_parse_arguments(T "CONCURRENCY;RUN_SERIAL" "" "SOURCES;LIBS" ${ARGN})
  if(PONTIVEX_SANITIZER STREQUAL "tsan" AND NOT T_CONCURRENCY)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
  set(labels unit)
  if(T_CONCURRENCY)
    set(labels concurrency)
    # The target "concurrency_tests" builds these alone (the ThreadSanitizer run of the tests).
    set_property(GLOBAL APPEND PROPERTY PONTIVEX_CONCURRENCY_TESTS ${name})
  endif()
  set(props LABELS "${labels}" ENVIRONMENT "PONTIVEX_BIN_DIR=${PROJECT_BINARY_DIR}")
  if(T_RUN_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
