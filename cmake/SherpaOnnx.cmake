# The sherpa-onnx speech recognition runtime: the C-interface library and ONNX Runtime from the npm package
# sherpa-onnx-linux-x64, which scripts/install-deps.sh installs from third_party/sherpa-onnx/package-lock.json.
# The two libraries are copied into <build>/lib; everything that links them finds them there through its run
# path, and an installed quillmate looks in the "lib" folder beside it.
set(QM_SHERPA_ONNX_PACKAGE "${PROJECT_SOURCE_DIR}/build/sherpa-onnx/node_modules/sherpa-onnx-linux-x64"
    CACHE PATH "Folder of the installed sherpa-onnx-linux-x64 npm package")
set(_qm_sherpa_libs libsherpa-onnx-c-api.so libonnxruntime.so)
foreach(lib IN LISTS _qm_sherpa_libs)
  if(NOT EXISTS "${QM_SHERPA_ONNX_PACKAGE}/${lib}")
    message(FATAL_ERROR "sherpa-onnx runtime not found in ${QM_SHERPA_ONNX_PACKAGE}; run scripts/install-deps.sh")
  endif()
endforeach()
set(QM_RUNTIME_LIB_DIR "${PROJECT_BINARY_DIR}/lib")
file(MAKE_DIRECTORY "${QM_RUNTIME_LIB_DIR}")
foreach(lib IN LISTS _qm_sherpa_libs)
  file(COPY_FILE "${QM_SHERPA_ONNX_PACKAGE}/${lib}" "${QM_RUNTIME_LIB_DIR}/${lib}" ONLY_IF_DIFFERENT)
endforeach()

add_library(sherpa_onnx_c_api SHARED IMPORTED GLOBAL)
set_target_properties(sherpa_onnx_c_api PROPERTIES IMPORTED_LOCATION "${QM_RUNTIME_LIB_DIR}/libsherpa-onnx-c-api.so"
                                                   IMPORTED_SONAME "libsherpa-onnx-c-api.so")
add_library(sherpa_onnx::c_api ALIAS sherpa_onnx_c_api)
set(CMAKE_INSTALL_RPATH "$ORIGIN/lib")
