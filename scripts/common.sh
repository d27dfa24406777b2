# Sourced by every script: the source tree, the `--python` option, finding
# an interpreter, and the project's virtual environments.
#
#   . "$(dirname "$0")/common.sh"
#   take_python_option "$@"; set -- ${rest[@]+"${rest[@]}"}
#   use_venv 3.10          # sets py, ver and venv (.venv-VER), creating it
#   install_project test   # the framework stand-in and ".[test]" into it

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
explicit=""

# take_python_option ARGS...: takes `--python P` / `--python=P` out of the
# arguments wherever it stands, into $explicit; the rest go to ${rest[@]}.
take_python_option() {
  rest=()
  while [ $# -gt 0 ]; do
    case $1 in
      --python)
        [ $# -ge 2 ] || { echo "--python needs an interpreter" >&2; exit 64; }
        explicit=$2; shift 2 ;;
      --python=*) explicit=${1#--python=}; shift ;;
      *) rest+=("$1"); shift ;;
    esac
  done
}

# find_python VERSION [EXPLICIT] prints an interpreter: the explicit one if
# given, else `pythonX.Y` where it runs, else pyenv's copy of that version
# (without touching pyenv's global setting).
find_python() {
  local want=$1 explicit=${2:-}
  if [ -n "$explicit" ]; then
    command -v "$explicit" >/dev/null 2>&1 && "$explicit" -c 'import sys' 2>/dev/null && { command -v "$explicit"; return 0; }
    want=${explicit#python}
  fi
  if "python$want" -c 'import sys' >/dev/null 2>&1; then command -v "python$want"; return 0; fi
  if command -v pyenv >/dev/null 2>&1; then
    local root; root=$(pyenv root)
    local candidate
    for candidate in $(ls -d "$root"/versions/"$want".* 2>/dev/null | sort -V -r); do
      [ -x "$candidate/bin/python$want" ] && { echo "$candidate/bin/python$want"; return 0; }
    done
  fi
  echo "no Python $want found: pass --python PATH" >&2
  return 1
}

# in_debian_root_if_needed SCRIPT ARGS...: where --python names a CPython
# the host lacks and the Debian root carries (scripts/debian-root: 3.14 and
# 3.15), runs SCRIPT again with the same ARGS inside that root, and does not
# return. Exits 3 with a one-line reason where the root cannot be made.
in_debian_root_if_needed() {
  [ -n "$explicit" ] && in_debian_root_only "$explicit" || return 0
  exec "$here/scripts/debian-root" run "$@"
}

# in_debian_root_only VERSION: true where VERSION (X.Y or pythonX.Y) is one
# that the Debian root carries and this machine, outside it, does not run.
in_debian_root_only() {
  [ -z "${ORBIVANE_IN_DEBIAN_ROOT:-}" ] || return 1
  case " $("$here/scripts/debian-root" versions) " in *" ${1#python} "*) ;; *) return 1 ;; esac
  ! find_python 3.10 "$1" >/dev/null 2>&1
}

# use_venv DEFAULT_VERSION [NAME]: finds the interpreter ($explicit, else
# DEFAULT_VERSION) and makes sure .venv[-NAME]-VER exists; sets py, ver and
# venv. A new environment gets a current pip where the registry answers
# (offline it keeps the one it came with).
use_venv() {
  py=$(find_python "$1" "$explicit")
  ver=$("$py" -c 'import sys; print("%d.%d" % sys.version_info[:2])')
  venv="$here/.venv${2:+-$2}-$ver"
  if [ ! -x "$venv/bin/python" ]; then
    "$py" -m venv "$venv"
    "$venv/bin/python" -m pip install -q --upgrade pip >/dev/null 2>&1 \
      || echo "note: could not upgrade pip in $venv (offline?); going on with its own" >&2
  fi
}

# The build backend and its tools, in the environment itself, so that a
# build needs no download and works offline once they are there; where they
# cannot be had, pip builds in an isolated environment of its own as usual.
build_args=()
use_build_deps() {
  local python=$1
  local check='import scikit_build_core, cmake, ninja'
  if ! "$python" -c "$check" 2>/dev/null; then
    "$python" -m pip install -q "scikit-build-core>=0.10" cmake ninja >/dev/null 2>&1 || true
  fi
  if "$python" -c "$check" 2>/dev/null; then
    build_args=(--no-build-isolation)
  else
    build_args=()
  fi
}

# install_standin PYTHON: the framework stand-in (orbivane, orbivane.tools
# and orbivane.tools.base), which the extension imports and does not ship.
install_standin() {
  use_build_deps "$1"
  "$1" -m pip install -q ${build_args[@]+"${build_args[@]}"} "$here/framework-standin"
}

# The project's own builds treat the warning set the sources are kept clean
# under as errors; a user's `pip install .` does not (CMakeLists.txt).
strict_build=(--config-settings=cmake.define.ORBIVANE_WARNINGS_AS_ERRORS=ON)

# install_project EXTRAS [PIP ARGS...]: the package with those extras (""
# for none), built with the strict warnings, then the stand-in, into $venv.
# The stand-in goes second: an upgrade from 0.9.0, whose wheel held the
# framework's files, removes them.
install_project() {
  local extras=$1; shift
  use_build_deps "$venv/bin/python"
  # Also where the caller tests the status, and so errexit does not apply.
  "$venv/bin/python" -m pip install -q ${build_args[@]+"${build_args[@]}"} "${strict_build[@]}" \
    "$here${extras:+[$extras]}" "$@" || return 1
  install_standin "$venv/bin/python"
}
