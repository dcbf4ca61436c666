#!/usr/bin/env bash
# live_copy_campaign.sh: copies running sample machines with QEMU's pmemsave
# many times over and reads each copy with tarvelin: what an honest machine
# caught mid-copy reads as, and whether a sleeper taken off the task list in
# the same copy still reads HIDDEN and SUSPICIOUS. Runs outside CI (an hour
# or more under software emulation).
#
#   bench/live_copy_campaign.sh [--quick] [--tarvelin BIN] [--symbols ISF] [--work DIR]
#       [--machines "256M:2 256M:4 1G:2 1G:4"] [--specs LIST] [--copies N]
#       [--rounds N] [--parallel 1|2] [--jobs N] [--keep]
#   bench/live_copy_campaign.sh --read DIR [--tarvelin BIN] [--symbols ISF] [--work DIR]
#   bench/live_copy_campaign.sh --table [--work DIR]
#
# Machines are made by scripts/make-sample-dump.sh --live, --parallel at a
# time (default 2, at most 2), round the list of --machines (RAM:vCPUs)
# until N copies (--copies, default 200) are made; each machine is copied
# --rounds times (default 3) over the PIECES:GAP of --specs (default below:
# 1 to 128 pieces per RAM range, gaps of 0 to 0.3 s), then stopped and saved
# whole (its stopped copy). While machines boot, the copies of the ones
# before are read. --read DIR reads the copies
# already in DIR instead (NAME-KK-*.raw and NAME-stopped.raw with their
# .log, as make-sample-dump.sh --live leaves them) and makes none.
#
# Each copy is read with `BIN --dump COPY [--symbols ISF] export
# /sys/vavuvero`: the verdict (vavuvero.json), the checks that fired (a
# non-zero HIDDEN, HOOKED, SUSPICIOUS, flagged or asymmetric count on their
# line of vavuvero.txt; malfind's high-severity count), whether it says the
# copy was taken while the machine ran (the "copied while running" caveat),
# and psscan.txt's HIDDEN rows by class of task (comm). Then a sleeper is
# taken off the task list in a copy of the copy as list_del_rcu leaves it:
# its successor's tasks.prev := its tasks.prev, its predecessor's
# tasks.next := its tasks.next, its own tasks.prev := LIST_POISON2
# (0xdead000000000122): three words, found through the program's own
# output (the sleeper's task_pa in psscan.txt, its TASK_VA in
# /proc/PID-COMM/info.txt, hence the direct map's base; tasks' offset in
# task_struct from the ISF) and the copy's own words. The sleeper is the
# first of sample-worker, syslogd, httpd, ns-holder, lazy-holder that psscan
# lists visible and whose two neighbours lie in the direct map. The copy is
# then read again: the sleeper's psscan status and the verdict. Then once
# more with the sleeper taken off by its neighbours' two words alone, its
# own links kept (no poison that only an exit writes): it reads HIDDEN
# where the copy shows it settled (started long before the copy began as
# the copy's own words bound it), unknown where the copy moved and cannot.
# Then twice more, each in a copy of its own, the same two words and one
# more: the sleeper's start_time := the newest listed task's start_time +
# 1 ns (a sleeper that seems to have started after every listed task, as
# if forked while the copy ran); and the first word of its struct pid
# (thread_pid->tasks[PIDTYPE_PID].first) := 0, as detach_pid leaves it (a
# task its PID no longer names). Offsets from the ISF (task_struct's
# start_time and thread_pid, pid's tasks), words from the copy itself. Each
# of these four plants must read HIDDEN in psscan and SUSPICIOUS.
#
# Results: DIR/results.tsv (a row per copy), then the tables: by setting
# (RAM, vCPUs, pieces per range, gap), by the copy's window (first piece's
# start to last piece's end), by check fired, HIDDEN rows by class, and the
# planted sleepers. Copies are removed once read unless --keep (a 1 GiB copy
# is 1 GiB), but for those that read SUSPICIOUS: false alarms, kept with
# their reading for a look.
#
# --tarvelin BIN   the program to test (default build/tarvelin of this tree)
# --symbols ISF    the ISF of the sample's kernel (Debian's
#                  linux-image-6.1.0-58-amd64); needed for the planted
#                  sleeper (task_struct.tasks' offset); without it the
#                  program converts one from the dump's BTF and no sleeper is
#                  planted
# --work DIR       default /var/tmp/tarvelin-campaign
# --jobs N         copies read at once (default 2)
# --quick          a first look in minutes: one machine of 256 MiB and 2
#                  vCPUs, copied 6 times (1:0, 8:0.15, 32:0.04, 32:0, 128:0,
#                  128:0.01), once; options after it override its settings.
#                  About 7 minutes under software emulation on a busy
#                  8-core host, e.g.
#                    bench/live_copy_campaign.sh --quick --symbols \
#                        ../shared/corpus/isf/6.1.0-58-amd64.json.xz
#
# Needs what make-sample-dump.sh needs, and jq, xz, od, dd.
set -euo pipefail

repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
TARVELIN=$repo/build/tarvelin
ISF=
WORK=/var/tmp/tarvelin-campaign
MACHINES="256M:2 256M:4 1G:2 1G:4"
SPECS="1:0,2:0.3,2:0.05,8:0.15,8:0.3,8:0,32:0.04,32:0.1,32:0,128:0,128:0.01,128:0.002"
TARGET=200
ROUNDS=3
PARALLEL=2
JOBS=2
KEEP=0
READ_DIR=
TABLE_ONLY=0
POISON2=0xdead000000000122
SLEEPERS="sample-worker syslogd httpd ns-holder lazy-holder"
QUICK_SPECS="1:0,8:0.15,32:0.04,32:0,128:0,128:0.01"

die() { echo "live_copy_campaign: $*" >&2; exit 1; }
usage() { sed -n '2,/^set -euo pipefail/{/^set -euo/d;s/^# \{0,1\}//;p}' "${BASH_SOURCE[0]}"; }
count_ok() { [[ $1 =~ ^[0-9]{1,5}$ ]] && [ "$1" -ge 1 ]; }

while [ $# -gt 0 ]; do
    case $1 in
        --tarvelin) TARVELIN=${2:-}; shift 2 ;;
        --symbols) ISF=${2:-}; shift 2 ;;
        --work) WORK=${2:-}; shift 2 ;;
        --machines) MACHINES=${2:-}; shift 2 ;;
        --specs) SPECS=${2:-}; shift 2 ;;
        --copies) count_ok "${2:-}" || die "--copies takes a count"; TARGET=$2; shift 2 ;;
        --jobs) count_ok "${2:-}" || die "--jobs takes a count"; JOBS=$2; shift 2 ;;
        --rounds) count_ok "${2:-}" || die "--rounds takes a count"; ROUNDS=$2; shift 2 ;;
        --parallel) count_ok "${2:-}" && [ "$2" -le 2 ] || die "--parallel takes 1 or 2"; PARALLEL=$2; shift 2 ;;
        --keep) KEEP=1; shift ;;
        --quick) MACHINES=256M:2; SPECS=$QUICK_SPECS; TARGET=6; ROUNDS=1; PARALLEL=1; shift ;;
        --read) READ_DIR=${2:-}; shift 2 ;;
        --table) TABLE_ONLY=1; shift ;;
        -h|--help) usage; exit 0 ;;
        *) die "unknown option $1 (see --help)" ;;
    esac
done
[ -n "$WORK" ] || die "--work takes a folder"
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
RESULTS=$WORK/results.tsv

# ------------------------------------------------------------------ tables
print_tables() {
    [ -s "$RESULTS" ] || die "no results in $RESULTS"
    awk -F'\t' '
    function bucket_gap(g) { return g == 0 ? "0" : g <= 0.01 ? "<=0.01" : g <= 0.05 ? "<=0.05" : g <= 0.15 ? "<=0.15" : "<=0.3" }
    function bucket_win(w) { return w < 1 ? "a: under 1 s" : w < 5 ? "b: 1 to 5 s" : w < 10 ? "c: 5 to 10 s" : w < 20 ? "d: 10 to 20 s" : "e: 20 s and more" }
    function add(tab, key, r) {
        keys[tab, key] = 1
        n[tab, key]++
        if (r["verdict"] == "SUSPICIOUS") s[tab, key]++
        if (r["verdict"] == "INCOMPLETE") inc[tab, key]++
        if (r["verdict"] == "CLEAN") cl[tab, key]++
        if (r["hidden"] > 0) wh[tab, key]++
        hr[tab, key] += r["hidden"]
        if (r["live_said"] == "yes") ls[tab, key]++
        if (r["plant_status"] != "-") { pt[tab, key]++ }
        if (r["plant_status"] == "HIDDEN") ph[tab, key]++
        if (r["plant_verdict"] == "SUSPICIOUS") ps[tab, key]++
    }
    function show(tab, title,    k, line, m, i, sorted) {
        printf "\n%s\n", title
        printf "| %-30s | %6s | %10s | %10s | %5s | %8s | %6s | %9s | %14s | %16s |\n", "setting", "copies", "SUSPICIOUS", "INCOMPLETE", "CLEAN", "w/HIDDEN", "HIDDEN", "said live", "plant HIDDEN", "plant SUSPICIOUS"
        printf "|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|\n", "--------------------------------", "--------", "------------", "------------", "-------", "----------", "--------", "-----------", "----------------", "------------------"
        m = 0
        for (k in keys) { split(k, parts, SUBSEP); if (parts[1] == tab) sorted[++m] = parts[2] }
        # insertion sort of the keys
        for (i = 2; i <= m; i++) { line = sorted[i]; j = i - 1; while (j > 0 && sorted[j] > line) { sorted[j + 1] = sorted[j]; j-- } sorted[j + 1] = line }
        for (i = 1; i <= m; i++) {
            k = sorted[i]
            printf "| %-30s | %6d | %10d | %10d | %5d | %8d | %6d | %9d | %5d of %-5d | %7d of %-5d |\n", k, n[tab, k], s[tab, k], inc[tab, k], cl[tab, k], wh[tab, k], hr[tab, k], ls[tab, k], ph[tab, k], pt[tab, k], ps[tab, k], pt[tab, k]
        }
    }
    BEGIN {
        nplants = split("plant bypass newest unpid", plants, " ")
        plant_title["plant"] = "The sleeper taken off as list_del_rcu leaves it (its neighbours, and its prev poisoned)"
        plant_title["bypass"] = "The sleeper bypassed by the two words of its neighbours alone (its own links kept)"
        plant_title["newest"] = "The bypassed sleeper, its start_time 1 ns after the newest listed task"
        plant_title["unpid"] = "The bypassed sleeper, its struct pid first word (tasks[PIDTYPE_PID].first) zeroed"
    }
    NR == 1 { for (i = 1; i <= NF; i++) col[$i] = i; next }
    {
        delete r
        for (c in col) r[c] = $col[c]
        live = r["kind"] == "live"
        machine = sprintf("%5s %d vCPU", r["ram_mb"] >= 1024 ? (r["ram_mb"] / 1024) "G" : r["ram_mb"] "M", r["cpus"])
        if (live) {
            add("all", "live copies, all", r)
            add("setting", sprintf("%s %3dp gap %s", machine, r["pieces"], bucket_gap(r["gap"])), r)
            add("machine", machine, r)
            add("pieces", sprintf("%3d pieces per range", r["pieces"]), r)
            add("window", bucket_win(r["window"]), r)
            nf = split(r["fired"], f, ",")
            for (i = 1; i <= nf; i++) if (f[i] != "-") { fired[f[i]]++; if (r["verdict"] == "SUSPICIOUS") fired_s[f[i]]++ }
            if (r["verdict"] == "SUSPICIOUS" && r["hidden"] == 0) nohidden_s++
            if (r["verdict"] == "SUSPICIOUS" && r["live_said"] != "yes") silent_s++
            nc = split(r["classes"], cls, ",")
            for (i = 1; i <= nc; i++) if (cls[i] != "-") { split(cls[i], kv, "="); hclass[kv[1]] += kv[2]; hcopies[kv[1]]++ }
        }
        # each plant, live copies by window and the stopped copies apart
        for (pk = 1; pk <= nplants; pk++) {
            p = plants[pk]
            if (r[p "_status"] == "" || r[p "_status"] == "-") continue
            bw = live ? bucket_win(r["window"]) : "z: stopped copies"; plant_n[p, bw]++; plant_windows[bw] = 1
            if (r[p "_status"] == "HIDDEN" && r[p "_verdict"] == "SUSPICIOUS") plant_h[p, bw]++
            else if (r[p "_status"] == "unknown") plant_u[p, bw]++
            else { plant_o[p, bw]++; plant_other[p] = plant_other[p] " " r["copy"] "=" r[p "_status"] "/" r[p "_verdict"] }
        }
        if (!live) {
            add("all", "stopped copies", r)
            nfs = split(r["fired"], f, ",")
            for (i = 1; i <= nfs; i++) if (f[i] != "-") stopped_fired[f[i]]++
        }
    }
    END {
        show("all", "All copies")
        show("machine", "Live copies by machine")
        show("pieces", "Live copies by pieces per RAM range")
        show("window", "Live copies by the copy window (first piece asked to last piece saved)")
        show("setting", "Live copies by setting (RAM, vCPUs, pieces per range, gap)")
        printf "\nLive copies by check fired (a copy may count under several)\n"
        printf "| %-20s | %6s | %16s |\n", "check", "copies", "SUSPICIOUS ones"
        printf "|----------------------|--------|------------------|\n"
        for (k in fired) printf "| %-20s | %6d | %16d |\n", k, fired[k], fired_s[k]
        printf "SUSPICIOUS live copies with no HIDDEN row: %d; SUSPICIOUS live copies that never say they were copied while the machine ran: %d\n", nohidden_s, silent_s
        for (k in stopped_fired) printf "stopped copies where %s fired: %d\n", k, stopped_fired[k]
        for (pk = 1; pk <= nplants; pk++) {
            p = plants[pk]
            printf "\n%s, copies by window\n", plant_title[p]
            printf "| %-20s | %6s | %19s | %7s | %5s |\n", "window", "copies", "HIDDEN, SUSPICIOUS", "unknown", "other"
            printf "|----------------------|--------|---------------------|---------|-------|\n"
            for (k in plant_windows) if (plant_n[p, k] > 0)
                printf "| %-20s | %6d | %19d | %7d | %5d |\n", k, plant_n[p, k], plant_h[p, k], plant_u[p, k], plant_o[p, k]
            if (plant_other[p] != "") printf "other:%s\n", plant_other[p]
        }
        printf "\nHIDDEN rows of the live copies by class of task (comm)\n"
        printf "| %-22s | %6s | %15s |\n", "class", "rows", "copies with one"
        printf "|------------------------|--------|-----------------|\n"
        for (k in hclass) printf "| %-22s | %6d | %15d |\n", k, hclass[k], hcopies[k]
    }' "$RESULTS"
}
if [ "$TABLE_ONLY" = 1 ]; then
    print_tables
    exit 0
fi

[ -x "$TARVELIN" ] || die "no program at $TARVELIN (--tarvelin BIN)"
TARVELIN=$(readlink -f "$TARVELIN")
SYM=()
TASKS_OFF=
START_OFF=
THREAD_PID_OFF=
PID_TASKS_OFF=
if [ -n "$ISF" ]; then
    [ -r "$ISF" ] || die "cannot read the ISF $ISF"
    SYM=(--symbols "$ISF")
    # "tasks start_time thread_pid pid.tasks": the offsets the plants need
    offsets_jq='.user_types as $t | [$t.task_struct.fields.tasks.offset, $t.task_struct.fields.start_time.offset,
        $t.task_struct.fields.thread_pid.offset, $t.pid.fields.tasks.offset] | map(tostring) | join(" ")'
    case $ISF in
        *.xz) offsets=$(xz -dc -- "$ISF" | jq -r "$offsets_jq") ;;
        *) offsets=$(jq -r "$offsets_jq" -- "$ISF") ;;
    esac
    read -r TASKS_OFF START_OFF THREAD_PID_OFF PID_TASKS_OFF <<< "$offsets"
    for off in "$TASKS_OFF" "$START_OFF" "$THREAD_PID_OFF" "$PID_TASKS_OFF"; do
        [[ $off =~ ^[0-9]+$ ]] || die "the ISF gives no offset of task_struct.tasks, .start_time, .thread_pid or pid.tasks"
    done
fi
for tool in jq od dd xz awk; do command -v "$tool" >/dev/null || die "needs $tool"; done

[ -s "$RESULTS" ] || printf 'copy\tmachine\tkind\tram_mb\tcpus\taccel\tpieces\tgap\twindow\tverdict\thidden\tclasses\tfired\tlive_said\tnot_checked\tpartial\tplant_pid\tplant_status\tplant_verdict\tbypass_status\tbypass_verdict\tseconds\tnewest_status\tnewest_verdict\tunpid_status\tunpid_verdict\n' > "$RESULTS"

# ------------------------------------------------------------ words of a copy
# read_word FILE OFFSET: the 64-bit little-endian word there, as 0x%016x
read_word() {
    local w
    w=$(od -An -tx8 -j "$2" -N8 -- "$1" | tr -d ' \n')
    [[ $w =~ ^[0-9a-f]{16}$ ]] || return 1
    echo "0x$w"
}
# write_word FILE OFFSET VALUE: writes VALUE (a number) there, little-endian
write_word() {
    local hex bytes='' i
    hex=$(printf '%016x' "$(( $3 ))")
    for (( i = 14; i >= 0; i -= 2 )); do bytes+="\\x${hex:i:2}"; done
    # shellcheck disable=SC2059 # the format is made of \x escapes only
    printf "$bytes" | dd of="$1" bs=8 count=1 oflag=seek_bytes seek="$2" conv=notrunc status=none
}
# key=value of a copy's log
log_value() { sed -n "s/^$2=//p" "$1" | head -1; }

# read_views COPY OUT: exports /sys/vavuvero of COPY into OUT
read_views() {
    rm -rf "$2"
    "$TARVELIN" --dump "$1" "${SYM[@]}" export /sys/vavuvero "$2" > "$2.out" 2>&1 || true
    [ -s "$2/vavuvero.json" ]
}
# verdict OUT: SUSPICIOUS, INCOMPLETE, CLEAN or NONE
verdict_of() {
    local v
    v=$(jq -r '.[0].verdict // "none"' "$1/vavuvero.json" 2>/dev/null || echo none)
    case $v in
        SUSPICIOUS) echo SUSPICIOUS ;;
        incomplete) echo INCOMPLETE ;;
        clean-by-heuristics) echo CLEAN ;;
        *) echo NONE ;;
    esac
}
# class of a task by its name
class_of() {
    case $1 in
        true|date|usleep|busy-exec|busy-child|busy-thread|busy-burst|cat|sync|sleep) echo short-job ;;
        busy-middle|busy-orphan|busy-jobs|busy-daemon|busy-cparent|busy-sibling) echo double-fork ;;
        busy-dethread|dethread-*) echo dethread ;;
        busy-traced|busy-tracer) echo ptrace ;;
        busy-session|busy-group) echo session ;;
        cred-*) echo cred-churn ;;
        ct-*) echo container ;;
        busy-oom) echo oom ;;
        sample-busy) echo churn-forker ;;
        kworker*|ksoftirqd*|migration*|rcu_*|cpuhp*|kthreadd|idle_inject*) echo kernel-thread ;;
        '') echo no-name ;;
        *) echo "other:$1" ;;
    esac
}
# psscan_rows OUT: "pid status pa comm" of every row of psscan.txt
psscan_rows() {
    awk '/^#/ { next } NF >= 5 && $1 ~ /^[0-9]+$/ && $4 ~ /^0x[0-9a-f]+$/ { print $1, $3, $4, $5 }' "$1/psscan.txt"
}
# fired OUT: the checks whose line counts a finding, comma-separated ("-": none)
fired_of() {
    local list
    list=$(awk '
        /^[a-z_]+:/ {
            name = $1; sub(":", "", name)
            if ($0 ~ /[1-9][0-9]* NOT in/ || $0 ~ /[1-9][0-9]* (HOOKED|SUSPICIOUS|flagged|asymmetric)/) print name
            else if (name == "hidden_mounts" && $0 ~ /^hidden_mounts:[ \t]+[1-9]/) print name
        }' "$1/vavuvero.txt" 2>/dev/null | sort -u | paste -sd, -)
    if [ "$(jq -r '.[0].malfind_high // 0' "$1/vavuvero.json" 2>/dev/null)" != 0 ]; then
        list=${list:+$list,}malfind
    fi
    echo "${list:--}"
}

# sleeper_of OUT COPY POB: "pid pa" of the first sleeper whose neighbours lie
# in the direct map (POB: its base), or nothing
sleeper_of() {
    local out=$1 copy=$2 pob=$3 size name pid st pa next prev n_pa p_pa
    size=$(stat -L -c %s -- "$copy")
    for name in $SLEEPERS; do
        while read -r pid st pa comm; do
            [ "$comm" = "$name" ] && [ "$st" = visible ] || continue
            next=$(read_word "$copy" $(( pa + TASKS_OFF ))) || continue
            prev=$(read_word "$copy" $(( pa + TASKS_OFF + 8 ))) || continue
            n_pa=$(( next - pob )); p_pa=$(( prev - pob ))
            [ "$n_pa" -ge 0 ] && [ $(( n_pa + 16 )) -le "$size" ] && [ "$p_pa" -ge 0 ] && [ $(( p_pa + 16 )) -le "$size" ] || continue
            echo "$pid $pa $name"
            return 0
        done < <(psscan_rows "$out")
    done
}
# direct_map_base COPY PID COMM PA: TASK_VA of /proc/PID-COMM/info.txt - PA
direct_map_base() {
    local va
    va=$("$TARVELIN" --dump "$1" "${SYM[@]}" cat "/proc/$2-$3/info.txt" 2>/dev/null | sed -n 's/^TASK_VA:[[:space:]]*//p' | head -1)
    [[ $va =~ ^0x[0-9a-f]+$ ]] || return 1
    echo $(( va - $4 ))
}

# newest_start OUT COPY PID: the greatest start_time of the tasks psscan lists
# visible in COPY but task PID, as read in the copy (nothing when none reads)
newest_start() {
    local pid st pa comm w newest=
    while read -r pid st pa comm; do
        [ "$st" = visible ] && [ "$pid" != "$3" ] || continue
        w=$(read_word "$2" $(( pa + START_OFF ))) || continue
        # unsigned: a start of 2^63 ns or more is no start (and not a bash number)
        [[ $w =~ ^0x[0-7] ]] || continue
        if [ -z "$newest" ] || [ $(( w )) -gt $(( newest )) ]; then newest=$w; fi
    done < <(psscan_rows "$1")
    [ -z "$newest" ] || echo "$newest"
}

# read_planted COPY PLANT OUT PID [OFFSET WORD]...: COPY copied to PLANT with
# each WORD written at its OFFSET, read into OUT; "STATUS VERDICT" of task
# PID on stdout (no-row when psscan lists none, unread when it was not read)
read_planted() {
    local copy=$1 plant=$2 out=$3 pid=$4 status verdict
    shift 4
    cp --sparse=always -- "$copy" "$plant"
    while [ $# -ge 2 ]; do
        write_word "$plant" "$1" "$2"
        shift 2
    done
    if read_views "$plant" "$out"; then
        status=$(psscan_rows "$out" | awk -v p="$pid" '$1 == p { print $2; exit }')
        verdict=$(verdict_of "$out")
    else
        status=unread; verdict=NONE
    fi
    rm -f -- "$plant"
    echo "${status:-no-row} $verdict"
}

# read_copy COPY LOG MACHINE POB: one row of results.tsv on stdout
read_copy() {
    local copy=$1 log=$2 machine=$3 pob=$4 t0=$SECONDS out kind pieces gap window verdict hidden classes fired live_said
    local nc pa_list plant_pid=- plant_status=- plant_verdict=- bypass_status=- bypass_verdict=- pid pa name next prev
    local newest_status=- newest_verdict=- unpid_status=- unpid_verdict=- plant newest pid_va size
    out=$WORK/read/$(basename "$copy" .raw)
    mkdir -p "$WORK/read"
    kind=live
    case $copy in *-stopped.raw) kind=stopped ;; esac
    pieces=$(log_value "$log" pieces_per_range); pieces=${pieces:-1}
    gap=$(log_value "$log" gap_s); gap=${gap:-0}
    window=$(sed -n 's/^copy_start=.* window_s=//p' "$log" | head -1); window=${window:-0}
    if ! read_views "$copy" "$out"; then
        verdict=NONE; hidden=0; classes=-; fired=-; live_said=-; nc=-; pa_list=-
    else
        verdict=$(verdict_of "$out")
        hidden=$(psscan_rows "$out" | awk '$2 == "HIDDEN"' | wc -l)
        classes=$(psscan_rows "$out" | awk '$2 == "HIDDEN" { print $4 }' | while read -r c; do class_of "$c"; done \
            | sort | uniq -c | awk '{ printf "%s%s=%d", (NR > 1 ? "," : ""), $2, $1 }')
        classes=${classes:--}
        fired=$(fired_of "$out")
        live_said=no
        jq -e '.[0].dump_caveats | has("copied while running")' "$out/vavuvero.json" >/dev/null 2>&1 && live_said=yes
        nc=$(jq -r '.[0].not_checked | join(",")' "$out/vavuvero.json" 2>/dev/null); nc=${nc:--}
        pa_list=$(jq -r '.[0].partial | join(",")' "$out/vavuvero.json" 2>/dev/null); pa_list=${pa_list:--}
        # the planted sleeper, in a copy of the copy
        if [ -n "$TASKS_OFF" ] && [ -n "$pob" ]; then
            read -r pid pa name < <(sleeper_of "$out" "$copy" "$pob") || true
            if [ -n "${pid:-}" ]; then
                next=$(read_word "$copy" $(( pa + TASKS_OFF )))
                prev=$(read_word "$copy" $(( pa + TASKS_OFF + 8 )))
                plant=$WORK/read/$(basename "$copy" .raw)-planted.raw
                plant_pid=$pid
                read -r plant_status plant_verdict < <(read_planted "$copy" "$plant" "$out-planted" "$pid" \
                    $(( next - pob + 8 )) "$prev" $(( prev - pob )) "$next" $(( pa + TASKS_OFF + 8 )) "$POISON2")
                # the same sleeper bypassed by its neighbours' words alone
                read -r bypass_status bypass_verdict < <(read_planted "$copy" "$plant" "$out-bypassed" "$pid" \
                    $(( next - pob + 8 )) "$prev" $(( prev - pob )) "$next")
                # bypassed, and started 1 ns after the newest listed task
                newest=$(newest_start "$out" "$copy" "$pid")
                if [ -n "$newest" ]; then
                    read -r newest_status newest_verdict < <(read_planted "$copy" "$plant" "$out-newest" "$pid" \
                        $(( next - pob + 8 )) "$prev" $(( prev - pob )) "$next" $(( pa + START_OFF )) $(( newest + 1 )))
                else
                    newest_status=no-start
                fi
                # bypassed, and its struct pid's first word (tasks[PIDTYPE_PID].first) zeroed
                size=$(stat -L -c %s -- "$copy")
                pid_va=$(read_word "$copy" $(( pa + THREAD_PID_OFF ))) || pid_va=
                if [ -n "$pid_va" ] && [ $(( pid_va - pob )) -ge 0 ] && [ $(( pid_va - pob + PID_TASKS_OFF + 8 )) -le "$size" ]; then
                    read -r unpid_status unpid_verdict < <(read_planted "$copy" "$plant" "$out-unpid" "$pid" \
                        $(( next - pob + 8 )) "$prev" $(( prev - pob )) "$next" $(( pid_va - pob + PID_TASKS_OFF )) 0)
                else
                    unpid_status=no-pid
                fi
            else
                plant_status=no-sleeper
            fi
        fi
    fi
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
        "$(basename "$copy")" "$machine" "$kind" "$(log_value "$log" ram_mb)" "$(log_value "$log" cpus)" \
        "$(log_value "$log" accel)" "$pieces" "$gap" "$window" "$verdict" "$hidden" "$classes" "$fired" "$live_said" \
        "$nc" "$pa_list" "$plant_pid" "$plant_status" "$plant_verdict" "$bypass_status" "$bypass_verdict" \
        "$(( SECONDS - t0 ))" "$newest_status" "$newest_verdict" "$unpid_status" "$unpid_verdict"
}

# machine_base NAME COPY: the direct map's base of machine NAME (one boot,
# one base): TASK_VA - task_pa of the first sleeper COPY lists visible; found
# once and kept in WORK/read/NAME.pob
machine_base() {
    local kept=$WORK/read/$1.pob out pid pa comm pob=
    if [ -s "$kept" ]; then cat "$kept"; return 0; fi
    out=$WORK/read/$1-base-$BASHPID
    if read_views "$2" "$out"; then
        while read -r pid _ pa comm; do
            case " $SLEEPERS " in *" $comm "*) ;; *) continue ;; esac
            pob=$(direct_map_base "$2" "$pid" "$comm" "$pa") && break
        done < <(psscan_rows "$out" | awk '$2 == "visible"')
    fi
    rm -rf "$out" "$out.out"
    [ -n "$pob" ] || return 1
    echo "$pob" > "$kept.$BASHPID" && mv "$kept.$BASHPID" "$kept"
    echo "$pob"
}

# read_one DIR NAME COPY: reads COPY into the results, then removes what it made
# (and the copy, when the campaign made it and --keep is not given); a copy
# that reads SUSPICIOUS, a false alarm on an honest machine, is kept with
# its reading (DIR/read/NAME-KK-...) whatever --keep says
read_one() {
    local pob='' row b
    mkdir -p "$WORK/read"
    [ -z "$TASKS_OFF" ] || pob=$(machine_base "$2" "$3") || pob=
    row=$(read_copy "$3" "${3%.raw}.log" "$2" "$pob")
    # one line at a time into the results
    flock "$RESULTS" printf '%s\n' "$row" >> "$RESULTS"
    b=$(basename "$3" .raw)
    rm -rf "$WORK/read/$b-planted" "$WORK/read/$b-planted.out" "$WORK/read/$b-bypassed" \
        "$WORK/read/$b-bypassed.out" "$WORK/read/$b-newest" "$WORK/read/$b-newest.out" "$WORK/read/$b-unpid" \
        "$WORK/read/$b-unpid.out"
    [ "$(cut -f10 <<< "$row")" != SUSPICIOUS ] || return 0
    rm -rf "$WORK/read/$b" "$WORK/read/$b.out"
    [ "$KEEP" = 1 ] || [ "$1" != "$WORK/copies" ] || rm -f -- "$3"
}

# read_machine DIR NAME [DONE]: reads every NAME-KK-*.raw of DIR, JOBS at a
# time, as they appear (a copy is whole once its .log is there) until the
# file DONE exists (at once without DONE), then NAME-stopped.raw
read_machine() {
    local dir=$1 name=$2 done_flag=${3:-} copy running=0 last
    local -A seen=()
    while :; do
        last=1
        [ -z "$done_flag" ] || [ -e "$done_flag" ] || last=0
        for copy in "$dir/$name"-[0-9]*.raw; do
            [ -f "$copy" ] && [ -f "${copy%.raw}.log" ] && [ -z "${seen[$copy]:-}" ] || continue
            seen[$copy]=1
            read_one "$dir" "$name" "$copy" &
            running=$(( running + 1 ))
            if [ "$running" -ge "$JOBS" ]; then wait -n || true; running=$(( running - 1 )); fi
        done
        [ "$last" = 0 ] || break
        sleep 5
    done
    wait
    if [ -f "$dir/$name-stopped.raw" ]; then
        read_one "$dir" "$name" "$dir/$name-stopped.raw"
    else
        echo "live_copy_campaign: $name has no stopped copy" >&2
    fi
    rm -f "$WORK/read/$name.pob"
    echo "[campaign $(( SECONDS ))s] read $name: $(( $(wc -l < "$RESULTS") - 1 )) copies in the results" >&2
}

if [ -n "$READ_DIR" ]; then
    READ_DIR=$(cd "$READ_DIR" && pwd)
    for stopped in "$READ_DIR"/*-stopped.raw; do
        [ -f "$stopped" ] || continue
        name=$(basename "$stopped" -stopped.raw)
        read_machine "$READ_DIR" "$name"
    done
    print_tables
    exit 0
fi

# ---------------------------------------------------------------- campaign
IFS=, read -r -a spec_list <<< "$SPECS"
read -r -a machine_list <<< "$MACHINES"
[ ${#machine_list[@]} -gt 0 ] || die "--machines names none"
made=0
m=0
readers=()
mkdir -p "$WORK/copies"
echo "[campaign 0s] $TARGET copies or more, ${#spec_list[@]} x $ROUNDS per machine, $PARALLEL machine(s) at once, machines: $MACHINES; program: $TARVELIN" >&2
# make_machine NAME RAM CPUS: boots one machine and copies it
make_machine() {
    if bash "$repo/scripts/make-sample-dump.sh" --live "$SPECS" --copies "$ROUNDS" --ram "$2" --cpus "$3" \
            --dir "$WORK/sample" --live-dir "$WORK/copies" --name "$1" > "$WORK/copies/$1.make.log" 2>&1; then
        echo "[campaign ${SECONDS}s] machine $1 copied" >&2
    else
        tail -5 "$WORK/copies/$1.make.log" >&2
        echo "[campaign ${SECONDS}s] machine $1 failed" >&2
    fi
    touch "$WORK/copies/$1.made"
}
while [ "$made" -lt "$TARGET" ]; do
    batch=()
    makers=()
    for (( i = 0; i < PARALLEL; ++i )); do
        machine=${machine_list[m % ${#machine_list[@]}]}
        m=$(( m + 1 ))
        name=$(printf 'c%03d-%s-%scpu' "$m" "${machine%%:*}" "${machine#*:}")
        echo "[campaign ${SECONDS}s] machine $name" >&2
        make_machine "$name" "${machine%%:*}" "${machine#*:}" &
        makers+=($!)
        batch+=("$name")
        # its copies are read as they come (1 GiB each: they are not left to
        # pile up), and to the end while the next machines boot
        read_machine "$WORK/copies" "$name" "$WORK/copies/$name.made" &
        readers+=($!)
    done
    wait "${makers[@]}" || true
    for name in "${batch[@]}"; do
        made=$(( made + $(grep -c '\] live copy ' "$WORK/copies/$name.make.log" 2>/dev/null || true) ))
    done
done
for pid in "${readers[@]}"; do wait "$pid" || true; done
echo "[campaign ${SECONDS}s] done: $made live copies made" >&2
print_tables
