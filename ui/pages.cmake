# qm_build_pages(<dir var> <stamp var>): builds the web pages from ui/ with Vite into the build folder and answers
# the folder of the built files and the file the asset packer must depend on. The npm packages are installed from
# the lock file the first time (ui/node_modules); later builds use the installed packages and need no registry.
# Without Node.js the placeholder pages are answered instead.
function(qm_build_pages dir_var stamp_var)
  set(ui_dir "${PROJECT_SOURCE_DIR}/ui")
  find_program(QM_NODE node)
  find_program(QM_NPM npm)
  if(NOT QM_NODE OR NOT QM_NPM)
    message(WARNING "Node.js or npm not found: the program embeds placeholder pages")
    file(GLOB placeholder CONFIGURE_DEPENDS "${ui_dir}/placeholder/*")
    set(${dir_var} "${ui_dir}/placeholder" PARENT_SCOPE)
    set(${stamp_var} ${placeholder} PARENT_SCOPE)
    return()
  endif()
  set(out_dir "${PROJECT_BINARY_DIR}/ui-dist")
  set(stamp "${PROJECT_BINARY_DIR}/ui-dist.stamp")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${ui_dir}/src/*" "${ui_dir}/public/*" "${ui_dir}/bridge/*")
  list(FILTER sources EXCLUDE REGEX "\\.test\\.tsx?$")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND sh "${ui_dir}/build-pages.sh" "${out_dir}"
    COMMAND ${CMAKE_COMMAND} -E touch "${stamp}"
    DEPENDS ${sources} "${ui_dir}/index.html" "${ui_dir}/vite.config.ts" "${ui_dir}/package.json"
            "${ui_dir}/package-lock.json" "${ui_dir}/build-pages.sh"
            "${PROJECT_SOURCE_DIR}/src/persistence/dictionary/builtin_hotwords.cpp"
    WORKING_DIRECTORY "${ui_dir}"
    COMMENT "Building the web pages"
    VERBATIM)
  set(${dir_var} "${out_dir}" PARENT_SCOPE)
  set(${stamp_var} "${stamp}" PARENT_SCOPE)
endfunction()
