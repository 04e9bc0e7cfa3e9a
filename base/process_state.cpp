#include "base/process_state.h"

wchar_t targetDirectory[pathCapacity];
wchar_t entryLibraryPath[pathCapacity];
volatile LONG removeTargetOnExit;
wchar_t ownModuleFileName[pathCapacity];
bool startedByParent;
