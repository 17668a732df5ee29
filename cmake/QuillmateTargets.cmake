# Helpers shared by the area folders.

# qm_add_library(<name> [DEPS <targets...>]): a static library from every .cpp below the calling folder, except
# those below a sub-folder that declares a library of its own (a CMakeLists.txt of its own).
# The library is also added to the set the program links.
function(qm_add_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB_RECURSE nested_lists ${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt)
  foreach(list_file IN LISTS nested_lists)
    get_filename_component(nested_dir ${list_file} DIRECTORY)
    list(FILTER sources EXCLUDE REGEX "^${nested_dir}/")
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    # An area of headers only (an interface and its inline default).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_PROGRAM_LIBRARIES_PROP ${name})
endfunction()

# qm_add_test(<name> SOURCES <files...> LIBS <targets...> [SERIAL <gtest filter>]): a GoogleTest executable whose
# tests CTest runs one by one. Tests matching the SERIAL filter (timing-sensitive ones on a shared display) run
# while no other test runs.
function(qm_add_test name)
  cmake_parse_arguments(ARG "" "SERIAL" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qm_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
                                             QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(ARG_SERIAL)
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "-${ARG_SERIAL}"
                         PROPERTIES ENVIRONMENT "QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 TEST_FILTER "${ARG_SERIAL}"
                         PROPERTIES RUN_SERIAL TRUE ENVIRONMENT "QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  else()
    gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                         PROPERTIES ENVIRONMENT "QM_BINARY_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()
