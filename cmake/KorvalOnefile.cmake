# korval_add_onefile(<target> DIRECTORY <dir> ENTRY <relpath>
#                    [PRODUCT <name>] [VERSION <a.b.c.d>] [COMPANY <text>] [DESCRIPTION <text>]
#                    [COPYRIGHT <text>] [ICON <file.ico>] [LEVEL <n>] [TARGET_DIR <template>]
#                    [CONSOLE | GUI] [NO_PROGRESS] [OUTPUT <file.exe>] [DEPENDS <targets or files>...])
#
# CONSOLE and GUI are pack's --console and --gui: a console launcher (the application shares the
# console it was started in and gets Ctrl-C) or a GUI one; without either, a GUI launcher for an entry
# library and the program's own kind for an entry program. NO_PROGRESS is pack's --no-progress: a GUI
# launcher that never shows its progress window, however long it unpacks.
#
# Packs <dir> into one launcher executable with `korval-onefile pack`, as part of the build target
# <target>. OUTPUT defaults to <target>.exe in the current binary directory. LEVEL is pack's --level;
# without it a Debug build packs at level 3 (seconds), any other at the tool's default 19 (minutes for
# a large application, a tenth smaller). PRODUCT, VERSION, COMPANY,
# DESCRIPTION and COPYRIGHT go into the version resource with pack's defaults. The tool is looked up as
# KORVAL_ONEFILE_EXECUTABLE, next to an installed copy of this file, then on PATH.
#
# TARGET_DIR is pack's --target-dir: where the launcher unpacks, for instance
# "{CACHE_DIR}/MyVendor/{PRODUCT}" for a tree unpacked once and reused. Write '/' between the parts:
# the packer turns it into '\', which CMake would read as an escape.
#
# CMake cannot see into <dir>: name the targets that fill it (the DLLs' targets, a copy step) and any
# other files in it in DEPENDS, so that the launcher is packed again when they change. (The folder is
# not globbed: it fills during the build, and a glob checked at every build would find it changed and
# configure again, "GLOB mismatch!".)
include_guard(GLOBAL)
include("${CMAKE_CURRENT_LIST_DIR}/KorvalOnefileEntry.cmake")

find_program(KORVAL_ONEFILE_EXECUTABLE korval-onefile
  HINTS ${CMAKE_CURRENT_LIST_DIR}/../../../bin ${CMAKE_CURRENT_LIST_DIR}/../build/bin
  DOC "the korval-onefile host tool")

function(korval_add_onefile target)
  # PARSE_ARGV keeps a semicolon inside a text ("(c) 2025 Acme; all rights reserved") in its value.
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CONSOLE;GUI;NO_PROGRESS"
    "DIRECTORY;ENTRY;PRODUCT;VERSION;COMPANY;DESCRIPTION;COPYRIGHT;ICON;LEVEL;TARGET_DIR;OUTPUT" "DEPENDS")
  if(NOT ARG_DIRECTORY OR NOT ARG_ENTRY)
    message(FATAL_ERROR "korval_add_onefile(${target}): DIRECTORY and ENTRY are required")
  endif()
  if(NOT KORVAL_ONEFILE_EXECUTABLE)
    message(FATAL_ERROR "korval_add_onefile(${target}): korval-onefile not found; set KORVAL_ONEFILE_EXECUTABLE")
  endif()
  get_filename_component(directory "${ARG_DIRECTORY}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT ARG_OUTPUT)
    set(ARG_OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${target}.exe)
  endif()
  get_filename_component(output "${ARG_OUTPUT}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_BINARY_DIR})

  # Not --quiet: the summary says what was packed, at which level, into which kind of launcher.
  set(options)
  set(depends ${ARG_DEPENDS})
  foreach(field IN ITEMS PRODUCT VERSION COMPANY DESCRIPTION COPYRIGHT)
    if(NOT "${ARG_${field}}" STREQUAL "")
      string(TOLOWER ${field} flag)
      # Escaped, or the list of options would split the text in two at a semicolon.
      string(REPLACE ";" "\\;" text "${ARG_${field}}")
      list(APPEND options --${flag} "${text}")
    endif()
  endforeach()
  if(ARG_ICON)
    get_filename_component(icon "${ARG_ICON}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND options --icon "${icon}")
    list(APPEND depends "${icon}")
  endif()
  if(ARG_CONSOLE AND ARG_GUI)
    message(FATAL_ERROR "korval_add_onefile(${target}): CONSOLE and GUI exclude each other")
  elseif(ARG_CONSOLE)
    list(APPEND options --console)
  elseif(ARG_GUI)
    list(APPEND options --gui)
  endif()
  if(ARG_NO_PROGRESS)
    list(APPEND options --no-progress)
  endif()
  # The level, unless given: a Debug build, rebuilt and so packed again and again, packs at level 3 in
  # seconds; other builds at the tool's default (level 0 stands for it), which packs a large
  # application in minutes to a tenth smaller. pack's summary line in the build's output says which.
  if(NOT "${ARG_LEVEL}" STREQUAL "")
    list(APPEND options --level ${ARG_LEVEL})
  else()
    list(APPEND options "--level=$<IF:$<CONFIG:Debug>,3,0>")
  endif()
  if(ARG_TARGET_DIR)
    list(APPEND options --target-dir "${ARG_TARGET_DIR}")
  endif()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${KORVAL_ONEFILE_EXECUTABLE} pack "${directory}" --entry "${ARG_ENTRY}" -o "${output}" ${options}
    DEPENDS ${depends} ${KORVAL_ONEFILE_EXECUTABLE}
    COMMENT "Packing ${directory} into ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
  set_target_properties(${target} PROPERTIES KORVAL_ONEFILE_OUTPUT "${output}")
endfunction()
