#!/usr/bin/env python3
"""Runs a command several times and prints the median of its CPU seconds.

    bench/cpu-seconds.py RUNS -- COMMAND [ARGUMENT...]

Prints one line: the median over RUNS runs of user + system seconds, each
run's own as os.wait4() reports it (microseconds, the command and the
children it waited for), after one run that is not counted, so that the
command, its libraries and its input are in the page cache. Each run is
spawned directly (no shell), its output sent to /dev/null, so that nothing of
the harness is counted. A run that fails ends the script with its status.
"""

import os
import statistics
import sys


def one_run(command):
    devnull = os.open(os.devnull, os.O_RDWR)
    try:
        pid = os.posix_spawnp(command[0], command, os.environ,
                              file_actions=[(os.POSIX_SPAWN_DUP2, devnull, 0),
                                            (os.POSIX_SPAWN_DUP2, devnull, 1),
                                            (os.POSIX_SPAWN_DUP2, devnull, 2)])
    finally:
        os.close(devnull)
    _, status, usage = os.wait4(pid, 0)
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        sys.exit(code if code > 0 else 128 - code)
    return usage.ru_utime + usage.ru_stime


def main():
    if len(sys.argv) < 4 or sys.argv[2] != "--":
        sys.exit("usage: cpu-seconds.py RUNS -- COMMAND [ARGUMENT...]")
    runs = int(sys.argv[1])
    command = sys.argv[3:]
    one_run(command)
    print("%.5f" % statistics.median(one_run(command) for _ in range(runs)))


if __name__ == "__main__":
    main()
