#!/bin/bash
# The Debian packages install, work and go away without a trace. dpkg runs
# in private mount, network and PID namespaces whose /usr, /etc and /var are
# copy-on-write overlays on the host's (and whose /run is empty, so no
# maintainer script reaches the host's systemd): whatever dpkg writes stays
# in the namespace. Afterwards the host's dpkg database and /usr/sbin are
# compared with what they were.
#   deb_test.sh --package <build dir> <scratch parent dir>
#       packages the build tree with cpack first (as `make deb` does)
#   deb_test.sh --debs <directory with the two .deb files> <scratch parent dir>
# Needs root.
set -u
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${1:-} == --inside ]]; then
    # ---- In the namespaces: $2 scratch directory, $3 and $4 the packages ----
    scratch=$2
    setup_deb=$3
    buildd_deb=$4
    failures=0
    fail() {
        echo "FAIL: $*"
        failures=$((failures + 1))
    }
    export PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8
    ns=$scratch/ns
    mkdir -p "$ns" && mount -t tmpfs -o mode=0700 keldra-ship "$ns" || exit 1
    for dir in /usr /etc /var; do
        name=${dir#/}
        mkdir -p "$ns/$name.upper" "$ns/$name.work" || exit 1
        mount -t overlay overlay \
            -o "lowerdir=$dir,upperdir=$ns/$name.upper,workdir=$ns/$name.work" "$dir" || exit 1
    done
    mount -t tmpfs -o mode=0755 keldra-ship-run /run || exit 1

    packages() { dpkg-query -W -f '${Package} ${Version} ${Status}\n' | sort; }
    status_of() { dpkg-query -W -f '${Status}' "$1" 2>/dev/null; }
    packages >"$ns/packages.before"
    for package in keldra-setup keldra-buildd; do
        [[ $(status_of $package) != "install ok installed" ]] ||
            { echo "FAIL: $package is installed already"; exit 1; }
    done

    # Install.
    if ! dpkg -i "$setup_deb" "$buildd_deb" >"$ns/install.log" 2>&1; then
        fail "dpkg -i failed:"$'\n'"$(cat "$ns/install.log")"
        exit 1
    fi
    for package in keldra-setup keldra-buildd; do
        [[ $(status_of $package) == "install ok installed" ]] ||
            fail "$package: status '$(status_of $package)' after dpkg -i"
    done

    # Works: the programs, the man pages, the completion, the unit.
    version=$(dpkg-query -W -f '${Version}' keldra-setup)
    [[ $(command -v keldra-setup) == /usr/sbin/keldra-setup ]] ||
        fail "keldra-setup is not /usr/sbin/keldra-setup on PATH: $(command -v keldra-setup)"
    banner=$(keldra-setup --version 2>&1)
    status=$?
    ((status == 0)) || fail "keldra-setup --version: exit status $status"
    [[ $(head -n 1 <<<"$banner") == "keldra-setup (Keldra Backup Setup/Custom kernel installer) $version build "* ]] ||
        fail "keldra-setup --version does not show the package version $version:"$'\n'"$banner"
    buildd_version=$(keldra-buildd --version 2>&1)
    status=$?
    if ((status != 0)) || [[ $buildd_version != "keldra-buildd "[0-9]* ]]; then
        fail "keldra-buildd --version: exit status $status, '$buildd_version'"
    fi
    for page in keldra-setup keldra-buildd; do
        [[ $(man -w "$page" 2>&1) == /usr/share/man/man8/$page.8* ]] ||
            fail "man -w $page: $(man -w "$page" 2>&1)"
    done
    MANWIDTH=80 man keldra-setup 2>/dev/null | grep -q 'set up the Keldra backup agent' ||
        fail "man keldra-setup does not show the page"
    registered=$(bash -c 'source /usr/share/bash-completion/completions/keldra-setup &&
        complete -p keldra-setup' 2>&1)
    [[ $registered == "complete -F _keldra_setup keldra-setup" ]] ||
        fail "the installed completion does not register: $registered"

    unit=/usr/lib/systemd/system/keldra-buildd.service
    program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    environment=$(sed -n 's/^EnvironmentFile=//p' "$unit")
    [[ $program == /usr/sbin/keldra-buildd && -x $program ]] ||
        fail "the unit starts '$program'"
    [[ $environment == /etc/default/keldra-buildd && -f $environment ]] ||
        fail "the unit's environment file is '$environment'"
    if command -v systemd-analyze >/dev/null; then
        verify=$(systemd-analyze verify "$unit" 2>&1) || fail "systemd-analyze verify:"$'\n'"$verify"
    fi
    # The service reads the certificate the environment file names (the
    # package ships none, so it must say which one it misses).
    (
        # shellcheck source=/dev/null
        source "$environment"
        keldra-buildd --listen 127.0.0.1 --port 0 --cert "$KELDRA_BUILDD_CERT" \
            --client-ca "$KELDRA_BUILDD_CLIENT_CA" --cache-dir "$ns/cache" --work-dir "$ns/work" \
            >"$ns/buildd.log" 2>&1
        echo $? >"$ns/buildd.status"
    )
    if [[ $(cat "$ns/buildd.status") != 1 ]] ||
        ! grep -qF "cannot read the certificate file /etc/keldra-buildd/service.pem" "$ns/buildd.log"; then
        fail "keldra-buildd with the environment file's settings and no certificate:"$'\n'"$(cat "$ns/buildd.log")"
    fi

    # Remove: every file goes except the environment file, a conffile.
    shipped=$(for deb in "$setup_deb" "$buildd_deb"; do
        dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }'
    done)
    if ! dpkg -r keldra-setup keldra-buildd >"$ns/remove.log" 2>&1; then
        fail "dpkg -r failed:"$'\n'"$(cat "$ns/remove.log")"
    fi
    [[ $(status_of keldra-setup) == *not-installed || -z $(status_of keldra-setup) ]] ||
        fail "keldra-setup: status '$(status_of keldra-setup)' after dpkg -r"
    [[ $(status_of keldra-buildd) == "deinstall ok config-files" ]] ||
        fail "keldra-buildd: status '$(status_of keldra-buildd)' after dpkg -r"
    while read -r path; do
        if [[ $path == /etc/default/keldra-buildd ]]; then
            [[ -f $path ]] || fail "dpkg -r removed the conffile $path"
        elif [[ -e $path ]]; then
            fail "dpkg -r left $path"
        fi
    done <<<"$shipped"
    for dir in /usr/share/keldra-buildd /usr/share/doc/keldra-setup; do
        [[ ! -e $dir ]] || fail "dpkg -r left $dir"
    done

    # Purge: the conffile goes, and dpkg's database is as it was.
    if ! dpkg -P keldra-buildd >"$ns/purge.log" 2>&1; then
        fail "dpkg -P failed:"$'\n'"$(cat "$ns/purge.log")"
    fi
    [[ ! -e /etc/default/keldra-buildd ]] || fail "dpkg -P left /etc/default/keldra-buildd"
    dpkg -P keldra-setup >/dev/null 2>&1
    packages >"$ns/packages.after"
    cmp -s "$ns/packages.before" "$ns/packages.after" ||
        fail "dpkg's package list changed:"$'\n'"$(diff "$ns/packages.before" "$ns/packages.after")"
    leftovers=$(compgen -G '/var/lib/dpkg/info/keldra-*')
    [[ -z $leftovers ]] || fail "dpkg's database keeps: $leftovers"
    exit $((failures > 0))
fi

# ---- On the host ----
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
mode=${1:-}
source_path=${2:-}
scratch_parent=${3:-}
if [[ ($mode != --package && $mode != --debs) || -z $source_path || -z $scratch_parent ]]; then
    echo "usage: $0 --package <build dir> | --debs <dir>  <scratch parent dir>" >&2
    exit 2
fi
if ((EUID != 0)); then
    echo "FAIL: needs root (dpkg runs in private namespaces)"
    exit 1
fi
scratch=$(mktemp -d "$scratch_parent/deb.XXXXXX") || exit 1
scratch=$(cd "$scratch" && pwd)

if [[ $mode == --package ]]; then
    debs=$scratch/packages
    if ! (cd "$source_path" && cpack --config CPackConfig.cmake -G DEB -B "$debs") \
        >"$scratch/cpack.log" 2>&1; then
        echo "FAIL: cpack failed:"
        cat "$scratch/cpack.log"
        echo "scratch directory kept: $scratch"
        exit 1
    fi
else
    debs=$source_path
fi
setup_deb=$(compgen -G "$debs/keldra-setup_*.deb")
buildd_deb=$(compgen -G "$debs/keldra-buildd_*.deb")
if [[ ! -f $setup_deb || ! -f $buildd_deb ]]; then
    echo "FAIL: $debs does not hold one keldra-setup and one keldra-buildd package"
    ls -l "$debs"
    exit 1
fi
setup_deb=$(realpath "$setup_deb")
buildd_deb=$(realpath "$buildd_deb")

# The control data.
depends=$(dpkg-deb -f "$setup_deb" Depends)
for name in libssl3 libc-ares2 net-tools kmod tar gzip; do
    [[ ", $depends," =~ ,\ ${name}[\ ,] ]] || fail "keldra-setup does not depend on $name: $depends"
done
depends=$(dpkg-deb -f "$buildd_deb" Depends)
for name in libssl3 libc-ares2 libarchive13 bubblewrap make gcc; do
    [[ ", $depends," =~ ,\ ${name}[\ ,] ]] || fail "keldra-buildd does not depend on $name: $depends"
done
mkdir -p "$scratch/control"
dpkg-deb -e "$buildd_deb" "$scratch/control"
[[ $(cat "$scratch/control/conffiles" 2>/dev/null) == /etc/default/keldra-buildd ]] ||
    fail "keldra-buildd's conffiles: $(cat "$scratch/control/conffiles" 2>&1)"
for script in postinst prerm postrm; do
    if [[ ! -x $scratch/control/$script ]]; then
        fail "keldra-buildd has no executable $script"
    elif ! lint=$(shellcheck -s sh "$scratch/control/$script" 2>&1); then
        fail "shellcheck $script: $lint"
    fi
done

# The host as it is before.
host_state() {
    cat /var/lib/dpkg/status
    ls -la --time-style=full-iso /usr/sbin /etc/default /usr/lib/systemd/system /var/lib/dpkg/info
}
host_state >"$scratch/host.before" 2>&1

unshare --mount --net --pid --fork --mount-proc --propagation private \
    bash "$here/deb_test.sh" --inside "$scratch" "$setup_deb" "$buildd_deb"
status=$?
((status == 0)) || fail "in the namespace (exit status $status)"

host_state >"$scratch/host.after" 2>&1
if ! cmp -s "$scratch/host.before" "$scratch/host.after"; then
    fail "the host changed:"$'\n'"$(diff "$scratch/host.before" "$scratch/host.after" | head -n 40)"
fi
for path in /usr/sbin/keldra-setup /usr/sbin/keldra-buildd /etc/default/keldra-buildd; do
    if [[ -e $path ]] && ! grep -q " ${path##*/}\$" "$scratch/host.before"; then
        fail "the host has $path now"
    fi
done

if ((failures > 0)); then
    echo "$failures failure(s); scratch directory kept: $scratch"
    exit 1
fi
rm -rf "$scratch"
echo "deb: ok"
