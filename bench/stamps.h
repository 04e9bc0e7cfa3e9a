// Shared between the benchmark's driver and its entry library: a small named shared memory block into
// which run_code writes high-resolution timestamps, so that nothing slower than a memory write lies
// between the moment measured and the stamp. QueryPerformanceCounter is one clock for all processes
// (under Wine it is the host's monotonic clock), so stamps from different processes compare directly.
#pragma once

#include <stdint.h>

#define BENCH_STAMPS_NAME_VARIABLE L"KORVAL_BENCH_STAMPS"  // the mapping's name
#define BENCH_SLOT_VARIABLE L"KORVAL_BENCH_SLOT"             // which slot this run writes
#define BENCH_REPORT_VARIABLE L"KORVAL_BENCH_REPORT"         // file for the memory and environment report
#define BENCH_READY_VARIABLE L"KORVAL_BENCH_READY"           // event name: run_code sets it after its report
#define BENCH_HOLD_VARIABLE L"KORVAL_BENCH_HOLD"             // event name: run_code then waits for it to be set
#define BENCH_ARGUMENTS_VARIABLE L"KORVAL_BENCH_ARGUMENTS"   // file for the console entry's arguments
#define BENCH_STATUS_VARIABLE L"KORVAL_BENCH_STATUS"         // the console entry's exit status

constexpr int benchSlotCount = 64;

struct BenchSlot {
  volatile int64_t entered;   // QueryPerformanceCounter at the start of run_code; 0 until then
  volatile int64_t returned;  // QueryPerformanceCounter right before run_code returns
};

struct BenchStamps {
  BenchSlot slots[benchSlotCount];
};
