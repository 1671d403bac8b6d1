#!/usr/bin/env python3
"""The daemon's start on one project: from the start of `tavik-vesk daemon`
to its socket, and its resident memory at that moment.

  startup.py <tavik-vesk> <project> <socket> <runs>

Prints "<seconds> <rss KiB> <peak rss KiB>" of the fastest of `runs` starts
(the memory figures are those of that start). The socket is polled every
millisecond; each daemon is ended with SIGTERM once its socket is there.
"""
import os
import signal
import subprocess
import sys
import time


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError("no %s for pid %d" % (key, pid))


def start_once(vesk, project, sock):
    argv = [vesk, "daemon", "--project", project, "-ipc", "uds", "-ipc-addr", sock,
            "-run-on-start=false"]
    t0 = time.monotonic()
    p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL)
    try:
        while not os.path.exists(sock):
            if p.poll() is not None:
                raise RuntimeError("the daemon ended during its start (status %d)" % p.returncode)
            if time.monotonic() - t0 > 120:
                raise RuntimeError("the daemon made no socket within 120 s")
            time.sleep(0.001)
        took = time.monotonic() - t0
        return took, status_kib(p.pid, "VmRSS"), status_kib(p.pid, "VmHWM")
    finally:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        if os.path.exists(sock):
            os.unlink(sock)


def main():
    vesk, project, sock, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    best = None
    try:
        for _ in range(max(1, runs)):
            r = start_once(vesk, project, sock)
            if best is None or r[0] < best[0]:
                best = r
    except (RuntimeError, OSError) as e:
        print("bench: " + str(e), file=sys.stderr)
        return 2
    print("%.4f %d %d" % best)
    return 0


if __name__ == "__main__":
    sys.exit(main())
