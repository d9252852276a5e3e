# Common settings for every Corvane target.

# corvane_target_defaults(<target>): warnings on, Boost.Asio configured the same everywhere.
function(corvane_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wno-missing-field-initializers)
  if(CORVANE_CALL_TRACING)
    target_compile_options(${target} PRIVATE -finstrument-functions)
    target_compile_definitions(${target} PUBLIC CORVANE_CALL_TRACING=1)
  endif()
endfunction()

# While several people work in one tree, a CMakeLists.txt may name a file that is not written
# yet; developer builds skip such files with a warning instead of failing everyone's
# configure. The test command (scripts/test) turns this off, so CI fails on a missing file.
option(CORVANE_TOLERATE_MISSING_SOURCES "Skip listed sources that do not exist yet" ON)

function(corvane_existing_sources out)
  set(found "")
  foreach(source ${ARGN})
    if(IS_ABSOLUTE ${source})
      set(path ${source})
    else()
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    endif()
    if(EXISTS ${path} OR NOT CORVANE_TOLERATE_MISSING_SOURCES)
      list(APPEND found ${source})
    else()
      message(WARNING "Skipping missing source ${path}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# corvane_library(<name> SOURCES ... [DEPS ...]): a static library of the project.
function(corvane_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  corvane_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  if(NOT ARG_SOURCES)
    file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp "// no sources yet\n")
    set(ARG_SOURCES ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
  endif()
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  corvane_target_defaults(${name})
endfunction()

# corvane_unit_test(<name> SOURCES ... DEPS ...): one GoogleTest binary, each test a CTest test.
function(corvane_unit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  corvane_existing_sources(ARG_SOURCES ${ARG_SOURCES})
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
  corvane_existing_sources(ARG_SOURCES ${ARG_SOURCES})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} corvane_e2e_harness GTest::gtest)
  corvane_target_defaults(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  add_dependencies(${name} corvane)
  add_test(NAME ${name}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/in-netns $<TARGET_FILE:${name}>)
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT} LABELS e2e
    ENVIRONMENT "CORVANE_BINARY=$<TARGET_FILE:corvane>;CORVANE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()
