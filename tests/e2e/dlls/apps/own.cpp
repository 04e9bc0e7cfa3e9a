// The application's own DLL, as a C++ developer writes one: the standard library's threads and an
// exception thrown across the DLL's boundary, linked dynamically against mingw-w64's runtime
// (libstdc++-6.dll, libgcc_s_seh-1.dll and, through them, libwinpthread-1.dll).
#include <stdexcept>
#include <string>
#include <thread>

#include "own.h"

std::string ownWork(int threads) {
  std::string result;
  std::vector<std::thread> workers;
  std::vector<int> done(threads, 0);
  for (int i = 0; i < threads; ++i) workers.emplace_back([&done, i] { done[i] = i + 1; });
  for (std::thread& worker : workers) worker.join();
  int sum = 0;
  for (int value : done) sum += value;
  if (sum != threads * (threads + 1) / 2) throw std::runtime_error("the threads did not all run");
  return "threads " + std::to_string(sum);
}

void ownThrow(const std::string& what) {
  throw std::runtime_error(what);
}
