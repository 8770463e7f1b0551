#!/usr/bin/env bash
# Builds the Debian package from a configured build tree into a temporary directory and
# checks what an administrator gets from it: control fields, contents, file modes, the
# unpacked programs, the manual pages, and (given a private cluster) the packaged SQL.
#
#   check-deb.sh BUILD_DIR SOURCE_DIR VERSION [PGSTATE_FILE]
set -uo pipefail

build=$1 src=$2 version=$3 pgstate=${4:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrolen-deb.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}
expect_eq() { # what expected actual
    [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# --- build -----------------------------------------------------------------------------
if ! cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log" >&2
    echo "FAIL: cpack" >&2
    exit 1
fi
debs=("$work"/out/*.deb)
arch=$(dpkg --print-architecture)
expect_eq "package file" "$work/out/ostrolen_${version}_${arch}.deb" "${debs[*]}"
deb=${debs[0]}
[ -f "$deb" ] || exit 1

# --- control fields ----------------------------------------------------------------------
expect_eq Package ostrolen "$(dpkg-deb -f "$deb" Package)"
expect_eq Version "$version" "$(dpkg-deb -f "$deb" Version)"
expect_eq Architecture "$arch" "$(dpkg-deb -f "$deb" Architecture)"
expect_eq Section admin "$(dpkg-deb -f "$deb" Section)"
[[ "$(dpkg-deb -f "$deb" Maintainer)" =~ ^.+\ \<.+@.+\>$ ]] || fail "Maintainer is not 'name <address>'"
description=$(dpkg-deb -f "$deb" Description)
[ "$(wc -l <<<"$description")" -ge 2 ] || fail "no extended Description: $description"
long=$(awk 'length > 79' <<<"$description")
[ -z "$long" ] || fail "Description lines longer than 79 characters: $long"
# Dependencies: one entry per package, each library found by dpkg-shlibdeps from the
# binaries (with a minimum version), and the client programs the agent runs.
depends=$(dpkg-deb -f "$deb" Depends)
declare -A dep
IFS=',' read -ra entries <<<"$depends"
for e in "${entries[@]}"; do
    e=${e# }
    dep[${e%% *}]=$e
done
for lib in libc6 libstdc++6 libpq5 libssl3 libzip4 libisal2; do
    versioned="^${lib//+/\\+} \\(>= [0-9]"
    [[ "${dep[$lib]:-}" =~ $versioned ]] || fail "Depends lacks a versioned $lib: $depends"
done
[ -n "${dep[postgresql-client]:-}" ] || fail "Depends lacks postgresql-client: $depends"
for d in "${!dep[@]}"; do
    case $d in libc6 | libstdc++6 | libgcc-s1 | libpq5 | libssl3 | libzip4 | libisal2 | postgresql-client) ;;
    *) fail "unexpected dependency $d: $depends" ;;
    esac
done

# --- contents: exactly these files, owned by root, with Debian's modes --------------------
sqlfiles=(10_timetable.sql 20_suite.sql 60_backup.sql)
guides=(operations.md backups.md security.md data-access.md development.md)
expected="-rw-r--r-- root/root ./etc/ostrolen/ostrolen.conf
-rwxr-xr-x root/root ./usr/bin/ostrolen-agent
-rwxr-xr-x root/root ./usr/bin/ostrolen-tool
-rw-r--r-- root/root ./usr/share/doc/ostrolen/README
-rw-r--r-- root/root ./usr/share/doc/ostrolen/copyright
-rw-r--r-- root/root ./usr/share/doc/ostrolen/examples/ostrolen-alerts.yml
-rw-r--r-- root/root ./usr/share/man/man1/ostrolen-agent.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/ostrolen-tool.1.gz"
for f in "${sqlfiles[@]}"; do
    expected+=$'\n'"-rw-r--r-- root/root ./usr/share/ostrolen/sql/$f"
done
for f in "${guides[@]}"; do
    expected+=$'\n'"-rw-r--r-- root/root ./usr/share/doc/ostrolen/$f"
done
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $1, $2, $6}' | sort)
expect_eq contents "$(sort <<<"$expected")" "$actual"
baddirs=$(dpkg-deb -c "$deb" | awk '$1 ~ /^d/ && ($1 != "drwxr-xr-x" || $2 != "root/root")')
[ -z "$baddirs" ] || fail "directories not 0755 root/root: $baddirs"
# The settings example is the administrator's once installed; the default backup directory is
# made private on installation.
expect_eq conffiles "/etc/ostrolen/ostrolen.conf" "$(dpkg-deb -I "$deb" conffiles)"
grep -q 'install -d -m 0700 -o root -g root /var/lib/ostrolen' <<<"$(dpkg-deb -I "$deb" postinst)" ||
    fail "postinst does not create /var/lib/ostrolen with mode 0700"

# --- unpacked ------------------------------------------------------------------------------
root=$work/root
dpkg -x "$deb" "$root" || fail "dpkg -x"
for f in "${sqlfiles[@]}"; do
    cmp -s "$src/sql/$f" "$root/usr/share/ostrolen/sql/$f" || fail "packaged $f differs from sql/$f"
done
cmp -s "$src/README.md" "$root/usr/share/doc/ostrolen/README" || fail "packaged README differs"
for f in "${guides[@]}"; do
    cmp -s "$src/doc/$f" "$root/usr/share/doc/ostrolen/$f" || fail "packaged $f differs from doc/$f"
done
cmp -s "$src/doc/examples/ostrolen-alerts.yml" "$root/usr/share/doc/ostrolen/examples/ostrolen-alerts.yml" ||
    fail "packaged alerting rules differ"
for p in ostrolen-agent ostrolen-tool; do
    file -b "$root/usr/bin/$p" | grep -q 'ELF.*, stripped' || fail "$p is not a stripped ELF program"
done

run() { # expected-status program args... ; leaves stdout in $out, stderr in $err
    local want=$1
    shift
    LC_ALL=C.UTF-8 "$@" >"$work/stdout" 2>"$work/stderr"
    local got=$?
    out=$(cat "$work/stdout") err=$(cat "$work/stderr")
    [ "$got" = "$want" ] || fail "$*: exit status $got, expected $want (stderr: $err)"
}
agent=$root/usr/bin/ostrolen-agent tool=$root/usr/bin/ostrolen-tool

run 0 "$agent" --version
expect_eq "agent --version" "ostrolen-agent $version" "$out"
run 1 "$agent"
expect_eq "agent refusal" "ostrolen-agent nelze samostatně spustit" "$(head -n 1 <<<"$out")"
[[ "$(tail -n 1 <<<"$out")" == *" ExitCode: 1" ]] || fail "agent refusal: last line [$out]"
# --version among the scheduler's switches is not an answer: the task switches decide.
run 1 "$agent" --version -a 1 -b 2
expect_eq "agent --version with switches" "ostrolen-agent nelze samostatně spustit" "$(head -n 1 <<<"$out")"

run 0 "$tool" --version
expect_eq "tool --version" "ostrolen-tool $version" "$out"
run 2 "$tool"
[[ -z "$out" && "$err" == usage:* ]] || fail "tool without arguments: stdout [$out] stderr [$err]"
run 0 "$tool" --help
[[ -z "$err" && "$out" == usage:* && "$out" == *encrypt-field* ]] || fail "tool --help: [$out] [$err]"
run 0 "$agent" --help
[[ "$out" == "usage: ostrolen-agent "* ]] || fail "agent --help: [$out]"
run 0 "$tool" backup inspect --help
[[ "$out" == "usage: ostrolen-tool backup inspect "* ]] || fail "tool backup inspect --help: [$out]"

# The example settings: accepted as they are, and every setting the programs know is in them.
conf=$root/etc/ostrolen/ostrolen.conf
run 0 env OSTROLEN_CONFIG="$conf" "$tool" config
for key in $(grep -o '^OSTROLEN_[A-Z_]*=' <<<"$out" | tr -d =); do
    [ "$key" = OSTROLEN_CONFIG ] || grep -q "^#$key=" "$conf" || fail "ostrolen.conf does not show $key"
done

# --- manual pages ----------------------------------------------------------------------------
for p in ostrolen-agent ostrolen-tool; do
    page=$root/usr/share/man/man1/$p.1.gz
    gzip -t "$page" || fail "$p.1.gz is not gzip"
    # gzip -n: no file name and no time stamp in the header (byte 3 flags, bytes 4-7 time)
    expect_eq "$p.1.gz header" "1f8b0800000000000203" "$(head -c 10 "$page" | od -An -tx1 | tr -d ' \n')"
    for loc in C.UTF-8 C; do
        warnings=$(LC_ALL=$loc MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
        [ -z "$warnings" ] || fail "man -l $p ($loc) warns: $warnings"
    done
    text=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$page" 2>/dev/null)
    [[ "$text" == *"ostrolen $version"* ]] || fail "$p(1) does not show the version $version"
    for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" ENVIRONMENT EXAMPLES "SEE ALSO"; do
        grep -q "^$section\$" <<<"$text" || fail "$p(1) has no section $section"
    done
done
agentpage=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$root/usr/share/man/man1/ostrolen-agent.1.gz" 2>/dev/null)
for f in "${sqlfiles[@]}"; do
    [[ "$agentpage" == *"$f"* ]] || fail "ostrolen-agent(1) does not tell how to load $f"
done

# --- packaged SQL on a server, and the packaged agent against it -------------------------------
if [ -n "$pgstate" ]; then
    set -a
    . "$pgstate"
    set +a
    export PGOPTIONS='-c client_min_messages=warning'
    db=ostrolen_deb_$$
    psql -qAtX -d postgres -c "drop database if exists $db" -c "create database $db" >/dev/null ||
        fail "create database $db"
    # Loaded twice: a new installation, then the same scripts again after an upgrade.
    for round in 1 2; do
        for f in "${sqlfiles[@]}"; do
            psql -qAtX -v ON_ERROR_STOP=1 -d "$db" -f "$root/usr/share/ostrolen/sql/$f" >/dev/null 2>"$work/psql.err" ||
                fail "loading $f (round $round): $(cat "$work/psql.err")"
        done
    done
    # An empty directory of the server: no files, the free space of its filesystem.
    answer=$(psql -qAtX -d "$db" -c "select public.getdirsize('$OSTROLEN_PGDATA/pg_tblspc', false)" \
        -c "select * from public.dir_io(4, '/x', 2)" -c "select count(*) from public.kc" 2>&1)
    expected_answer="^0,[1-9][0-9]*/0"$'\n'"1"$'\n'"1\$"
    [[ "$answer" =~ $expected_answer ]] || fail "packaged SQL answers [$answer]"
    psql -qAtX -d postgres -c "drop database if exists $db" >/dev/null

    # The stripped, packaged agent with the system's libraries: connects, finds no such chain.
    # (a task the scheduler does not know fails the run)
    run 1 "$agent" -a 987654 -b 987654 -u 1 -p "$PGPORT"
    grep -q "Nelze spustit úlohu \[987654\], nenalezena v TT" <<<"$out" || fail "packaged agent run: [$out] [$err]"
    # The packaged tool reads the plan and the log of the same server.
    run 3 "$tool" check --task 987654
    expect_eq "packaged check" "OSTROLEN UNKNOWN - task 987654 is not in the plan" "$out"
    run 0 "$tool" status --json --task 987654
    [[ "$out" == *'"tasks": []'* ]] || fail "packaged status: [$out] [$err]"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "package $deb: all checks passed"
