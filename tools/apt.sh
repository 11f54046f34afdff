# Sourced by the setup scripts (tools/sysroot.sh, tools/vm.sh).
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo

is_installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"
}

# apt_install TAG PKG...: installs those of the packages that are missing, without
# recommends, and refuses a plan that would remove any package (armhf packages can
# push out host ones, such as the host's busted or lua5.1).
apt_install() {
  tag=$1
  shift
  missing=""
  for p in "$@"; do is_installed "$p" || missing="$missing $p"; done
  [ -n "$missing" ] || return 0
  echo "$tag: installing$missing"
  if ! $SUDO apt-get install -s --no-install-recommends $missing >/dev/null 2>&1; then
    $SUDO apt-get update -qq
  fi
  if $SUDO apt-get install -s --no-install-recommends $missing | grep -q '^Remv '; then
    echo "$tag: installing$missing would remove packages; not done" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
}

# apt_candidates TAG PKG...: prints "pkg=version ..." for the packages' candidates, the
# key that unpacked copies are stamped with; fails when one has no candidate.
apt_candidates() {
  tag=$1
  shift
  want=$(apt-cache policy "$@" |
    awk '/^[^ ].*:$/ { p = substr($0, 1, length($0) - 1) } /^ *Candidate:/ { print p "=" $2 }' |
    tr '\n' ' ' | sed 's/ *$//')
  for p in "$@"; do
    case " $want" in *" $p="[0-9]*) ;; *)
      echo "$tag: no candidate for $p (apt-get update?)" >&2
      exit 1 ;;
    esac
  done
  echo "$want"
}
