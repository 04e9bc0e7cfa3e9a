#include "bootstrap/progress_window.h"

#include <string.h>
#include <windows.h>

#include "base/own_image.h"
#include "base/system_library.h"
#include "base/wide_text.h"
#include "bootstrap/cleanup.h"
#include "bootstrap/run_context.h"

namespace {

// Windows 10 1607 and later; not declared for the oldest system the launcher runs on.
typedef HANDLE(WINAPI* SetThreadDpiAwarenessContextFunction)(HANDLE);
typedef UINT(WINAPI* GetDpiForWindowFunction)(HWND);
typedef BOOL(WINAPI* AdjustWindowRectExForDpiFunction)(RECT*, DWORD, BOOL, DWORD, UINT);
const HANDLE perMonitorAwareV2 = reinterpret_cast<HANDLE>(-4);  // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2
const HANDLE perMonitorAware = reinterpret_cast<HANDLE>(-3);    // DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE

// The window system's functions that the window needs, bound by its thread from the system directory
// (imports would load USER32 and GDI32 into every start of the launcher and of its child). Written
// once by that thread before it makes the window; read by the thread and its window procedure only.
struct WindowFunctions {
  decltype(&RegisterClassExW) registerClassEx;
  decltype(&CreateWindowExW) createWindowEx;
  decltype(&DefWindowProcW) defWindowProc;
  decltype(&DestroyWindow) destroyWindow;
  decltype(&PostQuitMessage) postQuitMessage;
  decltype(&PeekMessageW) peekMessage;
  decltype(&DispatchMessageW) dispatchMessage;
  decltype(&MsgWaitForMultipleObjects) msgWaitForMultipleObjects;
  decltype(&SetTimer) setTimer;
  decltype(&InvalidateRect) invalidateRect;
  decltype(&BeginPaint) beginPaint;
  decltype(&EndPaint) endPaint;
  decltype(&GetClientRect) getClientRect;
  decltype(&FillRect) fillRect;
  decltype(&DrawTextW) drawText;
  decltype(&DrawIconEx) drawIconEx;
  decltype(&LoadImageW) loadImage;
  decltype(&DestroyIcon) destroyIcon;
  decltype(&LoadCursorW) loadCursor;
  decltype(&SetWindowTextW) setWindowText;
  decltype(&SendMessageW) sendMessage;
  decltype(&SetWindowPos) setWindowPos;
  decltype(&SetWindowLongPtrW) setWindowLongPtr;
  decltype(&GetWindowLongPtrW) getWindowLongPtr;
  decltype(&GetCursorPos) getCursorPos;
  decltype(&MonitorFromPoint) monitorFromPoint;
  decltype(&GetMonitorInfoW) getMonitorInfo;
  decltype(&AdjustWindowRectEx) adjustWindowRectEx;
  decltype(&GetSysColorBrush) getSysColorBrush;
  decltype(&GetSysColor) getSysColor;
  decltype(&GetDC) getDC;
  decltype(&ReleaseDC) releaseDC;
  decltype(&SystemParametersInfoW) systemParametersInfo;
  // Null before Windows 10 1607: the system then scales the window of a DPI-unaware thread.
  SetThreadDpiAwarenessContextFunction setThreadDpiAwarenessContext;
  GetDpiForWindowFunction getDpiForWindow;
  AdjustWindowRectExForDpiFunction adjustWindowRectExForDpi;
  // GDI32
  decltype(&CreateFontIndirectW) createFontIndirect;
  decltype(&SelectObject) selectObject;
  decltype(&DeleteObject) deleteObject;
  decltype(&SetBkMode) setBkMode;
  decltype(&SetTextColor) setTextColor;
  decltype(&GetDeviceCaps) getDeviceCaps;
  decltype(&CreateCompatibleDC) createCompatibleDC;
  decltype(&CreateCompatibleBitmap) createCompatibleBitmap;
  decltype(&BitBlt) bitBlt;
  decltype(&DeleteDC) deleteDC;
};

WindowFunctions w;

template <typename Function>
bool bind(HMODULE library, const char* name, Function& slot) {
  slot = reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  return slot != nullptr;
}

bool bindWindowFunctions() {
  HMODULE user32 = loadSystemLibrary(L"user32.dll");
  HMODULE gdi32 = loadSystemLibrary(L"gdi32.dll");
  if (user32 == nullptr || gdi32 == nullptr) return false;
  bind(user32, "SetThreadDpiAwarenessContext", w.setThreadDpiAwarenessContext);
  bind(user32, "GetDpiForWindow", w.getDpiForWindow);
  bind(user32, "AdjustWindowRectExForDpi", w.adjustWindowRectExForDpi);
  return bind(user32, "RegisterClassExW", w.registerClassEx) && bind(user32, "CreateWindowExW", w.createWindowEx) &&
         bind(user32, "DefWindowProcW", w.defWindowProc) && bind(user32, "DestroyWindow", w.destroyWindow) &&
         bind(user32, "PostQuitMessage", w.postQuitMessage) && bind(user32, "PeekMessageW", w.peekMessage) &&
         bind(user32, "DispatchMessageW", w.dispatchMessage) &&
         bind(user32, "MsgWaitForMultipleObjects", w.msgWaitForMultipleObjects) &&
         bind(user32, "SetTimer", w.setTimer) && bind(user32, "InvalidateRect", w.invalidateRect) &&
         bind(user32, "BeginPaint", w.beginPaint) && bind(user32, "EndPaint", w.endPaint) &&
         bind(user32, "GetClientRect", w.getClientRect) && bind(user32, "FillRect", w.fillRect) &&
         bind(user32, "DrawTextW", w.drawText) && bind(user32, "DrawIconEx", w.drawIconEx) &&
         bind(user32, "LoadImageW", w.loadImage) && bind(user32, "DestroyIcon", w.destroyIcon) &&
         bind(user32, "LoadCursorW", w.loadCursor) &&
         bind(user32, "SetWindowTextW", w.setWindowText) && bind(user32, "SendMessageW", w.sendMessage) && bind(user32, "SetWindowPos", w.setWindowPos) &&
         bind(user32, "SetWindowLongPtrW", w.setWindowLongPtr) &&
         bind(user32, "GetWindowLongPtrW", w.getWindowLongPtr) && bind(user32, "GetCursorPos", w.getCursorPos) &&
         bind(user32, "MonitorFromPoint", w.monitorFromPoint) && bind(user32, "GetMonitorInfoW", w.getMonitorInfo) &&
         bind(user32, "AdjustWindowRectEx", w.adjustWindowRectEx) &&
         bind(user32, "GetSysColorBrush", w.getSysColorBrush) && bind(user32, "GetSysColor", w.getSysColor) &&
         bind(user32, "GetDC", w.getDC) && bind(user32, "ReleaseDC", w.releaseDC) &&
         bind(user32, "SystemParametersInfoW", w.systemParametersInfo) &&
         bind(gdi32, "CreateFontIndirectW", w.createFontIndirect) && bind(gdi32, "SelectObject", w.selectObject) &&
         bind(gdi32, "DeleteObject", w.deleteObject) && bind(gdi32, "SetBkMode", w.setBkMode) &&
         bind(gdi32, "SetTextColor", w.setTextColor) && bind(gdi32, "GetDeviceCaps", w.getDeviceCaps) &&
         bind(gdi32, "CreateCompatibleDC", w.createCompatibleDC) &&
         bind(gdi32, "CreateCompatibleBitmap", w.createCompatibleBitmap) && bind(gdi32, "BitBlt", w.bitBlt) &&
         bind(gdi32, "DeleteDC", w.deleteDC);
}

const wchar_t windowClassName[] = L"KorvalOnefileProgress";

// A few times a second: enough for a bar to move smoothly to the eye, and a cost the writers never
// feel (one read of a counter, a repaint of a small window).
constexpr UINT updateIntervalMs = 200;
constexpr UINT_PTR updateTimer = 1;

// The layout, in pixels at 96 DPI; scaled to the window's DPI.
constexpr int clientWidth = 380;
constexpr int margin = 16;
constexpr int iconSize = 32;
constexpr int iconGap = 12;
constexpr int lineHeight = 20;
constexpr int barGap = 12;
constexpr int barHeight = 14;
constexpr int textPoints = 9;
constexpr int barTop = margin + (iconSize > 2 * lineHeight ? iconSize : 2 * lineHeight) + barGap;
constexpr int clientHeight = barTop + barHeight + margin;

constexpr DWORD windowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;
constexpr DWORD windowExStyle = 0;

// The shown window's state: on the window's thread's stack, reached by the procedure through the
// window's user data. Touched by that thread only.
struct Shown {
  RunContext* run;
  uint64_t totalBytes;
  const wchar_t* product;
  UINT dpi;
  HFONT font;
  HFONT boldFont;
  HICON icon;
  HICON smallIcon;
  int percent;     // -1 before the first update
  int barFilled;   // pixels of the bar's inside that are filled
  bool closedByUser;
};

int scaled(const Shown& s, int pixels) {
  return MulDiv(pixels, static_cast<int>(s.dpi), 96);
}

uint64_t parseDecimal(const wchar_t* text) {
  uint64_t value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) value = value * 10 + static_cast<uint64_t>(*text - L'0');
  return *text == 0 ? value : 0;
}

// Whether the launcher's own start asked for its window to be hidden or minimised: then the
// application's window appears so, and the launcher shows nothing of its own before it.
bool startedHiddenOrMinimised() {
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  GetStartupInfoW(&startup);
  if ((startup.dwFlags & STARTF_USESHOWWINDOW) == 0) return false;
  switch (startup.wShowWindow) {
    case SW_HIDE:
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
    case SW_SHOWMINNOACTIVE:
    case SW_FORCEMINIMIZE:
      return true;
    default:
      return false;
  }
}

void makeFonts(Shown& s) {
  if (s.font != nullptr) w.deleteObject(s.font);
  if (s.boldFont != nullptr) w.deleteObject(s.boldFont);
  NONCLIENTMETRICSW metrics;
  memset(&metrics, 0, sizeof metrics);
  metrics.cbSize = sizeof metrics;
  LOGFONTW font;
  memset(&font, 0, sizeof font);
  if (w.systemParametersInfo(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0)) font = metrics.lfMessageFont;
  // The system's message font, at this window's DPI rather than the system's.
  font.lfHeight = -MulDiv(textPoints, static_cast<int>(s.dpi), 72);
  font.lfWidth = 0;
  font.lfWeight = FW_NORMAL;
  s.font = w.createFontIndirect(&font);
  font.lfWeight = FW_BOLD;
  s.boldFont = w.createFontIndirect(&font);
}

void loadIcons(Shown& s) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // The icon group that `pack` writes as resource 1, at the sizes this DPI wants.
  s.icon = static_cast<HICON>(w.loadImage(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, scaled(s, iconSize),
                                          scaled(s, iconSize), 0));
  s.smallIcon = static_cast<HICON>(w.loadImage(instance, MAKEINTRESOURCEW(1), IMAGE_ICON, scaled(s, 16),
                                               scaled(s, 16), 0));
}

// The window's outer size for the client area at the window's DPI.
SIZE outerSize(const Shown& s) {
  RECT frame = {0, 0, scaled(s, clientWidth), scaled(s, clientHeight)};
  if (w.adjustWindowRectExForDpi != nullptr) {
    w.adjustWindowRectExForDpi(&frame, windowStyle, FALSE, windowExStyle, s.dpi);
  } else {
    w.adjustWindowRectEx(&frame, windowStyle, FALSE, windowExStyle);
  }
  return SIZE{frame.right - frame.left, frame.bottom - frame.top};
}

// Reads the counter and, when the percentage or the bar has moved, updates the title and repaints.
void update(HWND window, Shown& s) {
  uint64_t written = static_cast<uint64_t>(s.run->unpacking.bytesWritten);
  if (written > s.totalBytes) written = s.totalBytes;
  int percent = static_cast<int>(written * 100 / s.totalBytes);
  int barInside = scaled(s, clientWidth - 2 * margin) - 2;
  int filled = static_cast<int>(written * static_cast<uint64_t>(barInside) / s.totalBytes);
  bool moved = filled != s.barFilled || percent != s.percent;
  if (percent != s.percent) {
    s.percent = percent;
    // "<product> - unpacking 42%": the percentage can be read without the bar (a screen reader, the
    // taskbar). A product name too long for the buffer is cut.
    constexpr size_t titleCapacity = 256;
    wchar_t title[titleCapacity];
    WideTextBuilder product(title, titleCapacity - 32, true);
    product.append(s.product);
    appendWideText(title, titleCapacity, s.product[0] != 0 ? L" - unpacking " : L"Unpacking ");
    appendDecimal(title, titleCapacity, static_cast<uint64_t>(percent));
    appendWideUnit(title, titleCapacity, L'%');
    w.setWindowText(window, title);
  }
  if (moved) {
    s.barFilled = filled;
    w.invalidateRect(window, nullptr, FALSE);
  }
}

void paint(HWND window, Shown& s) {
  PAINTSTRUCT ps;
  HDC screen = w.beginPaint(window, &ps);
  RECT client;
  w.getClientRect(window, &client);
  // Drawn off screen and copied in one piece, so that the repaints of a moving bar never flicker.
  HDC dc = w.createCompatibleDC(screen);
  HBITMAP bitmap = w.createCompatibleBitmap(screen, client.right, client.bottom);
  HGDIOBJ oldBitmap = w.selectObject(dc, bitmap);
  w.fillRect(dc, &client, w.getSysColorBrush(COLOR_WINDOW));
  if (s.icon != nullptr) {
    w.drawIconEx(dc, scaled(s, margin), scaled(s, margin), s.icon, scaled(s, iconSize), scaled(s, iconSize), 0,
                 nullptr, DI_NORMAL);
  }
  w.setBkMode(dc, TRANSPARENT);
  w.setTextColor(dc, w.getSysColor(COLOR_WINDOWTEXT));
  RECT line = {scaled(s, margin + iconSize + iconGap), scaled(s, margin), client.right - scaled(s, margin),
               scaled(s, margin + lineHeight)};
  HGDIOBJ oldFont = w.selectObject(dc, s.boldFont);
  const UINT textFormat = DT_SINGLELINE | DT_VCENTER | DT_END_ELLIPSIS | DT_NOPREFIX;
  w.drawText(dc, s.product, -1, &line, textFormat);
  w.selectObject(dc, s.font);
  line.top = line.bottom;
  line.bottom = line.top + scaled(s, lineHeight);
  wchar_t status[32] = L"Unpacking\x2026 ";
  appendDecimal(status, 32, static_cast<uint64_t>(s.percent < 0 ? 0 : s.percent));
  appendWideUnit(status, 32, L'%');
  w.drawText(dc, status, -1, &line, textFormat);
  w.selectObject(dc, oldFont);

  RECT bar = {scaled(s, margin), scaled(s, barTop), client.right - scaled(s, margin), scaled(s, barTop + barHeight)};
  w.fillRect(dc, &bar, w.getSysColorBrush(COLOR_BTNSHADOW));
  RECT inside = {bar.left + 1, bar.top + 1, bar.right - 1, bar.bottom - 1};
  w.fillRect(dc, &inside, w.getSysColorBrush(COLOR_BTNFACE));
  inside.right = inside.left + s.barFilled;
  if (inside.right > bar.right - 1) inside.right = bar.right - 1;
  w.fillRect(dc, &inside, w.getSysColorBrush(COLOR_HIGHLIGHT));

  w.bitBlt(screen, 0, 0, client.right, client.bottom, dc, 0, 0, SRCCOPY);
  w.selectObject(dc, oldBitmap);
  w.deleteObject(bitmap);
  w.deleteDC(dc);
  w.endPaint(window, &ps);
}

LRESULT CALLBACK onProgressMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_NCCREATE) {
    w.setWindowLongPtr(window, GWLP_USERDATA,
                       reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams));
  }
  Shown* s = reinterpret_cast<Shown*>(w.getWindowLongPtr(window, GWLP_USERDATA));
  if (s == nullptr) return w.defWindowProc(window, message, wParam, lParam);
  switch (message) {
    case WM_TIMER:
      update(window, *s);
      return 0;
    case WM_ERASEBKGND:
      return 1;  // paint covers every pixel
    case WM_PAINT:
      paint(window, *s);
      return 0;
    case WM_DPICHANGED: {
      // Moved to a monitor of another scale: the system suggests the new outer rectangle.
      s->dpi = HIWORD(wParam);
      makeFonts(*s);
      const RECT* suggested = reinterpret_cast<const RECT*>(lParam);
      w.setWindowPos(window, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                     suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
      s->barFilled = -1;
      update(window, *s);
      return 0;
    }
    case WM_CLOSE:
      // Alt+F4, the close box, the taskbar's close: the person does not want the application after all.
      // The thread ends the run once the window is gone, so that nothing of it shows meanwhile.
      s->closedByUser = true;
      w.destroyWindow(window);
      return 0;
    case WM_ENDSESSION:
      // The session ends while unpacking (the session-end window comes only with the child): the same
      // ending as there, finished before this returns, since the system may end the process after it.
      if (wParam != FALSE) endRun(*s->run, hurriedCleanup);
      return 0;
    case WM_DESTROY:
      w.deleteObject(s->font);
      w.deleteObject(s->boldFont);
      if (s->icon != nullptr) w.destroyIcon(s->icon);
      if (s->smallIcon != nullptr) w.destroyIcon(s->smallIcon);
      s->font = s->boldFont = nullptr;
      s->icon = s->smallIcon = nullptr;
      w.postQuitMessage(0);
      return 0;
    default:
      return w.defWindowProc(window, message, wParam, lParam);
  }
}

// Makes the window and shows it, centred on the work area of the monitor under the mouse (where the
// double-click was), without taking the focus. Null when it cannot be made (no desktop; under Wine,
// no display).
HWND showWindow(Shown& s) {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW windowClass;
  memset(&windowClass, 0, sizeof windowClass);
  windowClass.cbSize = sizeof windowClass;
  windowClass.lpfnWndProc = onProgressMessage;
  windowClass.hInstance = instance;
  windowClass.lpszClassName = windowClassName;
  // The pointer that says "working in the background": the person may go on with something else.
  windowClass.hCursor = w.loadCursor(nullptr, IDC_APPSTARTING);
  if (w.registerClassEx(&windowClass) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;

  POINT cursor = {0, 0};
  w.getCursorPos(&cursor);
  MONITORINFO monitor;
  memset(&monitor, 0, sizeof monitor);
  monitor.cbSize = sizeof monitor;
  RECT area = {0, 0, 1024, 768};
  if (w.getMonitorInfo(w.monitorFromPoint(cursor, MONITOR_DEFAULTTOPRIMARY), &monitor)) area = monitor.rcWork;
  int centreX = (area.left + area.right) / 2;
  int centreY = (area.top + area.bottom) / 2;
  // Made hidden on the monitor it will be shown on, so that its DPI is that monitor's. No WS_VISIBLE
  // and no ShowWindow: the first ShowWindow of a process takes the show state of the process's start,
  // which may say "maximised" for the application's sake.
  HWND window = w.createWindowEx(windowExStyle, windowClassName, L"", windowStyle, centreX, centreY, 1, 1, nullptr,
                                 nullptr, instance, &s);
  if (window == nullptr) return nullptr;
  s.dpi = w.getDpiForWindow != nullptr ? w.getDpiForWindow(window) : 0;
  if (s.dpi == 0) {
    HDC screen = w.getDC(nullptr);
    s.dpi = screen != nullptr ? static_cast<UINT>(w.getDeviceCaps(screen, LOGPIXELSY)) : 96;
    if (screen != nullptr) w.releaseDC(nullptr, screen);
    if (s.dpi == 0) s.dpi = 96;
  }
  makeFonts(s);
  loadIcons(s);
  // Its taskbar button is the product's while the application has none yet: its name, its icon.
  if (s.icon != nullptr) w.sendMessage(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(s.icon));
  if (s.smallIcon != nullptr) w.sendMessage(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(s.smallIcon));
  update(window, s);
  SIZE size = outerSize(s);
  w.setWindowPos(window, nullptr, centreX - size.cx / 2, centreY - size.cy / 2, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE | SWP_SHOWWINDOW);
  w.setTimer(window, updateTimer, updateIntervalMs, nullptr);
  return window;
}

DWORD WINAPI runProgressWindow(void* parameter) {
  RunContext& run = *static_cast<RunContext*>(parameter);
  HANDLE treeReady = run.progress.treeReady;
  // Counted from the launcher's start, as the person who started it counts: what came before the
  // unpack (a persistent tree's check, a wait for another start's unpack) counts too.
  DWORD elapsed = GetTickCount() - run.startTick;
  if (WaitForSingleObject(treeReady, elapsed < showDelayMs ? showDelayMs - elapsed : 0) != WAIT_TIMEOUT) return 0;
  if (!bindWindowFunctions()) return 0;
  // Sizes in real pixels on every monitor, for this thread's window only: the application's own
  // awareness is its manifest's business, in its own process.
  if (w.setThreadDpiAwarenessContext != nullptr &&
      w.setThreadDpiAwarenessContext(perMonitorAwareV2) == nullptr) {
    w.setThreadDpiAwarenessContext(perMonitorAware);
  }

  Shown s;
  memset(&s, 0, sizeof s);
  s.run = &run;
  s.totalBytes = parseDecimal(launcherConstant(launcherConstantTreeBytes));
  s.product = launcherConstant(launcherConstantProductName);
  s.percent = -1;
  s.barFilled = -1;
  HWND window = showWindow(s);
  if (window == nullptr) return 0;

  // Until the tree is complete (or the run ends elsewhere), or the window is closed. The messages
  // are the window's own: its timer, its painting, the person's clicks and keys.
  for (;;) {
    if (w.msgWaitForMultipleObjects(1, &treeReady, FALSE, INFINITE, QS_ALLINPUT) == WAIT_OBJECT_0) {
      w.destroyWindow(window);
      return 0;
    }
    MSG message;
    while (w.peekMessage(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        // Closed by the person: the start ends here, through the run's one ending, which stops the
        // writers and removes the partial tree. The main thread, whose unpack is abandoned, ends
        // with the same status.
        if (s.closedByUser) endRun(run, patientCleanup);
        return 0;
      }
      w.dispatchMessage(&message);
    }
  }
}

}  // namespace

void startProgressWindow(RunContext& run) {
  if (run.progress.thread != nullptr) return;
  if (isConsoleLauncher() || launcherConstant(launcherConstantNoProgress)[0] == L'1') return;
  if (parseDecimal(launcherConstant(launcherConstantTreeBytes)) == 0 || startedHiddenOrMinimised()) return;
  run.progress.treeReady = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (run.progress.treeReady == nullptr) return;
  run.progress.thread = CreateThread(nullptr, 0, runProgressWindow, &run, 0, nullptr);
  if (run.progress.thread == nullptr) {
    CloseHandle(run.progress.treeReady);
    run.progress.treeReady = nullptr;
  }
}

void closeProgressWindow(RunContext& run) {
  if (run.progress.thread == nullptr) return;
  SetEvent(run.progress.treeReady);
  WaitForSingleObject(run.progress.thread, INFINITE);
  CloseHandle(run.progress.thread);
  CloseHandle(run.progress.treeReady);
  run.progress.thread = nullptr;
  run.progress.treeReady = nullptr;
}

