#include "base/process_state.h"

wchar_t targetDirectory[pathCapacity];
volatile LONG removeTargetOnExit;
HANDLE volatile childProcess;
wchar_t ownModuleFileName[pathCapacity];
