#include "cli/system_libraries.h"

#include <algorithm>
#include <array>
#include <string>

namespace korval {

namespace {

// Where the list comes from: the KnownDLLs of Windows 10 and 11 (the registry key
// HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs, plus ntdll.dll, which the loader
// maps before it reads the key), then the DLLs of System32 that the Windows SDK's import libraries
// (um\x64) name and that every Windows since 7 SP1 ships: the window system, COM, networking,
// cryptography, graphics and sound. It leaves out on purpose what an application must bring itself:
// the C and C++ runtimes of a compiler (msvcp140.dll, vcruntime140.dll, libstdc++-6.dll,
// libgcc_s_seh-1.dll, libwinpthread-1.dll), the D3DX and XInput 1.3 redistributables, and
// drivers' libraries. Lower case.
constexpr std::array<std::string_view, 118> systemLibraries = {
    "activeds.dll",   "advapi32.dll",  "advpack.dll",   "authz.dll",     "avrt.dll",       "bcrypt.dll",
    "bcryptprimitives.dll", "cabinet.dll", "cfgmgr32.dll", "clbcatq.dll", "combase.dll", "comctl32.dll",
    "comdlg32.dll",   "coml2.dll",     "credui.dll",    "crypt32.dll",   "cryptbase.dll",  "cryptnet.dll",
    "cryptui.dll",    "d2d1.dll",      "d3d10.dll",     "d3d10_1.dll",   "d3d11.dll",      "d3d12.dll",
    "d3d9.dll",       "d3dcompiler_47.dll", "dbghelp.dll", "dcomp.dll",  "dhcpcsvc.dll",   "difxapi.dll",
    "dinput8.dll",    "dnsapi.dll",    "dsound.dll",    "dwmapi.dll",    "dwrite.dll",     "dxgi.dll",
    "dxva2.dll",      "gdi32.dll",     "gdiplus.dll",   "glu32.dll",     "hid.dll",        "imagehlp.dll",
    "imm32.dll",      "iphlpapi.dll",  "kernel32.dll",  "kernelbase.dll", "ksuser.dll",    "mf.dll",
    "mfplat.dll",     "mfreadwrite.dll", "mpr.dll",     "msacm32.dll",   "msctf.dll",      "msi.dll",
    "msimg32.dll",    "msvcrt.dll",    "mswsock.dll",   "ncrypt.dll",    "netapi32.dll",   "normaliz.dll",
    "nsi.dll",        "ntdll.dll",     "ole32.dll",     "oleacc.dll",    "oleaut32.dll",   "oledlg.dll",
    "opengl32.dll",   "pdh.dll",       "powrprof.dll",  "propsys.dll",   "psapi.dll",      "rasapi32.dll",
    "rpcrt4.dll",     "rstrtmgr.dll",  "sechost.dll",   "secur32.dll",   "sensapi.dll",    "setupapi.dll",
    "shcore.dll",     "shell32.dll",   "shfolder.dll",  "shlwapi.dll",   "slc.dll",        "srvcli.dll",
    "sspicli.dll",    "t2embed.dll",   "tdh.dll",       "ucrtbase.dll",  "urlmon.dll",     "user32.dll",
    "userenv.dll",    "usp10.dll",     "uxtheme.dll",   "version.dll",   "wer.dll",        "wevtapi.dll",
    "windowscodecs.dll", "winhttp.dll", "wininet.dll",  "winmm.dll",     "winscard.dll",   "winspool.drv",
    "wintrust.dll",   "winusb.dll",    "wldap32.dll",   "wlanapi.dll",   "wow64.dll",      "wow64win.dll",
    "ws2_32.dll",     "wsock32.dll",   "wtsapi32.dll",  "xinput1_4.dll", "xinput9_1_0.dll", "xmllite.dll",
    "bluetoothapis.dll", "comsvcs.dll", "d3d11on12.dll", "mscms.dll",
};

}  // namespace

bool isSystemLibrary(std::string_view name) {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  // API sets are names the loader resolves to system DLLs; no file of that name exists anywhere.
  if (lower.starts_with("api-ms-win-") || lower.starts_with("ext-ms-")) return true;
  return std::find(systemLibraries.begin(), systemLibraries.end(), lower) != systemLibraries.end();
}

}  // namespace korval
