# Bash completion for keldra-setup(8).
#
# Completes every long option, the values of --module-type and
# --agent-debug, directories for --dest, --kernel-dir and --dev-test-paths,
# file names for --tarball-only, and the installed key names for
# --remove-key. It only reads: the key names come from the key directory
# conf/server.allow under the base directory (/usr/sbin/keldra, or the
# --dev-test-paths value already on the line); nothing is run.

_keldra_setup_options='--help --version --arch --no-scripts --silent --binary-only
    --user --pass --dev-test-paths --defaults --get-module --get-https-port --force
    --get-http-port --tarball-only --custom-version --module-type --http-port
    --https-port --dest --debug --kernel-dir --test-connection --no-binary --beta
    --header-only --agent-port --agent-debug --get-key --remove-key --list-keys
    --stdin-key --key-filename --host --agent-bind-addr --get-agent-bind-addr
    --experimental --set-max-mem'

# Offers each of the words after the first argument that starts with the
# text being completed ($1), quoted for the command line.
_keldra_setup_offer() {
    local prefix=$1 word quoted
    shift
    for word in "$@"; do
        if [[ $word == "$prefix"* ]]; then
            printf -v quoted '%q' "$word"
            COMPREPLY+=("$quoted")
        fi
    done
}

# The base directory the command line selects.
_keldra_setup_base_dir() {
    local base=/usr/sbin/keldra i
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} == --dev-test-paths ]]; then
            if [[ ${COMP_WORDS[i + 1]} == = ]]; then
                ((i + 2 < COMP_CWORD)) && base=${COMP_WORDS[i + 2]}
            elif ((i + 1 < COMP_CWORD)); then
                base=${COMP_WORDS[i + 1]}
            fi
        fi
    done
    printf '%s\n' "${base/#\~/$HOME}"
}

# The installed key names: the regular files of the key directory, as
# keldra-setup --list-keys shows them (symbolic links and the temporary
# files of a key being written, ".keldra-" and six letters or digits, are
# never keys).
_keldra_setup_key_names() {
    local dir path name
    dir="$(_keldra_setup_base_dir)/conf/server.allow"
    [[ -d $dir && -r $dir ]] || return 0
    for path in "$dir"/* "$dir"/.[!.]* "$dir"/..?*; do
        name=${path##*/}
        if [[ -f $path && ! -L $path && ! $name =~ ^\.keldra-[A-Za-z0-9]{6}$ ]]; then
            printf '%s\n' "$name"
        fi
    done
}

_keldra_setup() {
    local cur=${COMP_WORDS[COMP_CWORD]} prev=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    COMPREPLY=()

    # "--option=value": bash makes "=" a word of its own.
    if [[ $cur == = ]]; then
        cur=
    elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then
        prev=${COMP_WORDS[COMP_CWORD - 2]}
    fi

    case $prev in
    --module-type)
        _keldra_setup_offer "$cur" backupdriver lumo
        return 0
        ;;
    --agent-debug)
        _keldra_setup_offer "$cur" true false TRUE FALSE
        return 0
        ;;
    --dest | --kernel-dir | --dev-test-paths)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return 0
        ;;
    --tarball-only | -l)
        compopt -o filenames 2>/dev/null
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return 0
        ;;
    --remove-key)
        local names
        mapfile -t names < <(_keldra_setup_key_names)
        _keldra_setup_offer "$cur" "${names[@]}"
        return 0
        ;;
    --host)
        mapfile -t COMPREPLY < <(compgen -A hostname -- "$cur")
        return 0
        ;;
    --arch | -a | --user | -u | --pass | -p | --custom-version | '-$' | --http-port | -c | \
        --https-port | -z | --agent-port | --get-key | --key-filename | --agent-bind-addr | \
        --set-max-mem | -m)
        # A value nobody can guess: offer nothing rather than options.
        return 0
        ;;
    esac

    if [[ $cur == -* || -z $cur ]]; then
        # shellcheck disable=SC2086 # the option list is split on purpose
        _keldra_setup_offer "$cur" $_keldra_setup_options
    fi
    return 0
}

complete -F _keldra_setup keldra-setup
