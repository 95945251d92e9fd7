# veltra_warnings(target): our own code builds clean with these on.
function(veltra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
endfunction()

# veltra_library(name SOURCES... [DEPS ...]): one static library per subsystem folder.
# The folder's parent (the project root) is the include root, so code includes
# "Common/Math/Vector3.h" and never a relative path.
function(veltra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  veltra_warnings(${name})
endfunction()

# veltra_test(name SOURCES... DEPS ... [LABELS ...]): a GoogleTest program whose
# cases CTest lists one by one.
function(veltra_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  veltra_warnings(${name})
  if(ARG_LABELS)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST PROPERTIES LABELS "${ARG_LABELS}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
