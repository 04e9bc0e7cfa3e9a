// The child is started as the parent was asked to start: hidden, minimised, at a place and size, from
// a shortcut. The probe reports what its own GetStartupInfoW gives.
#include <gtest/gtest.h>
#include <stdio.h>
#include <windows.h>

#include <string>

#include "launcher_run.h"

namespace {

struct StartupCase {
  const char* what;
  DWORD flags;  // besides STARTF_USESTDHANDLES, which the test's runner always gives
  WORD show;
  DWORD x, y, xSize, ySize, xCountChars, yCountChars, fill;
  const wchar_t* title;
};

std::string hex(DWORD value) {
  char text[16];
  snprintf(text, sizeof text, "0x%lx", value);
  return text;
}

std::string pair(DWORD a, DWORD b) {
  return std::to_string(a) + "," + std::to_string(b);
}

}  // namespace

TEST(StartupInfo, TheChildSeesThePresentationTheParentWasGiven) {
  const StartupCase cases[] = {
      {"hidden (a scheduled task)", STARTF_USESHOWWINDOW, SW_HIDE, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"minimised, not activated", STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"normal", STARTF_USESHOWWINDOW, SW_SHOWNORMAL, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"no show state", 0, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"place, size, console size and colours",
       STARTF_USEPOSITION | STARTF_USESIZE | STARTF_USECOUNTCHARS | STARTF_USEFILLATTRIBUTE, 0, 10, 20, 640, 480, 120,
       40, 0x1F, nullptr},
      {"from a shortcut, minimised", STARTF_TITLEISLINKNAME | STARTF_USESHOWWINDOW, SW_SHOWMINNOACTIVE, 0, 0, 0, 0, 0,
       0, 0, L"C:\\Users\\Public\\Desktop\\Probe App.lnk"},
      {"with an application id", STARTF_TITLEISAPPID | STARTF_PREVENTPINNING, 0, 0, 0, 0, 0, 0, 0, 0,
       L"Korval.Probe.App"},
      {"feedback, full screen, untrusted source",
       STARTF_FORCEOFFFEEDBACK | STARTF_RUNFULLSCREEN | STARTF_UNTRUSTEDSOURCE, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
      {"busy cursor", STARTF_FORCEONFEEDBACK, 0, 0, 0, 0, 0, 0, 0, 0, nullptr},
  };
  for (const StartupCase& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchTemp scratch(L"startup");
    ProcessRun run;
    run.startupFlags = c.flags;
    run.showWindow = c.show;
    run.x = c.x;
    run.y = c.y;
    run.xSize = c.xSize;
    run.ySize = c.ySize;
    run.xCountChars = c.xCountChars;
    run.yCountChars = c.yCountChars;
    run.fillAttribute = c.fill;
    if (c.title != nullptr) run.title = c.title;
    ProcessResult r = runLauncher(L"probe_launcher.exe", {}, scratch, run);
    ASSERT_TRUE(r.started) << r.startError;
    EXPECT_EQ(r.exitCode, 0u) << r.err;
    ProbeReport report(r.out);
    // Exactly these flags: the child gets the standard handles and what the parent was given, no more.
    EXPECT_EQ(report["startup.flags"], hex(STARTF_USESTDHANDLES | c.flags)) << r.out;
    if (c.flags & STARTF_USESHOWWINDOW) {
      EXPECT_EQ(report["startup.show"], std::to_string(c.show));
    }
    if (c.flags & STARTF_USEPOSITION) {
      EXPECT_EQ(report["startup.position"], pair(c.x, c.y));
    }
    if (c.flags & STARTF_USESIZE) {
      EXPECT_EQ(report["startup.size"], pair(c.xSize, c.ySize));
    }
    if (c.flags & STARTF_USECOUNTCHARS) {
      EXPECT_EQ(report["startup.chars"], pair(c.xCountChars, c.yCountChars));
    }
    if (c.flags & STARTF_USEFILLATTRIBUTE) {
      EXPECT_EQ(report["startup.fill"], std::to_string(c.fill));
    }
    if (c.title != nullptr) {
      EXPECT_EQ(report["startup.title"], narrow(c.title));
    }
    EXPECT_EQ(scratch.entries().size(), 0u) << scratch.listing();
  }
}
