#!/usr/bin/env bash
# Fails when the tests wrote under the real home since the stamp given was made: anything of
# this program's (a name with "kestrane" in it), and anything in the folders where Qt and the
# desktop keep data, configuration and runtime files.
set -euo pipefail
stamp="$1"
[ -f "$stamp" ] || { echo "no stamp at $stamp: RealHome.Noted did not run" >&2; exit 1; }
home="${HOME:-}"
[ -n "$home" ] && [ -d "$home" ] || { echo "no home to check"; exit 0; }

written=()
while IFS= read -r -d '' path; do
    written+=("$path")
done < <(
    {
        find "$home" -xdev -newer "$stamp" -iname '*kestrane*' -print0 2>/dev/null
        for folder in .local/share .local/state .config; do
            [ -d "$home/$folder" ] && find "$home/$folder" -xdev -newer "$stamp" \
                -not -type d -print0 2>/dev/null
        done
        if [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ]; then
            find "$XDG_RUNTIME_DIR" -xdev -newer "$stamp" -iname '*kestrane*' -print0 2>/dev/null
        fi
    } | sort -zu
)
if ((${#written[@]})); then
    echo "the tests wrote under the real home ($home):" >&2
    printf '  %s\n' "${written[@]}" >&2
    exit 1
fi
echo "nothing written under $home"
