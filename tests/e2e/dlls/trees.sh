# Sourced by the tests of this folder: the application's trees as a user lays them out.
#
# program_tree DIR: bin/program.exe, bin/own.dll, bin/data/greeting.txt
# library_tree DIR: app/entry.dll, app/own.dll, app/data/greeting.txt
# $built must name the folder of the built applications.
program_tree() {
  mkdir -p "$1/bin/data"
  cp "$built/program.exe" "$built/own.dll" "$1/bin/"
  echo "hello from the program's data" > "$1/bin/data/greeting.txt"
}
library_tree() {
  mkdir -p "$1/app/data"
  cp "$built/entry.dll" "$built/own.dll" "$1/app/"
  echo "hello from the library's data" > "$1/app/data/greeting.txt"
}

# pack_fails NAME ARGS...: pack must fail with status 2, write nothing at NAME.exe, and say each thing
# on a line of its own that starts "korval-onefile: cannot pack "; its stderr is left in NAME.err.
pack_fails() {
  local name=$1 status
  shift
  set +e
  "$tool" pack "$@" -o "$name.exe" > "$name.out" 2> "$name.err"
  status=$?
  set -e
  [ "$status" = 2 ] || fail "$name: pack exited with $status, not 2: $(cat "$name.out" "$name.err")"
  [ ! -e "$name.exe" ] || fail "$name: pack failed but wrote $name.exe"
  ! grep -v '^korval-onefile: cannot pack ' "$name.err" || fail "$name: a line that is no error: $(cat "$name.err")"
}
