// The few facts of the launcher's process that every layer shares. A run's state lives in the run's
// context (bootstrap/run_context.h), which the run sequence owns and hands down.
#pragma once

#include <stddef.h>

constexpr size_t pathCapacity = 4096;  // units, terminator included: every path of the launcher
