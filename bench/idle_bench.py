#!/usr/bin/env python3
"""What the desktop program costs while nobody uses it, beside a bare WebKitGTK window, in one run.

The real zerny-viewer under Xvfb (with openbox, so that windows minimize as on a desktop) and its
own session bus, connected through a relay to one host simulator, left alone for SECONDS in each
state, while the CPU (user + system) of its whole process tree is read from /proc:
  both shown     the main window and the remote window showing the host's page
  main shown     the remote window minimized (as its close dialog's "minimize" does), host connected
  all hidden     the main window closed to the tray as well
once with the host's live microscope page (its image and clock change every second) and once with
its still page (one image, no script, zerny-host-sim --still-page). Beside them the reference:
zerny-bench-bare-webview, a plain WebKitGTK window of the remote window's size that shows the same
host page through the program's own local proxy (the program's windows hidden meanwhile).

Figures are CPU seconds per minute, per process (the program, the main window's web process, the
other web processes, the network process) and for the whole tree; "over bare" is the tree's CPU
beside the bare view showing the same page (a difference for the shown states, as the targets are).

  bench/idle_bench.py BUILD_DIR
Environment: ZERNY_BENCH_IDLE_SECONDS (default 40 per state), ZERNY_BENCH_IDLE_STEP_LIMIT (default
120 s: the longest any one step may take before the run ends with a line saying which step hung),
ZERNY_BENCH_IDLE_VIEWER=<path>: measure that zerny-viewer (an earlier commit's) with this build's
host simulator, relay and reference.
Needs a network namespace of its own (the program binds TCP 8088 and UDP 11234): scripts/bench
runs it under unshare -n.
"""
import ctypes
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
SECONDS = float(os.environ.get("ZERNY_BENCH_IDLE_SECONDS") or 40)
STEP_LIMIT = float(os.environ.get("ZERNY_BENCH_IDLE_STEP_LIMIT") or 120)

# Targets, CPU seconds per minute of the program's whole tree.
TARGET_HIDDEN = 0.3
TARGET_MAIN = 1.0
TARGET_OVER_BARE = 1.0

children = []  # every process this run started, ended at the end (each in a group of its own)
step_name = "start"


class StepTimeout(Exception):
    pass


def on_alarm(signum, frame):
    raise StepTimeout(step_name)


def step(name, limit=STEP_LIMIT):
    """Starts a step: the run ends with a clear line if it takes longer than `limit` seconds."""
    global step_name
    step_name = name
    signal.setitimer(signal.ITIMER_REAL, limit)


def spawn(args, env=None, stdout=subprocess.DEVNULL):
    child = subprocess.Popen(args, env=env, stdout=stdout, stderr=subprocess.DEVNULL, stdin=subprocess.PIPE,
                             start_new_session=True, text=True)
    children.append(child)
    return child


def stop(child):
    if child.poll() is not None:
        return
    try:
        os.killpg(child.pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    try:
        child.wait(timeout=10)
    except subprocess.TimeoutExpired:
        try:
            os.killpg(child.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        child.wait()


def wait_until(what, probe, interval=0.2):
    """Polls until probe() is truthy; the step's time limit bounds it."""
    while True:
        value = probe()
        if value:
            return value
        time.sleep(interval)


def read_lines(child, until):
    """Reads child's stdout lines until one equals `until`; answers the "key=value" pairs before it."""
    values = {}
    for line in child.stdout:
        line = line.rstrip("\n")
        if "=" in line:
            key, _, value = line.partition("=")
            values[key] = value
        if line == until or until == "":
            return values, line
    raise RuntimeError(f"{child.args[0]} ended before saying {until!r}")


# ---- processes --------------------------------------------------------------------------------------

def proc_stat(pid):
    """(command, parent, CPU ticks, start time) of a process, or None."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            text = f.read()
    except OSError:
        return None
    close = text.rfind(")")
    command = text[text.index("(") + 1:close]
    fields = text[close + 2:].split()
    return command, int(fields[1]), int(fields[11]) + int(fields[12]), int(fields[19])


def tree(root):
    """{pid: (command, ticks, start)} of root and every process below it."""
    table = {}
    for name in os.listdir("/proc"):
        if name.isdigit():
            s = proc_stat(int(name))
            if s:
                table[int(name)] = s
    found = {}
    todo = [root]
    while todo:
        pid = todo.pop()
        if pid not in table:
            continue
        command, _, ticks, start = table[pid]
        found[pid] = (command, ticks, start)
        todo.extend(p for p, s in table.items() if s[1] == pid)
    return found


def kind(pid, command, root, web_first):
    if pid == root:
        return "program"
    if command.startswith("WebKitWebProces"):
        return "web main" if pid == web_first else "web other"
    if command.startswith("WebKitNetworkPr"):
        return "network"
    return "other"


KINDS = ["program", "web main", "web other", "network", "other"]


def measure(root, seconds):
    """CPU seconds per minute of root's tree over `seconds`, by kind of process and in all."""
    before = tree(root)
    time.sleep(seconds)
    after = tree(root)
    web = sorted((start, pid) for pid, (command, _, start) in after.items() if command.startswith("WebKitWebProces"))
    web_first = web[0][1] if web else None
    per_kind = dict.fromkeys(KINDS, 0.0)
    for pid, (command, ticks, start) in after.items():
        earlier = before.get(pid)
        used = ticks - (earlier[1] if earlier and earlier[2] == start else 0)
        per_kind[kind(pid, command, root, web_first)] += used / CLK_TCK * 60.0 / seconds
    per_kind["tree"] = sum(per_kind[k] for k in KINDS)
    return per_kind


# ---- the X display -----------------------------------------------------------------------------------

def x_windows(display):
    """Top-level client windows by title: {title: id}."""
    out = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], capture_output=True, text=True,
                         timeout=20).stdout
    windows = {}
    for line in out.splitlines():
        m = re.match(r'^\s+(0x[0-9a-f]+) "(.*)": \(', line)
        if m:
            windows.setdefault(m.group(2), m.group(1))
    return windows


def viewable(display, window):
    out = subprocess.run(["xwininfo", "-id", window, "-display", display], capture_output=True, text=True,
                         timeout=20).stdout
    return "IsViewable" in out


class XClient(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClient), ("pad", ctypes.c_long * 24)]


def request_close(display, window):
    """The close request a window manager sends (WM_DELETE_WINDOW), as the title bar's close does."""
    x11 = ctypes.CDLL("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(XEvent)]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    d = x11.XOpenDisplay(display.encode())
    if not d:
        raise RuntimeError(f"cannot open display {display}")
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window, 16)
    event.xclient.message_type = x11.XInternAtom(d, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(d, int(window, 16), 0, 0, ctypes.byref(event))
    x11.XFlush(d)
    x11.XCloseDisplay(d)


def start_display():
    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
                             "-noreset"], pass_fds=[write_end], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            start_new_session=True)
    children.append(xvfb)
    os.close(write_end)
    text = b""
    while not text.endswith(b"\n"):
        chunk = os.read(read_end, 64)
        if not chunk:
            raise RuntimeError("Xvfb did not start")
        text += chunk
    os.close(read_end)
    display = ":" + text.decode().strip()
    env = dict(os.environ, DISPLAY=display)
    spawn(["openbox", "--sm-disable"], env=env)
    wait_until("the window manager", lambda: "window id" in subprocess.run(
        ["xprop", "-root", "-display", display, "_NET_SUPPORTING_WM_CHECK"], capture_output=True, text=True,
        timeout=20).stdout)
    return display


def folders(root, name):
    base = os.path.join(root, name)
    env = {
        "XDG_CONFIG_HOME": os.path.join(base, "config"),
        "XDG_DATA_HOME": os.path.join(base, "data"),
        "XDG_CACHE_HOME": os.path.join(base, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(base, "runtime"),
        "HOME": os.path.join(base, "home"),
    }
    for path in env.values():
        os.makedirs(path, mode=0o700, exist_ok=True)
    os.makedirs(os.path.join(env["HOME"], "Downloads"), exist_ok=True)
    return env


# ---- one run of the program ---------------------------------------------------------------------------

def program_pid(launcher, name):
    """The program's process under dbus-run-session (its command name, up to 15 characters)."""
    for pid, (command, _, _) in tree(launcher.pid).items():
        if command == name[:15]:
            return pid
    return None


def run_program(build, root, display, relay_url, page, results):
    """Starts a host (live or still page) and the program connected to it; measures its three states;
    then the bare web view beside it on the same page. Adds rows to `results`."""
    host_args = [os.path.join(build, "tools/host-sim/zerny-host-sim"), "--key-file",
                 os.path.join(root, f"host-{page}.key"), "--relay", relay_url, "--no-beacon", "--ipv4-only",
                 "--name", f"Idle {page}", "--exit-on-stdin-eof"]
    if page == "still":
        host_args.append("--still-page")
    step(f"start the host simulator ({page} page)")
    host = spawn(host_args, stdout=subprocess.PIPE)
    values, _ = read_lines(host, "ready")
    node = values["node_id"]

    step(f"start the program and connect it ({page} page)")
    env = dict(os.environ, DISPLAY=display, NO_AT_BRIDGE="1", TUNNEL_LAN_BEACON="0", **folders(root, f"viewer-{page}"))
    viewer = os.environ.get("ZERNY_BENCH_IDLE_VIEWER") or os.path.join(build, "src/shell/desktop/zerny-viewer")
    launcher = spawn(["dbus-run-session", "--", viewer, values["invitation_link"]], env=env)
    pid = wait_until("the program", lambda: program_pid(launcher, os.path.basename(viewer)))
    main = wait_until("the main window", lambda: x_windows(display).get("Zerny Viewer"))
    remote = wait_until("the remote window", lambda: next(
        (wid for title, wid in x_windows(display).items() if title.startswith("Zerny Viewer - ")), None))
    # The host's page in the frame: the host serves "/" to it.
    host_lines = []

    def served_front_page():
        import select
        while select.select([host.stdout], [], [], 0)[0]:
            line = host.stdout.readline()
            if not line:
                break
            host_lines.append(line.strip())
        return any(line.startswith("http GET /") and " 200" in line and "health" not in line for line in host_lines)
    wait_until("the host's page in the remote window", served_front_page)
    time.sleep(5)  # the pages settle: first draws, the prompt of the connect
    proxy = re.search(r"connect_ready .* port=(\d+)", open(os.path.join(env["XDG_CONFIG_HOME"], "Zerny Viewer", "logs",
                                                              "viewer-ui.log"), errors="replace").read())
    port = proxy.group(1) if proxy else "8088"

    step(f"both windows shown ({page} page)", SECONDS + STEP_LIMIT)
    results[("both shown", page)] = measure(pid, SECONDS)

    step(f"minimize the remote window ({page} page)")
    subprocess.run(["xdotool", "windowminimize", remote], env=dict(os.environ, DISPLAY=display), timeout=20)
    wait_until("the remote window to be minimized", lambda: not viewable(display, remote))
    time.sleep(2)
    step(f"main window shown ({page} page)", SECONDS + STEP_LIMIT)
    results[("main shown", page)] = measure(pid, SECONDS)

    step(f"close the main window ({page} page)")
    request_close(display, main)
    wait_until("the main window to be hidden", lambda: not viewable(display, main))
    time.sleep(2)
    step(f"all hidden ({page} page)", SECONDS + STEP_LIMIT)
    results[("all hidden", page)] = measure(pid, SECONDS)

    step(f"start the bare web view ({page} page)")
    bare_args = ["dbus-run-session", "--", os.path.join(build, "bench/zerny-bench-bare-webview"),
                 f"http://127.0.0.1:{port}/"]
    if not os.path.exists("/dev/dri") or not any(n.startswith("renderD") for n in os.listdir("/dev/dri")):
        bare_args.append("--no-compositing")  # as the program draws on a display without GPU rendering
    bare = spawn(bare_args, env=dict(env, DISPLAY=display), stdout=subprocess.PIPE)
    read_lines(bare, "ready")
    bare_pid = program_pid(bare, "zerny-bench-bare-webview")
    time.sleep(5)
    step(f"the bare web view ({page} page)", SECONDS + STEP_LIMIT)
    results[("bare", page)] = measure(bare_pid, SECONDS)
    stop(bare)

    step(f"end the program ({page} page)")
    stop(launcher)
    stop(host)


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[0])
        print("usage: bench/idle_bench.py BUILD_DIR")
        return 2
    build = sys.argv[1]
    for tool in ("Xvfb", "openbox", "xdotool", "xwininfo", "xprop", "dbus-run-session"):
        if not shutil.which(tool):
            print(f"idle: left out, {tool} is missing (scripts/install-deps installs it)")
            return 0
    for exe in ("src/shell/desktop/zerny-viewer", "tools/host-sim/zerny-host-sim", "tools/relay/zerny-relay",
                "bench/zerny-bench-bare-webview"):
        if not os.access(os.path.join(build, exe), os.X_OK):
            print(f"idle: left out, no {exe} in {build}")
            return 0
    signal.signal(signal.SIGALRM, on_alarm)
    results = {}
    root = tempfile.mkdtemp(prefix="zerny-idle-bench-")
    status = 0
    try:
        step("start the display")
        display = start_display()
        step("start the relay")
        relay = spawn([os.path.join(build, "tools/relay/zerny-relay"), "--bind", "127.0.0.1", "--port", "0"],
                      stdout=subprocess.PIPE)
        _, line = read_lines(relay, "")
        relay_url = re.search(r"https?://\S+", line).group(0)
        for page in ("live", "still"):
            run_program(build, root, display, relay_url, page, results)
    except StepTimeout as timeout:
        print(f"idle: the step \"{timeout}\" took longer than its limit; the run ends here")
        status = 1
    except Exception as error:  # a step that failed: say which, then show what was measured
        print(f"idle: the step \"{step_name}\" failed: {error}")
        status = 1
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        for child in reversed(children):
            stop(child)
        shutil.rmtree(root, ignore_errors=True)
    report(results)
    return status


def met(figure, target):
    """Whether a figure meets its target at the precision it is shown with."""
    return "met" if round(figure, 2) <= target else "NOT met"


def report(results):
    print(f"idle CPU of the desktop program's process tree, s/min over {SECONDS:g} s per state "
          f"(load {os.getloadavg()[0]:.1f})")
    if os.environ.get("ZERNY_BENCH_IDLE_VIEWER"):
        print(f"program: {os.environ['ZERNY_BENCH_IDLE_VIEWER']}")
    header = f"{'state':<12} {'page':<6}" + "".join(f"{k:>10}" for k in KINDS) + f"{'tree':>9}{'over bare':>14}  target"
    print(header)
    for (state, page), row in results.items():
        bare = results.get(("bare", page), {}).get("tree")
        over = ""
        target = ""
        if state == "both shown" and bare:
            over = f"{row['tree'] - bare:+.2f} {row['tree'] / bare:.1f}x"
            if page == "still":
                target = f"over bare <= {TARGET_OVER_BARE:g}: {met(row['tree'] - bare, TARGET_OVER_BARE)}"
        elif state in ("main shown", "all hidden") and bare:
            over = f"{row['tree'] / bare:.2f}x"
        if state == "all hidden":
            target = f"<= {TARGET_HIDDEN:g}: {met(row['tree'], TARGET_HIDDEN)}"
        if state == "main shown" and page == "still":
            target = f"<= {TARGET_MAIN:g}: {met(row['tree'], TARGET_MAIN)}"
        cells = "".join(f"{row.get(k, 0.0):>10.2f}" for k in KINDS)
        print(f"{state:<12} {page:<6}{cells}{row['tree']:>9.2f}{over:>14}  {target}")


if __name__ == "__main__":
    sys.exit(main())
