#pragma once

#include <string>
#include <vector>

#ifdef OWN_BUILD
#define OWN_API __declspec(dllexport)
#else
#define OWN_API __declspec(dllimport)
#endif

// The sum of 1..threads, each added by a thread of its own, as text; throws if one did not run.
OWN_API std::string ownWork(int threads);
// Throws std::runtime_error(what), for the caller to catch across the DLL's boundary.
OWN_API void ownThrow(const std::string& what);
