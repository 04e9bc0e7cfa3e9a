# Our own code builds with every warning as an error; third-party code (googletest, zstd) does not.
function(korval_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# The launcher: no exceptions, no RTTI, small code. No -fdata-sections: mingw's GCC then puts
# zero-initialised buffers into .data$ sections, which the linker stores in the file (250 KiB of zeros).
function(korval_launcher_flags target)
  korval_strict(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti -fno-asynchronous-unwind-tables
                         -ffunction-sections)
  # The system C runtime's own printf family (msvcrt) instead of mingw's replacement, which would add
  # 30 KiB of formatting code to a launcher that prints a handful of strings and integers.
  target_compile_definitions(${target} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX
                             _WIN32_WINNT=0x0601 __USE_MINGW_ANSI_STDIO=0)
endfunction()
