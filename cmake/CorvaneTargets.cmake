# Common settings for every Corvane target.

# corvane_target_defaults(<target>): warnings on, Boost.Asio configured the same everywhere.
function(corvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CORVANE_CALL_TRACING)
    target_compile_options(${target} PRIVATE -finstrument-functions)
    target_compile_definitions(${target} PUBLIC CORVANE_CALL_TRACING=1)
  endif()
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...]): a static library of the project.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corvane_target_defaults(${name})
endfunction()

# corvane_unit_test(<name> SOURCES ... DEPS ...): one GoogleTest binary, each test a CTest test.
function(corvane_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_test_support GTest::gtest_main GTest::gmock)
  corvane_target_defaults(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS "unit;${ARG_LABELS}")
endfunction()

# corvane_e2e_test(<name> SOURCES ... DEPS ...): a black-box test binary run as one CTest test
# inside a private network namespace, so nothing it starts can reach beyond this machine.
function(corvane_e2e_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_e2e_harness GTest::gtest)
  corvane_target_defaults(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS e2e
    ENVIRONMENT "CORVANE_BINARY=$<TARGET_FILE:corvane>;CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
