# kiv_add_subdirs(base a b c): adds base/a, base/b, ... for those that exist,
# so a subsystem can land with its own CMakeLists.txt without touching others.
function(kiv_add_subdirs base)
  foreach(sub ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${base}/${sub}/CMakeLists.txt)
      add_subdirectory(${base}/${sub})
    endif()
  endforeach()
endfunction()

# kiv_add_gtest(name sources... LIBS libs...): one GoogleTest executable run by CTest.
function(kiv_add_gtest name)
  cmake_parse_arguments(T "" "" "LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  kiv_target_defaults(${name})
  # The code under test keeps the build's optimisation; the tests' own code
  # (GoogleTest's and gmock's templates, mostly) needs none to check the same
  # things: -O1 takes about a third less time to compile than -O2, and under
  # the sanitizers -Og half the time of -O1.
  if(KIV_SANITIZE)
    target_compile_options(${name} PRIVATE -Og)
  elseif(CMAKE_BUILD_TYPE MATCHES "^(RelWithDebInfo|Release)$")
    target_compile_options(${name} PRIVATE -O1)
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # gtest_discover_tests splits a list-valued property into separate words, so
  # each variable goes through a property of its own.
  # The sanitizer builds compile only what their test runs need.
  if(T_LABELS MATCHES "unit|concurrency")
    add_dependencies(kiv_sanitized_tests ${name})
  endif()
  if(T_LABELS MATCHES "concurrency")
    add_dependencies(kiv_concurrency_tests ${name})
  endif()
  # A parameterised case is named by its name generator alone: GoogleTest's
  # printout of a parameter without a printer is its raw bytes, pointers
  # included, which would make the CTest name differ from build to build.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 NO_PRETTY_VALUES
    PROPERTIES LABELS "${T_LABELS}" ENVIRONMENT "KIV_BIN_DIR=${CMAKE_BINARY_DIR}/bin"
    ENVIRONMENT_MODIFICATION "KIV_SOURCE_DIR=set:${CMAKE_SOURCE_DIR}")
endfunction()
