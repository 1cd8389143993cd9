# zav_subsystem(<name> [DEPS <targets>...])
# Builds every .cpp below the calling directory into the static library zav_<name>. A subsystem
# without sources yet becomes an interface library so that dependants link regardless.
function(zav_subsystem name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  if(srcs)
    add_library(zav_${name} STATIC ${srcs})
    target_include_directories(zav_${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(zav_${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(zav_${name} INTERFACE)
    target_include_directories(zav_${name} INTERFACE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
    target_link_libraries(zav_${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zav_embed_file(<target> <file> <namespace> <name>)
# Adds to <target> a source made at build time from <file> (a data file below the calling directory)
# that defines its bytes as `const uint8_t <name>[]` and `const size_t <name>_size` in <namespace>;
# cmake/embed_file.cmake writes it, on the build host, again whenever the file changes.
function(zav_embed_file target file namespace name)
  file(RELATIVE_PATH input ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${file})
  set(script ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${output} -DNAMESPACE=${namespace} -DNAME=${name}
            -P ${script}
    DEPENDS ${PROJECT_SOURCE_DIR}/${input} ${script}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    COMMENT "Embedding ${input}"
    VERBATIM)
  # The arrays go into an object library of their own, with no dependencies: a custom command in
  # <target> itself would wait for every library <target> links, and hold up all of its sources.
  if(NOT TARGET ${target}_embedded)
    add_library(${target}_embedded OBJECT)
    target_link_libraries(${target} PRIVATE ${target}_embedded)
  endif()
  # Kept out of unity sources: a changed picture then recompiles only its own array.
  set_source_files_properties(${output} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target}_embedded PRIVATE ${output})
endfunction()

# zav_test_suite(<name> LIBS <targets>... [LABEL <label>] [TIMEOUT <seconds>] [COMPUTE])
# One GoogleTest binary per subsystem: every .cpp in tests/<dir>/ (recursively). ZAV_TEST_CXX_FLAGS (the CI
# presets lower the optimisation: the suites' own code is compiled more often than it runs long) goes to
# every suite but the COMPUTE ones, whose own loops (reference conversions, whole tables) are heavy.
function(zav_test_suite name)
  cmake_parse_arguments(ARG "COMPUTE" "LABEL;TIMEOUT" "LIBS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  if(NOT ARG_LABEL)
    set(ARG_LABEL ${name})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(test_${name} ${srcs})
  if(NOT ARG_COMPUTE)
    # A cache string such as "-Og -g0" is a command line: one compiler argument per word.
    separate_arguments(test_flags UNIX_COMMAND "${ZAV_TEST_CXX_FLAGS}")
    target_compile_options(test_${name} PRIVATE ${test_flags})
  endif()
  target_link_libraries(test_${name} PRIVATE ${ARG_LIBS} zav_testing GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(test_${name}
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
    NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60)
endfunction()
