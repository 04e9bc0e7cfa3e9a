#include "base/process_state.h"

wchar_t targetDirectory[pathCapacity];
volatile LONG removeTargetOnExit;
