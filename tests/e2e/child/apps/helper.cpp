// A load-time dependency of the test entry library uses_helper.dll: where the child finds it shows
// which directories the entry library's dependencies are searched in.
extern "C" __declspec(dllexport) int helperValue() {
  return 42;
}
