// A named manual-reset event for the probe's --signal and --wait: the test waits on or sets it, the
// probe opens it by name. The name holds the test program's process id, so that test programs running
// at the same time never share one.
#pragma once

#include <windows.h>

#include <string>

struct NamedEvent {
  std::wstring name;
  HANDLE handle;
  explicit NamedEvent(const wchar_t* purpose)
      : name(L"korval-e2e-" + std::to_wstring(GetCurrentProcessId()) + L"-" + purpose),
        handle(CreateEventW(nullptr, TRUE, FALSE, name.c_str())) {}
  ~NamedEvent() { CloseHandle(handle); }
  NamedEvent(const NamedEvent&) = delete;
  NamedEvent& operator=(const NamedEvent&) = delete;
};
