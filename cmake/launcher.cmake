# The launcher library, and the functions that link a payload block and the product constants into an
# executable: for the project's own launchers and test programs, and as the model for what
# `korval-onefile pack` does with the installed library.

add_library(korval_launcher_core STATIC
  base/fatal.cpp
  base/process_state.cpp
  base/system_library.cpp
  bootstrap/run_sequence.cpp
  child/command_line.cpp
  child/entry_library.cpp
  child/session_window.cpp
  child/supervision.cpp
  child/tree_removal.cpp
  payload/embedded_block.cpp
  payload/persistent_tree.cpp
  payload/record_name.cpp
  payload/record_reader.cpp
  payload/stream_reader.cpp
  payload/tree_walk.cpp
  payload/unpacker.cpp
  paths/environment.cpp
  paths/executable_path.cpp
  paths/long_path.cpp
  paths/path_template.cpp
  paths/random_name.cpp)
target_include_directories(korval_launcher_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(korval_launcher_core PUBLIC zstd_decoder)
korval_launcher_flags(korval_launcher_core)

add_library(korval_launcher_entry STATIC bootstrap/main.cpp)
target_link_libraries(korval_launcher_entry PUBLIC korval_launcher_core)
korval_launcher_flags(korval_launcher_entry)

# The installed launcher library that `korval-onefile pack` links against, next to the host tool.
set_target_properties(korval_launcher_core korval_launcher_entry PROPERTIES
  ARCHIVE_OUTPUT_DIRECTORY ${KORVAL_LIB_DIR})

# Everything else that `korval-onefile pack` compiles and links, laid out as in the source tree so that
# the same include paths work for both: the decoder library, the payload and resource templates.
enable_language(RC)
set(KORVAL_PACK_FILES
  payload/payload_block.S.in
  resources/product.h.in
  resources/product_constants.cpp
  resources/product_constants.h
  resources/launcher.rc
  resources/launcher.manifest
  resources/korval.ico)
set(copies)
foreach(file IN LISTS KORVAL_PACK_FILES)
  add_custom_command(OUTPUT ${KORVAL_LIB_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/${file} ${KORVAL_LIB_DIR}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/${file})
  list(APPEND copies ${KORVAL_LIB_DIR}/${file})
  get_filename_component(subdir ${file} DIRECTORY)
  install(FILES ${file} DESTINATION lib/korval-onefile/${subdir})
endforeach()
add_custom_command(OUTPUT ${KORVAL_LIB_DIR}/libzstd.a
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${KORVAL_ZSTD_ROOT}/lib/libzstd.a ${KORVAL_LIB_DIR}/libzstd.a
  DEPENDS ${KORVAL_ZSTD_ROOT}/lib/libzstd.a)
add_custom_target(korval_pack_files ALL DEPENDS ${copies} ${KORVAL_LIB_DIR}/libzstd.a)
install(TARGETS korval_launcher_core korval_launcher_entry ARCHIVE DESTINATION lib/korval-onefile)
# Installing (and packaging, see cmake/packaging.cmake) takes the library that the build made, without
# first checking every test program of this build again (about 11 s even when nothing changed).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
install(FILES ${KORVAL_ZSTD_ROOT}/lib/libzstd.a DESTINATION lib/korval-onefile)

# korval_link_payload(<target> BLOCK <file> [PRODUCT <name>] [VERSION <a.b.c.d>] [ICON <file.ico>])
# Links the payload block, the product constants and the resources into <target>.
function(korval_link_payload target)
  cmake_parse_arguments(ARG "" "BLOCK;PRODUCT;VERSION;ICON" "" ${ARGN})
  if(NOT ARG_PRODUCT)
    set(ARG_PRODUCT "korval-onefile")
  endif()
  if(NOT ARG_VERSION)
    set(ARG_VERSION "${PROJECT_VERSION}")
  endif()
  if(NOT ARG_ICON)
    set(ARG_ICON "${CMAKE_SOURCE_DIR}/resources/korval.ico")
  endif()
  set(gen ${CMAKE_CURRENT_BINARY_DIR}/${target}.payload)
  set(KORVAL_PAYLOAD_FILE "${ARG_BLOCK}")
  set(KORVAL_PRODUCT "${ARG_PRODUCT}")
  set(KORVAL_VERSION "${ARG_VERSION}")
  string(REPLACE "." "," KORVAL_VERSION_NUMBERS "${ARG_VERSION}")
  set(KORVAL_ICON "${ARG_ICON}")
  # The rest of the version resource as `korval-onefile pack` fills it by default.
  set(KORVAL_DESCRIPTION "${ARG_PRODUCT}")
  set(KORVAL_ORIGINAL_FILENAME "${target}.exe")
  set(KORVAL_INTERNAL_NAME "${target}")
  set(KORVAL_HAS_COMPANY 0)
  set(KORVAL_HAS_COPYRIGHT 0)
  set(KORVAL_TARGET_TEMPLATE "")  # the per-run template
  set(KORVAL_TREE_IDENTITY "")
  configure_file(${CMAKE_SOURCE_DIR}/payload/payload_block.S.in ${gen}/payload_block.S @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/resources/product.h.in ${gen}/product.h @ONLY)
  set_source_files_properties(${gen}/payload_block.S PROPERTIES OBJECT_DEPENDS "${ARG_BLOCK}")
  target_sources(${target} PRIVATE ${gen}/payload_block.S ${CMAKE_SOURCE_DIR}/resources/product_constants.cpp
                 ${CMAKE_SOURCE_DIR}/resources/launcher.rc)
  target_include_directories(${target} PRIVATE ${gen})
  # windres looks for the manifest in its include directories; the product text is UTF-8.
  set_source_files_properties(${CMAKE_SOURCE_DIR}/resources/launcher.rc PROPERTIES
    INCLUDE_DIRECTORIES ${CMAKE_SOURCE_DIR}/resources
    COMPILE_OPTIONS --codepage=65001
    OBJECT_DEPENDS "${CMAKE_SOURCE_DIR}/resources/launcher.manifest;${ARG_ICON}")
endfunction()

# korval_add_launcher(<name> BLOCK <file> [PRODUCT <name>] [VERSION <a.b.c.d>] [ICON <file.ico>])
# A complete launcher executable carrying the given block.
function(korval_add_launcher name)
  add_executable(${name} WIN32)
  target_link_libraries(${name} PRIVATE korval_launcher_entry)
  target_link_options(${name} PRIVATE -municode -mwindows -static -s -Wl,--gc-sections
                      -Wl,--no-insert-timestamp)
  korval_link_payload(${name} ${ARGN})
endfunction()
