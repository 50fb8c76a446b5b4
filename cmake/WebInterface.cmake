# varnex_web_interface(<target> SOURCE_DIR <folder> OUT_DIR <folder> [ENV VAR=value...])
# Builds a TypeScript web interface with its own npm packages (installed with `npm ci` from its pinned lock
# file when the lock file changes and node_modules does not hold its tree yet) and Vite, into OUT_DIR. <target>
# is a custom target; OUT_DIR/index.html is the file that varnex_embed_assets(... DEPENDS) waits for.
set(_varnex_npm_ci_script "${CMAKE_CURRENT_LIST_DIR}/NpmCi.cmake")
function(varnex_web_interface target)
  cmake_parse_arguments(W "" "SOURCE_DIR;OUT_DIR" "ENV" ${ARGN})
  find_program(VARNEX_NPM npm REQUIRED)
  find_program(VARNEX_NODE node REQUIRED)
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${target}-npm-ci.stamp")
  add_custom_command(
    OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" -D "NPM=${VARNEX_NPM}" -D "DIR=${W_SOURCE_DIR}" -P "${_varnex_npm_ci_script}"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    WORKING_DIRECTORY "${W_SOURCE_DIR}"
    DEPENDS "${W_SOURCE_DIR}/package-lock.json" "${W_SOURCE_DIR}/package.json" "${_varnex_npm_ci_script}"
    COMMENT "Installing the npm packages of ${target}"
    VERBATIM)
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${W_SOURCE_DIR}/src/*" "${W_SOURCE_DIR}/public/*")
  add_custom_command(
    OUTPUT "${W_OUT_DIR}/index.html"
    COMMAND "${CMAKE_COMMAND}" -E env ${W_ENV} "${VARNEX_NODE}" node_modules/typescript/bin/tsc --noEmit -p .
    COMMAND "${CMAKE_COMMAND}" -E env VARNEX_WEB_OUT_DIR=${W_OUT_DIR} ${W_ENV}
            "${VARNEX_NODE}" node_modules/vite/bin/vite.js build --logLevel warn
    WORKING_DIRECTORY "${W_SOURCE_DIR}"
    DEPENDS "${stamp}" ${sources} "${W_SOURCE_DIR}/index.html" "${W_SOURCE_DIR}/vite.config.ts"
            "${W_SOURCE_DIR}/tsconfig.json"
    COMMENT "Building the web interface ${target}"
    VERBATIM)
  add_custom_target(${target} DEPENDS "${W_OUT_DIR}/index.html")
endfunction()
