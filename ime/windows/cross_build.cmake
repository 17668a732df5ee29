# Builds the Windows DLL for x64 and x86 with mingw-w64 as external projects of the main build, when the
# cross compilers are installed. Outputs: ${WORDLARK_IME_X64_DIR}/WordlarkIme.dll (with the Wine test drivers) and
# ${WORDLARK_IME_X86_DIR}/WordlarkIme.dll.
include(ExternalProject)
find_program(QM_MINGW64_CXX x86_64-w64-mingw32-g++-posix)
find_program(QM_MINGW32_CXX i686-w64-mingw32-g++-posix)
set(ime_targets)
if(QM_MINGW64_CXX)
  set(WORDLARK_IME_X64_DIR ${CMAKE_BINARY_DIR}/ime/windows-x64 CACHE INTERNAL "")
  ExternalProject_Add(WordlarkIme_x64
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/windows
    BINARY_DIR ${WORDLARK_IME_X64_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-x86_64.cmake
               -DCMAKE_BUILD_TYPE=Release -DWORDLARK_TEST_SOURCES=${PROJECT_SOURCE_DIR}/tests/ime/windows
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  list(APPEND ime_targets WordlarkIme_x64)
endif()
if(QM_MINGW32_CXX)
  set(WORDLARK_IME_X86_DIR ${CMAKE_BINARY_DIR}/ime/windows-x86 CACHE INTERNAL "")
  ExternalProject_Add(WordlarkIme_x86
    SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/windows
    BINARY_DIR ${WORDLARK_IME_X86_DIR}
    CMAKE_ARGS -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/toolchains/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release
    BUILD_ALWAYS ON
    INSTALL_COMMAND "")
  list(APPEND ime_targets WordlarkIme_x86)
endif()
if(ime_targets)
  add_custom_target(WordlarkIme ALL DEPENDS ${ime_targets})
else()
  message(WARNING "mingw-w64 is not installed: the WordlarkIme DLL is not built")
endif()
