# The page: built with Vite from ui/ when its sources change, then turned into
# the embedded asset table (Brotli-compressed files and script hashes).
#
# tarnel_embed_ui(<target>) adds the generated table to <target>.

set(TARNEL_UI_DIR ${PROJECT_SOURCE_DIR}/ui)
# For work on the native side alone: embed an already built page folder
# instead of building ui/.
set(TARNEL_UI_PREBUILT_DIST "" CACHE PATH "Embed this built page folder instead of building ui/")

function(tarnel_embed_ui target)
  add_executable(tarnel_embed_assets ${PROJECT_SOURCE_DIR}/cmake/embed_assets.cpp)
  target_link_libraries(tarnel_embed_assets PRIVATE PkgConfig::BROTLIENC OpenSSL::Crypto)
  set(_cpp ${CMAKE_BINARY_DIR}/generated/embedded_assets.cpp)
  set(_bin ${CMAKE_BINARY_DIR}/generated/embedded_assets.bin)
  set_source_files_properties(${_cpp} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${_bin})
  target_sources(${target} PRIVATE ${_cpp})

  if(TARNEL_UI_PREBUILT_DIST)
    file(GLOB_RECURSE _dist_files CONFIGURE_DEPENDS ${TARNEL_UI_PREBUILT_DIST}/*)
    add_custom_command(OUTPUT ${_cpp} ${_bin}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
      COMMAND tarnel_embed_assets ${TARNEL_UI_PREBUILT_DIST} ${_cpp} ${_bin}
      DEPENDS ${_dist_files} tarnel_embed_assets
      COMMENT "Embedding the page's files from ${TARNEL_UI_PREBUILT_DIST}"
      VERBATIM)
    return()
  endif()

  if(NOT EXISTS ${TARNEL_UI_DIR}/package.json)
    message(FATAL_ERROR
      "ui/package.json not found. The web page in ui/ is part of the build: "
      "its Vite output (ui/dist) is embedded in the executable. "
      "Check out the page's sources into ui/ and run `make` again.")
  endif()
  find_program(TARNEL_NPM npm REQUIRED)

  # Only the page's own folders are walked: a recursive pattern for a single
  # file name would walk node_modules and match the build's own
  # ui/dist/index.html, so every build of a fresh clone configured again.
  file(GLOB_RECURSE _ui_inputs CONFIGURE_DEPENDS
    ${TARNEL_UI_DIR}/src/* ${TARNEL_UI_DIR}/public/* ${TARNEL_UI_DIR}/build/*)
  file(GLOB _ui_top_inputs CONFIGURE_DEPENDS ${TARNEL_UI_DIR}/vite.config.* ${TARNEL_UI_DIR}/tsconfig*.json)
  list(APPEND _ui_inputs ${_ui_top_inputs}
    ${TARNEL_UI_DIR}/index.html ${TARNEL_UI_DIR}/package.json ${TARNEL_UI_DIR}/package-lock.json
    # The licences dialog's list is read from the build's package lists.
    ${PROJECT_SOURCE_DIR}/scripts/setup.sh ${PROJECT_SOURCE_DIR}/mavo-base/tokenizer/package-lock.json)

  # `npm run build` and `npm test` (ui/package.json) start Node with
  # --single-threaded-gc: the type check, the bundler and the test runner
  # allocate much and briefly, and Node's helper threads for the collector
  # then cost more processor time than they save in waiting (the bundler's
  # run: about a quarter less processor time, its output the same). Node
  # refuses the flag in NODE_OPTIONS, so each command names it.
  set(_stamp ${CMAKE_BINARY_DIR}/ui-build.stamp)
  add_custom_command(OUTPUT ${_stamp}
    COMMAND sh -c "test -d node_modules || ${TARNEL_NPM} ci --no-audit --no-fund --ignore-scripts"
    COMMAND ${TARNEL_NPM} run build
    COMMAND ${CMAKE_COMMAND} -E touch ${_stamp}
    WORKING_DIRECTORY ${TARNEL_UI_DIR}
    DEPENDS ${_ui_inputs}
    COMMENT "Building the page (npm run build in ui/)"
    USES_TERMINAL VERBATIM)

  add_custom_command(OUTPUT ${_cpp} ${_bin}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
    COMMAND tarnel_embed_assets ${TARNEL_UI_DIR}/dist ${_cpp} ${_bin}
    DEPENDS ${_stamp} tarnel_embed_assets
    COMMENT "Embedding the page's files"
    VERBATIM)
endfunction()
