#!/bin/bash
# The man pages render without a warning and describe every option the
# programs accept.
#   man_pages_test.sh <source dir>
set -u
src=$1
failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

# The long option names of a getopt_long table in a C++ source file.
long_options() {
    sed -n 's/^ *{"\([a-z][a-z0-9-]*\)", *\(no\|required\|optional\)_argument.*/\1/p' "$1"
}

# page, source file of the program's option table
cases=(
    "doc/keldra-setup.8 src/cli/option_parser.cpp"
    "doc/keldra-buildd.8 service/main.cpp"
)
for case in "${cases[@]}"; do
    read -r page table <<<"$case"
    warnings=$(MANWIDTH=80 LC_ALL=C.UTF-8 man --warnings -l "$src/$page" 2>&1 >/dev/null)
    status=$?
    if ((status != 0)) || [[ -n $warnings ]]; then
        fail "$page: man exit status $status, warnings:"$'\n'"$warnings"
    fi
    mapfile -t names < <(long_options "$src/$table")
    if ((${#names[@]} < 10)); then
        fail "$table: cannot read its option table (found ${#names[@]} options)"
    fi
    # The page spells options with escaped hyphens: \-\-name.
    for name in "${names[@]}"; do
        escaped='\-\-'${name//-/\\-}
        if ! grep -qF -- "$escaped" "$src/$page"; then
            fail "$page does not describe --$name"
        fi
    done
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
        if ! grep -qx "\.SH \"\?$section\"\?" "$src/$page"; then
            fail "$page has no $section section"
        fi
    done
done

# The tool's page names every settings file and trust file the tool opens
# below its base directory.
for relative in conf/agent_config conf/web.properties conf/adminreset.properties \
    conf/server.conf conf/server.allow conf/buildservice-ca.pem conf/buildservice-client.pem \
    conf/.port_set conf/.user_set; do
    constant=$(grep -rhoF "\"$relative\"" "$src/src" | head -n 1)
    if [[ -z $constant ]]; then
        fail "the sources no longer name $relative"
    fi
    if ! grep -qF -- "${relative//-/\\-}" "$src/doc/keldra-setup.8"; then
        fail "keldra-setup.8 does not name $relative"
    fi
done

if ((failures > 0)); then
    echo "$failures failure(s)"
    exit 1
fi
echo "man pages: ok"
