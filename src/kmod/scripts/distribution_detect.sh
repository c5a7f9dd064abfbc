#!/bin/sh
# Names the Linux distribution of this host for keldra-setup, one word a
# line: "<word> detected" for each of the words Fedora, CentOS, Red and Hat
# found in /etc/redhat-release, otherwise "debian", "arch" or "suse" after
# the first release file found. Prints nothing on other systems.
if [ -e /etc/redhat-release ]; then
    for i in Fedora CentOS Red Hat; do
        if /bin/grep -q "$i" /etc/redhat-release; then
            echo "$i detected"
        fi
    done
elif [ -e /etc/debian_version ]; then
    echo "debian"
elif [ -e /etc/arch-release ]; then
    echo "arch"
elif [ -e /etc/SuSE-release ]; then
    echo "suse"
fi
exit 0
