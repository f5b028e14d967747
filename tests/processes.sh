# Sourced by the scripts that run a program and give up on it: the processes that run a
# binary, so that a script can say that none outlived it.
#   processes_running BINARY   the PIDs, one a line, whose executable is BINARY
#   processes_of BINARY        the same, after a moment for those just ended to go
processes_running() {
    local binary pid
    binary=$(readlink -f "$1")
    for pid in /proc/[0-9]*; do
        [[ $(readlink "$pid/exe" 2>/dev/null) == "$binary" ]] && echo "${pid#/proc/}"
    done
    return 0
}

processes_of() {
    local tries left
    for tries in $(seq 10); do
        left=$(processes_running "$1")
        [[ -z $left ]] && return 0
        sleep 0.3
    done
    echo "$left"
}
