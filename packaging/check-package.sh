#!/usr/bin/env bash
# Builds the Debian packages of a configured and built tree with CPack and checks what they would
# install. The service package: the programs for the package's architecture, the systemd unit
# and its settings (started only where the board's devices are), the operator documentation,
# and maintainer scripts that leave the unit disabled and stay quiet where systemd is absent.
# The boardctl package: the program for the same architecture, which runs and reports the
# package's version, its manual page, its bash completion, its documentation and the Wireshark
# dissector. The Python client and its console: modules in Debian's Python path that import,
# and the console's program with its manual page. Every package: the one version of the file
# VERSION, a copyright file and a changelog, and no error from lintian. Then installs the tree
# below a private prefix with cmake --install.
# Usage: packaging/check-package.sh BUILD_DIR ARCHITECTURE [EMULATOR...]
set -euo pipefail

build_dir=$(realpath "$1")
architecture=$2
shift 2
emulator=("$@")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

passed=0
failed=0
check() {
    local what=$1
    shift
    if "$@" >"$work/check.log" 2>&1; then
        passed=$((passed + 1))
    else
        failed=$((failed + 1))
        echo "FAILED: $what"
        sed 's/^/    /' "$work/check.log"
    fi
}

(cd "$build_dir" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || {
    cat "$work/cpack.log"
    echo "cpack failed"
    exit 1
}
packages=("$work"/out/*.deb)
names=(board-control boardctl python3-board-client board-console)
for name in "${names[@]}"; do
    if ! compgen -G "$work/out/${name}_*.deb" >/dev/null; then
        echo "expected the packages ${names[*]} in $work/out, found: ${packages[*]}"
        exit 1
    fi
done
deb=$(echo "$work"/out/board-control_*.deb)
client_deb=$(echo "$work"/out/boardctl_*.deb)
python_deb=$(echo "$work"/out/python3-board-client_*.deb)
console_deb=$(echo "$work"/out/board-console_*.deb)
echo "packages: $(basename -a "${packages[@]}" | tr '\n' ' ')"

field() { dpkg-deb -f "$deb" "$1"; }
equals() { [ "$1" = "$2" ] || { echo "'$1' is not '$2'"; return 1; }; }
contains() { grep -qxF -- "$2" "$1" || { echo "no line '$2' in $1:"; cat "$1"; return 1; }; }

dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/files"
mkdir "$work/root" "$work/control"
dpkg-deb -x "$deb" "$work/root"
dpkg-deb -e "$deb" "$work/control"

check "package name" equals "$(field Package)" board-control
check "architecture" equals "$(field Architecture)" "$architecture"
check "depends on the C library" sh -c "dpkg-deb -f '$deb' Depends | grep -q 'libc6'"

unit=/usr/lib/systemd/system/board-control.service
for path in /usr/libexec/board-control/server /usr/libexec/board-control/server-sim "$unit" \
    /usr/share/doc/board-control/operations.md /usr/share/doc/board-control/README.md \
    /usr/share/doc/board-control/protocol.md; do
    check "$path in the package" contains "$work/files" "$path"
done
check "nothing outside /usr" sh -c "! grep -v '^/usr' '$work/files' | grep -vx '/'"

elf_is() {
    local expected=$1 program=$2
    local description
    description=$(file -b "$program")
    case "$expected" in
        armhf) [[ $description == "ELF 32-bit LSB"*"ARM, EABI5"* ]] ;;
        amd64) [[ $description == "ELF 64-bit LSB"*"x86-64"* ]] ;;
        *) true ;;
    esac || { echo "$program: $description"; return 1; }
}
check "server built for $architecture" elf_is "$architecture" "$work/root/usr/libexec/board-control/server"
check "server-sim built for $architecture" elf_is "$architecture" "$work/root/usr/libexec/board-control/server-sim"
reported_version() {
    "${emulator[@]}" "$work/root/usr/libexec/board-control/server" -V | sed -n 's/^server //p' |
        tr '-' '~'
}
check "packaged server runs and reports the package's version" \
    equals "$(reported_version)" "$(field Version)"
check "programs are stripped" sh -c "! file -b '$work/root/usr/libexec/board-control/server' | grep -q 'not stripped'"

unit_file=$work/root$unit
for line in Type=notify ExecStart=/usr/libexec/board-control/server Restart=always \
    After=network-online.target Wants=network-online.target Environment=NO_COLOR=1 \
    LimitNOFILE=65536 ConditionPathExists=/dev/mem ConditionPathExists=/dev/gpiochip0 \
    WantedBy=multi-user.target; do
    check "unit: $line" contains "$unit_file" "$line"
done

for script in postinst prerm postrm; do
    check "$script is an executable shell script" sh -c "[ -x '$work/control/$script' ] && sh -n '$work/control/$script'"
done

# The maintainer scripts against stand-ins for the systemd helpers, which record their calls.
stubs=$work/stubs
mkdir "$stubs"
for helper in deb-systemd-helper deb-systemd-invoke systemctl; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$helper" "$work" >"$stubs/$helper"
    chmod +x "$stubs/$helper"
done
# A lab PC that installs the packages for the clients gets no /dev/mem service running.
check "postinst neither enables nor starts the unit on a first installation" sh -c "
    PATH='$stubs:/usr/bin:/bin' '$work/control/postinst' configure &&
    grep -qxF 'deb-systemd-helper update-state board-control.service' '$work/calls' &&
    ! grep -E 'helper enable|invoke (start|restart)|systemctl (enable|start)' '$work/calls'"
rm -f "$work/calls"
check "postinst restarts the service on an upgrade only where it runs" sh -c "
    PATH='$stubs:/usr/bin:/bin' '$work/control/postinst' configure 0.4.0 &&
    ! grep -q 'helper enable' '$work/calls'"
rm -f "$work/calls"
check "postrm forgets the unit on purge" sh -c "
    PATH='$stubs:/usr/bin:/bin' '$work/control/postrm' purge &&
    grep -qxF 'deb-systemd-helper purge board-control.service' '$work/calls'"
# Without systemd's helpers (a container, a system without systemd) the scripts succeed alone.
mkdir "$work/bare"
for tool in sh dash; do ln -s "$(command -v $tool)" "$work/bare/$tool"; done
for call in "postinst configure" "prerm remove" "postrm remove" "postrm purge"; do
    read -r script argument <<<"$call"
    check "$script $argument succeeds without the systemd helpers" \
        env PATH="$work/bare" "$work/control/$script" "$argument"
done

# The boardctl package, for the hosts that drive the board.
client_field() { dpkg-deb -f "$client_deb" "$1"; }
dpkg-deb -c "$client_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/client-files"
mkdir "$work/client-root"
dpkg-deb -x "$client_deb" "$work/client-root"
check "client package name" equals "$(client_field Package)" boardctl
check "client architecture" equals "$(client_field Architecture)" "$architecture"
check "client version is the service's" equals "$(client_field Version)" "$(field Version)"
check "client depends on the C library" sh -c "dpkg-deb -f '$client_deb' Depends | grep -q 'libc6'"
client_program=$work/client-root/usr/bin/boardctl
man_page=/usr/share/man/man1/boardctl.1.gz
completion=/usr/share/bash-completion/completions/boardctl
dissector=/usr/share/boardctl/wireshark/board_control.lua
for path in /usr/bin/boardctl "$man_page" "$completion" /usr/share/doc/boardctl/boardctl.md \
    "$dissector"; do
    check "$path in the client package" contains "$work/client-files" "$path"
done
check "client: nothing outside /usr" sh -c "! grep -v '^/usr' '$work/client-files' | grep -vx '/'"
check "no file in both packages" bash -c "
    ! comm -12 <(grep -v '/$' '$work/files' | sort) <(grep -v '/$' '$work/client-files' | sort) |
    grep ."
check "boardctl built for $architecture" elf_is "$architecture" "$client_program"
check "boardctl is stripped" sh -c "! file -b '$client_program' | grep -q 'not stripped'"
client_version() {
    "${emulator[@]}" "$client_program" --version | sed -n 's/^boardctl //p' | tr '-' '~'
}
check "packaged boardctl runs and reports the package's version" \
    equals "$(client_version)" "$(client_field Version)"
manual=$work/client-root$man_page
check "man page is gzip-compressed roff of section 1" sh -c "
    gzip -t '$manual' && gzip -dc '$manual' | grep -q '^\\.TH BOARDCTL 1 '"
check "man page lists the capture command" sh -c "gzip -dc '$manual' | grep -q 'capture'"
if command -v groff >/dev/null 2>&1; then
    check "man page renders without warnings" sh -c "
        report=\$(gzip -dc '$manual' | groff -man -ww -z -Tutf8 2>&1) && [ -z \"\$report\" ] ||
        { echo \"\$report\"; exit 1; }"
else
    echo "skipped: rendering the man page (groff is not installed)"
fi
# The completion script in bash: what it offers for a command, an option and an option's value.
completes() {
    local expected=$1
    shift
    local offered
    offered=$(bash -c '. "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _boardctl
        printf "%s\n" "${COMPREPLY[@]}"' completion "$work/client-root$completion" "$@") &&
        grep -qxF -- "$expected" <<<"$offered" || { echo "offered: $offered"; return 1; }
}
check "completion script is valid bash" bash -n "$work/client-root$completion"
check "completion registers for boardctl" bash -c \
    ". '$work/client-root$completion' && complete -p boardctl | grep -q _boardctl"
check "completion offers commands" completes capture boardctl cap
check "completion offers a command's options" completes --stimulus-file boardctl capture --stim
check "completion offers an option's values" completes raw boardctl capture --format ""

# The packaged dissector loads in tshark (where tshark is installed) and registers its fields.
if command -v tshark >/dev/null 2>&1; then
    check "tshark loads the packaged dissector" sh -c "
        tshark -G fields -X lua_script:'$work/client-root$dissector' 2>/dev/null | cut -f3 |
        grep -qx board.command"
else
    echo "skipped: loading the dissector in tshark (tshark is not installed)"
fi

# The Python client and its console, for every architecture, into Debian's Python path.
python_field() { dpkg-deb -f "$python_deb" "$1"; }
console_field() { dpkg-deb -f "$console_deb" "$1"; }
dpkg-deb -c "$python_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/python-files"
dpkg-deb -c "$console_deb" | awk '{print $6}' | sed 's|^\./|/|' >"$work/console-files"
mkdir "$work/python-root"
dpkg-deb -x "$python_deb" "$work/python-root"
dpkg-deb -x "$console_deb" "$work/python-root"
check "Python packages are for every architecture" \
    equals "$(python_field Architecture) $(console_field Architecture)" "all all"
check "Python client depends on Debian's Python, numpy and tqdm" sh -c "
    dpkg-deb -f '$python_deb' Depends | grep -q 'python3:any' &&
    dpkg-deb -f '$python_deb' Depends | grep -q 'python3-numpy' &&
    dpkg-deb -f '$python_deb' Depends | grep -q 'python3-tqdm'"
check "Python client recommends zarr, dask and distributed for fleets and Zarr stores" \
    equals "$(python_field Recommends)" "python3-zarr, python3-dask, python3-distributed"
check "console depends on the client of its version and on aiohttp" sh -c "
    dpkg-deb -f '$console_deb' Depends | grep -qF 'python3-board-client (= $(field Version))' &&
    dpkg-deb -f '$console_deb' Depends | grep -q 'python3-aiohttp'"
site=/usr/lib/python3/dist-packages
for path in "$site/board_client/__init__.py" "$site/board_client/campaign.py"; do
    check "$path in python3-board-client" contains "$work/python-files" "$path"
done
console_manual=/usr/share/man/man1/board-console.1.gz
for path in "$site/board_client/console/app.py" "$site/board_client/console/static/console.js" \
    /usr/bin/board-console "$console_manual"; do
    check "$path in board-console" contains "$work/console-files" "$path"
done
console_page=$work/python-root$console_manual
check "console man page is gzip-compressed roff of section 1" sh -c "
    gzip -t '$console_page' && gzip -dc '$console_page' | grep -q '^\\.TH BOARD\\\\-CONSOLE 1 '"
check "console man page lists the options" sh -c "
    gzip -dc '$console_page' | grep -qF '\\fB\\-\\-listen\\fR \\fIHOST:PORT\\fR'"
if command -v groff >/dev/null 2>&1; then
    check "console man page renders without warnings" sh -c "
        report=\$(gzip -dc '$console_page' | groff -man -ww -z -Tutf8 2>&1) &&
        [ -z \"\$report\" ] || { echo \"\$report\"; exit 1; }"
else
    echo "skipped: rendering the console's man page (groff is not installed)"
fi
check "the console is in its own package only" sh -c "! grep -q '/console/' '$work/python-files'"
check "no byte-compiled files in the Python packages" sh -c "
    ! grep -qE '__pycache__|\.pyc$' '$work/python-files' '$work/console-files'"
python_probe() {
    env -i PATH=/usr/bin:/bin PYTHONPATH="$work/python-root$site" PYTHONDONTWRITEBYTECODE=1 \
        /usr/bin/python3 "$@"
}
python_version=$(field Version | sed 's/~alpha\./a/; s/~beta\./b/; s/~rc\./rc/')
reported=$(python_probe -c '
import importlib.metadata, board_client
from board_client import Board, load_campaign
print(board_client.__version__, importlib.metadata.version("board-client"))' 2>&1 || true)
check "the packaged client imports with Debian's Python, at the packages' version" \
    equals "$reported" "$python_version $python_version"
if python_probe -c 'import aiohttp' 2>/dev/null; then
    check "the packaged console program runs" sh -c "
        env -i PATH=/usr/bin:/bin PYTHONPATH='$work/python-root$site' PYTHONDONTWRITEBYTECODE=1 \
            /usr/bin/python3 '$work/python-root/usr/bin/board-console' --help | grep -q -- --board"
else
    echo "skipped: running the packaged console (python3-aiohttp is not installed)"
fi

# Every package: the one version, a copyright file and a changelog, and lintian's approval.
version_file=$(head -n1 "$(dirname "$0")/../VERSION" | tr '-' '~')
for package in "${packages[@]}"; do
    name=$(dpkg-deb -f "$package" Package)
    dpkg-deb -c "$package" | awk '{print $6}' | sed 's|^\./|/|' >"$work/$name-contents"
    check "$name has the version of the file VERSION" \
        equals "$(dpkg-deb -f "$package" Version)" "$version_file"
    check "$name has a copyright file" contains "$work/$name-contents" "/usr/share/doc/$name/copyright"
    check "$name has a changelog" contains "$work/$name-contents" "/usr/share/doc/$name/changelog.gz"
done
if command -v lintian >/dev/null 2>&1; then
    for package in "${packages[@]}"; do
        name=$(dpkg-deb -f "$package" Package)
        check "lintian reports no error on $name" sh -c "
            report=\$(lintian --fail-on error --tag-display-limit 0 '$package' 2>&1) ||
            { echo \"\$report\"; exit 1; }
            printf '%s\n' \"\$report\" | grep -v '^N:' | sed 's/^/    lintian: /' >&2 || true"
    done
else
    check "lintian is installed (scripts/setup.sh installs it)" false
fi

# cmake --install below another prefix: everything lands there, and the unit names it.
prefix=$work/prefix
cmake --install "$build_dir" --prefix "$prefix" >"$work/install.log" 2>&1 || cat "$work/install.log"
for path in libexec/board-control/server libexec/board-control/server-sim \
    lib/systemd/system/board-control.service share/doc/board-control/operations.md \
    bin/boardctl share/man/man1/boardctl.1.gz share/bash-completion/completions/boardctl \
    share/doc/boardctl/boardctl.md share/boardctl/wireshark/board_control.lua; do
    check "cmake --install puts $path under the prefix" test -f "$prefix/$path"
done
check "installed unit starts the installed server" \
    contains "$prefix/lib/systemd/system/board-control.service" \
    "ExecStart=$prefix/libexec/board-control/server"
# systemd's own reading of the unit (where systemd is installed): it reports unknown keys and
# values it cannot parse, and a missing program, on standard error.
verify_unit() {
    local report
    report=$(systemd-analyze verify "$1" 2>&1) && [ -z "$report" ] || { echo "$report"; return 1; }
}
if command -v systemd-analyze >/dev/null 2>&1; then
    check "systemd-analyze verify accepts the unit" \
        verify_unit "$prefix/lib/systemd/system/board-control.service"
else
    echo "skipped: systemd-analyze verify (systemd is not installed)"
fi

echo "package checks: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
