/* korval/onefile_entry.h: the entry library's side of a korval-onefile launcher.
 *
 * Include it in the source file that defines run_code; the declaration below gives the function the
 * plain C name and exports it from the DLL, with mingw-w64 (GCC, Clang) and MSVC alike, in C and C++:
 *
 *     #include <korval/onefile_entry.h>
 *     int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath) { ... }
 *
 * Without extern "C" a C++ compiler exports a decorated name ("_Z8run_codeiPPwPKw",
 * "?run_code@@YAHHPEAPEA_WPEB_W@Z"), which the launcher cannot find; `korval-onefile pack` refuses such
 * a DLL and says so.
 *
 * The contract, as the launcher keeps it:
 *
 * - When: once per start, after the whole application folder is unpacked and checked, in one of two
 *   processes: a child process of the launcher (the same executable started again), or, on a warm
 *   start of a persistent launcher (one packed with a --target-dir that keeps the folder, which this
 *   start found whole), the launcher's own process, which then starts no child. Either way the call
 *   runs on that process's main thread; run_code's result ends the process through exit(), so the C
 *   runtime's exit processing (atexit handlers, flushing stdio) runs as after main().
 * - argc, argv: the process's arguments as the C runtime's wide argument vector gives them, with the
 *   runtime's wildcard expansion on. argv[0] is the launcher's full path; argv[1..argc-1] are the
 *   user's arguments, except that one holding * or ? is replaced by the names of the files it matches
 *   in the current directory (kept as typed when it matches none). Quoting it does not help: the
 *   launcher hands a child the arguments without the user's quotes, and Wine expands quoted ones too.
 *   To take a literal * (a pattern of the application's own), read the arguments as typed: split
 *   GetCommandLineW() with CommandLineToArgvW() and skip its argument 0; that line holds them before
 *   any expansion, in a child and on a warm start alike. argv stays valid until the process ends.
 * - libraryPath: the full path of this DLL in the unpacked folder. Its directory holds the packed
 *   application's files: find data files relative to it, never relative to the current directory.
 *   The folder is removed when the application ends (unless the launcher was packed with a
 *   persistent --target-dir, which keeps and reuses it); write nothing there that must be kept.
 * - Return value: the exit status of the launcher that the user started, all 32 bits (0xC0000005
 *   included): a child ends with it and its parent passes it on unchanged; a warm start's process
 *   ends with it. The launcher itself uses 2 for its own failures.
 * - Current directory: the one the launcher was started in, not the unpacked folder, so that relative
 *   paths in the user's arguments mean what the user meant.
 * - Environment: the launcher's, plus KORVAL_ORIGINAL_ARGV0 (argument 0 as the user typed it),
 *   KORVAL_ONEFILE_DIRECTORY (the launcher's own folder), KORVAL_ONEFILE_PARENT (the process id of
 *   the launcher that prepared the folder: a child's parent, also for an instance that the application
 *   started, or on a warm start the very process that calls run_code) and, for a persistent launcher
 *   that runs from a per-run copy this time, KORVAL_ONEFILE_PER_RUN set to a word that says why
 *   ("damaged-in-use", "folder-unusable", ...: README's list; test for a non-empty value, as an older
 *   launcher set "1"). KORVAL_ONEFILE_DEBUG, when the person who started the launcher set it (to
 *   anything but "0"), made the launcher write its debug lines to standard error; it is left as it
 *   was, so that launchers which the application starts write theirs too. Other KORVAL_ONEFILE_*
 *   variables are the launcher's own business.
 * - Output: standard output and error are the launcher's (a console, a pipe, a file). msvcrt's wide
 *   output functions (wprintf, fputws) turn text into the ANSI code page and lose every character
 *   outside it: convert to UTF-8 (WideCharToMultiByte with CP_UTF8) and write bytes, or printf UTF-8.
 *   The launcher is a GUI program with no console of its own, unless packed with --console.
 * - DLLs: the ones this DLL imports are looked up beside it, at the top of the unpacked folder and in
 *   the Windows system folder, never on PATH or beside the launcher. A compiler's runtime is no system
 *   library: link it statically (mingw-w64: -static; MSVC: /MT), or copy its DLLs
 *   (libstdc++-6.dll, libgcc_s_seh-1.dll, libwinpthread-1.dll; vcruntime140.dll, msvcp140.dll) into
 *   the folder. Otherwise every start fails with "Error, load DLL. ([Error 126] ...)"; `pack` warns.
 */
#ifndef KORVAL_ONEFILE_ENTRY_H
#define KORVAL_ONEFILE_ENTRY_H

#include <wchar.h>

#ifdef __cplusplus
#define KORVAL_ONEFILE_LINKAGE extern "C"
#else
#define KORVAL_ONEFILE_LINKAGE
#endif

/* GCC and Clang for mingw-w64 take __declspec as MSVC does. */
#ifdef _WIN32
#define KORVAL_ONEFILE_EXPORT __declspec(dllexport)
#else
#define KORVAL_ONEFILE_EXPORT
#endif

KORVAL_ONEFILE_LINKAGE KORVAL_ONEFILE_EXPORT int run_code(int argc, wchar_t** argv, const wchar_t* libraryPath);

#endif /* KORVAL_ONEFILE_ENTRY_H */
