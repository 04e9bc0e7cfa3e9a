// korval-version-info: prints the version resource of an executable as Windows' own version.dll reads
// it (what Explorer's Details tab and installers show), one "Key=Value" line each in UTF-8, then the
// fixed file version. A key that the resource leaves out is not printed.
//
//   korval-version-info FILE
#include <fcntl.h>
#include <io.h>
#include <stdio.h>
#include <windows.h>

#include <string>
#include <vector>

namespace {

void printUtf8(const wchar_t* text, size_t units) {
  int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), utf8.data(), bytes, nullptr, nullptr);
  fwrite(utf8.data(), 1, utf8.size(), stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: korval-version-info FILE\n");
    return 2;
  }
  // Binary, so that the lines end in \n under Wine and Windows alike.
  _setmode(_fileno(stdout), _O_BINARY);
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) {
    fprintf(stderr, "korval-version-info: no version resource in %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  std::vector<unsigned char> data(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, data.data())) {
    fprintf(stderr, "korval-version-info: GetFileVersionInfoW failed on %ls (error %lu)\n", argv[1], GetLastError());
    return 1;
  }
  for (const wchar_t* key : {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
                             L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + key;
    void* value = nullptr;
    UINT units = 0;
    if (!VerQueryValueW(data.data(), query.c_str(), &value, &units)) continue;
    // The length counts the terminator when there is one.
    const wchar_t* text = static_cast<const wchar_t*>(value);
    size_t length = wcsnlen(text, units);
    printf("%ls=", key);
    printUtf8(text, length);
    printf("\n");
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT fixedSize = 0;
  if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) && fixed != nullptr) {
    printf("Fixed=%d.%d.%d.%d\n", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
           HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
  }
  return 0;
}
