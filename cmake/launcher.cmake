# The prebuilt launcher image that `korval-onefile pack` copies into every launcher, and what every
# pack of the build depends on (the tests' launchers, tests/e2e/CMakeLists.txt).

set(korval_launcher_sources
  base/background_thread.cpp
  base/deadline.cpp
  base/debug_lines.cpp
  base/fatal.cpp
  base/own_image.cpp
  base/security_functions.cpp
  base/slim_lock.cpp
  base/system_library.cpp
  bootstrap/cleanup.cpp
  bootstrap/progress_window.cpp
  bootstrap/run_sequence.cpp
  bootstrap/session_window.cpp
  bootstrap/supervision.cpp
  child/child_job.cpp
  child/command_line.cpp
  child/entry_library.cpp
  child/missing_modules.cpp
  paths/environment.cpp
  paths/executable_path.cpp
  paths/parent_id.cpp
  paths/path_template.cpp
  paths/random_name.cpp
  paths/template_shape.cpp
  payload/embedded_block.cpp
  payload/record_name.cpp
  payload/record_reader.cpp
  payload/stream_reader.cpp
  tree/file_system.cpp
  tree/in_use_mark.cpp
  tree/long_path.cpp
  tree/marker_check.cpp
  tree/marker_file.cpp
  tree/old_tree_removal.cpp
  tree/persistent_tree.cpp
  tree/tree_folder.cpp
  tree/tree_job.cpp
  tree/tree_lock.cpp
  tree/tree_publishing.cpp
  tree/tree_security.cpp
  tree/tree_sweep.cpp
  tree/tree_walk.cpp
  tree/unpacker.cpp)
add_library(korval_launcher_core STATIC ${korval_launcher_sources})
target_include_directories(korval_launcher_core PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(korval_launcher_core PUBLIC zstd_decoder)
# A debug build checks the rule of base/slim_lock.h: no failure reported under a slim lock.
target_compile_definitions(korval_launcher_core PUBLIC $<$<CONFIG:Debug>:KORVAL_CHECK_LOCKS>)
korval_launcher_flags(korval_launcher_core)

# The same code with that check, whatever the build type, for the test programs that link it.
add_library(korval_launcher_core_checked STATIC EXCLUDE_FROM_ALL ${korval_launcher_sources})
target_include_directories(korval_launcher_core_checked PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(korval_launcher_core_checked PUBLIC zstd_decoder)
target_compile_definitions(korval_launcher_core_checked PUBLIC KORVAL_CHECK_LOCKS)
korval_launcher_flags(korval_launcher_core_checked)

# The launcher image: linked once, stripped, without payload, constants or resources, which `pack`
# adds after its sections. It ships beside the tool (lib/korval-onefile/), with the default icon and
# the manifest that `pack` writes into every launcher.
add_executable(korval_launcher WIN32 bootstrap/main.cpp)
target_link_libraries(korval_launcher PRIVATE korval_launcher_core)
korval_launcher_flags(korval_launcher)
target_link_options(korval_launcher PRIVATE -municode -mwindows -static -s -Wl,--gc-sections
                    -Wl,--no-insert-timestamp)
set_target_properties(korval_launcher PROPERTIES OUTPUT_NAME launcher RUNTIME_OUTPUT_DIRECTORY ${KORVAL_LIB_DIR})
install(TARGETS korval_launcher RUNTIME DESTINATION lib/korval-onefile)

set(copies)
foreach(file IN ITEMS korval.ico launcher.manifest)
  add_custom_command(OUTPUT ${KORVAL_LIB_DIR}/${file}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/resources/${file} ${KORVAL_LIB_DIR}/${file}
    DEPENDS ${CMAKE_SOURCE_DIR}/resources/${file})
  list(APPEND copies ${KORVAL_LIB_DIR}/${file})
  install(FILES resources/${file} DESTINATION lib/korval-onefile)
endforeach()
add_custom_target(korval_pack_files ALL DEPENDS ${copies})
add_dependencies(korval_pack_files korval_launcher)
# Installing (and packaging, see cmake/packaging.cmake) takes the image that the build made, without
# first checking every test program of this build again (about 11 s even when nothing changed).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# What every pack of the build depends on (the tests' launchers): the tool itself, the image and its
# companions. The image by its target's name too: a file made by another directory's target is no order by itself,
# and a launcher packed before the image was linked would carry the previous one.
set(KORVAL_PACK_DEPENDS ${KORVAL_HOST_TOOL} korval_launcher korval_pack_files ${KORVAL_LIB_DIR}/launcher.exe ${copies})
