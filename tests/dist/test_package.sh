#!/usr/bin/env bash
# The program as a user installs it. "build" makes the packages with CPack into a scratch
# folder and unpacks the tarball there; every other step checks one thing of what it made.
# Usage: test_package.sh STEP SCRATCH [CPACK CPACK_CONFIG]
set -euo pipefail
step=$1
scratch=$2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# The unpacked tarball: a prefix with bin/, lib/kora-klangerzeuger/ and share/.
root() {
    local dirs=("$scratch"/unpacked/*/)
    [ -d "${dirs[0]}" ] || fail "no unpacked tarball in $scratch/unpacked"
    echo "${dirs[0]%/}"
}

case $step in
build)
    cpack=$3
    config=$4
    rm -rf "$scratch"
    mkdir -p "$scratch/unpacked"
    "$cpack" --config "$config" -B "$scratch" >"$scratch/cpack.log" 2>&1 || {
        cat "$scratch/cpack.log" >&2
        fail "cpack"
    }
    tar -xzf "$scratch"/*.tar.gz -C "$scratch/unpacked"
    ;;

deb)
    deb=("$scratch"/*.deb)
    info=$(dpkg-deb --info "${deb[0]}")
    echo "$info"
    grep -q '^ Package: kora-klangerzeuger$' <<<"$info" || fail "package name"
    depends=$(sed -n 's/^ Depends: //p' <<<"$info")
    for lib in libsdl2-2.0-0 libsndfile1 libqt6core6 libqt6widgets6 libqt6network6; do
        grep -q "\b$lib\b" <<<"$depends" || fail "Depends lacks $lib: $depends"
    done
    contents=$(dpkg-deb --contents "${deb[0]}" | awk '{ print $6 $7 $8 }')
    for path in \
        './usr/bin/kora-klangerzeuger->../lib/kora-klangerzeuger/kora-klangerzeuger' \
        './usr/bin/kora-klang->../lib/kora-klangerzeuger/kora-klang' \
        './usr/bin/kora-demo-server->../lib/kora-klangerzeuger/kora-demo-server' \
        ./usr/lib/kora-klangerzeuger/kora-klangerzeuger \
        ./usr/lib/kora-klangerzeuger/Definitionen.ini \
        ./usr/lib/kora-klangerzeuger/demo.xml \
        ./usr/lib/kora-klangerzeuger/demo/engine.wav \
        ./usr/share/man/man1/kora-klangerzeuger.1.gz \
        ./usr/share/man/man1/kora-klang.1.gz \
        ./usr/share/man/man1/kora-demo-server.1.gz \
        ./usr/share/bash-completion/completions/kora-klang \
        ./usr/share/bash-completion/completions/kora-demo-server \
        ./usr/share/doc/kora-klangerzeuger/copyright \
        ./usr/share/doc/kora-klangerzeuger/changelog.gz \
        ./usr/share/doc/kora-klangerzeuger/README.md \
        ./usr/share/doc/kora-klangerzeuger/docs/sound-sets.md; do
        grep -qxF "$path" <<<"$contents" || fail "the .deb lacks $path"
    done
    for kind in applications/.*\.desktop metainfo/.*\.metainfo\.xml icons/hicolor/scalable/apps/.*\.svg; do
        grep -qx "\./usr/share/$kind" <<<"$contents" || fail "the .deb lacks share/$kind"
    done
    if grep -E '^\./usr/(bin|lib)/.*(bench|test_|kora-wavegen)' <<<"$contents"; then
        fail "benchmarks, tests or build tools in the .deb"
    fi
    ;;

lintian)
    # Debian's own check of the package: no errors and no warnings. One that the package must
    # live with would go into a lintian override installed from dist/, with its reason.
    deb=("$scratch"/*.deb)
    out=$(lintian --fail-on error,warning --tag-display-limit 0 "${deb[0]}" 2>&1) || {
        echo "$out" >&2
        fail "lintian"
    }
    echo "$out"
    ;;

check)
    # Through the link in bin/, from elsewhere: the wave files are found beside the real program.
    r=$(root)
    cd /
    "$r/bin/kora-klang" --set "$r/lib/kora-klangerzeuger/demo.xml" --check >"$scratch/check.txt" ||
        fail "kora-klang --check on the installed demo set: $(cat "$scratch/check.txt")"
    grep -q "^sound \"Motor\" file $r/lib/kora-klangerzeuger/demo.engine.wav" "$scratch/check.txt" ||
        fail "the sound set's waves not beside the program: $(head -1 "$scratch/check.txt")"
    ;;

play)
    r=$(root)
    cd /
    log=$scratch/server.log
    wav=$scratch/installed.wav
    rm -f "$wav"
    "$r/bin/kora-demo-server" --port 0 2>"$log" &
    server=$!
    trap 'kill $server 2>/dev/null || true' EXIT
    port=
    for _ in $(seq 100); do
        port=$(sed -n 's/^kora-demo-server: listening on .*:\([0-9][0-9]*\)$/\1/p' "$log")
        [ -n "$port" ] && break
        sleep 0.1
    done
    [ -n "$port" ] || fail "kora-demo-server did not start: $(cat "$log")"
    "$r/bin/kora-klang" --set "$r/lib/kora-klangerzeuger/demo.xml" --port "$port" --seconds 2 \
        --audio null --record "$wav" || fail "kora-klang ended with status $?"
    # More than a second of stereo 32-bit float at any rate from 44.1 kHz.
    size=$(stat -c %s "$wav")
    [ "$size" -gt $((44100 * 8)) ] || fail "the recording holds $size bytes"
    ;;

man)
    r=$(root)
    pages=("$r"/share/man/man1/*.1.gz)
    [ "${#pages[@]}" -eq 3 ] || fail "${#pages[@]} manual pages, not 3"
    for page in "${pages[@]}"; do
        out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>"$scratch/man.err") ||
            fail "man -l $page"
        [ ! -s "$scratch/man.err" ] || fail "man -l $page warns: $(cat "$scratch/man.err")"
        grep -q '^NAME' <<<"$out" || fail "$page has no NAME"
        grep -q '^SEE ALSO' <<<"$out" || fail "$page has no SEE ALSO"
    done
    # kora-klang's page names every KORA_ variable that a program of the package reads.
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$r"/share/man/man1/kora-klang.1.gz)
    variables=$(grep -ahoE '\bKORA_[A-Z_]*[A-Z]\b' "$r"/lib/kora-klangerzeuger/kora-* | sort -u)
    [ -n "$variables" ] || fail "no KORA_ variable found in the programs"
    for variable in $variables; do
        grep -Eq "^ +$variable\$" <<<"$out" || fail "kora-klang(1) does not list $variable"
    done
    # help2man keeps the lines of the replay file's example apart.
    out=$(LC_ALL=C.UTF-8 MANWIDTH=80 man -l "$r"/share/man/man1/kora-demo-server.1.gz)
    for line in 'seconds,id,name,value' '0,1,RPM,800' '0,3,Speed,0x1\.4p\+5' '0\.05,1,RPM,812\.5'; do
        grep -Eq "^ +$line( {2,}|\$)" <<<"$out" || fail "kora-demo-server(1) runs $line into other lines"
    done
    ;;

desktop)
    r=$(root)
    desktop-file-validate "$r"/share/applications/*.desktop
    appstreamcli validate --no-net "$r"/share/metainfo/*.metainfo.xml
    # The three together: the metainfo's launchable names the installed entry, and its icon.
    appstreamcli validate-tree --no-net "$r"
    ;;

completion)
    r=$(root)
    dir=$scratch/completion
    rm -rf "$dir"
    mkdir -p "$dir/sub"
    touch "$dir/set.xml" "$dir/mix.wav" "$dir/values.csv" "$dir/plot.svg"
    cd "$dir"
    PATH=$r/bin:$PATH
    # shellcheck disable=SC1091
    source /usr/share/bash-completion/bash_completion
    completions_of() {
        COMP_WORDS=("$@")
        COMP_CWORD=$(($# - 1))
        COMP_LINE="$*"
        COMP_POINT=${#COMP_LINE}
        COMPREPLY=()
        # shellcheck disable=SC1090
        source "$r/share/bash-completion/completions/$1"
        _kora_complete "$1" "${@: -1}" "${@: -2:1}"
        echo "${COMPREPLY[*]}"
    }
    expect() {
        local want=$1
        shift
        local got
        got=$(completions_of "$@")
        [ "$got" = "$want" ] || fail "completing \"$*\": \"$got\", not \"$want\""
    }
    expect "--record --record-values" kora-klang --rec
    expect "--seconds --server --set" kora-klang --se
    expect "--replay" kora-demo-server --rep
    expect "set.xml sub" kora-klang --set ""
    expect "set.xml sub" kora-klang --seconds 3 ""
    expect "" kora-demo-server ""
    expect "mix.wav sub" kora-klang --record ""
    expect "values.csv sub" kora-demo-server --replay ""
    expect "plot.svg sub" kora-klang --plot ""
    expect "default null" kora-klang --audio ""
    expect "sinc" kora-klang --resampler "s"
    expect "sinc cubic linear" kora-klang --resampler ""
    ;;

*)
    fail "unknown step $step"
    ;;
esac
