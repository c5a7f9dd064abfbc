#!/bin/bash
# `cmake --install` puts every file where it belongs below DESTDIR and the
# prefix, writes the service unit for the installed paths, and keeps an
# administrator's environment file.
#   install_test.sh <source dir> <build dir> <scratch parent dir>
set -u
src=$1
build=$2
scratch=$(mktemp -d "$3/install.XXXXXX") || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# install <destdir> <prefix>: installs every component; output in $scratch/log
install_into() {
    DESTDIR=$1 cmake --install "$build" --prefix "$2" >"$scratch/log" 2>&1 || {
        fail "cmake --install --prefix $2 failed:"$'\n'"$(cat "$scratch/log")"
        return 1
    }
}

# The files below a directory, relative, sorted.
files_below() {
    (cd "$1" && find . \( -type f -o -type l \) | sed 's|^\./||' | sort)
}

# prefix | where the environment file goes
cases=(
    "/usr|etc/default/keldra-buildd"
    "/usr/local|usr/local/etc/default/keldra-buildd"
    "/opt/keldra|opt/keldra/etc/default/keldra-buildd"
)
for case in "${cases[@]}"; do
    prefix=${case%%|*}
    env_file=${case#*|}
    root=$scratch/root${prefix//\//_}
    install_into "$root" "$prefix" || continue
    p=${prefix#/}
    expected=$(printf '%s\n' \
        "$env_file" \
        "$p/lib/systemd/system/keldra-buildd.service" \
        "$p/sbin/keldra-buildd" \
        "$p/sbin/keldra-setup" \
        "$p/share/bash-completion/completions/keldra-setup" \
        "$p/share/doc/keldra-setup/README.md" \
        "$p/share/keldra-buildd/sample-driver/Kbuild" \
        "$p/share/keldra-buildd/sample-driver/keldra_sample.c" \
        "$p/share/man/man8/keldra-buildd.8" \
        "$p/share/man/man8/keldra-setup.8" | sort)
    got=$(files_below "$root")
    if [[ $got != "$expected" ]]; then
        fail "prefix $prefix: installed files differ:"$'\n'"$(diff <(echo "$expected") <(echo "$got"))"
        continue
    fi
    for program in keldra-setup keldra-buildd; do
        [[ -x $root/$p/sbin/$program ]] || fail "prefix $prefix: $program is not executable"
    done
    unit=$root/$p/lib/systemd/system/keldra-buildd.service
    exec_start=$(sed -n 's/^ExecStart=\([^ ]*\) .*/\1/p' "$unit")
    environment=$(sed -n 's/^EnvironmentFile=//p' "$unit")
    [[ $exec_start == "$prefix/sbin/keldra-buildd" ]] ||
        fail "prefix $prefix: the unit starts '$exec_start'"
    [[ $environment == "/$env_file" ]] ||
        fail "prefix $prefix: the unit reads '$environment'"
    grep -q -- '--port 443 ' "$unit" || fail "prefix $prefix: the unit does not use port 443"
    # Every variable the unit uses is set in the environment file.
    mapfile -t variables < <(sed -n 's/^ExecStart=//p' "$unit" | grep -oE 'KELDRA_[A-Z_]+' | sort -u)
    ((${#variables[@]} >= 3)) || fail "prefix $prefix: the unit takes no settings: ${variables[*]}"
    for variable in "${variables[@]}"; do
        grep -q "^$variable=" "$root/$env_file" ||
            fail "prefix $prefix: $variable is not in the environment file"
    done
done

# A second installation keeps an administrator's environment file and
# replaces everything else.
root=$scratch/root_usr
if [[ -f $root/etc/default/keldra-buildd ]]; then
    echo "KELDRA_BUILDD_LISTEN=192.0.2.1" >"$root/etc/default/keldra-buildd"
    echo "changed" >"$root/usr/share/man/man8/keldra-setup.8"
    if install_into "$root" /usr; then
        [[ $(cat "$root/etc/default/keldra-buildd") == "KELDRA_BUILDD_LISTEN=192.0.2.1" ]] ||
            fail "a second installation replaced the environment file"
        cmp -s "$root/usr/share/man/man8/keldra-setup.8" "$src/doc/keldra-setup.8" ||
            fail "a second installation did not replace the man page"
    fi
fi

# One component alone installs only its own files.
root=$scratch/component
if DESTDIR=$root cmake --install "$build" --prefix /usr --component keldra-setup >"$scratch/log" 2>&1; then
    got=$(files_below "$root" | tr '\n' ' ')
    [[ $got == "usr/sbin/keldra-setup usr/share/bash-completion/completions/keldra-setup usr/share/doc/keldra-setup/README.md usr/share/man/man8/keldra-setup.8 " ]] ||
        fail "the keldra-setup component installs: $got"
else
    fail "cmake --install --component keldra-setup failed:"$'\n'"$(cat "$scratch/log")"
fi

if ((failures > 0)); then
    echo "$failures failure(s); scratch directory kept: $scratch"
    exit 1
fi
rm -rf "$scratch"
echo "install: ok"
