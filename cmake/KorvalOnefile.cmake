# korval_add_onefile(<target> DIRECTORY <dir> ENTRY <relpath>
#                    [PRODUCT <name>] [VERSION <a.b.c.d>] [COMPANY <text>] [DESCRIPTION <text>]
#                    [COPYRIGHT <text>] [ICON <file.ico>] [LEVEL <n>] [TARGET_DIR <template>]
#                    [CONSOLE | GUI] [NO_PROGRESS] [OUTPUT <file.exe>] [DEPENDS <targets or files>...]
#                    [DLL_PATHS <folders>...] [KEEP_DEBUG] [STRICT])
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
# The application's DLLs are collected as pack collects them (its --dll-path): whatever the entry
# needs and <dir> lacks is taken from the runtime DLLs of the targets in DEPENDS
# ($<TARGET_RUNTIME_DLLS>: the project's own shared libraries and imported ones), from the folders of
# the compiler that builds the project (asked with -print-file-name, or the compiler's own folder when
# its DLLs lie beside it), and from DLL_PATHS, in that order. So a target linked dynamically against
# mingw-w64's C++ runtime becomes a working launcher with no step of its own. A DLL found nowhere
# fails the build with pack's error. KEEP_DEBUG is pack's --keep-debug, STRICT its --strict.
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

# The folders where the compilers of this project keep their runtime DLLs (libstdc++-6.dll,
# libgcc_s_seh-1.dll, libwinpthread-1.dll and the like), asked of each compiler once per configure.
# GCC and Clang answer -print-file-name with a full path when they have the file; a Windows
# toolchain keeps them beside the compiler itself.
function(_korval_compiler_dll_folders out)
  get_property(folders GLOBAL PROPERTY _KORVAL_COMPILER_DLL_FOLDERS SET)
  if(folders)
    get_property(folders GLOBAL PROPERTY _KORVAL_COMPILER_DLL_FOLDERS)
    set(${out} ${folders} PARENT_SCOPE)
    return()
  endif()
  set(folders)
  if(WIN32)
    foreach(lang IN ITEMS CXX C)
      set(compiler "${CMAKE_${lang}_COMPILER}")
      if(NOT compiler OR NOT CMAKE_${lang}_COMPILER_ID MATCHES "GNU|Clang")
        continue()
      endif()
      foreach(dll IN ITEMS libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll libgomp-1.dll libatomic-1.dll
                           libquadmath-0.dll libssp-0.dll libc++.dll libunwind.dll)
        execute_process(COMMAND "${compiler}" -print-file-name=${dll} OUTPUT_VARIABLE found
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE status)
        if(status EQUAL 0 AND IS_ABSOLUTE "${found}" AND EXISTS "${found}")
          get_filename_component(folder "${found}" DIRECTORY)
          get_filename_component(folder "${folder}" REALPATH)
          list(APPEND folders "${folder}")
        endif()
      endforeach()
      get_filename_component(beside "${compiler}" DIRECTORY)
      if(EXISTS "${beside}/libstdc++-6.dll" OR EXISTS "${beside}/libgcc_s_seh-1.dll" OR EXISTS "${beside}/libc++.dll")
        list(APPEND folders "${beside}")
      endif()
    endforeach()
    list(REMOVE_DUPLICATES folders)
  endif()
  set_property(GLOBAL PROPERTY _KORVAL_COMPILER_DLL_FOLDERS ${folders})
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

function(korval_add_onefile target)
  # PARSE_ARGV keeps a semicolon inside a text ("(c) 2025 Acme; all rights reserved") in its value.
  cmake_parse_arguments(PARSE_ARGV 1 ARG "CONSOLE;GUI;NO_PROGRESS;KEEP_DEBUG;STRICT"
    "DIRECTORY;ENTRY;PRODUCT;VERSION;COMPANY;DESCRIPTION;COPYRIGHT;ICON;LEVEL;TARGET_DIR;OUTPUT" "DEPENDS;DLL_PATHS")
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
  if(ARG_KEEP_DEBUG)
    list(APPEND options --keep-debug)
  endif()
  if(ARG_STRICT)
    list(APPEND options --strict)
  endif()
  # Where the DLLs that <dir> lacks come from, in this order (pack takes the first it finds): the
  # runtime DLLs of the targets named in DEPENDS, copied into a folder of their own by a step before
  # the pack, then the compiler's folders and DLL_PATHS. Which DEPENDS are targets of a kind that has
  # runtime DLLs is known only when the build system is generated (a target may be defined after this
  # call); a generator expression under a false condition is not evaluated, so files and custom
  # targets in DEPENDS cost nothing. The copy is a command of its own because it needs
  # COMMAND_EXPAND_LISTS, which would split pack's texts at their semicolons.
  set(dll_options)
  if(ARG_DEPENDS)
    set(staging "${CMAKE_CURRENT_BINARY_DIR}/${target}.dlls")
    set(copies)
    foreach(item IN LISTS ARG_DEPENDS)
      set(type "$<TARGET_PROPERTY:${item},TYPE>")
      set(linked "$<OR:$<STREQUAL:${type},EXECUTABLE>,$<STREQUAL:${type},SHARED_LIBRARY>,$<STREQUAL:${type},MODULE_LIBRARY>>")
      set(dlls "$<$<TARGET_EXISTS:${item}>:$<${linked}:$<TARGET_RUNTIME_DLLS:${item}>>>")
      list(APPEND copies COMMAND ${CMAKE_COMMAND} -E "$<IF:$<BOOL:${dlls}>,copy_if_different,true>" "${dlls}" "${staging}")
    endforeach()
    add_custom_command(OUTPUT "${staging}.stamp"
      COMMAND ${CMAKE_COMMAND} -E rm -rf "${staging}"
      COMMAND ${CMAKE_COMMAND} -E make_directory "${staging}"
      ${copies}
      COMMAND ${CMAKE_COMMAND} -E touch "${staging}.stamp"
      DEPENDS ${ARG_DEPENDS}
      COMMAND_EXPAND_LISTS
      VERBATIM)
    list(APPEND depends "${staging}.stamp")
    list(APPEND dll_options --dll-path "${staging}")
  endif()
  _korval_compiler_dll_folders(compiler_folders)
  foreach(folder IN LISTS compiler_folders ARG_DLL_PATHS)
    get_filename_component(folder "${folder}" ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    list(APPEND dll_options --dll-path "${folder}")
  endforeach()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${KORVAL_ONEFILE_EXECUTABLE} pack "${directory}" --entry "${ARG_ENTRY}" -o "${output}" ${options}
            ${dll_options}
    DEPENDS ${depends} ${KORVAL_ONEFILE_EXECUTABLE}
    COMMENT "Packing ${directory} into ${output}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS "${output}")
  set_target_properties(${target} PROPERTIES KORVAL_ONEFILE_OUTPUT "${output}")
endfunction()
