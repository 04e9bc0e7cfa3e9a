# The launcher library, and the functions that link a payload block and the product constants into an
# executable: for the project's own launchers and test programs, and as the model for what
# `korval-onefile pack` does with the installed library.

add_library(korval_launcher_core STATIC
  bootstrap/fatal.cpp
  bootstrap/process_state.cpp
  bootstrap/run_sequence.cpp
  child/command_line.cpp
  child/entry_library.cpp
  child/supervision.cpp
  payload/embedded_block.cpp
  payload/record_reader.cpp
  payload/stream_reader.cpp
  payload/unpacker.cpp
  paths/environment.cpp
  paths/executable_path.cpp
  paths/path_template.cpp
  paths/random_name.cpp)
target_include_directories(korval_launcher_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(korval_launcher_core PUBLIC zstd_decoder shell32)
korval_launcher_flags(korval_launcher_core)

add_library(korval_launcher_entry STATIC bootstrap/main.cpp)
target_link_libraries(korval_launcher_entry PUBLIC korval_launcher_core)
korval_launcher_flags(korval_launcher_entry)

# The installed launcher library that `korval-onefile pack` links against, next to the host tool.
set_target_properties(korval_launcher_core korval_launcher_entry PROPERTIES
  ARCHIVE_OUTPUT_DIRECTORY ${KORVAL_LIB_DIR})

# korval_link_payload(<target> BLOCK <file> [PRODUCT <name>] [VERSION <a.b.c.d>])
# Links the payload block and the product constants into <target>.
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
  configure_file(${CMAKE_SOURCE_DIR}/payload/payload_block.S.in ${gen}/payload_block.S @ONLY)
  configure_file(${CMAKE_SOURCE_DIR}/resources/product.h.in ${gen}/product.h @ONLY)
  set_source_files_properties(${gen}/payload_block.S PROPERTIES OBJECT_DEPENDS "${ARG_BLOCK}")
  target_sources(${target} PRIVATE ${gen}/payload_block.S ${CMAKE_SOURCE_DIR}/resources/product_constants.cpp)
  target_include_directories(${target} PRIVATE ${gen})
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
