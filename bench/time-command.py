#!/usr/bin/env python3
"""Runs one command and prints what it cost, for the peer benchmarks.

    bench/time-command.py [--stdin FILE] [--stdout FILE] [--stderr FILE]
                          [--directory DIR] [--limit SECONDS] -- COMMAND [ARGUMENT...]

Prints one line on standard output:

    wall=SECONDS cpu=SECONDS peak_kib=KIB status=STATUS

and exits with STATUS: the command's exit status, 128 + N when signal N ended
it, or 124 when it ran past the limit (as timeout(1) does; then STATUS reads
"timeout" and the command's process group was killed).

How it measures, so that every tool is measured alike and nothing of the
harness is counted:
- The command is started directly with posix_spawnp (no shell, no timeout or
  time wrapper) in a session and process group of its own; its standard input
  (default /dev/null), output and error (default: this script's) are opened by
  the spawn itself.
- wall: time.perf_counter() read just before the spawn and just after
  os.wait4() has reaped the command: the command's own start-up (exec, dynamic
  loading) and exit are in it, and of this script only the one ptrace stop at
  the command's exit (about half a millisecond on the benchmark machine).
- cpu: user + system seconds from the rusage os.wait4() returns: the command's
  own and that of every descendant it waited for.
- peak_kib: the command's peak resident set (VmHWM), read from /proc when it
  stops at its exit under ptrace (PTRACE_O_TRACEEXIT; no other stop is asked
  for, so the command runs untraced until then). wait4's ru_maxrss cannot serve:
  a spawned process inherits its spawner's peak at exec, and this script's is
  larger than some of the tools'. Where ptrace is refused, peak_kib falls back
  to ru_maxrss and a warning says so.
- The limit is kept by a timer thread that sends SIGKILL to the process group.
"""

import argparse
import ctypes
import os
import signal
import sys
import threading
import time

TIMEOUT_STATUS = 124

# From <sys/ptrace.h> and <sys/wait.h>.
PTRACE_CONT = 7
PTRACE_DETACH = 17
PTRACE_SEIZE = 0x4206
PTRACE_O_TRACEEXEC = 0x10
PTRACE_O_TRACEEXIT = 0x40
PTRACE_EVENT_EXIT = 6
WAIT_ALL = 0x40000000  # __WALL


def parse_arguments():
    parser = argparse.ArgumentParser(
        description="Runs COMMAND and prints its wall and CPU seconds, peak memory and exit status.")
    parser.add_argument("--stdin", default=os.devnull, help="standard input (default /dev/null)")
    parser.add_argument("--stdout", help="file for standard output (default: inherited)")
    parser.add_argument("--stderr", help="file for standard error (default: inherited)")
    parser.add_argument("--directory", help="working folder of the command")
    parser.add_argument("--limit", type=float, help="seconds before the process group is killed")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    arguments = parser.parse_args()
    if arguments.command and arguments.command[0] == "--":
        arguments.command = arguments.command[1:]
    if not arguments.command:
        parser.error("no command given")
    if arguments.limit is not None and arguments.limit <= 0:
        parser.error("--limit must be positive")
    return arguments


def redirections(arguments):
    """The posix_spawn file actions that open the command's standard streams."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, arguments.stdin, os.O_RDONLY, 0)]
    written = os.O_WRONLY | os.O_CREAT | os.O_TRUNC
    if arguments.stdout is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 1, arguments.stdout, written, 0o644))
    if arguments.stderr is not None:
        actions.append((os.POSIX_SPAWN_OPEN, 2, arguments.stderr, written, 0o644))
    return actions


def exit_status(wait_status):
    if os.WIFSIGNALED(wait_status):
        return 128 + os.WTERMSIG(wait_status)
    return os.WEXITSTATUS(wait_status)


class ExitWatch:
    """Stops the command once, at its exit, to read its peak resident set."""

    def __init__(self):
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.restype = ctypes.c_long
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
        self.peak_kib = None

    def attach(self, pid):
        # TRACEEXEC turns a later exec into an event stop instead of a SIGTRAP.
        options = PTRACE_O_TRACEEXIT | PTRACE_O_TRACEEXEC
        self.libc.ptrace(PTRACE_SEIZE, pid, None, options)

    def handle_stop(self, pid, wait_status):
        """Resumes the command after a ptrace stop, delivering the signal that caused it."""
        event = wait_status >> 16
        delivered = 0
        if event == PTRACE_EVENT_EXIT:
            self.peak_kib = peak_resident_kib(pid)
            self.libc.ptrace(PTRACE_DETACH, pid, None, None)
            return
        if event == 0:  # a signal on its way to the command
            delivered = os.WSTOPSIG(wait_status)
        self.libc.ptrace(PTRACE_CONT, pid, None, delivered)


def peak_resident_kib(pid):
    try:
        with open(f"/proc/{pid}/status", encoding="ascii") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


class Limit:
    """Kills the command's process group when the time is up, unless it was reaped.

    Its thread starts before the clock does, so as to cost the command nothing.
    """

    def __init__(self, seconds):
        self.pid = None
        self.lock = threading.Lock()
        self.reaped = threading.Event()
        self.over = False
        if seconds is not None:
            threading.Thread(target=self.watch, args=(seconds,), daemon=True).start()

    def watch(self, seconds):
        if self.reaped.wait(seconds):
            return
        with self.lock:
            if not self.reaped.is_set() and self.pid is not None:
                self.over = True
                os.killpg(self.pid, signal.SIGKILL)

    def started(self, pid):
        with self.lock:
            self.pid = pid

    def mark_reaped(self):
        with self.lock:
            self.reaped.set()


def reap(pid, watch):
    """Waits for the command's end, resuming it after ptrace stops; returns (wait status, rusage)."""
    while True:
        _, wait_status, usage = os.wait4(pid, WAIT_ALL)
        if not os.WIFSTOPPED(wait_status):
            return wait_status, usage
        watch.handle_stop(pid, wait_status)


def run(arguments):
    """Runs the command; returns (wall, rusage, status, peak KiB or None, over the limit)."""
    actions = redirections(arguments)
    watch = ExitWatch()
    limit = Limit(arguments.limit)
    start = time.perf_counter()
    pid = os.posix_spawnp(arguments.command[0], arguments.command, os.environ,
                          file_actions=actions, setsid=True)
    limit.started(pid)
    watch.attach(pid)
    try:
        # The killed group's pid cannot be reused before this reaps it.
        wait_status, usage = reap(pid, watch)
    except BaseException:
        # Interrupted (Ctrl+C, SIGTERM): the command, in a session of its own,
        # would not hear of it, so it goes too.
        os.killpg(pid, signal.SIGKILL)
        reap(pid, watch)
        raise
    finally:
        limit.mark_reaped()
    wall = time.perf_counter() - start
    return wall, usage, exit_status(wait_status), watch.peak_kib, limit.over


def main():
    arguments = parse_arguments()
    if arguments.directory is not None:
        os.chdir(arguments.directory)
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(128 + number))
    try:
        wall, usage, status, peak_kib, over = run(arguments)
    except KeyboardInterrupt:
        return 128 + signal.SIGINT
    except OSError as error:
        print(f"time-command.py: cannot start {arguments.command[0]} "
              f"(or open its redirections): {error.strerror}", file=sys.stderr)
        return 127
    if peak_kib is None:
        peak_kib = usage.ru_maxrss
        if not over:
            print("time-command.py: no peak memory at exit (ptrace refused?); "
                  "peak_kib is wait4's, which includes this script's", file=sys.stderr)
    if over:
        status = TIMEOUT_STATUS
    shown_status = "timeout" if over else str(status)
    print(f"wall={wall:.6f} cpu={usage.ru_utime + usage.ru_stime:.6f} "
          f"peak_kib={peak_kib} status={shown_status}", flush=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
