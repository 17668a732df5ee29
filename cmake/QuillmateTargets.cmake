# Helpers shared by the area folders.

# The libraries compile their units in batches (unity builds): most of a unit's time goes into parsing the same
# headers and instantiating the same templates, which a batch does once for all its units. A developer who wants a
# change to one file to rebuild that file only turns it off.
option(QM_UNITY_BUILD "Compile each library's units in batches" ON)
set(QM_UNITY_BATCH_SIZE 8 CACHE STRING "Most units per batch of a library (with QM_UNITY_BUILD)")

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
    if(QM_UNITY_BUILD)
      qm_batch_units(${name} ${sources})
    endif()
  else()
    # An area of headers only (an interface and its inline default).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
  set_property(GLOBAL APPEND PROPERTY QM_PROGRAM_LIBRARIES_PROP ${name})
endfunction()

# qm_batch_units(<library> <sources...>): compiles the library's units in batches, except two kinds that stay on
# their own: those that include X11 (Xlib's macros, such as Status, None, Bool, True and False, would reach every
# later unit of a batch) and those that include Boost.Asio or Beast (each takes many times a usual unit's time, which
# would keep its whole batch waiting, and compiles with the Asio units' precompiled header: see qm_use_asio_pch).
function(qm_batch_units target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                             UNITY_BUILD_BATCH_SIZE ${QM_UNITY_BATCH_SIZE})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a class with a member of a file-local type for one defined in a header, and warns, unless the
    # class is in the file being compiled; in a batch no unit is that file.
    set_property(TARGET ${target} PROPERTY UNITY_BUILD_CODE_BEFORE_INCLUDE
                 "#pragma GCC diagnostic ignored \"-Wsubobject-linkage\"")
  endif()
  foreach(source IN LISTS ARGN)
    file(STRINGS "${source}" lone_includes REGEX "#include [<\"](X11/|boost/(asio|beast)|framework/asio_runtime)")
    if(lone_includes)
      set_source_files_properties("${source}" PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# qm_add_test(<name> SOURCES <files...> LIBS <targets...> [SERIAL <gtest filter>] [SHIPPED_BUILD]
#             [TEST_PREFIX <prefix>] [PCH_HEADERS <headers...>]): a GoogleTest executable whose tests CTest runs a
# test class at a time, each class in a process of its own. Tests matching the SERIAL filter (timing-sensitive ones
# on a shared display) run while no other test runs. SHIPPED_BUILD marks a suite of what the optimised build does
# differently from the sanitizer builds: it runs in the program's tree even where its folder's suites run under ASan
# only. TEST_PREFIX goes before each test's name in CTest, for a suite that runs tests of another suite again in
# another way.
# PCH_HEADERS names headers (paths under tests/ or src/) that most of the suite's files include and that take much
# of their time, such as a suite's fixture: they join the suite's precompiled header.
function(qm_add_test name)
  cmake_parse_arguments(ARG "SHIPPED_BUILD" "SERIAL;TEST_PREFIX" "SOURCES;LIBS;PCH_HEADERS" ${ARGN})
  # A suite that the ASan/UBSan tree builds and runs is run there only: the program's own tree declares it but
  # leaves it out of "all" and out of CTest (QM_ALL_SUITES=ON puts it back, to run it optimised as well).
  set(run_here TRUE)
  if(NOT QM_SANITIZER_BUILD AND NOT QM_ALL_SUITES AND NOT ARG_SHIPPED_BUILD)
    file(RELATIVE_PATH suite_dir ${PROJECT_SOURCE_DIR}/tests ${CMAKE_CURRENT_SOURCE_DIR})
    string(REGEX REPLACE "/.*" "" suite_area "${suite_dir}")
    if(suite_area IN_LIST QM_ASAN_SUITE_AREAS)
      set(run_here FALSE)
    endif()
  endif()
  if(NOT run_here)
    add_executable(${name} EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_executable(${name} ${ARG_SOURCES})
  endif()
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} qm_test_support qm_suite_end GTest::gtest GTest::gmock GTest::gtest_main)
  # A suite of several files parses GoogleTest, the JSON library and the common standard headers once, and the
  # suite's own PCH_HEADERS with them.
  list(LENGTH ARG_SOURCES source_count)
  if(source_count GREATER_EQUAL 3)
    set(pch_headers ${PROJECT_SOURCE_DIR}/tests/support/suite_pch.hpp)
    foreach(header IN LISTS ARG_PCH_HEADERS)
      if(EXISTS ${PROJECT_SOURCE_DIR}/tests/${header})
        list(APPEND pch_headers ${PROJECT_SOURCE_DIR}/tests/${header})
      elseif(EXISTS ${PROJECT_SOURCE_DIR}/src/${header})
        list(APPEND pch_headers ${PROJECT_SOURCE_DIR}/src/${header})
      else()
        message(FATAL_ERROR "qm_add_test(${name}): no header ${header} under tests/ or src/")
      endif()
    endforeach()
    target_precompile_headers(${name} PRIVATE ${pch_headers})
  endif()
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${name} PRIVATE QM_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data"
                                             QM_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
                                             QM_BINARY_DIR="${PROJECT_BINARY_DIR}")
  if(QM_SANITIZE_THREAD)
    # The ThreadSanitizer's options and its exemptions for libraries built without it (read by the runtime
    # before main, so it has to be in the program itself, not in a library archive): the object of
    # qm_tsan_options (tests/CMakeLists.txt), compiled once and linked into every suite.
    target_link_libraries(${name} PRIVATE qm_tsan_options)
  endif()
  if(NOT run_here)
    return()
  endif()
  # One CTest test per test class (scripts/ctest_classes.py), listed after each link.
  set(classes_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_classes.cmake)
  add_custom_command(TARGET ${name} POST_BUILD
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/ctest_classes.py $<TARGET_FILE:${name}> ${classes_file}
            --serial "${ARG_SERIAL}" --prefix "${ARG_TEST_PREFIX}" --env "QM_BINARY_DIR=${PROJECT_BINARY_DIR}"
            --workdir ${CMAKE_CURRENT_BINARY_DIR}
    BYPRODUCTS ${classes_file} VERBATIM)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_include.cmake)
  file(WRITE ${include_file}
       "if(EXISTS \"${classes_file}\")\n  include(\"${classes_file}\")\nelse()\n"
       "  add_test(${name}_NOT_BUILT ${name}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()

# Boost.Asio and Boost.Beast are the heaviest headers of the build. The units that include them share one
# precompiled header of those libraries (cmake/asio_beast_pch.hpp), built once per build folder;
# qm_use_asio_pch(<static library>) gives it to the library's units that include either library and leaves its
# other units as they are. Its users compile with -pthread and Boost's definitions, as the header was.
find_package(Boost 1.74 REQUIRED COMPONENTS system)
add_library(qm_asio_pch OBJECT ${PROJECT_SOURCE_DIR}/cmake/asio_beast_pch.cpp)
target_link_libraries(qm_asio_pch PRIVATE Boost::boost Boost::system OpenSSL::SSL)
target_compile_options(qm_asio_pch PRIVATE -pthread)
target_precompile_headers(qm_asio_pch PRIVATE ${PROJECT_SOURCE_DIR}/cmake/asio_beast_pch.hpp)

function(qm_use_asio_pch target)
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(users 0)
  foreach(source IN LISTS sources)
    if(NOT IS_ABSOLUTE "${source}")
      set(source "${source_dir}/${source}")
    endif()
    set(uses_asio FALSE)
    if(source MATCHES "\\.cpp$" AND EXISTS "${source}")
      file(STRINGS "${source}" asio_includes REGEX "#include [<\"](boost/(asio|beast)|framework/asio_runtime)")
      if(asio_includes)
        set(uses_asio TRUE)
      endif()
    endif()
    if(uses_asio)
      math(EXPR users "${users} + 1")
      set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -pthread)
      # GCC takes the header only where the macros it was built with are defined alike.
      set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY
                   COMPILE_DEFINITIONS BOOST_ALL_NO_LIB BOOST_SYSTEM_DYN_LINK)
    else()
      set_source_files_properties("${source}" TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
    endif()
  endforeach()
  if(users GREATER 0)
    target_precompile_headers(${target} REUSE_FROM qm_asio_pch)
    # The Asio units stay out of the batches (qm_batch_units); the batches, of units that include neither library,
    # compile without the header, as those units do on their own. CMake names a target's batch sources
    # unity_<n>_cxx.cxx in its Unity folder.
    get_target_property(unity ${target} UNITY_BUILD)
    if(unity)
      get_target_property(binary_dir ${target} BINARY_DIR)
      list(LENGTH sources source_count)
      foreach(batch RANGE ${source_count})
        set_source_files_properties("${binary_dir}/CMakeFiles/${target}.dir/Unity/unity_${batch}_cxx.cxx"
                                    TARGET_DIRECTORY ${target} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
      endforeach()
    endif()
  endif()
endfunction()
