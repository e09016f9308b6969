#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Drives the bash completion of vok the way bash does on TAB: fills
# COMP_WORDS/COMP_CWORD/COMP_LINE, calls the function, reads COMPREPLY.
# Usage: completion_test.sh <completion script> [<vok binary>]
set -u
script=$1
vok=${2-}
bash_completion=/usr/share/bash-completion/bash_completion
if [[ ! -r $bash_completion ]]; then
    echo "bash-completion is not installed ($bash_completion)" >&2
    exit 1
fi
# shellcheck disable=SC1090
source "$bash_completion"
# shellcheck disable=SC1090
source "$script"
# compopt only works inside a real completion; its effect is not checked here.
compopt() { :; }

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0

# Words as bash splits them: "=" is a word of its own, the last word is the
# one being completed.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE=""
    local w prev=""
    for w in "$@"; do
        if [[ -z $COMP_LINE || $w == "=" || $prev == "=" ]]; then
            COMP_LINE+=$w
        else
            COMP_LINE+=" $w"
        fi
        prev=$w
    done
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _vok vok "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | sort | tr '\n' ' ' | sed 's/ $//'
}

check() {
    local want=$1
    shift
    local got
    got=$(complete_words "$@")
    if [[ $got != "$want" ]]; then
        echo "FAIL: $* -> [$got], want [$want]"
        failures=$((failures + 1))
    fi
}

# A device tree of our own, so the result does not depend on the machine.
dev=$tmp/dev
mkdir -p "$dev/serial/by-id"
touch "$dev/ttyUSB0" "$dev/ttyACM3" "$dev/ttyS1" "$dev/null" "$dev/tty5"
ln -s ../../ttyUSB0 "$dev/serial/by-id/usb-Acme_Board_42-if00"
export _VOK_DEV_ROOT=$dev
devices="$dev/serial/by-id/usb-Acme_Board_42-if00 $dev/ttyACM3 $dev/ttyS1 $dev/ttyUSB0"

export HOME=$tmp/home
unset XDG_CONFIG_HOME
mkdir -p "$HOME/.config/vok"
cat >"$HOME/.config/vok/vokrc" <<'EOF'
timestamp = iso8601
[board]
pattern = board
[usb]
pattern = usb([0-9]+)
[lab]
  pattern=lab-2 ; the bench in room 2
[dotted]
pattern = bench.serial
[either]
pattern = a|b
[anchored]
pattern = ^exact$
EOF
# Lower in the search order: must not be read while the file above exists.
echo "pattern = shadowed" >"$HOME/.vokrc"

# Options and their fixed values.
check "--flow" vok --fl
check "--list-devices --local-echo --log --log=" vok --l
check "--no-autoconnect" vok --no
check "hard none soft" vok --flow ""
check "soft" vok -f s
check "even none odd" vok --parity ""
check "odd" vok -p o
check "5 6 7 8" vok --databits ""
check "1 2" vok -s ""
check "1 2" vok --stopbits ""
check "24hour-start iso8601" vok --timestamp = ""
check "24hour-start" vok --timestamp = 24hour-
check "-t24hour-start" vok -t24
check "" vok --output-delay ""
# Mapping flags, completed after the last comma, used ones not offered again.
check "ICRNL IGNCR INLCR INLCRNL OCRNL ODELBS ONLCRNL" vok --map ""
check "INLCR INLCRNL" vok -m INL
check "INLCR,IGNCR" vok --map INLCR,IG
check "INLCR,ONLCRNL,ICRNL INLCR,ONLCRNL,IGNCR INLCR,ONLCRNL,INLCRNL INLCR,ONLCRNL,OCRNL INLCR,ONLCRNL,ODELBS" \
    vok --map INLCR,ONLCRNL,
check "" vok --map INLCR,XX
# Devices and exact profile names, in the user's file.
check "$devices board lab-2" vok ""
check "board" vok -b 9600 b
check "$dev/ttyACM3 $dev/ttyS1 $dev/ttyUSB0" vok "$dev/tty"
check "$dev/serial/by-id/usb-Acme_Board_42-if00" vok -t "$dev/serial/by-id/"
# The values of options are no device; a device or a profile given, or the
# listing asked for, leaves nothing to offer, since vok refuses a second one.
check "$devices board lab-2" vok -b 9600 --map INLCR,OCRNL -n ""
check "" vok "$dev/ttyUSB0" ""
check "" vok board -b 9600 ""
check "" vok -e "$dev/ttyUSB0" -n ""
check "" vok -L ""
check "" vok --list-devices ""

# The search order: $XDG_CONFIG_HOME first, ~/.vokrc last.
export XDG_CONFIG_HOME=$tmp/xdg
mkdir -p "$XDG_CONFIG_HOME/vok"
echo "[x]
pattern = xdg-board" >"$XDG_CONFIG_HOME/vok/vokrc"
check "$devices xdg-board" vok ""
rm -r "$HOME/.config"
rm "$XDG_CONFIG_HOME/vok/vokrc"
check "$devices shadowed" vok ""
rm "$HOME/.vokrc"
check "$devices" vok ""

# Every long option the program lists in its usage is offered.
if [[ -n $vok ]]; then
    offered=" $(complete_words vok --) "
    for option in $("$vok" --help </dev/null | grep -o -E -- '--[a-z][a-z-]*' | sort -u); do
        if [[ $offered != *" $option "* ]]; then
            echo "FAIL: $option from $vok --help is not completed"
            failures=$((failures + 1))
        fi
    done
fi

if [[ $failures -ne 0 ]]; then
    echo "$failures completion case(s) failed"
    exit 1
fi
echo "all completion cases passed"
