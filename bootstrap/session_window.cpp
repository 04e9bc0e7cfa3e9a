#include "bootstrap/session_window.h"

#include <string.h>
#include <windows.h>

#include "base/system_library.h"
#include "bootstrap/cleanup.h"

namespace {

typedef ATOM(WINAPI* RegisterClassFunction)(const WNDCLASSW*);
typedef HWND(WINAPI* CreateWindowFunction)(DWORD, LPCWSTR, LPCWSTR, DWORD, int, int, int, int, HWND, HMENU,
                                           HINSTANCE, LPVOID);
typedef LRESULT(WINAPI* DefaultWindowProcedureFunction)(HWND, UINT, WPARAM, LPARAM);
typedef BOOL(WINAPI* GetMessageFunction)(LPMSG, HWND, UINT, UINT);
typedef LRESULT(WINAPI* DispatchMessageFunction)(const MSG*);

const wchar_t windowClassName[] = L"KorvalOnefileSessionEnd";

// The child's start comes first. Making the window is the window system's work, and done at once it
// competed with the child's start: under Wine on two cores the child reached run_code about 20 ms
// later. A session that ends within this time after the launch is not seen by the window (console
// events still are by the handler); a child that ends within it needs no window at all.
constexpr DWORD windowDelayMs = 500;

// Written once by the window's thread before it makes the window, which is the first thing that can
// call onSessionEndMessage through the system.
DefaultWindowProcedureFunction defaultWindowProcedure;

void* user32Function(HMODULE user32, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(user32, name));
}

// The window's thread: it owns the window and runs its message loop until the process ends.
DWORD WINAPI runSessionEndWindow(void* run) {
  // The child's handle is the run's and stays open for the life of the process.
  if (WaitForSingleObject(static_cast<RunContext*>(run)->child, windowDelayMs) != WAIT_TIMEOUT) return 0;

  // USER32 is bound here rather than imported: an import would load the window system into every
  // start of the launcher, ahead of the child, and only the parent needs it, and only from now on.
  HMODULE user32 = loadSystemLibrary(L"user32.dll");
  if (user32 == nullptr) return 0;
  auto registerClass = reinterpret_cast<RegisterClassFunction>(user32Function(user32, "RegisterClassW"));
  auto createWindow = reinterpret_cast<CreateWindowFunction>(user32Function(user32, "CreateWindowExW"));
  auto getMessage = reinterpret_cast<GetMessageFunction>(user32Function(user32, "GetMessageW"));
  auto dispatchMessage = reinterpret_cast<DispatchMessageFunction>(user32Function(user32, "DispatchMessageW"));
  defaultWindowProcedure = reinterpret_cast<DefaultWindowProcedureFunction>(user32Function(user32, "DefWindowProcW"));
  if (registerClass == nullptr || createWindow == nullptr || getMessage == nullptr || dispatchMessage == nullptr ||
      defaultWindowProcedure == nullptr) {
    return 0;
  }

  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass;
  memset(&windowClass, 0, sizeof windowClass);
  windowClass.lpfnWndProc = onSessionEndMessage;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = windowClassName;
  if (registerClass(&windowClass) == 0) return 0;

  // A top-level window, not a message-only one (parent HWND_MESSAGE): message-only windows receive no
  // broadcast messages, and the session's end reaches programs the way a broadcast does, sent to every
  // top-level window. It is never shown (no WS_VISIBLE, no ShowWindow) and so has no taskbar entry;
  // WS_EX_TOOLWINDOW would keep it off the taskbar and WS_EX_NOACTIVATE from taking the focus even if
  // something showed it.
  HWND window = createWindow(WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, windowClassName, L"", WS_POPUP, 0, 0, 0, 0,
                             nullptr, nullptr, instance, nullptr);
  if (window == nullptr) return 0;

  // The session-end messages are sent, not posted: GetMessageW runs the procedure for them itself,
  // which is why this thread must keep waiting in it. It returns -1 on failure and 0 on WM_QUIT.
  MSG message;
  while (getMessage(&message, nullptr, 0, 0) > 0) dispatchMessage(&message);
  return 0;
}

}  // namespace

void startSessionEndWindow(RunContext& run) {
  // The system tells programs of the session's end in the order of their shutdown levels, highest
  // first (the default is 0x280). At the lowest application level (0x100) the launcher hears of it
  // after its child: the application has had its own WM_ENDSESSION, and usually ended, by the time the
  // launcher's grace begins. SHUTDOWN_NORETRY: should the launcher be slow, the system ends it without
  // asking the user.
  SetProcessShutdownParameters(0x100, SHUTDOWN_NORETRY);
  HANDLE thread = CreateThread(nullptr, 0, runSessionEndWindow, &run, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

LRESULT CALLBACK onSessionEndMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wParam FALSE: the session goes on after all (another program refused to let it end).
      if (wParam != FALSE) endPreparedRun(hurriedCleanup);
      return 0;
    default:
      return defaultWindowProcedure != nullptr ? defaultWindowProcedure(window, message, wParam, lParam) : 0;
  }
}
