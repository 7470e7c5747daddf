#!/usr/bin/env python3
"""What an idle engine costs: a connected zerny-viewer-cli session against zerny-host-sim, left
alone, with and without the host's LAN beacons, beside a bare beacon receiver in the same run.

Rows (CPU of the viewer's threads from /proc/<pid>/task/*/schedstat, in ms of CPU per minute):
  no beacons        the host sends none (--no-beacon): the session's own idle cost
  beacons 1 s       the host's default interval: what a user's idle session costs
  beacons FAST ms   many beacons, each still logged (under the log's line budget): the cost of one
                    beacon = (this - no beacons) / beacons heard
  floor             zerny-bench-beacon-floor: a blocking receive and one write() per beacon into
                    a file kept open, the least a beacon can cost on this machine
and, when strace is there, the system calls per beacon of the viewer (strace -c -f, beside the
no-beacon rate). Each step has a time limit; a step that does not finish in time prints one
"step ... did not finish" line and the run goes on without its figure.

  bench/engine_idle_bench.py BUILD_DIR
Environment: ZERNY_BENCH_ENGINE_IDLE (seconds per row, default 30), ZERNY_BENCH_BEFORE=<build dir>:
the viewer of that build (an earlier commit) measured beside this one's.
The beacons go to 127.0.0.1:11234: run it in a network namespace of its own (scripts/bench does).
"""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

WINDOW = int(os.environ.get("ZERNY_BENCH_ENGINE_IDLE", "30"))
FAST_MS = 125  # 80 beacons per 10 s: every one is logged (the budget is 100 lines per 10 s)
SETTLE = 3     # seconds after "connected" before measuring: the connect's own work has ended
TARGET_PER_BEACON_MS = 0.1
TARGET_IDLE_MS_PER_MIN = 40


class StepTimeout(Exception):
    pass


STARTED = []  # every program the run started, so that a step that is cut off leaves none behind


class Proc:
    def __init__(self, argv, env):
        self.name = os.path.basename(argv[0])
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, text=True)
        STARTED.append(self)
        self.lines = []
        self.cond = threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.lines.append(line)
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def wait_for(self, pattern, timeout):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        seen = 0
        with self.cond:
            while True:
                while seen < len(self.lines):
                    line = self.lines[seen]
                    seen += 1
                    if line is None:
                        raise StepTimeout(f"{self.name} ended before printing {pattern!r}")
                    m = rx.search(line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise StepTimeout(f"{self.name} printed no {pattern!r} within {timeout} s")
                self.cond.wait(left)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def cpu_ns(pid):
    """CPU time of every thread of `pid` now, in ns."""
    total = 0
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass
    except OSError:
        pass
    return total


def count_lines(path, word):
    try:
        with open(path, errors="replace") as f:
            return sum(1 for line in f if word in line)
    except OSError:
        return 0


def measure_cpu(pid, log, seconds):
    """(ms of CPU per minute, beacon lines written per minute) over `seconds`."""
    lines0, cpu0, t0 = count_lines(log, "lan_beacon_discovered"), cpu_ns(pid), time.monotonic()
    time.sleep(seconds)
    cpu1, t1, lines1 = cpu_ns(pid), time.monotonic(), count_lines(log, "lan_beacon_discovered")
    minutes = (t1 - t0) / 60
    return (cpu1 - cpu0) / 1e6 / minutes, (lines1 - lines0) / minutes


def strace_calls(pid, seconds):
    """System calls per minute of `pid`'s threads over `seconds` (strace -c -f), or None."""
    if not shutil.which("strace"):
        return None
    out = subprocess.run(["timeout", "-s", "INT", str(seconds), "strace", "-c", "-f", "-p", str(pid)],
                         capture_output=True, text=True, timeout=seconds + 20)
    m = re.search(r"^-+.*\n\s*100\.00\s+\S+\s+\S+\s+(\d+)", out.stderr, re.M)
    if not m:
        return None
    return int(m.group(1)) * 60 / seconds


def announce(node, port, until):
    """Sends the host's beacon every 200 ms until `until` is set."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        while not until.wait(0.2):
            try:
                s.sendto(f"ZR1-LAN1 {node} {port}\n".encode(), ("127.0.0.1", 11234))
            except OSError:
                pass


class Session:
    """A host simulator and a viewer connected to it, in a home of their own."""

    def __init__(self, build, viewer_build, home, host_args):
        os.makedirs(home, exist_ok=True)
        self.env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/config", XDG_DATA_HOME=f"{home}/data")
        self.env.pop("TUNNEL_LAN_BEACON", None)
        self.log = f"{home}/config/Zerny Viewer/logs/viewer-ui.log"
        self.procs = []
        try:
            self._start(build, viewer_build, home, host_args)
        except BaseException:
            self.stop()
            raise

    def _start(self, build, viewer_build, home, host_args):
        host = Proc([f"{build}/tools/host-sim/zerny-host-sim", "--key-file", f"{home}/host.key", "--ipv4-only",
                     *host_args], self.env)
        self.procs.append(host)
        node = host.wait_for(r"^node_id=(\S+)", 30).group(1)
        port = host.wait_for(r"^port=(\d+)", 30).group(1)
        code = host.wait_for(r"^pairing_code=(\S+)", 30).group(1)
        host.wait_for(r"^ready", 30)
        # The pairing code names no relay: the viewer finds the host by a beacon. One the run sends
        # itself while the viewer connects, so that a host without beacons is found as well.
        connected = threading.Event()
        threading.Thread(target=announce, args=(node, port, connected), daemon=True).start()
        self.viewer = Proc([f"{viewer_build}/tools/viewer-cli/zerny-viewer-cli", "connect", code], self.env)
        self.procs.append(self.viewer)
        try:
            self.viewer.wait_for(r"^proxy: http://127\.0\.0\.1:\d+", 60)
        finally:
            connected.set()
        time.sleep(SETTLE)

    def stop(self):
        for p in reversed(self.procs):
            p.stop()


def run_step(name, limit, body):
    """Runs `body` in a thread; its result, or None with one line when it fails or takes too long."""
    result, error = [], []
    mark = len(STARTED)

    def work():
        try:
            result.append(body())
        except Exception as e:  # the step's own failure, reported as one line
            error.append(e)

    t = threading.Thread(target=work, daemon=True)
    t.start()
    t.join(limit)
    for p in STARTED[mark:]:
        p.stop()
    if t.is_alive():
        print(f"step {name} did not finish within {limit} s: left out", flush=True)
        return None
    if error:
        print(f"step {name} failed: {error[0]}", flush=True)
        return None
    return result[0]


def engine_rows(build, viewer_build, root, label):
    rows = {}
    states = [
        ("no beacons", ["--no-beacon"]),
        ("beacons 1 s", ["--beacon-target", "127.0.0.1"]),
        (f"beacons {FAST_MS} ms", ["--beacon-target", "127.0.0.1", "--beacon-interval-ms", str(FAST_MS)]),
    ]
    for state, args in states:
        def body(state=state, args=args):
            s = Session(build, viewer_build, f"{root}/{label}-{state.replace(' ', '-')}", args)
            ms, beacons = measure_cpu(s.viewer.p.pid, s.log, WINDOW)
            calls = strace_calls(s.viewer.p.pid, min(WINDOW, 20))
            return ms, beacons, calls

        rows[state] = run_step(f"{label} {state}", 60 + 30 + SETTLE + WINDOW + 60, body)
    return rows


def floor_row(build, root):
    exe = f"{build}/bench/zerny-bench-beacon-floor"
    if not os.path.exists(exe):
        print(f"no {exe}: the floor row is left out", flush=True)
        return None

    def body():
        home = f"{root}/floor"
        os.makedirs(home, exist_ok=True)
        log = f"{home}/floor.log"
        floor = Proc([exe, log], dict(os.environ))
        floor.wait_for(r"^listening", 10)
        host = Proc([f"{build}/tools/host-sim/zerny-host-sim", "--key-file", f"{home}/host.key", "--ipv4-only",
                     "--beacon-target", "127.0.0.1", "--beacon-interval-ms", str(FAST_MS)],
                    dict(os.environ, XDG_DATA_HOME=f"{home}/data"))
        host.wait_for(r"^ready", 30)
        time.sleep(1)
        t0, c0, n0 = time.monotonic(), cpu_ns(floor.p.pid), count_lines(log, "beacon")
        time.sleep(WINDOW)
        t1, c1, n1 = time.monotonic(), cpu_ns(floor.p.pid), count_lines(log, "beacon")
        return (c1 - c0) / 1e6 / ((t1 - t0) / 60), (n1 - n0) / ((t1 - t0) / 60)

    return run_step("floor", 30 + WINDOW + 30, body)


def per_beacon(rows):
    fast, none = rows.get(f"beacons {FAST_MS} ms"), rows.get("no beacons")
    if not fast or not none or fast[1] <= 0:
        return None, None
    ms = (fast[0] - none[0]) / fast[1]
    calls = (fast[2] - none[2]) / fast[1] if fast[2] is not None and none[2] is not None else None
    return ms, calls


def print_table(results, floor):
    def fmt(v, spec):
        return format(v, spec) if v is not None else "-"

    print()
    print(f"{'engine (zerny-viewer-cli, idle)':34} {'ms/min':>8} {'beacons/min':>12} {'calls/min':>10}")
    for label, rows in results:
        for state, row in rows.items():
            ms, beacons, calls = row if row else (None, None, None)
            print(f"{label + ' ' + state:34} {fmt(ms, '8.1f')} {fmt(beacons, '12.0f')} {fmt(calls, '10.0f')}")
    if floor:
        print(f"{'floor (bare receiver) ' + str(FAST_MS) + ' ms':34} {floor[0]:8.1f} {floor[1]:12.0f}")
    print()
    floor_ms = floor[0] / floor[1] if floor and floor[1] > 0 else None
    for label, rows in results:
        ms, calls = per_beacon(rows)
        one = rows.get("beacons 1 s")
        none = rows.get("no beacons")
        ratio = one[0] / none[0] if one and none and none[0] > 0 else None
        print(f"{label}: per beacon {fmt(ms, '.3f')} ms (target <= {TARGET_PER_BEACON_MS}: "
              f"{'met' if ms is not None and ms <= TARGET_PER_BEACON_MS else 'not met'}), "
              f"{fmt(calls, '.1f')} system calls; floor {fmt(floor_ms, '.3f')} ms, "
              f"ratio to the floor {fmt(ms / floor_ms if ms is not None and floor_ms else None, '.1f')}x")
        idle = one[0] if one else None
        print(f"{label}: idle with 1 s beacons {fmt(idle, '.1f')} ms/min (target <= {TARGET_IDLE_MS_PER_MIN}: "
              f"{'met' if idle is not None and idle <= TARGET_IDLE_MS_PER_MIN else 'not met'}), "
              f"{fmt(ratio, '.2f')}x the session without beacons")


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    before = os.environ.get("ZERNY_BENCH_BEFORE")
    print(f"engine idle: {WINDOW} s per row", flush=True)
    with tempfile.TemporaryDirectory(prefix="zerny-engine-idle-") as root:
        results = []
        if before:
            results.append(("before", engine_rows(build, os.path.abspath(before), root, "before")))
        results.append(("this", engine_rows(build, build, root, "this")))
        floor = floor_row(build, root)
        print_table(results, floor)
    return 0


if __name__ == "__main__":
    sys.exit(main())
