#!/usr/bin/env python3
"""Fleet simulation: N sandbox recorders update at once from one nginx.

Each recorder is a sandbox board of its own (tools/mkboard, /tmp/sbXXXXXXXX)
running a complete "update -mycloud URL all -wait" with the sandbox binary.
All of them fetch the same package from one nginx on 127.0.0.1 over HTTP or
HTTPS (a test CA made with openssl, put into each board's store), through a
fault proxy of our own (asyncio, in this process) that decides the fate of
each connection: passed whole, cut after a random number of bytes anywhere
in the response (a close or a reset, half each), cut early (within the
first bytes: the response header, and over HTTPS the TLS handshake and the
first record), cut late (within the last 20 KiB of the package), or
stalled after a random number of bytes (held open and
silent until the recorder gives up on it); every connection can also carry
a one-way latency in each direction. The server can be stopped once a
share of the fleet's bytes has been sent (nginx ends, connections are cut
and new ones refused) and started again on the same port after a given
time, or paused (SIGSTOP) for that time instead, or stopped for good.

Printed, one line per scenario: recorders updated out of N (exit 0 and
every partition holding its image), false successes (exit 0 without that;
must be 0), failed runs by exit status, bytes the server sent (nginx's own
$bytes_sent; where nginx is stopped, which leaves the connections it cut
out of its log, the bytes the proxy received from it) over N times the
package size, the proxy's connections and faults, the recorders' retries
after attempts that brought nothing (from their trace logs), and the wall
time of the fleet.

The links are modelled with small buffers (64 KiB at nginx, the proxy and
the recorder's side of the proxy), so what a cut throws away is roughly what
a real link has in flight, not the megabytes loopback sockets would queue;
--link-buffer 0 leaves the system's defaults.

  bench/fleet.py --n 50 --cut 0.5 --stall 0.1 --latency-ms 20
  bench/fleet.py --n 8 --cut 0.5 --check      # what CI runs
  bench/fleet.py --scenario restart --scenario early-https
  bench/fleet.py --scenario all

--check makes the exit status 1 unless every scenario met its goal: every
recorder updated (none, for a server stopped for good), no false success
and a ratio of at most --max-ratio. The late cuts measure the failures
that remain, so "late" does not meet it.
"""
import argparse
import asyncio
import os
import random
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)

# Images of an "all" package: slot -> (device of profile 7, bytes); slot 8
# is the update tool (the sandbox binary), to which the run hands over.
IMAGES = {3: ("/dev/mtd4", 2000000), 4: ("/dev/mtd5", 6000000), 5: ("/dev/mtd6", 500000),
          12: ("/dev/mtd10", 1000000), 13: ("/dev/mtd11", 3000000)}
CHUNK = 16 * 1024
STALL_HOLD = 300  # seconds a stalled connection is held at the most
# Early cuts fall within these first bytes of a response: the header, and
# over TLS the handshake (about 700 bytes) and the first 16 KiB record,
# which carries the header with the start of the body.
EARLY_SPAN = {"http": 400, "https": 20000}
# Late cuts fall within the last bytes of a response (its length as the
# proxy knows it, the package's): the resumed attempt is then short.
LATE_SPAN = 20 * 1024

# Named scenarios: the options each sets (the others keep their defaults).
SCENARIOS = {
    "cuts": dict(n=20, cut=0.5),
    "stalls": dict(n=8, cut=0.3, stall=0.3, latency_ms=20, seed=2),
    "early-http": dict(n=20, cut=0.0, early=0.5),
    "early-https": dict(n=20, cut=0.0, early=0.5, https=True),
    "restart": dict(n=30, cut=0.0, outage="stop", down=20),
    "restart-60": dict(n=30, cut=0.0, outage="stop", down=60),
    "pause": dict(n=30, cut=0.0, outage="pause", down=20),
    "late": dict(n=20, cut=0.0, late=0.5),
    "dead": dict(n=8, cut=0.0, outage="stop", down=-1),
    "default-buffers": dict(n=20, cut=0.5, link_buffer=0),
}


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FaultProxy:
    """TCP proxy 127.0.0.1:port -> 127.0.0.1:upstream with random faults."""

    def __init__(self, upstream, rng, opts, span):
        self.upstream, self.rng, self.opts, self.span = upstream, rng, opts, span
        self.latency = opts.latency_ms / 1000.0
        self.counts = {"connections": 0, "cut": 0, "reset": 0, "stalled": 0, "early": 0, "late": 0}
        self.passed = 0    # response bytes passed to the recorders
        self.received = 0  # response bytes received from nginx
        self.port = 0
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", self.port, backlog=256,
                                                 reuse_address=True)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        """Stops listening (new connections are refused); open ones go on."""
        self.server.close()
        await self.server.wait_closed()

    def fate(self):
        o = self.opts
        r = self.rng.random()
        if r < o.cut:
            return ("reset" if self.rng.random() < 0.5 else "cut"), self.rng.randint(0, self.span)
        if r < o.cut + o.early:
            self.counts["early"] += 1
            span = EARLY_SPAN["https" if o.https else "http"]
            return ("reset" if self.rng.random() < 0.5 else "cut"), self.rng.randint(0, span)
        if r < o.cut + o.early + o.late:
            self.counts["late"] += 1
            return "cut", self.rng.randint(max(0, self.span - LATE_SPAN), self.span)
        if r < o.cut + o.early + o.late + o.stall:
            return "stall", self.rng.randint(0, self.span)
        return "pass", None

    async def handle(self, creader, cwriter):
        self.counts["connections"] += 1
        fate, at = self.fate()
        csock = cwriter.get_extra_info("socket")
        usock = socket.socket()
        if self.opts.link_buffer:
            csock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, self.opts.link_buffer)
            cwriter.transport.set_write_buffer_limits(high=self.opts.link_buffer)
            usock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, self.opts.link_buffer)
        usock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(usock, ("127.0.0.1", self.upstream))
        except OSError:
            # The server is down behind a proxy that still listens: refused
            # as the server itself would.
            usock.close()
            csock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            cwriter.transport.abort()
            return
        ureader, uwriter = await asyncio.open_connection(sock=usock)
        up = asyncio.create_task(self.pump(creader, uwriter, None, None, False))
        down = asyncio.create_task(self.pump(ureader, cwriter, fate, at, True))
        await asyncio.wait({up, down}, return_when=asyncio.FIRST_COMPLETED)
        ended = down.result() if down.done() and not down.cancelled() else "pass"
        if ended == "stall":
            # Silent: wait until the recorder gives up and closes.
            self.counts["stalled"] += 1
            try:
                await asyncio.wait_for(up, STALL_HOLD)
            except asyncio.TimeoutError:
                pass
        for t in (up, down):
            t.cancel()
        await asyncio.gather(up, down, return_exceptions=True)
        if ended in ("cut", "reset"):
            self.counts[ended] += 1
        if ended == "reset":
            csock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            cwriter.transport.abort()
        else:
            cwriter.close()
        uwriter.close()

    async def pump(self, reader, writer, fate, at, downstream):
        """Copies reader to writer with the latency; returns how it ended."""
        queue = asyncio.Queue(maxsize=max(1, (self.opts.link_buffer or 4 * 1024 * 1024) // CHUNK))
        loop = asyncio.get_running_loop()

        async def read():
            while True:
                try:
                    data = await reader.read(CHUNK)
                except (ConnectionError, OSError):
                    data = b""  # a reset ends the copy like an end of stream
                if downstream:
                    self.received += len(data)
                await queue.put((loop.time() + self.latency, data))
                if not data:
                    return

        feeder = asyncio.create_task(read())
        sent = 0
        try:
            while True:
                due, data = await queue.get()
                delay = due - loop.time()
                if delay > 0:
                    await asyncio.sleep(delay)
                if not data:
                    return "pass"
                if at is not None and sent + len(data) >= at:
                    writer.write(data[:at - sent])
                    await writer.drain()
                    self.passed += at - sent
                    return fate
                writer.write(data)
                await writer.drain()
                sent += len(data)
                if downstream:
                    self.passed += len(data)
        except (ConnectionError, OSError):
            return "pass"
        finally:
            feeder.cancel()
            await asyncio.gather(feeder, return_exceptions=True)


def make_certs(work):
    """A test CA and a certificate for 127.0.0.1 it signed, in work."""
    key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
    subprocess.run(
        f"openssl req -x509 {key} -keyout ca.key -out ca.crt -days 2 -subj /CN=fleet-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
        f" && openssl req {key} -keyout server.key -out server.csr -subj /CN=127.0.0.1"
        " && printf 'subjectAltName=IP:127.0.0.1\\n' > ext"
        " && openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt"
        " -days 2 -extfile ext",
        shell=True, cwd=work, check=True, capture_output=True)


def write_nginx_conf(work, www, port, opts):
    sndbuf = f" sndbuf={opts.link_buffer}" if opts.link_buffer else ""
    tls = f"""    ssl_certificate {work}/server.crt;
    ssl_certificate_key {work}/server.key;
""" if opts.https else ""
    with open(os.path.join(work, "nginx.conf"), "w") as f:
        f.write(f"""daemon off;
master_process off;
pid {work}/nginx.pid;
error_log {work}/error.log;
{"user root;" if os.geteuid() == 0 else ""}
worker_rlimit_nofile 4096;
events {{ worker_connections 2048; }}
http {{
  log_format fleet '$status $bytes_sent "$http_range"';
  access_log {work}/access.log fleet;
  client_body_temp_path {work}/client_body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  default_type application/octet-stream;
  server {{
    listen 127.0.0.1:{port}{" ssl" if opts.https else ""}{sndbuf} backlog=256;
{tls}    root {www};
  }}
}}
""")


def start_nginx(work, port):
    """Starts nginx with work/nginx.conf; returns the process once it listens."""
    log = open(os.path.join(work, "nginx.out"), "a")
    proc = subprocess.Popen(["nginx", "-p", work, "-e", os.path.join(work, "error.log"), "-c",
                             os.path.join(work, "nginx.conf")],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    for _ in range(250):
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc
        except OSError:
            time.sleep(0.02)
    proc.kill()
    sys.exit("fleet: nginx did not start: " + open(os.path.join(work, "error.log")).read())


def build_package(build, work, www, rng):
    """Writes www/Program.bin; returns {device: image path}."""
    imgs = os.path.join(work, "img")
    os.makedirs(imgs)
    args, images = [], {}
    for slot, (dev, size) in sorted(IMAGES.items()):
        path = os.path.join(imgs, f"slot{slot}.img")
        with open(path, "wb") as f:
            f.write(rng.randbytes(size))
        args += ["--slot", f"{slot}={path}"]
        images[dev] = path
    args += ["--slot", "8=" + os.path.join(build, "update")]
    subprocess.run([os.path.join(build, "pkgtool"), "build", "-o", os.path.join(www, "Program.bin"),
                    "--head-inner", "KPLQW714T268M55-R1.2.4", "--head-pub", "B3118P06",
                    "--compat", "NVR-7816-B$NVR-7808"] + args, check=True, stdout=subprocess.DEVNULL)
    return images


def board_env(board, scale):
    env = {k: v for k, v in os.environ.items() if not k.lower().endswith("_proxy")}
    env.update(UPDATE_SANDBOX=board, UPDATE_SLEEP_SCALE=str(scale))
    return env


def holds_images(build, board, images, scale):
    for dev, path in images.items():
        with open(path, "rb") as f:
            want = f.read()
        got = subprocess.run([os.path.join(build, "boardtool"), "dump", dev, "0", str(len(want))],
                             env=board_env(board, scale), capture_output=True).stdout
        if got != want:
            return False
    return True


async def run_fleet(args, boards, url):
    async def one(board):
        with open(os.path.join(board, "update.out"), "wb") as out:
            proc = await asyncio.create_subprocess_exec(
                os.path.join(args.build, "update"), "-mycloud", url, "all", "-wait",
                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                env=board_env(board, args.sleep_scale), start_new_session=True)
            return await proc.wait()
    return await asyncio.gather(*(one(b) for b in boards))


class Server:
    """nginx behind the fault proxy, with the outage of the scenario."""

    def __init__(self, work, port, proxy, opts):
        self.work, self.port, self.proxy, self.opts = work, port, proxy, opts
        self.proc = start_nginx(work, port)
        self.outage = None  # what happened: "stopped 20 s", ...

    async def outage_task(self, needed):
        o = self.opts
        while self.proxy.passed < o.outage_at * needed:
            await asyncio.sleep(0.01)
        if o.outage == "pause":
            self.proc.send_signal(signal.SIGSTOP)
            self.outage = "paused (the fleet ended first)"
            await asyncio.sleep(o.down)
            self.proc.send_signal(signal.SIGCONT)
            self.outage = f"paused {o.down:g} s"
            return
        # Stopped: no one listens on the proxy's port any more, nginx ends
        # and its connections are cut.
        await self.proxy.stop()
        self.proc.terminate()
        self.outage = "stopped (the fleet ended first)"
        await asyncio.get_running_loop().run_in_executor(None, self.proc.wait)
        if o.down < 0:
            self.outage = "stopped for good"
            return
        await asyncio.sleep(o.down)
        self.proc = await asyncio.get_running_loop().run_in_executor(None, start_nginx, self.work, self.port)
        await self.proxy.start()
        self.outage = f"stopped {o.down:g} s"

    def end(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGCONT)
            self.proc.send_signal(signal.SIGQUIT)  # graceful: the access log is complete
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


async def main_async(opts, work, boards, nginx_port, rng):
    size = os.path.getsize(os.path.join(work, "www", "Program.bin"))
    proxy = FaultProxy(nginx_port, rng, opts, size)
    await proxy.start()
    server = Server(work, nginx_port, proxy, opts)
    scheme = "https" if opts.https else "http"
    url = f"{scheme}://127.0.0.1:{proxy.port}/Program.bin"
    outage = asyncio.create_task(server.outage_task(len(boards) * size)) if opts.outage else None
    t0 = time.monotonic()
    try:
        statuses = await run_fleet(opts, boards, url)
    finally:
        wall = time.monotonic() - t0
        if outage is not None:
            outage.cancel()
            await asyncio.gather(outage, return_exceptions=True)
        if proxy.server.is_serving():
            await proxy.stop()
        server.end()
    return statuses, wall, proxy, size, server.outage


def run_scenario(name, opts):
    """Runs one scenario; returns (its line, whether it met its goal)."""
    rng = random.Random(opts.seed)
    work = tempfile.mkdtemp(prefix="fleet", dir="/tmp")
    os.chmod(work, 0o755)
    www = os.path.join(work, "www")
    os.makedirs(www)
    boards = []
    try:
        images = build_package(opts.build, work, www, rng)
        if opts.https:
            make_certs(work)
        for _ in range(opts.n):
            b = tempfile.mkdtemp(prefix="sb", dir="/tmp")
            boards.append(b)
            subprocess.run([os.path.join(REPO, "tools", "mkboard"), b], check=True, stdout=subprocess.DEVNULL)
            if opts.https:
                os.makedirs(os.path.join(b, "etc", "ssl", "certs"), exist_ok=True)
                shutil.copy(os.path.join(work, "ca.crt"), os.path.join(b, "etc", "ssl", "certs",
                                                                        "ca-certificates.crt"))
        nginx_port = free_port()
        write_nginx_conf(work, www, nginx_port, opts)
        statuses, wall, proxy, size, outage = asyncio.run(main_async(opts, work, boards, nginx_port, rng))
        counts = proxy.counts
        # nginx's own $bytes_sent; a stopped nginx does not log the
        # connections it cut, so there the bytes the proxy received from it.
        served = 0
        with open(os.path.join(work, "access.log")) as f:
            for line in f:
                served += int(line.split()[1])
        if opts.outage == "stop":
            served = proxy.received
        updated = false_ok = retries = 0
        failures = {}
        for b, st in zip(boards, statuses):
            with open(os.path.join(b, "var", "log", "update.log"), errors="replace") as f:
                retries += f.read().count("Http download retry")
            holds = st == 0 and holds_images(opts.build, b, images, opts.sleep_scale)
            updated += holds
            false_ok += st == 0 and not holds
            if st != 0:
                failures[st] = failures.get(st, 0) + 1
        ratio = served / (opts.n * size)
        what = [f"n={opts.n}", "https" if opts.https else "http", f"seed {opts.seed}"]
        what += [f"{k} {getattr(opts, k):g}" for k in ("cut", "early", "late", "stall") if getattr(opts, k)]
        if opts.latency_ms:
            what.append(f"{opts.latency_ms:g} ms")
        if not opts.link_buffer:
            what.append("default buffers")
        if opts.outage:
            what.append(f"{outage or 'no outage'} at {opts.outage_at:g}")
        failed = ", ".join(f"{v} with {k}" for k, v in sorted(failures.items())) or "none"
        line = (f"{name} ({', '.join(what)}): updated {updated}/{opts.n}, false successes {false_ok}, "
                f"failed {failed}, served/needed {ratio:.3f}, {counts['connections']} connections "
                f"({counts['cut']} closed, {counts['reset']} reset, {counts['early']} of them early, "
                f"{counts['late']} late, "
                f"{counts['stalled']} stalled), {retries} retries after attempts that brought nothing, "
                f"wall {wall:.1f} s")
        if opts.keep:
            line += f"; kept {work} {' '.join(boards)}"
        goal = 0 if opts.outage == "stop" and opts.down < 0 else opts.n
        return line, updated == goal and false_ok == 0 and (goal == 0 or ratio <= opts.max_ratio)
    finally:
        if not opts.keep:
            for d in boards + [work]:
                shutil.rmtree(d, ignore_errors=True)


DEFAULTS = dict(n=8, cut=0.5, early=0.0, late=0.0, stall=0.0, latency_ms=0.0, seed=1, https=False, outage=None,
                down=20.0, outage_at=0.3, link_buffer=64 * 1024, sleep_scale=1.0,
                build=os.path.join(REPO, "build", "sandbox"), check=False, max_ratio=1.1, keep=False)


def main():
    S = argparse.SUPPRESS  # a flag given overrides the scenario's value
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--scenario", action="append", choices=list(SCENARIOS) + ["all"],
                    help="a named scenario (repeatable; 'all' runs every one); without one, the flags "
                         "make a single scenario")
    ap.add_argument("--n", type=int, default=S, help="recorders (default 8)")
    ap.add_argument("--cut", type=float, default=S, help="share of connections cut anywhere (default 0.5)")
    ap.add_argument("--early", type=float, default=S,
                    help="share of connections cut within their first bytes (header, TLS handshake)")
    ap.add_argument("--late", type=float, default=S,
                    help="share of connections cut within the last 20 KiB of the package")
    ap.add_argument("--stall", type=float, default=S, help="share of connections stalled (default 0)")
    ap.add_argument("--latency-ms", type=float, default=S, help="one-way latency each direction")
    ap.add_argument("--https", action="store_true", default=S, help="serve over HTTPS (a test CA)")
    ap.add_argument("--outage", choices=["stop", "pause"], default=S,
                    help="stop the server (cuts and refuses) or pause it (SIGSTOP)")
    ap.add_argument("--down", type=float, default=S,
                    help="seconds the server stays stopped or paused (default 20; -1: stopped for good)")
    ap.add_argument("--outage-at", type=float, default=S,
                    help="the outage begins once this share of the fleet's bytes is sent (default 0.3)")
    ap.add_argument("--link-buffer", type=int, default=S,
                    help="socket buffers of nginx and the proxy in bytes (default 65536; 0: the system's)")
    ap.add_argument("--seed", type=int, default=S)
    ap.add_argument("--sleep-scale", type=float, default=S,
                    help="the tool's UPDATE_SLEEP_SCALE (default 1: the recorder's own clock)")
    ap.add_argument("--build", default=S)
    ap.add_argument("--check", action="store_true", default=S, help="exit 1 unless every scenario met its goal")
    ap.add_argument("--max-ratio", type=float, default=S)
    ap.add_argument("--keep", action="store_true", default=S, help="keep the boards and the server's folder")
    given = vars(ap.parse_args())
    names = given.pop("scenario", None) or ["custom"]
    if "all" in names:
        names = list(SCENARIOS)
    if shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
        print("fleet: nginx is not installed")
        return 77
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    scenarios = [(name, argparse.Namespace(**{**DEFAULTS, **SCENARIOS.get(name, {}), **given})) for name in names]
    if any(opts.https for _, opts in scenarios) and shutil.which("openssl") is None:
        print("fleet: openssl is not installed")
        return 77
    ok = True
    for name, opts in scenarios:
        line, met = run_scenario(name, opts)
        print(line, flush=True)
        ok = ok and met
    return 0 if ok or not given.get("check") else 1


if __name__ == "__main__":
    sys.exit(main())
