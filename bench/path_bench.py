#!/usr/bin/env python3
"""The viewer's whole path as a user meets it, beside the tunnels a user knows, in one run.

Paths, each to the same web service (the host simulator's routes) with the same client:
  viewer      browser TCP -> zerny-viewer-cli's local proxy -> QUIC -> zerny-host-sim
  direct TCP  the web service on plain TCP (zerny-bench-origin), no tunnel
  ssh -L      ssh -L (aes128-gcm) -> sshd -> the web service on TCP
  stunnel     TLS over TCP: stunnel client -> stunnel server -> the web service on TCP
and the transport alone (bench program p2p_transport: the QUIC endpoint, TCP, TLS 1.3 over TCP).

Figures (median of the rounds; the paths take turns within each round):
  1 conn / 6 conn   one download of BYTES, and BYTES split over 6 connections at once (Gbit/s)
  keep-alive        small requests one after another on one connection (p50/p99, ms)
  new conn          small requests, a new connection each (p50/p99, ms)
  CPU viewer/host   CPU seconds per GiB moved, of the client-side tunnel end and the far end
  RSS               peak resident memory of the client-side tunnel end during the downloads (MB)
  idle              CPU of the client-side tunnel end, connected and idle, over IDLE seconds (first
                    round only), in ms of CPU per minute
  ka CPU            CPU of the client-side tunnel end per keep-alive request at 100 requests/s (ms)
  limited link      one download of LINK_BYTES while the tunnel's own hop (the viewer's UDP, the
                    TCP to sshd, to stunnel's server, to the web service) passes a tc tbf limiter
                    on loopback (Mbit/s and the share of the link rate); the other hops stay free

  bench/path_bench.py BUILD_DIR
Environment: ZERNY_BENCH_BYTES (default 1 GiB), ZERNY_BENCH_ROUNDS (default 3),
ZERNY_BENCH_REQUESTS (default 2000 per latency figure), ZERNY_BENCH_BEFORE=<build dir>: one more
row, the viewer and host simulator of that build (an earlier commit) beside this one's;
ZERNY_BENCH_LINK (default "100mbit 256kb 20ms": tbf rate, burst, latency; "off" leaves the limited
link out), ZERNY_BENCH_LINK_BYTES (default 32 MiB), ZERNY_BENCH_IDLE (default 30 s; 0 leaves the idle
figure out), ZERNY_BENCH_PACED (default 300 requests for the ka CPU figure; 0 leaves it out),
ZERNY_BENCH_SSH_FORWARD_ONLY=1 (ssh -L as a bare -N forward, with its Nagle stalls),
ZERNY_BENCH_TRANSPORT_LIMIT (default 600 s: p2p_transport is stopped after it, the table goes on).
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

CLK_TCK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30


def env_int(name, default):
    value = os.environ.get(name)
    return int(value) if value else default


BYTES = env_int("ZERNY_BENCH_BYTES", GIB)
ROUNDS = env_int("ZERNY_BENCH_ROUNDS", 3)
REQUESTS = env_int("ZERNY_BENCH_REQUESTS", 2000)
# Loopback carries packets of up to 64 KiB (TCP segments too), and tbf drops every packet larger
# than its burst: the burst holds a few of them.
LINK = os.environ.get("ZERNY_BENCH_LINK", "100mbit 256kb 20ms")
LINK_BYTES = env_int("ZERNY_BENCH_LINK_BYTES", 32 << 20)
IDLE = env_int("ZERNY_BENCH_IDLE", 30)
PACED = env_int("ZERNY_BENCH_PACED", 300)
PACED_RATE = 100  # requests per second
TRANSPORT_LIMIT = env_int("ZERNY_BENCH_TRANSPORT_LIMIT", 600)  # seconds for the p2p_transport program


# ---- processes ----

class Proc:
    """A program started for the run, read line by line until a marker, killed at the end."""

    def __init__(self, argv, env=None, name=None):
        self.name = name or os.path.basename(argv[0])
        self.p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env, text=True)

    def wait_for(self, pattern, timeout=30):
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
            self.p.send_signal(signal.SIGINT)
            try:
                self.p.wait(5)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def process_tree(pid):
    """`pid` and its descendants."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                children.setdefault(int(fields[1]), []).append(int(entry))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def cpu_seconds(pids):
    """CPU time (user + system, waited-for children included) of the processes and their trees."""
    total = 0
    for root in pids:
        for pid in process_tree(root):
            try:
                with open(f"/proc/{pid}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                total += sum(int(v) for v in fields[11:15])
            except OSError:
                pass
    return total / CLK_TCK


def run_seconds(pid):
    """Time on a CPU of every thread of `pid`, from the scheduler's nanosecond account (finer than
    the clock ticks of /proc/<pid>/stat, which small figures need); the ticks where it is missing."""
    total, seen = 0, False
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            try:
                with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                    total += int(f.read().split()[0])
                    seen = True
            except OSError:
                pass
    except OSError:
        pass
    return total / 1e9 if seen else cpu_seconds([pid])


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, timeout=20):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


# ---- the client: a browser-like HTTP/1.1 client ----

def request_text(port, path, close):
    return (f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            + ("Connection: close\r\n" if close else "") + "\r\n").encode()


def download(port, size, timeout=None):
    """One request on a new connection, read to the end; bytes received."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        s.sendall(request_text(port, f"/downloads/tasks/1/file?size={size}", True))
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        total = 0
        while True:
            n = s.recv_into(view)
            if n == 0:
                return total
            total += n


def downloads(port, connections, total_bytes):
    each = total_bytes // connections
    got = [0] * connections

    def one(i):
        got[i] = download(port, each)

    threads = [threading.Thread(target=one, args=(i,)) for i in range(connections)]
    t0 = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.perf_counter() - t0
    if sum(got) < each * connections:
        raise RuntimeError(f"short download on port {port}: {sum(got)} bytes")
    return sum(got), took


def read_reply(s, pending):
    """Reads one reply with a Content-Length; returns what follows it."""
    while b"\r\n\r\n" not in pending:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside a reply")
        pending += chunk
    head, rest = pending.split(b"\r\n\r\n", 1)
    m = re.search(rb"(?i)\r\ncontent-length:\s*(\d+)", head)
    length = int(m.group(1)) if m else 0
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("connection ended inside a body")
        rest += chunk
    return rest[length:]


def percentiles(samples):
    samples = sorted(samples)
    return samples[len(samples) // 2], samples[min(len(samples) - 1, len(samples) * 99 // 100)]


def keep_alive_latency(port, count):
    times = []
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        req = request_text(port, "/host/health", False)
        pending = b""
        for _ in range(count):
            t0 = time.perf_counter()
            s.sendall(req)
            pending = read_reply(s, pending)
            times.append((time.perf_counter() - t0) * 1e3)
    return percentiles(times)


def paced_requests(port, count, rate):
    """`count` keep-alive requests on one connection, `rate` a second."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        req = request_text(port, "/host/health", False)
        pending = b""
        t0 = time.perf_counter()
        for i in range(count):
            wait = t0 + i / rate - time.perf_counter()
            if wait > 0:
                time.sleep(wait)
            s.sendall(req)
            pending = read_reply(s, pending)


def new_connection_latency(port, count):
    times = []
    req = request_text(port, "/host/health", True)
    for _ in range(count):
        t0 = time.perf_counter()
        with socket.create_connection(("127.0.0.1", port)) as s:
            s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            s.sendall(req)
            while s.recv(65536):
                pass
        times.append((time.perf_counter() - t0) * 1e3)
    return percentiles(times)


# ---- the limited link ----

def link_rate_bits(spec):
    m = re.match(r"^([\d.]+)([kmg]?)bit", spec.split()[0])
    return float(m.group(1)) * {"": 1, "k": 1e3, "m": 1e6, "g": 1e9}[m.group(2)]


def tc(*args):
    subprocess.run(["tc", *args], check=True, capture_output=True)


def limit_link(link):
    """Puts the hop `link` (("udp",) or ("tcp", port)) of loopback behind the tbf limiter: an htb
    root whose default class is free, and one class with the tbf that the hop's packets (both
    directions) go to."""
    rate, burst, latency = LINK.split()
    tc("qdisc", "add", "dev", "lo", "root", "handle", "1:", "htb", "default", "1")
    tc("class", "add", "dev", "lo", "parent", "1:", "classid", "1:1", "htb", "rate", "100gbit")
    tc("class", "add", "dev", "lo", "parent", "1:", "classid", "1:2", "htb", "rate", "100gbit")
    tc("qdisc", "add", "dev", "lo", "parent", "1:2", "handle", "20:", "tbf", "rate", rate, "burst", burst,
       "latency", latency)
    matches = [["ip", "protocol", "17", "0xff"]] if link[0] == "udp" else \
        [["ip", "sport", str(link[1]), "0xffff"], ["ip", "dport", str(link[1]), "0xffff"]]
    for m in matches:
        tc("filter", "add", "dev", "lo", "parent", "1:", "protocol", "ip", "prio", "1", "u32", "match", *m,
           "flowid", "1:2")


def free_link():
    subprocess.run(["tc", "qdisc", "del", "dev", "lo", "root"], capture_output=True)


# ---- the paths ----

class Path:
    def __init__(self, name, port, near=None, far=None, start=None, link=None):
        self.name, self.port, self.link = name, port, link
        self.near, self.far = near, far  # pids of the client-side end and the far end
        self.start = start  # for a viewer: starts its processes, gives (port, near, far, processes)
        self.rows = []

    def measure(self):
        if not self.start:
            return self.measure_running()
        # Only one viewer at a time can hear the LAN beacons on UDP 11234: each viewer's
        # processes live for its turn.
        procs = []
        try:
            self.port, self.near, self.far = self.start(procs)
            self.measure_running()
        finally:
            for p in reversed(procs):
                p.stop()

    def measure_running(self):
        idle = None
        if IDLE > 0 and self.near and not self.rows:
            # Connected and idle, as a viewer mostly is: keep-alives and timers only.
            time.sleep(1)
            before = run_seconds(self.near)
            time.sleep(IDLE)
            idle = (run_seconds(self.near) - before) / IDLE * 60 * 1e3
        cpu_near0 = cpu_seconds([self.near]) if self.near else 0
        cpu_far0 = cpu_seconds([self.far]) if self.far else 0
        b1, t1 = downloads(self.port, 1, BYTES)
        b6, t6 = downloads(self.port, 6, BYTES)
        moved = (b1 + b6) / GIB
        cpu_near = (cpu_seconds([self.near]) - cpu_near0) / moved if self.near else None
        cpu_far = (cpu_seconds([self.far]) - cpu_far0) / moved if self.far else None
        rss = peak_rss_mb(self.near) if self.near else None
        ka = keep_alive_latency(self.port, REQUESTS)
        nc = new_connection_latency(self.port, REQUESTS)
        ka_cpu = None
        if PACED > 0 and self.near:
            before = run_seconds(self.near)
            paced_requests(self.port, PACED, PACED_RATE)
            ka_cpu = (run_seconds(self.near) - before) / PACED * 1e3
        self.rows.append({
            "1conn": b1 * 8 / t1 / 1e9, "6conn": b6 * 8 / t6 / 1e9,
            "ka50": ka[0], "ka99": ka[1], "nc50": nc[0], "nc99": nc[1],
            "cpu_near": cpu_near, "cpu_far": cpu_far, "rss": rss, "idle": idle, "ka_cpu": ka_cpu,
            "limited": self.measure_limited(),
        })

    def measure_limited(self):
        """Goodput (Mbit/s) of one download behind the limiter; None when left out or stalled."""
        if LINK == "off" or not self.link or not shutil.which("tc"):
            return None
        try:
            limit_link(self.link)
        except subprocess.CalledProcessError as e:
            print(f"limited link left out: {e.stderr.decode().strip()}", file=sys.stderr)
            free_link()
            return None
        try:
            t0 = time.perf_counter()
            got = download(self.port, LINK_BYTES, timeout=30)
            took = time.perf_counter() - t0
            return got * 8 / took / 1e6 if got >= LINK_BYTES else None
        except OSError as e:
            print(f"{self.name}: download behind the limiter failed: {e}", file=sys.stderr)
            return None
        finally:
            free_link()

    def median(self, key):
        values = [r[key] for r in self.rows if r[key] is not None]
        return statistics.median(values) if values else None


def viewer_path(build, home, name="viewer"):
    home = f"{home}/{name.replace(' ', '-')}"
    os.makedirs(home, exist_ok=True)
    return Path(name, 0, start=lambda procs: start_viewer(build, home, procs), link=("udp",))


def start_viewer(build, home, procs):
    env = dict(os.environ, XDG_CONFIG_HOME=f"{home}/viewer-config", XDG_DATA_HOME=f"{home}/viewer-data")
    host = Proc([f"{build}/tools/host-sim/zerny-host-sim", "--key-file", f"{home}/host.key", "--ipv4-only",
                 "--beacon-target", "127.0.0.1", "--beacon-interval-ms", "200"], env=env)
    procs.append(host)
    code = host.wait_for(r"^pairing_code=(\S+)").group(1)
    host.wait_for(r"^ready")
    host.drain()
    viewer = Proc([f"{build}/tools/viewer-cli/zerny-viewer-cli", "connect", code], env=env)
    procs.append(viewer)
    port = int(viewer.wait_for(r"^proxy: http://127\.0\.0\.1:(\d+)", timeout=60).group(1))
    viewer.drain()
    return port, viewer.p.pid, host.p.pid


def start_ssh(home, origin_port, procs):
    sshd_bin = shutil.which("sshd") or "/usr/sbin/sshd"
    if not os.path.exists(sshd_bin) or not shutil.which("ssh") or not shutil.which("ssh-keygen"):
        return None
    d = f"{home}/ssh"
    os.makedirs(d, mode=0o700)
    os.makedirs("/run/sshd", exist_ok=True)
    for key in ("host", "client"):
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", f"{d}/{key}"], check=True)
    shutil.copy(f"{d}/client.pub", f"{d}/authorized_keys")
    port = free_port()
    with open(f"{d}/sshd_config", "w") as f:
        f.write(f"Port {port}\nListenAddress 127.0.0.1\nHostKey {d}/host\nPidFile {d}/sshd.pid\n"
                f"AuthorizedKeysFile {d}/authorized_keys\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "UsePAM no\nStrictModes no\nPermitRootLogin prohibit-password\nAllowTcpForwarding yes\n"
                "Ciphers aes128-gcm@openssh.com\nCompression no\n")
    sshd = Proc([sshd_bin, "-D", "-e", "-f", f"{d}/sshd_config"], name="sshd")
    procs.append(sshd)
    wait_port(port)
    local = free_port()
    user = os.environ.get("USER") or subprocess.run(["id", "-un"], capture_output=True, text=True).stdout.strip()
    # A forward alone (-N) leaves Nagle on at both ends of the ssh connection, and then a small
    # request or reply often waits some 40 ms for a delayed ACK. A session with a terminal makes
    # both ends set TCP_NODELAY, as they do for a user's interactive login: the latency figures
    # then measure the tunnel, not that stall. ZERNY_BENCH_SSH_FORWARD_ONLY=1 measures the plain -N.
    if os.environ.get("ZERNY_BENCH_SSH_FORWARD_ONLY") == "1":
        session = ["-N", "-T"]
        remote = []
    else:
        session = ["-tt"]
        remote = ["exec sleep 2147483647"]
    ssh = Proc(["ssh", *session, "-p", str(port), "-i", f"{d}/client", "-o", "StrictHostKeyChecking=no",
                "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o", "Ciphers=aes128-gcm@openssh.com",
                "-o", "Compression=no", "-o", "ExitOnForwardFailure=yes", "-o", "LogLevel=ERROR",
                "-L", f"127.0.0.1:{local}:127.0.0.1:{origin_port}", f"{user}@127.0.0.1", *remote])
    procs.append(ssh)
    wait_port(local)
    return Path("ssh -L aes128-gcm", local, ssh.p.pid, sshd.p.pid, link=("tcp", port))


def start_stunnel(home, origin_port, procs):
    exe = shutil.which("stunnel4") or shutil.which("stunnel")
    if not exe or not shutil.which("openssl"):
        return None
    d = f"{home}/stunnel"
    os.makedirs(d)
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "1", "-subj", "/CN=bench", "-keyout", f"{d}/key.pem", "-out", f"{d}/cert.pem"],
                   check=True, capture_output=True)
    server_port, client_port = free_port(), free_port()
    common = "foreground = yes\npid =\nsocket = l:TCP_NODELAY=1\nsocket = r:TCP_NODELAY=1\n"
    with open(f"{d}/server.conf", "w") as f:
        f.write(common + f"[server]\naccept = 127.0.0.1:{server_port}\nconnect = 127.0.0.1:{origin_port}\n"
                f"cert = {d}/cert.pem\nkey = {d}/key.pem\nciphersuites = TLS_AES_128_GCM_SHA256\n")
    with open(f"{d}/client.conf", "w") as f:
        f.write(common + f"[client]\nclient = yes\naccept = 127.0.0.1:{client_port}\n"
                f"connect = 127.0.0.1:{server_port}\nciphersuites = TLS_AES_128_GCM_SHA256\n")
    server = Proc([exe, f"{d}/server.conf"], name="stunnel server")
    procs.append(server)
    wait_port(server_port)
    client = Proc([exe, f"{d}/client.conf"], name="stunnel client")
    procs.append(client)
    wait_port(client_port)
    return Path("stunnel (TLS over TCP)", client_port, client.p.pid, server.p.pid, link=("tcp", server_port))


def transport_alone(build):
    """The endpoint benchmark's rows: name -> (one-way Gbit/s, echo Gbit/s, request median us, p99 us)."""
    env = dict(os.environ, ZERNY_BENCH_BYTES=str(min(BYTES, GIB)))
    try:
        out = subprocess.run([f"{build}/bench/p2p_transport"], env=env, capture_output=True, text=True,
                             timeout=TRANSPORT_LIMIT)
    except subprocess.TimeoutExpired:
        print(f"p2p_transport stopped: still running after {TRANSPORT_LIMIT} s; the table goes without "
              "the transport rows", file=sys.stderr)
        return {}
    if out.returncode != 0:
        print(out.stderr, file=sys.stderr)
        return {}
    rows = {}
    for line in out.stdout.splitlines():
        m = re.match(r"^(QUIC endpoint|TCP|TLS 1\.3 over TCP)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            rows[m.group(1)] = tuple(float(v) for v in m.groups()[1:])
    return rows


def fmt(value, spec):
    return "-" if value is None else format(value, spec)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    build = os.path.abspath(sys.argv[1])
    with open("/proc/loadavg") as f:
        load_start = " ".join(f.read().split()[:3])
    home = tempfile.mkdtemp(prefix="zerny-path-bench-")
    procs = []
    try:
        origin = Proc([f"{build}/bench/zerny-bench-origin"])
        procs.append(origin)
        origin_port = int(origin.wait_for(r"^port=(\d+)").group(1))
        paths = [viewer_path(build, home)]
        if os.environ.get("ZERNY_BENCH_BEFORE"):
            paths.append(viewer_path(os.path.abspath(os.environ["ZERNY_BENCH_BEFORE"]), home, "viewer before"))
        paths.append(Path("direct TCP", origin_port, None, origin.p.pid, link=("tcp", origin_port)))
        for start in (start_ssh, start_stunnel):
            try:
                p = start(home, origin_port, procs)
            except (RuntimeError, subprocess.CalledProcessError, OSError) as e:
                print(f"{start.__name__[6:]} left out: {e}", file=sys.stderr)
                p = None
            if p:
                paths.append(p)
        for round_no in range(ROUNDS):
            for p in paths:
                p.measure()
                # Each figure as it comes, so that a run cut short still tells something.
                print(f"round {round_no + 1} {p.name}: " + " ".join(
                    f"{k}={fmt(v, '.3f')}" for k, v in p.rows[-1].items()), file=sys.stderr, flush=True)
        alone = transport_alone(build)
    finally:
        for p in reversed(procs):
            p.stop()
        shutil.rmtree(home, ignore_errors=True)

    with open("/proc/loadavg") as f:
        load = " ".join(f.read().split()[:3])
    print(f"path benchmark: loopback, {BYTES >> 20} MiB per download figure, {REQUESTS} requests per latency "
          f"figure, median of {ROUNDS} rounds; {os.cpu_count()} CPUs, load average {load_start} at the start, "
          f"{load} at the end")
    head = ("path", "1 conn", "6 conn", "keep-alive", "", "new conn", "", "CPU s/GiB", "", "RSS", "idle", "ka CPU")
    unit = ("", "Gbit/s", "Gbit/s", "p50 ms", "p99 ms", "p50 ms", "p99 ms", "viewer", "host", "MB", "ms/min",
            "ms/req")
    line = "{:<24} {:>7} {:>7} {:>10} {:>7} {:>8} {:>7} {:>9} {:>6} {:>6} {:>7} {:>7}"
    print(line.format(*head))
    print(line.format(*unit))
    for p in paths:
        m = p.median
        print(line.format(p.name, fmt(m("1conn"), ".2f"), fmt(m("6conn"), ".2f"), fmt(m("ka50"), ".3f"),
                          fmt(m("ka99"), ".3f"), fmt(m("nc50"), ".3f"), fmt(m("nc99"), ".3f"),
                          fmt(m("cpu_near"), ".2f"), fmt(m("cpu_far"), ".2f"), fmt(m("rss"), ".1f"),
                          fmt(m("idle"), ".1f"), fmt(m("ka_cpu"), ".3f")))
    names = {"QUIC endpoint": "QUIC endpoint alone", "TCP": "TCP alone", "TLS 1.3 over TCP": "TLS 1.3/TCP alone"}
    for key, name in names.items():
        if key in alone:
            one_way, echo, med, p99 = alone[key]
            print(line.format(name, f"{one_way:.2f}", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-")
                  + f"   echo {echo:.2f} Gbit/s, 100 streams: p50 {med / 1e3:.3f} ms p99 {p99 / 1e3:.3f} ms")
    print("CPU: viewer = the client-side end (zerny-viewer-cli, ssh, stunnel client); host = the far end "
          "(zerny-host-sim with its web service; sshd; stunnel server; for direct TCP the web service itself)")
    print(f"idle: connected, no traffic, {IDLE} s in the first round; ka CPU: {PACED} keep-alive requests at "
          f"{PACED_RATE}/s; both of the client-side end")
    if os.environ.get("ZERNY_BENCH_SSH_FORWARD_ONLY") == "1":
        print("ssh -L: a bare -N forward (Nagle on at both ends: its small requests may wait ~40 ms for an ACK)")
    else:
        print("ssh -L: with a terminal session, so that both ends set TCP_NODELAY as for an interactive login")
    ref = {p.name: p for p in paths}
    viewer = ref["viewer"]
    for name in ("viewer before", "ssh -L aes128-gcm", "stunnel (TLS over TCP)", "direct TCP"):
        if name in ref:
            o = ref[name]
            cpu = ""
            if viewer.median("cpu_near") and o.median("cpu_near"):
                cpu = f", CPU/GiB {viewer.median('cpu_near') / o.median('cpu_near'):.2f}x"
            print(f"viewer / {name}: 1 conn {viewer.median('1conn') / o.median('1conn'):.2f}x, "
                  f"6 conn {viewer.median('6conn') / o.median('6conn'):.2f}x{cpu}")
    if LINK != "off" and any(p.median("limited") for p in paths):
        rate = link_rate_bits(LINK) / 1e6
        print(f"\nlimited link: tc tbf {LINK} (rate burst latency) on the tunnel's own hop, one download of "
              f"{LINK_BYTES >> 20} MiB, median of {ROUNDS} rounds")
        for p in paths:
            got = p.median("limited")
            stalled = sum(1 for r in p.rows if r["limited"] is None)
            note = f"  ({stalled} of {len(p.rows)} failed)" if stalled and got is not None else ""
            print("{:<24} {:>8} Mbit/s {:>5} of the link{}".format(
                p.name, fmt(got, ".1f"), "-" if got is None else f"{got / rate:.0%}", note))
        v = viewer.median("limited")
        for name in ("viewer before", "ssh -L aes128-gcm", "direct TCP"):
            if name in ref and v and ref[name].median("limited"):
                print(f"viewer / {name} behind the limiter: {v / ref[name].median('limited'):.2f}x")
    if "QUIC endpoint" in alone and "TLS 1.3 over TCP" in alone:
        print(f"QUIC endpoint / TLS over TCP, one-way: {alone['QUIC endpoint'][0] / alone['TLS 1.3 over TCP'][0]:.2f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
