#!/usr/bin/env python3
"""Fleet simulation: N sandbox recorders update at once from one nginx.

Each recorder is a sandbox board of its own (tools/mkboard, /tmp/sbXXXXXXXX)
running a complete "update -mycloud URL all -wait" with the sandbox binary.
All of them fetch the same package from one nginx on 127.0.0.1, through a
fault proxy of our own (asyncio, in this process) that decides the fate of
each connection: passed whole, cut after a random number of bytes (a close
or a reset, half each), or stalled after a random number of bytes (held
open and silent until the recorder gives up on it); every connection can
also carry a one-way latency in each direction.

Printed figures: recorders updated out of N (exit 0 and every partition
holding its image), false successes (exit 0 without that; must be 0), bytes
the server sent (nginx's own $bytes_sent) over N times the package size, the
proxy's fault counts, and the wall time of the fleet.

The links are modelled with small buffers (64 KiB at nginx, the proxy and
the recorder's side of the proxy), so what a cut throws away is roughly what
a real link has in flight, not the megabytes loopback sockets would queue.

  bench/fleet.py --n 50 --cut 0.5 --stall 0.1 --latency-ms 20
  bench/fleet.py --n 8 --cut 0.5 --check      # what CI runs

--check makes the exit status 1 unless every recorder was updated, there
was no false success and the ratio is at most --max-ratio.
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
LINK_BUFFER = 64 * 1024
CHUNK = 16 * 1024
MIN_FAULT_AT = 1024  # past the response headers: a faulted attempt brings data
STALL_HOLD = 300     # seconds a stalled connection is held at the most


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class FaultProxy:
    """TCP proxy 127.0.0.1:port -> 127.0.0.1:upstream with random faults."""

    def __init__(self, upstream, rng, cut, stall, latency, span):
        self.upstream, self.rng = upstream, rng
        self.cut, self.stall, self.latency, self.span = cut, stall, latency, span
        self.counts = {"connections": 0, "cut": 0, "reset": 0, "stalled": 0}
        self.port = 0
        self.server = None

    async def start(self):
        self.server = await asyncio.start_server(self.handle, "127.0.0.1", 0, backlog=256)
        self.port = self.server.sockets[0].getsockname()[1]

    async def stop(self):
        self.server.close()
        await self.server.wait_closed()

    def fate(self):
        r = self.rng.random()
        at = self.rng.randint(MIN_FAULT_AT, self.span)
        if r < self.cut:
            return ("reset" if self.rng.random() < 0.5 else "cut"), at
        if r < self.cut + self.stall:
            return "stall", at
        return "pass", None

    async def handle(self, creader, cwriter):
        self.counts["connections"] += 1
        fate, at = self.fate()
        csock = cwriter.get_extra_info("socket")
        csock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, LINK_BUFFER)
        cwriter.transport.set_write_buffer_limits(high=LINK_BUFFER)
        usock = socket.socket()
        usock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, LINK_BUFFER)
        usock.setblocking(False)
        try:
            await asyncio.get_running_loop().sock_connect(usock, ("127.0.0.1", self.upstream))
        except OSError:
            usock.close()
            cwriter.close()
            return
        ureader, uwriter = await asyncio.open_connection(sock=usock)
        up = asyncio.create_task(self.pump(creader, uwriter, None, None))
        down = asyncio.create_task(self.pump(ureader, cwriter, fate, at))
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

    async def pump(self, reader, writer, fate, at):
        """Copies reader to writer with the latency; returns how it ended."""
        queue = asyncio.Queue(maxsize=max(1, LINK_BUFFER // CHUNK))
        loop = asyncio.get_running_loop()

        async def read():
            while True:
                try:
                    data = await reader.read(CHUNK)
                except (ConnectionError, OSError):
                    data = b""  # a reset ends the copy like an end of stream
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
                    return fate
                writer.write(data)
                await writer.drain()
                sent += len(data)
        except (ConnectionError, OSError):
            return "pass"
        finally:
            feeder.cancel()
            await asyncio.gather(feeder, return_exceptions=True)


def start_nginx(work, www):
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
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
    listen 127.0.0.1:{port} sndbuf={LINK_BUFFER} backlog=256;
    root {www};
  }}
}}
""")
    log = open(os.path.join(work, "nginx.out"), "w")
    proc = subprocess.Popen(["nginx", "-p", work, "-e", os.path.join(work, "error.log"), "-c", conf],
                            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
    for _ in range(250):
        if proc.poll() is not None:
            break
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return proc, port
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


async def main_async(args, work, boards, images, nginx_port, rng):
    size = os.path.getsize(os.path.join(work, "www", "Program.bin"))
    proxy = FaultProxy(nginx_port, rng, args.cut, args.stall, args.latency_ms / 1000.0, size)
    await proxy.start()
    url = f"http://127.0.0.1:{proxy.port}/Program.bin"
    t0 = time.monotonic()
    statuses = await run_fleet(args, boards, url)
    wall = time.monotonic() - t0
    await proxy.stop()
    return statuses, wall, proxy.counts, size


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--n", type=int, default=8, help="recorders (default 8)")
    ap.add_argument("--cut", type=float, default=0.5, help="share of connections cut (default 0.5)")
    ap.add_argument("--stall", type=float, default=0.0, help="share of connections stalled (default 0)")
    ap.add_argument("--latency-ms", type=float, default=0.0, help="one-way latency each direction")
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--sleep-scale", type=float, default=1.0,
                    help="the tool's UPDATE_SLEEP_SCALE (default 1: the recorder's own clock)")
    ap.add_argument("--build", default=os.path.join(REPO, "build", "sandbox"))
    ap.add_argument("--check", action="store_true", help="exit 1 unless the fleet met its goals")
    ap.add_argument("--max-ratio", type=float, default=1.1)
    ap.add_argument("--keep", action="store_true", help="keep the boards and the server's folder")
    args = ap.parse_args()
    if shutil.which("nginx", path="/usr/sbin:/usr/bin:/sbin:/bin") is None:
        print("fleet: nginx is not installed")
        return 77
    os.environ["PATH"] = os.environ.get("PATH", "") + ":/usr/sbin:/sbin"
    rng = random.Random(args.seed)
    work = tempfile.mkdtemp(prefix="fleet", dir="/tmp")
    os.chmod(work, 0o755)
    www = os.path.join(work, "www")
    os.makedirs(www)
    boards = []
    nginx = None
    try:
        images = build_package(args.build, work, www, rng)
        for _ in range(args.n):
            b = tempfile.mkdtemp(prefix="sb", dir="/tmp")
            boards.append(b)
            subprocess.run([os.path.join(REPO, "tools", "mkboard"), b], check=True, stdout=subprocess.DEVNULL)
        nginx, nginx_port = start_nginx(work, www)
        statuses, wall, counts, size = asyncio.run(main_async(args, work, boards, images, nginx_port, rng))
        nginx.send_signal(signal.SIGQUIT)  # graceful: the access log is complete
        nginx.wait(timeout=30)
        nginx = None
        served = requests = 0
        with open(os.path.join(work, "access.log")) as f:
            for line in f:
                requests += 1
                served += int(line.split()[1])
        updated = false_ok = 0
        failures = {}
        for b, st in zip(boards, statuses):
            holds = st == 0 and holds_images(args.build, b, images, args.sleep_scale)
            updated += holds
            false_ok += st == 0 and not holds
            if st != 0:
                failures[st] = failures.get(st, 0) + 1
        ratio = served / (args.n * size)
        print(f"fleet: {args.n} recorders, package {size} bytes, cut {args.cut}, stall {args.stall}, "
              f"latency {args.latency_ms} ms, seed {args.seed}")
        print(f"recorders updated: {updated}/{args.n}")
        print(f"false successes: {false_ok}")
        if failures:
            print("failed runs by exit status: " + ", ".join(f"{k}: {v}" for k, v in sorted(failures.items())))
        print(f"bytes served / bytes needed: {served} / {args.n * size} = {ratio:.4f}")
        print(f"requests: {requests} (proxy: {counts['connections']} connections, {counts['cut']} closed, "
              f"{counts['reset']} reset, {counts['stalled']} stalled)")
        print(f"wall time: {wall:.1f} s")
        if args.keep:
            print(f"kept: server folder {work}, boards {' '.join(boards)}")
        ok = updated == args.n and false_ok == 0 and ratio <= args.max_ratio
        return 0 if ok or not args.check else 1
    finally:
        if nginx is not None:
            nginx.kill()
            nginx.wait()
        if not args.keep:
            for d in boards + [work]:
                shutil.rmtree(d, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
