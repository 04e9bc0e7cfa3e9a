// Fatal error reporting: the launcher's only way of printing, but for the debug lines that a person
// asks for (base/debug_lines.h). Each function prints one line and ends the process on the spot; none
// returns. The exit-2 reports first run the failure cleanup, when one is set; the abort paths run
// nothing.
//
// Code shared with the host tool (the payload reader) calls failWithMessage() too; the host tool
// supplies its own definition, which throws, so that it can say where a damaged block went wrong.
#pragma once

// Writes message and one line end to standard output, then exit(2).
[[noreturn]] void failWithMessage(const char* message);

#if defined(_WIN32)
// Sets the work that every exit-2 report does before it prints: from the moment the parent starts to
// unpack, a failed start must not leave its tree behind. Only the first report of the process runs
// it and prints; a report begun on another thread after that never returns and prints nothing, as
// the first one ends the process. null clears it.
void setFailureCleanup(void (*cleanup)());

// For a thread that ends the process itself (the console control handler): from now on a report on
// any other thread prints nothing and waits for the end, as a report does after another report.
// False when a report came first: that one ends the process.
bool claimTheEnd();

// True once an exit-2 report (or failWithStatus) has begun its cleanup: the ending that runs then is a
// failure's, whose own line and status follow.
bool failureReported();

// Writes "<message> ([Error <code>] <system text>)" to standard error, then " <detail>" when detail is
// given, then exit(2). The code is printed as a signed 32-bit number; take it from GetLastError()
// right after the failing call.
[[noreturn]] void failWithSystemError(const char* message, unsigned long errorCode, const char* detail = nullptr);

// Writes line and one line end to standard error, then exit(status): a failure of the application's
// own start that the launcher explains and whose status it passes on.
[[noreturn]] void failWithStatus(const char* line, unsigned long status);

// Writes "Error, failed to open '<path>' for writing." to standard error, then exit(2).
[[noreturn]] void failOpeningForWriting(const wchar_t* path);

// Writes "Error, couldn't runtime expand spec '<template>'." to standard error, then abort().
[[noreturn]] void failTemplateExpansion(const wchar_t* templateText);
#endif
