# Sourced by the scripts: find_python VERSION [EXPLICIT] prints an interpreter.
# Uses the explicit one if given, else `pythonX.Y` where it runs, else pyenv's
# copy of that version (without touching pyenv's global setting).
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
