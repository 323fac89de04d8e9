# Sourced by the lab's shell tests. qz_test_folder NAME makes the test's
# folder, /tmp/NAME-XXXXXX, owned by this shell, once it has removed what
# the lab tests whose shell is gone left: a test killed at its time-out
# (ctest kills its whole process tree, a lab's watcher too while the lab
# comes up) runs no clean-up, and its labs, processes and folder would stay.
QZ_TEST_FOLDERS="qzdemotest qzlabtest qzprogress qzstop"
QZ_TEST_LABSH=$(realpath -m "${BASH_SOURCE[0]%/*}/../../scripts/qz_lab.sh")

# A process's start time, empty once it is gone: with its pid it names the
# process, as pids come round.
qz_start_of() {  # pid
    local s
    read -r s 2> /dev/null < "/proc/$1/stat" || return 0
    set -- ${s##*) }
    echo "${20}"
}

# The processes whose environment names a path in FOLDER (its root, its
# TMPDIR, a lab's unit root).
qz_folder_users() {  # folder
    grep -lzsE "^[A-Za-z_][A-Za-z0-9_]*=$1(/|\$)" /proc/[0-9]*/environ |
        sed 's,/proc/\([0-9]*\)/environ,\1,'
}

# Removes FOLDER if its owner is gone: its processes, then its labs (the
# namespaces each recorded), then the folder. A folder without its owner's
# name was made a moment ago, or by an older run: removed once an hour old.
# Two tests that find it at once: the first takes it, the other passes.
qz_sweep_test_folder() {  # folder
    local d=$1 owner="" start="" lab pids pass
    # Only folders this user made (mktemp: mode 0700), never a link: /tmp
    # is everyone's, and the sweep runs what a lab's folder says.
    [ -O "$d" ] && [ ! -L "$d" ] || return 0
    if [ -f "$d/.owner" ]; then
        read -r owner start < "$d/.owner"
        [ -n "$owner" ] && [ "$(qz_start_of "$owner")" = "$start" ] && return 0
    else
        [ -n "$(find "$d" -maxdepth 0 -mmin +60 2> /dev/null)" ] || return 0
    fi
    {
        (
            flock -n 9 || exit 0
            [ -d "$d" ] || exit 0
            for pass in 1 2 3 4 5 6 7 8 9 10; do
                pids=$(qz_folder_users "$d")
                [ -n "$pids" ] || break
                kill -KILL $pids
                sleep 0.2
            done
            find "$d" -maxdepth 5 -path '*/run/lab.env' | while read -r lab; do
                "$QZ_TEST_LABSH" down "${lab%/run/lab.env}"
            done
            rm -rf "$d"
        ) 9> "$d/.sweep"
    } > /dev/null 2>&1
}

qz_test_folder() {  # name
    local n d
    for n in $QZ_TEST_FOLDERS; do
        for d in /tmp/"$n"-*; do
            [ -d "$d" ] && qz_sweep_test_folder "$d"
        done
    done
    d=$(mktemp -d "/tmp/$1-XXXXXX") && [ -d "$d" ] || return 1
    # Whole or not at all: a sweep that read it half written would take the
    # folder for a dead test's.
    echo "$$ $(qz_start_of $$)" > "$d/.owner.new" && mv "$d/.owner.new" "$d/.owner" || return 1
    echo "$d"
}
