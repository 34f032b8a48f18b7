#!/usr/bin/python3
"""The proxy benchmark: oauth_pellix against nginx, on loopback, in one run.

Brings up a fast upstream (nginx answering a fixed XML body and closing), nginx
as a reverse proxy to it, and oauth_pellix twice (offscreen and with its window
under Xvfb), all on 127.0.0.1 with ports chosen at run time and every file in a
private temp folder. load_client sends the same status updates along each path,
interleaved and repeated; the table compares the proxy with nginx and checks
the goals. Everything started here is stopped at the end, on Ctrl+C too.

Run by `make bench`; by hand:
  /usr/bin/python3 bench/run_proxy_bench.py --build build/bench
"""

import argparse
import base64
import hashlib
import json
import math
import os
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ACCOUNT = "bench"
PASSWORD = "bench-password"
SMALL_BODY = 30
LARGE_BODY = 9000
HISTORY_REQUESTS = 20000
HISTORY_CHECKPOINT = 1000
HISTORY_BLOCK = 500
REFERENCE_BLOCK = 200

# The upstream's reply body, about 300 bytes; in nginx's quoted string "\n"
# stands for a line feed.
XML_LINES = [
    '<?xml version="1.0" encoding="UTF-8"?>',
    "<status>",
    "<created_at>Mon Jan 05 12:00:00 +0000 2026</created_at>",
    "<id>1000000000000000001</id>",
    "<text>bench status update</text>",
    "<source>oauth_pellix bench</source>",
    "<truncated>false</truncated>",
    "<user><id>42</id><name>Bench User</name><screen_name>bench</screen_name></user>",
    "</status>",
]
XML_BODY = "\n".join(XML_LINES) + "\n"

PATHS = ["upstream", "nginx", "offscreen", "xvfb"]
PATH_TITLES = {
    "upstream": "upstream (floor)",
    "nginx": "nginx",
    "offscreen": "proxy offscreen",
    "xvfb": "proxy Xvfb",
}

WAIT_SECONDS = 30  # the longest any start-up may take


class BenchError(Exception):
    pass


def note(message):
    print(f"proxy-bench: {message}", file=sys.stderr, flush=True)


def wait_until(predicate, what, seconds=WAIT_SECONDS, process=None, log=None):
    """Polls until predicate() holds; fails when the time is up or the process ended."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        if process is not None and process.poll() is not None:
            tail = ""
            if log and os.path.exists(log):
                with open(log, errors="replace") as f:
                    tail = "".join(f.readlines()[-10:])
            raise BenchError(f"{what}: the process ended (exit {process.returncode})\n{tail}")
        time.sleep(0.01)
    raise BenchError(f"{what}: not within {seconds} s")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


# ---- /proc readings ---------------------------------------------------------------

CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pids):
    """utime + stime of the processes, every thread included."""
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # fields 14 and 15 of stat(5)
    return total / CLOCK_TICKS


def child_pids(pid):
    children = set()
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                children.update(int(c) for c in f.read().split())
    except OSError:
        pass
    return sorted(children)


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise BenchError(f"no VmRSS for process {pid}")


def listen_drops():
    """TcpExt ListenOverflows + ListenDrops of the whole machine."""
    with open("/proc/net/netstat") as f:
        lines = f.read().splitlines()
    for names, values in zip(lines[::2], lines[1::2]):
        if names.startswith("TcpExt:"):
            table = dict(zip(names.split()[1:], (int(v) for v in values.split()[1:])))
            return table.get("ListenOverflows", 0) + table.get("ListenDrops", 0)
    return 0


# ---- The services -----------------------------------------------------------------


class Service:
    def __init__(self, name, process, port, log, pids):
        self.name = name
        self.process = process
        self.port = port
        self.log = log
        self.pids = pids  # the processes whose CPU counts for this path

    def cpu(self):
        return cpu_seconds(self.pids())


def cpu_sides():
    """CPUs for the load side (client, upstream, X server) and for the path under test.

    Left free, the scheduler may move the path onto the client's CPU and back
    in the middle of a latency run. For the latency runs each path is pinned
    to a CPU of its own and the rest to the others, so every path gets the
    same placement. The throughput runs leave every process free: squeezed
    onto what is left of a small machine, the load side would cap nginx's
    requests/s and flatter the proxy's ratio."""
    cpus = sorted(os.sched_getaffinity(0))
    if len(cpus) < 2:
        return None, None
    return set(cpus[:-1]), {cpus[-1]}


def set_affinity_tree(pid, cpus):
    """Every thread of the process and of its children, to cpus."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return
    for task in tasks:
        try:
            os.sched_setaffinity(int(task), cpus)
        except OSError:
            pass  # a thread that just ended
    for child in child_pids(pid):
        set_affinity_tree(child, cpus)


class Bench:
    def __init__(self, args):
        self.args = args
        self.load_cpus, self.path_cpus = cpu_sides()
        self.all_cpus = os.sched_getaffinity(0)
        self.pinning = True
        self.sides = {}  # process -> "load" or "path"
        self.folder = tempfile.mkdtemp(prefix="pellix-bench-")
        # nginx's workers run as another user when started as root.
        os.chmod(self.folder, 0o711)
        self.processes = []
        self.sides = {}
        self.token = base64.b64encode(f"{ACCOUNT}:{PASSWORD}".encode()).decode()
        self.body_file = os.path.join(self.folder, "expected.xml")
        with open(self.body_file, "w") as f:
            f.write(XML_BODY)

    # -- starting and stopping

    def side_cpus(self, side):
        if not self.pinning or self.path_cpus is None:
            return self.all_cpus
        return self.path_cpus if side == "path" else self.load_cpus

    def pinned(self, cpus):
        """A preexec_fn that pins the child, and all it starts, to cpus."""
        return lambda: os.sched_setaffinity(0, cpus)

    def set_pinning(self, on):
        """Pins every running process to its side's CPUs, or frees them all."""
        self.pinning = on
        for process, side in self.sides.items():
            if process.poll() is None:
                set_affinity_tree(process.pid, self.side_cpus(side))

    def spawn(self, argv, log, env=None, side="load", **kwargs):
        out = open(log, "ab")
        cpus = self.side_cpus(side)
        # A session of its own: Ctrl+C reaches this script, which stops the
        # whole group (nginx's workers too) by its id.
        process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env,
                                   start_new_session=True, preexec_fn=self.pinned(cpus), **kwargs)
        out.close()
        self.processes.append(process)
        self.sides[process] = side
        return process

    def stop_all(self):
        for process in self.processes:
            if process.poll() is None:
                try:
                    os.killpg(process.pid, signal.SIGTERM)
                except ProcessLookupError:
                    pass
        for process in self.processes:
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                try:
                    os.killpg(process.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                process.wait(timeout=5)
        self.processes = []
        self.sides = {}

    def start_nginx(self, name, server_block, side, http_extra="", extra_ports=0):
        """nginx with one worker, its files in a folder of its own.

        server_block goes into a server listening on the returned port;
        http_extra (a function of the extra ports chosen) adds what else the
        http block needs, such as more servers."""
        folder = os.path.join(self.folder, name)
        os.makedirs(folder)
        os.chmod(folder, 0o755)
        for attempt in range(3):
            port = free_port()
            extra = [free_port() for _ in range(extra_ports)]
            conf = os.path.join(folder, "nginx.conf")
            temp = {k: os.path.join(folder, k)
                    for k in ("body", "proxy", "fastcgi", "uwsgi", "scgi")}
            more = http_extra(extra) if callable(http_extra) else http_extra
            with open(conf, "w") as f:
                f.write(f"""daemon off;
master_process on;
worker_processes 1;
pid {folder}/nginx.pid;
error_log {folder}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {temp['body']};
  proxy_temp_path {temp['proxy']};
  fastcgi_temp_path {temp['fastcgi']};
  uwsgi_temp_path {temp['uwsgi']};
  scgi_temp_path {temp['scgi']};
  keepalive_timeout 0;
{more}
  server {{
    listen 127.0.0.1:{port};
{server_block}
  }}
}}
""")
            log = os.path.join(folder, "stderr.log")
            process = self.spawn(["nginx", "-p", folder, "-c", conf, "-e", f"{folder}/error.log"],
                                 log, side=side)
            try:
                for p in [port] + extra:
                    wait_until(lambda p=p: accepts(p), f"nginx {name} on port {p}",
                               process=process, log=f"{folder}/error.log")
            except BenchError as error:
                if process.poll() is not None and attempt < 2:
                    note(f"{error}; another port")
                    self.stop_process(process)
                    continue
                raise
            def master_and_workers(master=process.pid):
                return [master] + child_pids(master)
            service = Service(name, process, port, f"{folder}/error.log", master_and_workers)
            service.extra_ports = extra
            service.folder = folder
            return service
        raise BenchError(f"nginx {name}: no port could be opened")

    def start_upstream(self):
        quoted = "\\n".join(XML_LINES) + "\\n"
        return self.start_nginx("upstream", f"""    location / {{
      default_type application/xml;
      return 200 '{quoted}';
    }}""", side="load")

    def start_reverse_proxy(self, upstream_port, name="nginx"):
        # proxy_pass opens a new HTTP/1.0 connection to the upstream per request.
        return self.start_nginx(name, f"""    location / {{
      proxy_pass http://127.0.0.1:{upstream_port};
      proxy_http_version 1.0;
    }}""", side="path")

    def start_xvfb(self):
        folder = os.path.join(self.folder, "xvfb")
        os.makedirs(folder)
        read_end, write_end = os.pipe()
        # -displayfd: Xvfb takes the first free display number and writes it here.
        process = self.spawn(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp", "-screen",
                              "0", "1280x1024x24"], os.path.join(folder, "stderr.log"),
                             pass_fds=(write_end,))
        os.close(write_end)
        text = b""
        deadline = time.monotonic() + WAIT_SECONDS
        try:
            while not text.endswith(b"\n"):
                ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
                if not ready:
                    raise BenchError(f"Xvfb: no display within {WAIT_SECONDS} s")
                piece = os.read(read_end, 64)
                if not piece:
                    raise BenchError(f"Xvfb ended (exit {process.wait(timeout=5)})")
                text += piece
        finally:
            os.close(read_end)
        display = ":" + text.decode().strip()
        return Service("Xvfb", process, 0, os.path.join(folder, "stderr.log"),
                       lambda: [process.pid]), display

    def start_proxy(self, name, upstream_port, display=None, api_url=None, ca_file=None):
        folder = os.path.join(self.folder, name)
        config = os.path.join(folder, "config", "oauth_pellix")
        runtime = os.path.join(folder, "runtime")
        os.makedirs(config, mode=0o700)
        os.makedirs(runtime, mode=0o700)
        digest = hashlib.md5(self.token.encode()).hexdigest()
        env = {k: v for k, v in os.environ.items()
               if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        env["XDG_CONFIG_HOME"] = os.path.join(folder, "config")
        env["XDG_RUNTIME_DIR"] = runtime
        if display:
            env["DISPLAY"] = display
            env["QT_QPA_PLATFORM"] = "xcb"
        else:
            env["QT_QPA_PLATFORM"] = "offscreen"
        for attempt in range(3):
            port = free_port()
            ini = os.path.join(config, "mornel_pellix.ini")
            with open(ini, "w") as f:
                f.write("[USER]\r\n"
                        "Consumer_key=bench-consumer-key\r\n"
                        "Consumer_secret=bench-consumer-secret\r\n"
                        "Access_Token=bench-access-token\r\n"
                        "Access_Token_Secret=bench-access-token-secret\r\n"
                        f"ID_Pass={digest}\r\n"
                        "[SYSTEM]\r\n"
                        f"PORT={port}\r\n"
                        f"API_URL={api_url or f'http://127.0.0.1:{upstream_port}'}\r\n" +
                        (f"CA_FILE={ca_file}\r\n" if ca_file else ""))
            os.chmod(ini, 0o600)
            log = os.path.join(folder, f"stderr-{attempt}.log")
            process = self.spawn([self.args.proxy], log, env=env, side="path")

            def started():
                with open(log, errors="replace") as f:
                    text = f.read()
                if "cannot start" in text:
                    raise BenchError(f"proxy {name}: {text.strip()}")
                return f"listening on port {port}" in text

            try:
                wait_until(started, f"proxy {name} on port {port}", process=process, log=log)
            except BenchError as error:
                if "Cannot listen" in str(error) and attempt < 2:
                    note(f"{error}; another port")
                    self.stop_process(process)
                    continue
                raise
            return Service(name, process, port, log, lambda: [process.pid])
        raise BenchError(f"proxy {name}: no port could be opened")

    def stop_process(self, process):
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGTERM)
            try:
                process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait(timeout=5)
        self.processes.remove(process)
        self.sides.pop(process, None)

    # -- load

    def load(self, port, count, concurrency, body_bytes, max_seconds, token=None,
             latencies=None):
        argv = [self.args.client, "--port", str(port), "--token", token or self.token,
                "--expect-body", self.body_file, "--count", str(count),
                "--concurrency", str(concurrency), "--body-bytes", str(body_bytes),
                "--max-seconds", str(max_seconds), "--timeout-seconds", "10"]
        if latencies:
            argv += ["--latencies", latencies]
        # The client's own bounds end it well before this.
        done = subprocess.run(argv, capture_output=True, text=True, timeout=max_seconds + 60,
                              preexec_fn=self.pinned(self.side_cpus("load")))
        if done.returncode != 0:
            raise BenchError(f"load_client failed ({done.returncode}): {done.stderr.strip()}")
        return json.loads(done.stdout)


# ---- The measurement ----------------------------------------------------------------


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def percentile(sorted_values, fraction):
    """Nearest rank, as load_client reports it."""
    if not sorted_values:
        return None
    rank = math.ceil(fraction * len(sorted_values))
    return sorted_values[min(max(rank, 1), len(sorted_values)) - 1]


def rotated(items, by):
    by %= len(items)
    return items[by:] + items[:by]


def start_paths(bench, upstream, display, repeat):
    """Fresh nginx and proxy processes for one repeat, started in turn in another order.

    The same binary started twice can run several per cent apart for its whole
    life (five offscreen proxies side by side held 5,813 to 6,580 requests/s).
    New processes each repeat make that a draw the median smooths out instead
    of a bias of one path."""
    services = {"upstream": upstream}
    starters = {
        "nginx": lambda: bench.start_reverse_proxy(upstream.port, f"nginx-{repeat + 1}"),
        "offscreen": lambda: bench.start_proxy(f"offscreen-{repeat + 1}", upstream.port),
        "xvfb": lambda: bench.start_proxy(f"xvfb-{repeat + 1}", upstream.port, display=display),
    }
    for path in rotated(list(starters), repeat):
        services[path] = starters[path]()
    note("repeat {}: nginx :{}, proxy offscreen :{}, proxy Xvfb :{}".format(
        repeat + 1, services["nginx"].port, services["offscreen"].port, services["xvfb"].port))
    preflight(bench, services)
    return services


def measure(bench, upstream, xvfb, display, args):
    """Every figure of every path, args.repeats times, each time with fresh processes.

    Within a repeat the paths take turns in short blocks, each block in another
    order, so a slow moment of the machine falls on all of them alike; a
    repeat's percentiles come from all its blocks' latencies together."""
    runs = {path: [] for path in PATHS}  # every load_client report, for the errors
    per_repeat = {path: {} for path in PATHS}
    logs = {"offscreen": [], "xvfb": []}
    latency_file = os.path.join(bench.folder, "latencies.txt")

    def add(path, figure, value):
        per_repeat[path].setdefault(figure, []).append(value)

    for repeat in range(args.repeats):
        services = start_paths(bench, upstream, display, repeat)
        for path in logs:
            logs[path].append(services[path].log)
        cpu_before = {p: services[p].cpu() for p in PATHS if p != "upstream"}
        x_before = xvfb.cpu()
        requests = {p: 0 for p in PATHS}
        block = 0

        bench.set_pinning(True)
        for label, body in (("small", SMALL_BODY), ("large", LARGE_BODY)):
            latencies = {path: [] for path in PATHS}
            for part in range(args.seq_blocks):
                count = (args.sequential * (part + 1) // args.seq_blocks -
                         args.sequential * part // args.seq_blocks)
                for path in rotated(PATHS, repeat + block):
                    report = bench.load(services[path].port, count, 1, body, args.seq_seconds,
                                        latencies=latency_file)
                    report["sequential"] = True
                    runs[path].append(report)
                    requests[path] += report["started"]
                    with open(latency_file) as f:
                        latencies[path] += [float(line) for line in f if line.strip()]
                block += 1
            for path in PATHS:
                ordered = sorted(latencies[path])
                for name, fraction in (("p50", 0.50), ("p99", 0.99)):
                    add(path, f"{name}_{label}", percentile(ordered, fraction))
            for path in PATHS[1:]:
                for name in ("p50", "p99"):
                    mine = per_repeat[path][f"{name}_{label}"][-1]
                    floor = per_repeat["upstream"][f"{name}_{label}"][-1]
                    if mine is not None and floor is not None:
                        add(path, f"added_{name}_{label}", mine - floor)

        bench.set_pinning(False)
        for concurrency in (16, 64):
            ok = {path: 0 for path in PATHS}
            wall = {path: 0.0 for path in PATHS}
            drops = {path: 0 for path in PATHS}
            for part in range(args.throughput_blocks):
                for path in rotated(PATHS, repeat + block):
                    before = listen_drops()
                    report = bench.load(services[path].port, args.throughput_count, concurrency,
                                        SMALL_BODY, args.throughput_seconds / args.throughput_blocks)
                    drops[path] += listen_drops() - before
                    runs[path].append(report)
                    requests[path] += report["started"]
                    ok[path] += report["ok"]
                    wall[path] += report["wall_s"]
                block += 1
            for path in PATHS:
                add(path, f"rps{concurrency}", ok[path] / wall[path] if wall[path] > 0 else None)
                if concurrency == 64:
                    add(path, "drops64", drops[path])

        for path in PATHS[1:]:
            cpu = services[path].cpu() - cpu_before[path]
            add(path, "cpu_us", cpu * 1e6 / max(1, requests[path]))
        x_cpu = xvfb.cpu() - x_before
        add("xvfb", "x_cpu_us", x_cpu * 1e6 / max(1, requests["xvfb"]))
        for path in PATHS[1:]:
            bench.stop_process(services[path].process)

    figures = {path: {k: median(v) for k, v in per_repeat[path].items()} for path in PATHS}
    errors = {path: sum(r["errors"] for r in runs[path]) for path in PATHS}
    failures = {path: {} for path in PATHS}
    for path in PATHS:
        for r in runs[path]:
            for kind, n in r["failures"].items():
                failures[path][kind] = failures[path].get(kind, 0) + n
    sent = {path: sum(r["ok"] + r["errors"] for r in runs[path]) for path in PATHS}
    # Throughput runs end at their time bound by design; a sequential one that
    # does has fewer samples than asked.
    cut = {path: sum(1 for r in runs[path] if r["stopped_early"] and r.get("sequential"))
           for path in PATHS}
    return figures, per_repeat, errors, failures, sent, cut, logs


def run_history(bench, upstream_port, args, number):
    """args.history sequential requests through a fresh offscreen proxy.

    The proxy takes them in blocks, each followed by a block through a fresh
    nginx: this machine's speed changes in steps of tens of per cent for
    seconds at a time, so the proxy's first and last tenth are each judged
    against nginx's latency in the same moments."""
    bench.set_pinning(True)
    proxy = bench.start_proxy(f"history-{number}", upstream_port)
    reference = bench.start_reverse_proxy(upstream_port, f"nginx-history-{number}")
    pid = proxy.process.pid
    note(f"history {number} of {args.histories}: {args.history} requests through the proxy, "
         f"{HISTORY_BLOCK} at a time, each block followed by {REFERENCE_BLOCK} through nginx")
    ends = sorted(set(range(HISTORY_BLOCK, args.history, HISTORY_BLOCK)) |
                  {HISTORY_CHECKPOINT, args.history})
    latency_file = os.path.join(bench.folder, "history.txt")
    latencies = []   # the proxy's, in order
    reference_blocks = []  # (index of the proxy's block's first and last request, nginx's latencies)
    started = errors = reference_errors = 0
    stopped_early = False
    rss_first = None
    deadline = time.monotonic() + args.history_seconds

    def timed_load(port, count):
        nonlocal stopped_early
        left = deadline - time.monotonic()
        if left <= 0:
            stopped_early = True
            return None, []
        report = bench.load(port, count, 1, SMALL_BODY, left, latencies=latency_file)
        stopped_early = stopped_early or report["stopped_early"]
        with open(latency_file) as f:
            return report, [float(line) for line in f if line.strip()]

    done = 0
    for end in ends:
        report, mine = timed_load(proxy.port, end - done)
        if report is None:
            break
        started += report["started"]
        errors += report["errors"]
        first_index = len(latencies)
        latencies += mine
        done = end
        if done == HISTORY_CHECKPOINT:
            rss_first = rss_kib(pid)
        report, theirs = timed_load(reference.port, REFERENCE_BLOCK)
        if report is None:
            break
        reference_errors += report["errors"]
        reference_blocks.append((first_index, len(latencies) - 1, theirs))
    rss_all = rss_kib(pid)
    bench.stop_process(reference.process)
    bench.stop_process(proxy.process)

    tenth = max(1, len(latencies) // 10)
    first_reference = [v for first, _, block in reference_blocks if first < tenth for v in block]
    last_reference = [v for _, last, block in reference_blocks
                      if last >= len(latencies) - tenth for v in block]
    against_first = ratio_of(statistics.median(latencies[:tenth]) if latencies else None,
                             median(first_reference))
    against_last = ratio_of(statistics.median(latencies[-tenth:]) if latencies else None,
                            median(last_reference))
    return {
        "requests": started,
        "ok": len(latencies),
        "errors": errors,
        "reference_errors": reference_errors,
        "stopped_early": stopped_early,
        "p50_first_us": statistics.median(latencies[:tenth]) if latencies else None,
        "p50_last_us": statistics.median(latencies[-tenth:]) if latencies else None,
        "nginx_p50_first_us": median(first_reference),
        "nginx_p50_last_us": median(last_reference),
        "change": ratio_of(against_last, against_first),
        "rss_first_kib": rss_first,
        "rss_all_kib": rss_all,
        "rss_growth_mib": None if rss_first is None else (rss_all - rss_first) / 1024,
        "log": proxy.log,
    }


def run_histories(bench, upstream_port, args):
    """args.histories fresh histories; the one of the median change decides.

    Against nginx, one history's change still strays by ten per cent and more
    either way on this machine, with no drift inside it; a proxy that slowed
    with its history would slow in every one of them."""
    return [run_history(bench, upstream_port, args, number)
            for number in range(1, args.histories + 1)]


def preflight(bench, services):
    """The client tells a good reply from a bad one on every path."""
    for path in PATHS:
        report = bench.load(services[path].port, 3, 1, SMALL_BODY, 30)
        if report["ok"] != 3:
            raise BenchError(f"preflight: {path} did not answer 3 of 3 requests with the "
                             f"upstream's XML: {report}")
    wrong = base64.b64encode(f"{ACCOUNT}:not-the-password".encode()).decode()
    report = bench.load(services["offscreen"].port, 3, 1, SMALL_BODY, 30, token=wrong)
    if report["errors"] != 3 or report["failures"].get("status") != 3:
        raise BenchError(f"preflight: a wrong password was not counted as a failure: {report}")


def count_log_lines(log, marker):
    with open(log, errors="replace") as f:
        return sum(1 for line in f if marker in line)


# ---- The table ----------------------------------------------------------------------


def fmt(value, digits=0):
    if value is None:
        return "—"
    if digits == 0:
        return f"{value:,.0f}"
    return f"{value:,.{digits}f}"


def ratio_of(value, base):
    if value is None or base is None or base <= 0:
        return None
    return value / base


def paired_ratio(per_repeat, path, base, key):
    """The median of each repeat's ratio of path's figure to base's.

    Both figures of a repeat come from the same minutes, their blocks taking
    turns, so a slow spell of the machine divides out; a repeat whose base is
    not above zero (an added latency lost in the floor's noise) counts for
    nothing."""
    ratios = [ratio_of(mine, theirs) for mine, theirs in
              zip(per_repeat[path].get(key, []), per_repeat[base].get(key, []))]
    return median(ratios)


def fmt_ratio(ratio):
    return "—" if ratio is None else f"{ratio:.2f}x"


def table_text(figures, per_repeat, errors, failures, sent, cut, history, log_check, args):
    f = figures

    def ratio(path, base, key):
        return paired_ratio(per_repeat, path, base, key)

    lines = []
    lines.append(f"Release build; {args.repeats} repeats, each with fresh nginx and proxy "
                 "processes, the median shown; per repeat, body and path "
                 f"{args.sequential:,} sequential requests in {args.seq_blocks} blocks, and "
                 f"{args.throughput_seconds:g} s of throughput per concurrency in "
                 f"{args.throughput_blocks} blocks, the paths taking turns block by block. "
                 "Figures are the median over the repeats; a ratio is the median of the "
                 "repeats' own ratios.")
    lines.append("")
    lines.append("| figure | " + " | ".join(PATH_TITLES[p] for p in PATHS) +
                 " | offscreen / nginx | Xvfb / nginx | Xvfb / offscreen |")
    lines.append("|---|" + "---:|" * (len(PATHS) + 3))

    def row(title, key, digits=0, ratios=True):
        cells = [fmt(f[p].get(key), digits) for p in PATHS]
        if ratios:
            extra = [fmt_ratio(ratio("offscreen", "nginx", key)),
                     fmt_ratio(ratio("xvfb", "nginx", key)),
                     fmt_ratio(ratio("xvfb", "offscreen", key))]
        else:
            extra = ["", "", ""]
        lines.append(f"| {title} | " + " | ".join(cells + extra) + " |")

    for label, size in (("small", f"{SMALL_BODY}-byte"), ("large", f"{LARGE_BODY:,}-byte")):
        row(f"latency p50, {size} body (µs)", f"p50_{label}", ratios=False)
        row(f"latency p99, {size} body (µs)", f"p99_{label}", ratios=False)
        row(f"added latency p50, {size} body (µs)", f"added_p50_{label}")
        row(f"added latency p99, {size} body (µs)", f"added_p99_{label}")
    row("CPU per request of the proxying process (µs)", "cpu_us")
    row("CPU per request of the X server (µs)", "x_cpu_us", ratios=False)
    row("requests/s, 16 in flight", "rps16")
    row("requests/s, 64 in flight", "rps64")
    row("listen-queue drops, 64 in flight (machine-wide)", "drops64", ratios=False)
    lines.append("| failed requests / sent, all runs | " +
                 " | ".join(f"{errors[p]:,} / {sent[p]:,}" for p in PATHS) + " | | | |")
    for p in PATHS:
        if failures[p]:
            kinds = ", ".join(f"{k}: {n}" for k, n in sorted(failures[p].items()))
            lines.append(f"\nFailures through {PATH_TITLES[p]}: {kinds}.")
    for p in PATHS:
        if cut[p]:
            lines.append(f"\n{cut[p]} sequential runs through {PATH_TITLES[p]} ended at their "
                         "time bound before their request count.")
    if log_check:
        lines.append("")
        lines.append(log_check)

    histories = history
    changes = [h["change"] for h in histories]
    growths = [h["rss_growth_mib"] for h in histories]
    p50_change = median(changes)
    rss_growth = None if None in growths else max(growths)
    stopped_early = any(h["stopped_early"] for h in histories)
    history_failed = sum(h["errors"] + h["reference_errors"] for h in histories)

    def change_text(change, digits=1):
        return "—" if change is None else f"{(change - 1) * 100:+.{digits}f}%"

    lines.append("")
    lines.append(f"History: {len(histories)} fresh offscreen proxies, {args.history:,} sequential "
                 f"requests each ({SMALL_BODY}-byte body), {HISTORY_BLOCK} at a time, each block "
                 f"followed by {REFERENCE_BLOCK} through a fresh nginx; {history_failed:,} failed"
                 + ("; stopped early by the time bound" if stopped_early else "") + ". "
                 "The proxy's p50 is divided by nginx's in the same moments, for the first and "
                 "for the last 10%; the median change decides, and the largest RSS growth.")
    lines.append("")
    lines.append("| history | proxy's p50, first / last 10% (µs) | nginx's p50, the same moments "
                 "(µs) | proxy / nginx, first / last | change | RSS after "
                 f"{HISTORY_CHECKPOINT:,} / after all (MiB) |")
    lines.append("|---:|---:|---:|---:|---:|---:|")
    for number, h in enumerate(histories, 1):
        rss = ("—" if h["rss_first_kib"] is None else
               f"{h['rss_first_kib'] / 1024:.1f} / {h['rss_all_kib'] / 1024:.1f}")
        lines.append(
            f"| {number} | {fmt(h['p50_first_us'])} / {fmt(h['p50_last_us'])} | "
            f"{fmt(h['nginx_p50_first_us'])} / {fmt(h['nginx_p50_last_us'])} | "
            f"{fmt_ratio(ratio_of(h['p50_first_us'], h['nginx_p50_first_us']))} / "
            f"{fmt_ratio(ratio_of(h['p50_last_us'], h['nginx_p50_last_us']))} | "
            f"{change_text(h['change'])} | {rss} |")

    # The goals.
    goals = []

    def goal(text, value_text, met):
        goals.append((text, value_text, met))

    # A ratio to a figure of nginx's that is not above zero (its added latency
    # lost in the floor's noise) decides nothing.
    def ratio_goal(text, key, limit, at_most=True):
        r = ratio("offscreen", "nginx", key)
        if r is None:
            goal(text, "nginx's figure is not above 0", None)
        else:
            goal(text, fmt_ratio(r), r <= limit if at_most else r >= limit)

    for label, size in (("small", f"{SMALL_BODY}-byte"), ("large", f"{LARGE_BODY:,}-byte")):
        ratio_goal(f"added latency p50, {size} body, at most 2x nginx's", f"added_p50_{label}", 2)
        ratio_goal(f"added latency p99, {size} body, at most 3x nginx's", f"added_p99_{label}", 3)
    ratio_goal("CPU per request at most 3x nginx's", "cpu_us", 3)
    for c in (16, 64):
        ratio_goal(f"requests/s at {c} in flight at least 0.5x nginx's", f"rps{c}", 0.5,
                   at_most=False)
    drops = f["offscreen"].get("drops64")
    goal("no listen-queue drops at 64 in flight", fmt(drops), drops == 0)
    # Worse by at most 10%: more latency or CPU, fewer requests/s.
    worst = []
    for key, title, higher_is_worse in (
            ("added_p50_small", "added p50, small body", True),
            ("added_p99_small", "added p99, small body", True),
            ("added_p50_large", "added p50, 9,000 bytes", True),
            ("added_p99_large", "added p99, 9,000 bytes", True),
            ("cpu_us", "CPU per request", True),
            ("rps16", "requests/s at 16", False),
            ("rps64", "requests/s at 64", False)):
        r = ratio("xvfb", "offscreen", key)
        if r is None:
            worst.append((title, None))
        else:
            worst.append((title, r if higher_is_worse else 1 / r))
    known = [w for w in worst if w[1] is not None]
    worst_title, worst_ratio = max(known, key=lambda w: w[1]) if known else (None, None)
    goal("Xvfb within 10% of offscreen on every figure (worse by at most 10%)",
         "—" if worst_ratio is None else f"worst {worst_title}: {(worst_ratio - 1) * 100:+.0f}%",
         len(known) == len(worst) and worst_ratio <= 1.10)
    goal("history flat: p50 of the last 10% at most 10% above the first's, each against "
         "nginx's in the same moments (median of the histories)",
         change_text(p50_change) + (" (cut short)" if stopped_early else ""),
         p50_change is not None and p50_change <= 1.10 and not stopped_early)
    goal("history flat: RSS growth at most 5 MiB (the largest of the histories)",
         "—" if rss_growth is None else f"{rss_growth:+.1f} MiB",
         rss_growth is not None and rss_growth <= 5)
    failed = sum(errors[p] for p in PATHS) + history_failed
    goal("no failed request", f"{failed:,}", failed == 0)

    lines.append("")
    lines.append("| goal | measured | |")
    lines.append("|---|---:|---|")
    verdicts = {True: "met", False: "**not met**", None: "undecided"}
    for text, value_text, met in goals:
        lines.append(f"| {text} | {value_text} | {verdicts[met]} |")
    return "\n".join(lines) + "\n"


# ---- Over HTTPS, with a network delay ------------------------------------------------

# The round trips the relays stand in for, in ms; each way takes half.
RTTS = (0, 40)
HTTPS_PATHS = ["nginx", "proxy"]
HTTPS_TITLES = {"nginx": "nginx (TLS reverse proxy)", "proxy": "proxy offscreen"}
# The stand-in's access log: which relay's port, nginx's connection serial,
# the request's number on it, and "r" when its TLS session was resumed.
STANDIN_LOG_FORMAT = "$server_port $connection $connection_requests $ssl_session_reused"


def run_openssl(args, folder):
    done = subprocess.run(["openssl"] + args, cwd=folder, capture_output=True, text=True,
                          timeout=60)
    if done.returncode != 0:
        raise BenchError(f"openssl {' '.join(args[:2])} failed: {done.stderr.strip()}")


def make_certificates(folder):
    """A CA and a server certificate for 127.0.0.1 and localhost, made for this run.

    ECDSA P-256, as many public APIs serve now. Returns (CA file, certificate,
    key)."""
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    days = "2"
    run_openssl(["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                 "-nodes", "-keyout", "ca.key", "-out", "ca.pem", "-days", days,
                 "-subj", "/CN=oauth_pellix bench CA",
                 "-addext", "basicConstraints=critical,CA:TRUE",
                 "-addext", "keyUsage=critical,keyCertSign,cRLSign"], folder)
    run_openssl(["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                 "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost"],
                folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\n"
                "basicConstraints=critical,CA:FALSE\n"
                "keyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\n")
    run_openssl(["x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                 "-CAcreateserial", "-out", "server.pem", "-days", days,
                 "-extfile", "server.ext"], folder)
    return tuple(os.path.join(folder, name) for name in ("ca.pem", "server.pem", "server.key"))


class Relay:
    """A delay_relay process: a port in front of a stand-in port, the delay each way."""

    def __init__(self, bench, name, target_port, rtt_ms):
        folder = os.path.join(bench.folder, name)
        os.makedirs(folder)
        self.log = os.path.join(folder, "relay.log")
        self.rtt_ms = rtt_ms
        self.process = bench.spawn([bench.args.relay, "--target-port", str(target_port),
                                    "--delay-ms", str(rtt_ms / 2)], self.log)
        found = {}

        def started():
            with open(self.log, errors="replace") as f:
                for line in f:
                    if line.startswith("listening on port "):
                        found["port"] = int(line.split()[-1])
                        return True
            return False

        wait_until(started, f"relay {name}", process=self.process, log=self.log)
        self.port = found["port"]

    def accepts(self):
        """Connections accepted so far: the upstream connections a path opened."""
        return count_log_lines(self.log, "accept")

    def lateness(self):
        """How late the relay wrote its chunks so far: {"chunks", "p50_us", "p99_us", "max_us"}."""
        before = count_log_lines(self.log, "late chunks")
        self.process.send_signal(signal.SIGUSR1)
        wait_until(lambda: count_log_lines(self.log, "late chunks") > before,
                   "the relay's lateness", process=self.process, log=self.log)
        with open(self.log, errors="replace") as f:
            line = [l for l in f if l.startswith("late chunks")][-1].split()
        return {"chunks": int(line[2]), "p50_us": int(line[4]), "p99_us": int(line[6]),
                "max_us": int(line[8])}

    def cpu(self):
        return cpu_seconds([self.process.pid])


class StandIn:
    """The HTTPS API: nginx with TLS 1.3, keep-alive, session tickets and a fixed reply.

    One TLS port per path and round trip, so the access log tells them apart,
    and one plain-HTTP port for measuring the relay itself."""

    def __init__(self, bench, keys, certificate, key):
        self.keys = list(keys)
        reply = "\\n".join(XML_LINES) + "\\n"
        location = f"""    location / {{
      default_type application/xml;
      return 200 '{reply}';
    }}"""
        self.log = os.path.join(bench.folder, "standin", "access.log")

        def servers(ports):
            listens = "\n".join(f"    listen 127.0.0.1:{p} ssl;" for p in ports)
            return f"""  log_format standin '{STANDIN_LOG_FORMAT}';
  server {{
{listens}
    ssl_certificate {certificate};
    ssl_certificate_key {key};
    ssl_protocols TLSv1.3;
    ssl_session_tickets on;
    ssl_session_cache shared:SSL:1m;
    ssl_session_timeout 10m;
    keepalive_timeout 75s;
    keepalive_requests 1000000;
    access_log {self.log} standin;
{location}
  }}"""

        self.service = bench.start_nginx("standin", location, side="load", http_extra=servers,
                                         extra_ports=len(self.keys))
        self.plain_port = self.service.port  # closes after each reply, as the upstream above
        self.ports = dict(zip(self.keys, self.service.extra_ports))

    def offset(self):
        return os.path.getsize(self.log) if os.path.exists(self.log) else 0

    def tally(self, start, end):
        """Per stand-in port, between two offsets of the access log: requests, new
        TLS connections (their first request) and how many of those resumed."""
        counts = {}
        with open(self.log, "rb") as f:
            f.seek(start)
            text = f.read(end - start).decode(errors="replace")
        for line in text.splitlines():
            fields = line.split()
            if len(fields) != 4:
                continue
            port = int(fields[0])
            c = counts.setdefault(port, {"requests": 0, "new": 0, "resumed": 0})
            c["requests"] += 1
            if fields[2] == "1":
                c["new"] += 1
                if fields[3] == "r":
                    c["resumed"] += 1
        return counts


def start_anchor(bench, name, relay_port, ca_file):
    """nginx as a TLS reverse proxy: a kept-alive upstream pool, sessions reused,
    the stand-in's certificate verified against the run's CA."""
    upstream = f"""  upstream standin {{
    server 127.0.0.1:{relay_port};
    keepalive 16;
  }}"""
    return bench.start_nginx(name, f"""    location / {{
      proxy_pass https://standin;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_ssl_session_reuse on;
      proxy_ssl_protocols TLSv1.3;
      proxy_ssl_verify on;
      proxy_ssl_verify_depth 2;
      proxy_ssl_trusted_certificate {ca_file};
      proxy_ssl_name localhost;
    }}""", side="path", http_extra=upstream)


def measure_relay(bench, standin, args):
    """The relay's own added latency: the stand-in's plain port directly and
    through a relay at each round trip, in turns. At a round trip R a post
    through the relay pays 2R (the connect and the request) on top."""
    relays = {rtt: Relay(bench, f"relay-check-{rtt}", standin.plain_port, rtt) for rtt in RTTS}
    targets = {"direct": standin.plain_port}
    targets.update({rtt: relay.port for rtt, relay in relays.items()})
    counts = {"direct": 300, 0: 300, 40: 100}
    latencies = {k: [] for k in targets}
    latency_file = os.path.join(bench.folder, "relay-latencies.txt")
    bench.set_pinning(True)
    for part in range(2):
        for key in rotated(list(targets), part):
            report = bench.load(targets[key], counts[key] // 2, 1, SMALL_BODY, 60,
                                latencies=latency_file)
            if report["errors"]:
                raise BenchError(f"relay check through {key}: {report}")
            with open(latency_file) as f:
                latencies[key] += [float(line) for line in f if line.strip()]
    result = {f"late_{rtt}": relay.lateness() for rtt, relay in relays.items()}
    for relay in relays.values():
        bench.stop_process(relay.process)
    for key, values in latencies.items():
        ordered = sorted(values)
        result[f"p50_{key}"] = percentile(ordered, 0.5)
        result[f"p99_{key}"] = percentile(ordered, 0.99)
    for rtt in RTTS:
        result[f"added_p50_{rtt}"] = result[f"p50_{rtt}"] - result["p50_direct"] - 2000 * rtt
    return result


def https_preflight(bench, services):
    for key, service in services.items():
        report = bench.load(service.port, 3, 1, SMALL_BODY, 30)
        if report["ok"] != 3:
            raise BenchError(f"preflight over HTTPS: {key} did not answer 3 of 3 requests with "
                             f"the stand-in's XML: {report}; logs in {service.log}")


def measure_https(bench, args):
    """Every HTTPS figure of each path at each round trip, args.repeats times."""
    keys = [(path, rtt) for rtt in RTTS for path in HTTPS_PATHS]
    ca_file, certificate, key = make_certificates(os.path.join(bench.folder, "tls"))
    standin = StandIn(bench, keys, certificate, key)
    relays = {k: Relay(bench, f"relay-{k[0]}-{k[1]}", standin.ports[k], k[1]) for k in keys}
    note("HTTPS: stand-in :{}, relays {}".format(
        standin.service.port, ", ".join(f"{p} {r} ms :{relays[(p, r)].port}" for p, r in keys)))
    relay_check = measure_relay(bench, standin, args)

    per_repeat = {k: {} for k in keys}
    runs = {k: [] for k in keys}
    logs = {k: [] for k in keys}
    latency_file = os.path.join(bench.folder, "https-latencies.txt")

    def add(k, figure, value):
        per_repeat[k].setdefault(figure, []).append(value)

    def timed(k, service, count, concurrency, seconds, latencies=None):
        """One run; returns the report with the upstream connections and TLS
        handshakes it caused."""
        accepts_before = relays[k].accepts()
        log_before = standin.offset()
        report = bench.load(service.port, count, concurrency, SMALL_BODY, seconds,
                            latencies=latencies)
        runs[k].append(report)
        report["accepts"] = relays[k].accepts() - accepts_before
        tally = standin.tally(log_before, standin.offset()).get(standin.ports[k], {})
        report["new_tls"] = tally.get("new", 0)
        report["resumed_tls"] = tally.get("resumed", 0)
        return report

    for repeat in range(args.repeats):
        services = {}
        starters = {}
        for k in keys:
            path, rtt = k
            name = f"https-{path}-{rtt}-{repeat + 1}"
            if path == "nginx":
                starters[k] = lambda name=name, k=k: start_anchor(bench, name, relays[k].port,
                                                                  ca_file)
            else:
                starters[k] = lambda name=name, k=k: bench.start_proxy(
                    name, 0, api_url=f"https://127.0.0.1:{relays[k].port}", ca_file=ca_file)
        for k in rotated(keys, repeat):
            services[k] = starters[k]()
            logs[k].append(services[k].log)
        https_preflight(bench, services)
        note(f"HTTPS repeat {repeat + 1}: " + ", ".join(
            f"{p} {r} ms :{services[(p, r)].port}" for p, r in keys))
        cpu_before = {k: services[k].cpu() for k in keys}
        requests = {k: 0 for k in keys}
        totals = {k: {"seq_posts": 0, "seq_accepts": 0, "posts": 0, "accepts": 0,
                      "new_tls": 0, "resumed_tls": 0} for k in keys}
        block = 0

        def count(k, report, sequential):
            t = totals[k]
            requests[k] += report["started"]
            t["posts"] += report["ok"] + report["errors"]
            t["accepts"] += report["accepts"]
            t["new_tls"] += report["new_tls"]
            t["resumed_tls"] += report["resumed_tls"]
            if sequential:
                t["seq_posts"] += report["ok"] + report["errors"]
                t["seq_accepts"] += report["accepts"]

        bench.set_pinning(True)
        for rtt in RTTS:
            wanted = args.https_sequential if rtt == 0 else args.https_sequential_rtt40
            blocks = max(1, math.ceil(wanted / args.https_block))
            latencies = {path: [] for path in HTTPS_PATHS}
            for part in range(blocks):
                n = wanted * (part + 1) // blocks - wanted * part // blocks
                for path in rotated(HTTPS_PATHS, repeat + block):
                    k = (path, rtt)
                    report = timed(k, services[k], n, 1, 10 + n * (0.05 + 4 * rtt / 1000),
                                   latencies=latency_file)
                    report["sequential"] = True
                    count(k, report, True)
                    with open(latency_file) as f:
                        latencies[path] += [float(line) for line in f if line.strip()]
                block += 1
            for path in HTTPS_PATHS:
                ordered = sorted(latencies[path])
                add((path, rtt), "p50_ms", None if not ordered else percentile(ordered, 0.5) / 1000)
                add((path, rtt), "p99_ms",
                    None if not ordered else percentile(ordered, 0.99) / 1000)

        bench.set_pinning(False)
        for rtt in RTTS:
            ok = {path: 0 for path in HTTPS_PATHS}
            wall = {path: 0.0 for path in HTTPS_PATHS}
            for part in range(args.throughput_blocks):
                for path in rotated(HTTPS_PATHS, repeat + block):
                    k = (path, rtt)
                    report = timed(k, services[k], args.throughput_count, 16,
                                   args.https_throughput_seconds / args.throughput_blocks)
                    count(k, report, False)
                    ok[path] += report["ok"]
                    wall[path] += report["wall_s"]
                block += 1
            for path in HTTPS_PATHS:
                add((path, rtt), "rps16", ok[path] / wall[path] if wall[path] > 0 else None)

        for k in keys:
            t = totals[k]
            cpu = services[k].cpu() - cpu_before[k]
            add(k, "cpu_us", cpu * 1e6 / max(1, requests[k]))
            add(k, "conns100_seq", 100 * t["seq_accepts"] / max(1, t["seq_posts"]))
            add(k, "conns100", 100 * t["accepts"] / max(1, t["posts"]))
            add(k, "resumed100", 100 * t["resumed_tls"] / max(1, t["posts"]))
            for name in ("new_tls", "resumed_tls", "seq_posts", "seq_accepts", "posts"):
                add(k, name, t[name])
        for k in keys:
            bench.stop_process(services[k].process)

    lateness = {k: relay.lateness() for k, relay in relays.items()}
    for relay in relays.values():
        bench.stop_process(relay.process)
    bench.stop_process(standin.service.process)

    figures = {k: {name: median(v) for name, v in per_repeat[k].items()} for k in keys}
    errors = {k: sum(r["errors"] for r in runs[k]) for k in keys}
    failures = {k: {} for k in keys}
    for k in keys:
        for r in runs[k]:
            for kind, n in r["failures"].items():
                failures[k][kind] = failures[k].get(kind, 0) + n
    sent = {k: sum(r["ok"] + r["errors"] for r in runs[k]) for k in keys}
    cut = {k: sum(1 for r in runs[k] if r["stopped_early"] and r.get("sequential")) for k in keys}
    relayed = {k: sum(count_log_lines(log, "relayed:") for log in logs[k])
               for k in keys if k[0] == "proxy"}
    return {"keys": keys, "figures": figures, "per_repeat": per_repeat, "errors": errors,
            "failures": failures, "sent": sent, "cut": cut, "relay_check": relay_check,
            "relayed": relayed, "lateness": lateness}


def https_table_text(result, args):
    keys = result["keys"]
    f = result["figures"]
    per_repeat = result["per_repeat"]
    errors, sent, failures, cut = (result[n] for n in ("errors", "sent", "failures", "cut"))
    check = result["relay_check"]

    def total(k, name):
        return sum(per_repeat[k].get(name, []))

    def ratio(rtt, name):
        return paired_ratio({p: per_repeat[(p, rtt)] for p in HTTPS_PATHS}, "proxy", "nginx",
                            name)

    lines = []
    lines.append(
        f"Over HTTPS: {args.repeats} repeats, each with fresh nginx and proxy processes; per "
        f"repeat and path {args.https_sequential:,} sequential posts at a round trip of 0 ms and "
        f"{args.https_sequential_rtt40:,} at 40 ms, in blocks of at most {args.https_block}, and "
        f"{args.https_throughput_seconds:g} s with 16 in flight at each round trip in "
        f"{args.throughput_blocks} blocks, the paths taking turns block by block. One new "
        "client connection per post; the stand-in API is nginx over TLS 1.3 with keep-alive and "
        "session tickets, behind a delay relay. Figures are the median over the repeats; a ratio "
        "is the median of the repeats' own ratios.")
    lines.append("")
    header = "| figure |"
    rule = "|---|"
    for rtt in RTTS:
        header += (f" {HTTPS_TITLES['nginx']}, {rtt} ms | {HTTPS_TITLES['proxy']}, {rtt} ms | "
                   "proxy / nginx |")
        rule += "---:|---:|---:|"
    lines += [header, rule]

    def row(title, name, digits=0, ratios=True, value=None):
        cells = []
        for rtt in RTTS:
            for path in HTTPS_PATHS:
                v = value((path, rtt)) if value else f[(path, rtt)].get(name)
                cells.append(v if isinstance(v, str) else fmt(v, digits))
            cells.append(fmt_ratio(ratio(rtt, name)) if ratios else "")
        lines.append(f"| {title} | " + " | ".join(cells) + " |")

    row("latency p50 (ms)", "p50_ms", 2)
    row("latency p99 (ms)", "p99_ms", 2)
    row("CPU per request of the proxying process (µs)", "cpu_us")
    row("requests/s, 16 in flight", "rps16")
    row("upstream TCP connections per 100 sequential posts", "conns100_seq", 1, ratios=False)
    row("upstream TCP connections per 100 posts, all runs", "conns100", 1, ratios=False)
    row("resumed TLS handshakes per 100 posts", "resumed100", 1, ratios=False)
    row("new upstream TLS connections: resumed / all, all repeats", None, ratios=False,
        value=lambda k: f"{total(k, 'resumed_tls'):,} / {total(k, 'new_tls'):,}")
    lateness = result["lateness"]
    row("the relay's lateness per chunk, p50 / p99, all runs (µs)", None, ratios=False,
        value=lambda k: f"{lateness[k]['p50_us']:,} / {lateness[k]['p99_us']:,}")
    row("failed requests / sent, all runs", None, ratios=False,
        value=lambda k: f"{errors[k]:,} / {sent[k]:,}")
    for k in keys:
        if failures[k]:
            kinds = ", ".join(f"{kind}: {n}" for kind, n in sorted(failures[k].items()))
            lines.append(f"\nFailures through {HTTPS_TITLES[k[0]]} at {k[1]} ms: {kinds}.")
        if cut[k]:
            lines.append(f"\n{cut[k]} sequential runs through {HTTPS_TITLES[k[0]]} at {k[1]} ms "
                         "ended at their time bound before their request count.")
    lines.append("")
    late40 = check["late_40"]
    lines.append(
        "The relay's own latency, measured in this run against the stand-in's plain-HTTP port "
        f"reached directly (p50 {fmt(check['p50_direct'])} µs): "
        f"{check['added_p50_0']:+,.0f} µs a post at 0 ms; at 40 ms, "
        f"{check['added_p50_40']:+,.0f} µs beyond the two round trips a post pays "
        "(the connect and the request), its chunks leaving "
        f"{late40['p50_us']:,} µs (p50) and {late40['p99_us']:,} µs (p99) after their moment "
        "(the lateness rows above, in 10 µs steps: the wake-up of the relay's timer on this "
        "machine); p50s of sequential posts.")
    checks = []
    for k, relayed in result["relayed"].items():
        good = sent[k] - errors[k] + 3 * args.repeats
        checks.append(f"the proxy at {k[1]} ms logged {relayed:,} relayed replies for {good:,} "
                      "good ones counted by the client (preflights included)")
    lines.append("")
    lines.append("Cross-check: " + "; ".join(checks) + ".")

    goals = []

    def ratio_goal(text, rtt, name, limit, at_most=True):
        r = ratio(rtt, name)
        if r is None:
            goals.append((text, "—", None))
        else:
            goals.append((text, fmt_ratio(r), r <= limit if at_most else r >= limit))

    ratio_goal("RTT 40 ms: p50 at most 1.1x nginx's", 40, "p50_ms", 1.1)
    ratio_goal("RTT 40 ms: p99 at most 1.1x nginx's", 40, "p99_ms", 1.1)
    ratio_goal("RTT 0, over HTTPS: CPU per request at most 3x nginx's", 0, "cpu_us", 3)
    ratio_goal("RTT 0, over HTTPS: requests/s with 16 in flight at least 0.5x nginx's", 0,
               "rps16", 0.5, at_most=False)
    seq_accepts = sum(total(("proxy", rtt), "seq_accepts") for rtt in RTTS)
    seq_posts = sum(total(("proxy", rtt), "seq_posts") for rtt in RTTS)
    per100 = 100 * seq_accepts / seq_posts if seq_posts else None
    goals.append(("at most 2 upstream connections per 100 sequential posts (both round trips, "
                  "all repeats)", "—" if per100 is None else f"{per100:.1f}",
                  None if per100 is None else per100 <= 2))
    new = sum(total(("proxy", rtt), "new_tls") for rtt in RTTS)
    resumed = sum(total(("proxy", rtt), "resumed_tls") for rtt in RTTS)
    if new:
        goals.append(("at least 90% of new upstream TLS connections resumed (after each "
                      "process's first, all runs)",
                      f"{100 * resumed / new:.0f}% ({resumed:,} of {new:,})",
                      resumed >= 0.9 * new))
    else:
        goals.append(("at least 90% of new upstream TLS connections resumed (after each "
                      "process's first, all runs)", "no new connection", True))
    failed = sum(errors.values())
    goals.append(("no failed request over HTTPS", f"{failed:,}", failed == 0))

    lines.append("")
    lines.append("| goal over HTTPS (the proxy against nginx) | measured | |")
    lines.append("|---|---:|---|")
    verdicts = {True: "met", False: "**not met**", None: "undecided"}
    for text, value_text, met in goals:
        lines.append(f"| {text} | {value_text} | {verdicts[met]} |")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default="build/bench", help="the release build folder")
    parser.add_argument("--out", help="folder for results.md and results.json (default: BUILD)")
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--sequential", type=int, default=2000,
                        help="sequential requests per body, path and repeat")
    parser.add_argument("--seq-blocks", type=int, default=5,
                        help="blocks the sequential requests of a repeat are sent in, "
                             "the paths taking turns")
    parser.add_argument("--seq-seconds", type=float, default=20)
    parser.add_argument("--throughput-count", type=int, default=20000)
    parser.add_argument("--throughput-seconds", type=float, default=3,
                        help="seconds per concurrency, path and repeat")
    parser.add_argument("--throughput-blocks", type=int, default=3,
                        help="blocks those seconds are split into, the paths taking turns")
    parser.add_argument("--history", type=int, default=HISTORY_REQUESTS,
                        help="sequential requests per history")
    parser.add_argument("--histories", type=int, default=5)
    parser.add_argument("--history-seconds", type=float, default=480)
    parser.add_argument("--https-only", action="store_true",
                        help="only the HTTPS runs (stand-in API, delay relay), not the "
                             "loopback ones")
    parser.add_argument("--no-https", action="store_true", help="only the loopback runs")
    parser.add_argument("--https-sequential", type=int, default=400,
                        help="sequential posts per path and repeat at a round trip of 0 ms")
    parser.add_argument("--https-sequential-rtt40", type=int, default=200,
                        help="sequential posts per path and repeat at a round trip of 40 ms")
    parser.add_argument("--https-block", type=int, default=100,
                        help="sequential posts per block over HTTPS, the paths taking turns")
    parser.add_argument("--https-throughput-seconds", type=float, default=3,
                        help="seconds with 16 in flight per round trip, path and repeat")
    args = parser.parse_args()
    args.proxy = os.path.join(args.build, "proxy", "oauth_pellix")
    args.client = os.path.join(args.build, "bench", "load_client")
    args.relay = os.path.join(args.build, "bench", "delay_relay")
    out = args.out or args.build
    if args.https_only and args.no_https:
        raise BenchError("--https-only and --no-https leave nothing to run")
    loopback = not args.https_only
    https = not args.no_https
    for tool in (args.proxy, args.client) + ((args.relay,) if https else ()):
        if not os.access(tool, os.X_OK):
            raise BenchError(f"{tool} is missing: build {args.build} with -DPELLIX_BENCH=ON first")
    for tool in ("nginx",) + (("Xvfb",) if loopback else ()) + (("openssl",) if https else ()):
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is missing: run scripts/install-bench-deps.sh")
    if min(args.repeats, args.sequential, args.seq_blocks, args.throughput_blocks,
           args.histories, args.https_sequential, args.https_sequential_rtt40,
           args.https_block) < 1:
        raise BenchError("--repeats, --sequential, --histories, the HTTPS post counts and the "
                         "block counts must be at least 1")
    if loopback and args.history <= HISTORY_CHECKPOINT:
        raise BenchError(f"--history must be more than {HISTORY_CHECKPOINT}")

    # Ctrl+C and a stop from outside end the run through the same clean-up.
    def stop(signum, frame):
        raise KeyboardInterrupt
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, stop)

    bench = Bench(args)
    keep_logs = True
    try:
        note(f"temp folder {bench.folder}")
        table = ""
        results = {}
        if loopback:
            upstream = bench.start_upstream()
            xvfb, display = bench.start_xvfb()
            note(f"upstream :{upstream.port}, Xvfb on {display}")

            figures, per_repeat, errors, failures, sent, cut, logs = measure(
                bench, upstream, xvfb, display, args)
            history = run_histories(bench, upstream.port, args)

            # The proxy logs one "relayed" line per reply passed on; each reply the
            # client counted as good must show there.
            checks = []
            for path in ("offscreen", "xvfb"):
                relayed = sum(count_log_lines(log, "relayed:") for log in logs[path])
                good = sent[path] - errors[path] + 3 * args.repeats  # and each preflight's three
                checks.append(f"{PATH_TITLES[path]} logged {relayed:,} relayed replies for "
                              f"{good:,} good ones counted by the client (preflights included)")
            relayed = sum(count_log_lines(h["log"], "relayed:") for h in history)
            ok = sum(h["ok"] for h in history)
            checks.append(f"the history proxies logged {relayed:,} for {ok:,}")
            log_check = "Cross-check: " + "; ".join(checks) + "."

            table += table_text(figures, per_repeat, errors, failures, sent, cut, history,
                                log_check, args)
            results.update({"figures": figures, "per_repeat": per_repeat, "errors": errors,
                            "failures": failures, "sent": sent,
                            "history": [{k: v for k, v in h.items() if k != "log"}
                                        for h in history]})
            # The HTTPS runs have their own processes.
            bench.stop_all()
        if https:
            result = measure_https(bench, args)
            table += ("\n" if table else "") + https_table_text(result, args)

            def keyed(table_by_key):
                return {f"{path} {rtt} ms": v for (path, rtt), v in table_by_key.items()}
            results["https"] = {name: keyed(result[name]) for name in
                                ("figures", "per_repeat", "errors", "failures", "sent")}
            results["https"]["relay_check"] = result["relay_check"]
            results["https"]["lateness"] = keyed(result["lateness"])

        os.makedirs(out, exist_ok=True)
        with open(os.path.join(out, "proxy_bench.md"), "w") as f:
            f.write(table)
        with open(os.path.join(out, "proxy_bench.json"), "w") as f:
            json.dump(results, f, indent=1)
        print(table)
        note(f"written to {os.path.join(out, 'proxy_bench.md')} and proxy_bench.json")
        keep_logs = False
    except KeyboardInterrupt:
        note("interrupted; stopping everything started")
        keep_logs = False
        return 130
    except (BenchError, subprocess.TimeoutExpired, OSError) as error:
        note(f"failed: {error}")
        return 1
    finally:
        bench.stop_all()
        if keep_logs:
            note(f"logs kept in {bench.folder}")
        else:
            shutil.rmtree(bench.folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BenchError as error:
        note(f"failed: {error}")
        sys.exit(1)
