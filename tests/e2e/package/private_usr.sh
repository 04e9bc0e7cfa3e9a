# Sourced by the package tests that install the package where the README installs it, under /usr:
# in a private mount namespace over an overlay of /usr, so that the machine itself is not changed (as
# root; skipped with status 77 where that cannot be had). The tests define fail().
#
# enter_private_namespace NAME ARGS...: runs the calling script again, with ARGS, inside a private
# mount namespace; returns at once when already inside one.
enter_private_namespace() {
  local name=$1
  shift
  [ -z "${KORVAL_PRIVATE_USR:-}" ] || return 0
  [ "$(id -u)" = 0 ] || { echo "$name: skipped: installing under /usr needs root"; exit 77; }
  unshare -m --propagation private true 2>/dev/null || { echo "$name: skipped: no private mount namespace here"; exit 77; }
  KORVAL_PRIVATE_USR=1 exec unshare -m --propagation private "$0" "$@"
}

# install_under_usr NAME PREFIX WORK: what `apt-get install ./korval-onefile_*.deb` puts under /usr
# (the unpacked package's PREFIX), written into an overlay in WORK that goes with the namespace.
install_under_usr() {
  mkdir -p "$3/overlay/upper" "$3/overlay/work"
  mount -t overlay overlay -o "lowerdir=/usr,upperdir=$3/overlay/upper,workdir=$3/overlay/work" /usr ||
    { echo "$1: skipped: no overlay over /usr here"; exit 77; }
  cp -a "$2/." /usr/
}
