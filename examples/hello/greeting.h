// greeting.dll: the example's second library, which hello.dll needs at load time, so that a run shows
// the launcher's search order at work (the unpacked directory, not PATH or the executable's folder).
#pragma once

#ifdef GREETING_BUILD
#define GREETING_API extern "C" __declspec(dllexport)
#else
#define GREETING_API extern "C" __declspec(dllimport)
#endif

GREETING_API const wchar_t* greetingText();
