#!/bin/bash
# Sources the bash completion of keldra-setup and checks what it offers for a
# table of command lines. PATH is emptied while it completes: the completion
# must get by with bash's builtins, running no program.
#   completion_test.sh <source dir> <scratch parent dir>
set -u
src=$1
scratch=$(mktemp -d "$2/completion.XXXXXX") || exit 1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# shellcheck source=/dev/null
source "$src/completion/keldra-setup.bash" || exit 1

# A base directory with keys, and files and directories to complete.
base=$scratch/base
mkdir -p "$base/conf/server.allow/not-a-key.d" "$scratch/files/dir-a" "$scratch/files/dir-b"
printf 'key\n' >"$base/conf/server.allow/backup1.example.com"
printf 'key\n' >"$base/conf/server.allow/backup2.example.com"
printf 'key\n' >"$base/conf/server.allow/site key"
printf 'key\n' >"$base/conf/server.allow/.hidden-key"
ln -s backup1.example.com "$base/conf/server.allow/link-to-key"
printf 'half\n' >"$base/conf/server.allow/.keldra-a1B2c3"
printf 'key\n' >"$base/conf/server.allow/.keldra-key"
touch "$scratch/files/file-a.tar.gz"
before=$(ls -la --time-style=full-iso "$base/conf/server.allow" "$scratch/files")

# Completes the words (the last one is the word being completed) and prints
# the offers sorted, one a line, with the "=" split that bash does.
complete_line() {
    local line="keldra-setup $*"
    COMP_LINE=$line
    COMP_POINT=${#line}
    # Splits like readline: blanks, and "=" as a word of its own.
    local spaced=${line//=/ = }
    read -r -a COMP_WORDS <<<"$spaced"
    [[ $line == *' ' ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    local saved_path=$PATH
    # shellcheck disable=SC2123 # no program may run while completing
    PATH=/nonexistent
    _keldra_setup keldra-setup "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    PATH=$saved_path
    if ((${#COMPREPLY[@]} > 0)); then
        printf '%s\n' "${COMPREPLY[@]}" | sort
    fi
}

# expect <command line after the program name> <expected offers, one a line>
expect() {
    local got
    got=$(complete_line "$1")
    if [[ $got != "$2" ]]; then
        fail "completing 'keldra-setup $1'"$'\n'"  expected: ${2//$'\n'/ }"$'\n'"  got:      ${got//$'\n'/ }"
    fi
}

keys=$(printf '%s\n' .hidden-key .keldra-key backup1.example.com backup2.example.com 'site\ key')
cases=(
    "--mod|--module-type"
    "--module-type |backupdriver"$'\n'"lumo"
    "--module-type=l|lumo"
    "--module-type=|backupdriver"$'\n'"lumo"
    "--agent-debug t|true"
    "--agent-debug F|FALSE"
    "--get-module --dest $scratch/files/d|$scratch/files/dir-a"$'\n'"$scratch/files/dir-b"
    "--kernel-dir=$scratch/files/|$scratch/files/dir-a"$'\n'"$scratch/files/dir-b"
    "--tarball-only $scratch/files/f|$scratch/files/file-a.tar.gz"
    "-l $scratch/files/d|$scratch/files/dir-a"$'\n'"$scratch/files/dir-b"
    "--dev-test-paths $base --remove-key |$keys"
    "--dev-test-paths=$base --remove-key back|backup1.example.com"$'\n'"backup2.example.com"
    "--dev-test-paths $base --remove-key site|site\\ key"
    "--dev-test-paths $scratch/no-such-base --remove-key |"
    "--get-key |"
    "--set-max-mem |"
    "--list-keys --get-h|--get-http-port"$'\n'"--get-https-port"
)
for case in "${cases[@]}"; do
    expect "${case%%|*}" "${case#*|}"
done

# Without --dev-test-paths the keys come from the product's base directory.
COMP_WORDS=(keldra-setup --remove-key "")
COMP_CWORD=2
if [[ $(_keldra_setup_base_dir) != /usr/sbin/keldra ]]; then
    fail "the default base directory is $(_keldra_setup_base_dir), not /usr/sbin/keldra"
fi

# "--" offers exactly the long options of the tool's option table.
offered=$(complete_line "--")
table=$(sed -n 's/^ *{"\([a-z][a-z0-9-]*\)", *\(no\|required\)_argument.*/--\1/p' \
    "$src/src/cli/option_parser.cpp" | sort)
if [[ -z $table ]]; then
    fail "cannot read the option table"
elif [[ $offered != "$table" ]]; then
    fail "'--' offers other options than the option table:"$'\n'"$(diff <(echo "$table") <(echo "$offered"))"
fi

# Completing wrote nothing.
after=$(ls -la --time-style=full-iso "$base/conf/server.allow" "$scratch/files")
if [[ $before != "$after" ]]; then
    fail "completing changed the directories it read"
fi

# The script itself passes shellcheck.
if ! lint=$(shellcheck -s bash "$src/completion/keldra-setup.bash" 2>&1); then
    fail "shellcheck: $lint"
fi

# Registered for the program.
if [[ $(complete -p keldra-setup 2>&1) != "complete -F _keldra_setup keldra-setup" ]]; then
    fail "not registered: $(complete -p keldra-setup 2>&1)"
fi

if ((failures > 0)); then
    echo "$failures failure(s); scratch directory kept: $scratch"
    exit 1
fi
rm -rf "$scratch"
echo "completion: ok"
