#!/usr/bin/env python3
"""Downloads across emulated wide-area links: the viewer beside ssh -L and direct TCP over the same
link in the same run, with the bound that one stream's receive window sets (W / RTT).

The link: two network namespaces, this one (the viewer's side: the CLI viewer, ssh, the client)
and one made for the host's side (the host simulator, the relay, sshd, the web service), each with
a tap interface of a vde_switch; wirefilter joins the two switches and delays every frame (this
kernel has no netem), and tc tbf on each tap limits the rate. Debian's vde2 has both programs.

Rows per link, each figure the median of the rounds (paths take turns within a round):
  viewer            browser TCP -> zerny-viewer-cli's proxy -> QUIC over the link -> zerny-host-sim
  viewer via relay  the same with no direct path (the host sends no beacon): QUIC through
                    zerny-relay on the host's side of the link
  ssh -L            ssh -L (aes128-gcm) over the link -> sshd -> the web service
  direct TCP        the web service over the link, no tunnel
and, when ZERNY_BENCH_BEFORE names the build of an earlier commit, its viewer and relay beside.
  1 dl / 6 dl       one download of BYTES; BYTES over 6 downloads at once (Mbit/s)
  bound             W / RTT with W = 262144 (one stream's window), for 6 downloads six windows
                    within the connection's 2097152; RTT measured by TCP connects over the link
  / bound           the viewer's figure over that bound
Then one figure without a link: one download of LOCAL_BYTES through a relay on loopback, beside
the direct path, in Gbit/s.

  bench/wan_bench.py BUILD_DIR   (as root, in a network namespace of its own; scripts/bench runs it
                                  under unshare -n)
Environment: ZERNY_BENCH_WAN_LINKS (default "10ms/100mbit 40ms/100mbit": the delay each way and
the rate), ZERNY_BENCH_WAN_BYTES (default 64 MiB), ZERNY_BENCH_WAN_ROUNDS (default 3),
ZERNY_BENCH_WAN_LOCAL_BYTES (default 512 MiB; 0 leaves the loopback relay figure out),
ZERNY_BENCH_BEFORE=<build dir> (rows of an earlier build), ZERNY_BENCH_WAN_ALSO="label=dir,..."
(rows of more builds, for comparing ways of doing one thing).
"""
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time


def env_int(name, default):
    value = os.environ.get(name)
    return int(value) if value else default


LINKS = os.environ.get("ZERNY_BENCH_WAN_LINKS", "10ms/100mbit 40ms/100mbit").split()
BYTES = env_int("ZERNY_BENCH_WAN_BYTES", 64 << 20)
ROUNDS = env_int("ZERNY_BENCH_WAN_ROUNDS", 3)
LOCAL_BYTES = env_int("ZERNY_BENCH_WAN_LOCAL_BYTES", 512 << 20)
STREAM_WINDOW = 262144
CONNECTION_WINDOW = 2097152
VIEWER_SIDE, HOST_SIDE = "10.77.0.1", "10.77.0.2"
DOWNLOAD_TIMEOUT = 300  # seconds for one figure: a stall ends it rather than the whole step


class Proc:
    """A program started for the run, read line by line until a marker, stopped at the end."""

    def __init__(self, argv, env=None, name=None):
        self.name = name or os.path.basename(argv[-1] if argv[0] == "nsenter" else argv[0])
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, text=True, start_new_session=True)

    def wait_for(self, pattern, timeout=60):
        deadline = time.time() + timeout
        rx = re.compile(pattern)
        while time.time() < deadline:
            line = self.p.stdout.readline()
            if not line:
                raise RuntimeError(f"{self.name} ended before printing {pattern!r}")
            m = rx.search(line)
            if m:
                return m
        raise RuntimeError(f"{self.name}: no {pattern!r} within {timeout} s")

    def drain(self):
        threading.Thread(target=lambda: [None for _ in self.p.stdout], daemon=True).start()

    def stop(self):
        if self.p.poll() is None:
            os.killpg(self.p.pid, signal.SIGINT)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.p.pid, signal.SIGKILL)
                self.p.wait()


def run(*argv):
    subprocess.run(argv, check=True, capture_output=True)


def wait_until(pred, what, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        if pred():
            return
        time.sleep(0.05)
    raise RuntimeError(f"no {what} within {timeout} s")


def wait_port(host, port, timeout=30):
    def listening():
        try:
            with socket.create_connection((host, port), timeout=1):
                return True
        except OSError:
            return False
    wait_until(listening, f"listener on {host}:{port}", timeout)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def rate_bits(rate):
    m = re.match(r"^([\d.]+)([kmg]?)bit$", rate)
    if not m:
        raise ValueError(f"not a rate: {rate}")
    return float(m.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2)]


class Link:
    """The host's namespace (held by a sleeping process) and the link between it and this one."""

    def __init__(self, home, spec):
        delay, rate = spec.split("/")
        self.spec, self.delay_ms, self.rate = spec, int(delay.removesuffix("ms")), rate
        self.dir = tempfile.mkdtemp(prefix="link-", dir=home)
        self.procs = []

    def host(self, argv):
        """argv run in the host's namespace."""
        return ["nsenter", "-t", str(self.holder.pid), "-n", *argv]

    def __enter__(self):
        self.holder = subprocess.Popen(["unshare", "-n", "sleep", "infinity"], start_new_session=True)
        time.sleep(0.2)
        run("ip", "link", "set", "lo", "up")
        run(*self.host(["ip", "link", "set", "lo", "up"]))
        for side, ns in (("a", None), ("b", self.host)):
            argv = ["vde_switch", "-s", f"{self.dir}/{side}.ctl", "-t", f"tap{side}"]
            self.procs.append(subprocess.Popen(ns(argv) if ns else argv, stdin=subprocess.PIPE,
                                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                               start_new_session=True))
        wait_until(lambda: all(os.path.exists(f"{self.dir}/{s}.ctl") for s in "ab"), "vde switches")
        time.sleep(0.3)
        # Large bursts and a queue of some 50 ms: a link with a modest buffer, as an access line has.
        burst = f"{max(64, int(rate_bits(self.rate) / 8 / 1024 / 250))}kb"
        for dev, addr, ns in (("tapa", VIEWER_SIDE, None), ("tapb", HOST_SIDE, self.host)):
            for argv in (["ip", "addr", "add", f"{addr}/24", "dev", dev], ["ip", "link", "set", dev, "up"],
                         ["tc", "qdisc", "add", "dev", dev, "root", "tbf", "rate", self.rate, "burst", burst,
                          "latency", "50ms"]):
                run(*(ns(argv) if ns else argv))
        self.procs.append(subprocess.Popen(["wirefilter", "-v", f"{self.dir}/a.ctl:{self.dir}/b.ctl",
                                            "-d", str(self.delay_ms)], stdin=subprocess.PIPE,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                           start_new_session=True))
        wait_until(lambda: self.ping(), "path over the link")
        return self

    def ping(self):
        try:
            with socket.socket() as s:
                s.settimeout(1)
                s.connect_ex((HOST_SIDE, 9))  # refused at once when the link carries
                return True
        except OSError:
            return False

    def rtt_ms(self, port):
        """Median time of TCP connects to a listener over the link: one round trip each."""
        times = []
        for _ in range(7):
            t0 = time.perf_counter()
            with socket.create_connection((HOST_SIDE, port), timeout=5):
                times.append((time.perf_counter() - t0) * 1e3)
        return statistics.median(times)

    def __exit__(self, *exc):
        for p in reversed(self.procs):
            if p.poll() is None:
                os.killpg(p.pid, signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    os.killpg(p.pid, signal.SIGKILL)
                    p.wait()
        os.killpg(self.holder.pid, signal.SIGKILL)
        self.holder.wait()


# ---- the client ----

def download(host, port, size):
    with socket.create_connection((host, port), timeout=DOWNLOAD_TIMEOUT) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(f"GET /downloads/tasks/1/file?size={size} HTTP/1.1\r\nHost: {host}:{port}\r\n"
                  "Connection: close\r\n\r\n".encode())
        buf = memoryview(bytearray(1 << 20))
        total = 0
        while True:
            n = s.recv_into(buf)
            if n == 0:
                return total
            total += n


def downloads(host, port, connections, total_bytes):
    """Mbit/s of the body bytes (heads included) of `connections` downloads at once; None if short."""
    each = total_bytes // connections
    got = [0] * connections

    def one(i):
        try:
            got[i] = download(host, port, each)
        except OSError as e:
            print(f"download over {host}:{port} failed: {e}", file=sys.stderr)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - t0
    if sum(got) < each * connections:
        return None
    return sum(got) * 8 / took / 1e6


# ---- the paths ----

class Path:
    def __init__(self, name, start, viewer=False):
        self.name, self.start, self.viewer = name, start, viewer
        self.rows = {}  # link -> list of (1 dl, 6 dl)

    def measure(self, link, home):
        procs = []
        try:
            host, port = self.start(link, home, procs)
            one = downloads(host, port, 1, BYTES)
            six = downloads(host, port, 6, BYTES)
        except (RuntimeError, OSError, subprocess.CalledProcessError) as e:
            print(f"{self.name} over {link.spec}: {e}", file=sys.stderr)
            one = six = None
        finally:
            for p in reversed(procs):
                p.stop()
        self.rows.setdefault(link.spec, []).append((one, six))
        return one, six

    def median(self, spec, i):
        values = [r[i] for r in self.rows.get(spec, []) if r[i] is not None]
        return statistics.median(values) if values else None


def start_viewer(build, link, home, procs, relay):
    """The host simulator on the host's side and the CLI viewer here; with `relay`, through a relay
    on the host's side and no beacon (so no direct path)."""
    d = tempfile.mkdtemp(prefix="viewer-", dir=home)
    env = dict(os.environ, XDG_CONFIG_HOME=f"{d}/config", XDG_DATA_HOME=f"{d}/data")
    host_args = ["--key-file", f"{d}/host.key", "--ipv4-only"]
    if relay:
        relay_port = free_port()
        address = HOST_SIDE if link else "127.0.0.1"
        argv = [f"{build}/tools/relay/zerny-relay", "--bind", address, "--port", str(relay_port)]
        procs.append(Proc(link.host(argv) if link else argv, name="zerny-relay"))
        procs[-1].drain()
        wait_port(address, relay_port)
        host_args += ["--no-beacon", "--relay", f"http://{address}:{relay_port}/"]
    else:
        host_args += ["--beacon-target", VIEWER_SIDE if link else "127.0.0.1", "--beacon-interval-ms", "200"]
    argv = [f"{build}/tools/host-sim/zerny-host-sim", *host_args]
    host = Proc(link.host(argv) if link else argv, env=env, name="zerny-host-sim")
    procs.append(host)
    code = host.wait_for(r"^pairing_code=(\S+)").group(1)
    host.wait_for(r"^ready")
    host.drain()
    viewer = Proc([f"{build}/tools/viewer-cli/zerny-viewer-cli", "connect", code], env=env)
    procs.append(viewer)
    port = int(viewer.wait_for(r"^proxy: http://127\.0\.0\.1:(\d+)", timeout=90).group(1))
    viewer.drain()
    return "127.0.0.1", port


class Origin:
    """The web service on the host's side of the link, behind ssh and for direct TCP."""

    def __init__(self, build):
        self.build = build

    def start(self, link, procs):
        argv = link.host([f"{self.build}/bench/zerny-bench-origin", "0", HOST_SIDE])
        origin = Proc(argv, name="zerny-bench-origin")
        procs.append(origin)
        port = int(origin.wait_for(r"^port=(\d+)").group(1))
        origin.drain()
        return port


def start_ssh(link, home, procs, origin_port):
    sshd_bin = shutil.which("sshd") or "/usr/sbin/sshd"
    d = tempfile.mkdtemp(prefix="ssh-", dir=home)
    os.chmod(d, 0o700)
    os.makedirs("/run/sshd", exist_ok=True)
    for key in ("host", "client"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/{key}"], check=True)
    shutil.copy(f"{d}/client.pub", f"{d}/authorized_keys")
    port = free_port()
    with open(f"{d}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress {HOST_SIDE}\nHostKey {d}/host\nPidFile {d}/sshd.pid\n"
                f"AuthorizedKeysFile {d}/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                "Ciphers aes128-gcm@openssh.com\nCompression no\n")
    procs.append(Proc(link.host([sshd_bin, "-D", "-e", "-f", f"{d}/sshd_config"]), name="sshd"))
    wait_port(HOST_SIDE, port)
    local = free_port()
    user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    procs.append(Proc(["ssh", "-N", "-T", "-p", str(port), "-i", f"{d}/client", "-o", "StrictHostKeyChecking=no",
                       "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                       "-o", "Ciphers=aes128-gcm@openssh.com", "-o", "Compression=no",
                       "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                       "-L", f"127.0.0.1:{local}:{HOST_SIDE}:{origin_port}", f"{user}@{HOST_SIDE}"], name="ssh"))
    wait_port("127.0.0.1", local)
    return "127.0.0.1", local


def have_ssh():
    return bool((shutil.which("sshd") or os.path.exists("/usr/sbin/sshd")) and shutil.which("ssh")
                and shutil.which("ssh-keygen"))


def fmt(v, spec=".1f"):
    return "-" if v is None else format(v, spec)


def builds():
    """(label, build dir) of every viewer to measure: this build first."""
    out = [("viewer", os.path.abspath(sys.argv[1]))]
    if os.environ.get("ZERNY_BENCH_BEFORE"):
        out.append(("viewer before", os.path.abspath(os.environ["ZERNY_BENCH_BEFORE"])))
    for item in filter(None, os.environ.get("ZERNY_BENCH_WAN_ALSO", "").split(",")):
        label, _, d = item.partition("=")
        out.append((f"viewer {label}", os.path.abspath(d)))
    return out


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    for tool in ("vde_switch", "wirefilter", "tc", "nsenter", "unshare"):
        if not shutil.which(tool):
            print(f"wide-area links: left out, no {tool} here (Debian's vde2, iproute2, util-linux)")
            return 0
    if os.geteuid() != 0:
        print("wide-area links: left out, they need root (taps, namespaces, tc)")
        return 0
    build = os.path.abspath(sys.argv[1])
    home = tempfile.mkdtemp(prefix="zerny-wan-bench-")
    origin = Origin(build)
    paths = []
    for label, d in builds():
        paths.append(Path(label, lambda link, home, procs, d=d: start_viewer(d, link, home, procs, False), True))
        paths.append(Path(f"{label} via relay", lambda link, home, procs, d=d: start_viewer(d, link, home, procs, True),
                          True))
    ssh_ok = have_ssh()
    rtts = {}
    try:
        for spec in LINKS:
            with Link(home, spec) as link:
                procs = []
                try:
                    origin_port = origin.start(link, procs)
                    rtts[spec] = link.rtt_ms(origin_port)
                    # The references, started afresh for this link (the web service's port).
                    refs = [("direct TCP", lambda link, home, p: (HOST_SIDE, origin_port))]
                    if ssh_ok:
                        refs.insert(0, ("ssh -L aes128-gcm",
                                        lambda link, home, p: start_ssh(link, home, p, origin_port)))
                    for name, start in refs:
                        known = [q for q in paths if q.name == name]
                        if known:
                            known[0].start = start
                        else:
                            paths.append(Path(name, start))
                    for round_no in range(ROUNDS):
                        for p in paths:
                            one, six = p.measure(link, home)
                            print(f"{spec} round {round_no + 1} {p.name}: 1 dl {fmt(one)} 6 dl {fmt(six)} Mbit/s",
                                  file=sys.stderr, flush=True)
                finally:
                    for p in reversed(procs):
                        p.stop()
        local = []
        if LOCAL_BYTES > 0:
            for label, d in builds():
                for relay in (False, True):
                    got = []
                    for _ in range(ROUNDS):
                        procs = []
                        try:
                            host, port = start_viewer(d, None, home, procs, relay)
                            t0 = time.perf_counter()
                            n = download(host, port, LOCAL_BYTES)
                            took = time.perf_counter() - t0
                            if n >= LOCAL_BYTES:
                                got.append(n * 8 / took / 1e9)
                        except (RuntimeError, OSError) as e:
                            print(f"{label} on loopback: {e}", file=sys.stderr)
                        finally:
                            for p in reversed(procs):
                                p.stop()
                    local.append((f"{label}{' via relay' if relay else ''}", statistics.median(got) if got else None))
    finally:
        shutil.rmtree(home, ignore_errors=True)

    print(f"wide-area links: two namespaces joined by vde_switch + wirefilter (delay each way) with tc tbf "
          f"(rate) on both taps; {BYTES >> 20} MiB per figure (6 dl: split over 6 downloads at once), median of "
          f"{ROUNDS} rounds; {os.cpu_count()} CPUs")
    if not ssh_ok:
        print("ssh -L: left out, no ssh/sshd here")
    line = "{:<24} {:<32} {:>8} {:>8} {:>8} {:>8} {:>8} {:>8}"
    print(line.format("link", "path", "1 dl", "bound", "/ bound", "6 dl", "bound", "/ bound"))
    print(line.format("(RTT)", "", "Mbit/s", "Mbit/s", "", "Mbit/s", "Mbit/s", ""))
    for spec in LINKS:
        rtt = rtts.get(spec)
        bound1 = STREAM_WINDOW * 8 / (rtt / 1e3) / 1e6 if rtt else None
        bound6 = min(6 * STREAM_WINDOW, CONNECTION_WINDOW) * 8 / (rtt / 1e3) / 1e6 if rtt else None
        for p in paths:
            one, six = p.median(spec, 0), p.median(spec, 1)
            ratio1 = one / bound1 if p.viewer and one and bound1 else None
            ratio6 = six / bound6 if p.viewer and six and bound6 else None
            print(line.format(f"{spec} ({fmt(rtt)} ms)", p.name, fmt(one), fmt(bound1) if p.viewer else "",
                              fmt(ratio1, ".2f") if p.viewer else "", fmt(six), fmt(bound6) if p.viewer else "",
                              fmt(ratio6, ".2f") if p.viewer else ""))
        rate = rate_bits(spec.split("/")[1]) / 1e6
        print(f"{'':<24} (link rate {rate:.0f} Mbit/s)")
    ref = {p.name: p for p in paths}
    for spec in LINKS:
        for name in ("viewer before", "ssh -L aes128-gcm", "direct TCP"):
            v, o = ref["viewer"].median(spec, 0), ref[name].median(spec, 0) if name in ref else None
            if v and o:
                print(f"{spec}: viewer / {name}, 1 dl {v / o:.2f}x")
        v, o = ref["viewer via relay"].median(spec, 0), ref["viewer"].median(spec, 0)
        if v and o:
            print(f"{spec}: viewer via relay / viewer, 1 dl {v / o:.2f}x")
    if local:
        print(f"\nloopback, no link: one download of {LOCAL_BYTES >> 20} MiB, median of {ROUNDS} (Gbit/s)")
        for name, got in local:
            print(f"{name:<32} {fmt(got, '.2f')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
