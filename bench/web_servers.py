#!/usr/bin/env python3
"""The controller's two web servers as a client sees them, beside nginx (one
worker) serving the same files on another loopback port, measured with wrk.

Run as root (it makes a network namespace of its own); `make bench` runs it:
    unshare -n python3 bench/web_servers.py build/bench

1. The web HMI server (no screen program: it holds port 80 and 443) with its
   Basic credentials: a 4 KB file over HTTP and HTTPS with keep-alive, beside
   nginx with keep-alive over HTTP and HTTPS (the same certificate).
2. The built-in HTTP server (a screen program with the HTTP service): a 4 KB
   and a 200 KB file, one request a connection, beside nginx without
   keep-alive.
Each at 1, 8, 32 and 128 connections. Printed: requests/s and CPU per
request (microseconds; for the controller the thread that serves, else the
whole nginx process), each beside nginx's, with the ratio, and the share of
the run the serving thread (the port-80 server: the control thread) was
ready to run but waited for a CPU (its schedstat run delay), and beside
ours any connection requests the kernel dropped at a full listen queue
during the run (each one a client that retries a second later). On a shared
machine one run of each side moves by 2x; so each point is measured in
WEB_BENCH_ROUNDS rounds (default 3), ours and nginx's in turn, and the round
with the median ratio is printed.
"""
import base64
import hashlib
import os
import random
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DURATION = os.environ.get("WEB_BENCH_SECONDS", "4")
ROUNDS = max(1, int(os.environ.get("WEB_BENCH_ROUNDS", "3")))
CONNECTIONS = (1, 8, 32, 128)
NGINX_HTTP, NGINX_HTTPS, NGINX_CLOSE = 8080, 8443, 8081
FILES = {"f4k.bin": 4096, "f200k.bin": 200000}
USER, PASSWORD = "admin", "secret"
AUTHORIZATION = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()

# The built-in server's application: one screen, HTTP on, no users.
BUILTIN_APP = """[application]
first-screen 1

[ladder]
END

[ethernet]
address 192.168.1.10
mask 255.255.255.0
gateway 192.168.1.1
services http

[screen 1]
background white
"""


def ticks(path):
    try:
        with open(path) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime
    except OSError:
        return 0


def run_delay(path):
    """Nanoseconds the task has been runnable but waiting for a CPU."""
    try:
        with open(path.rsplit("/", 1)[0] + "/schedstat") as f:
            return int(f.read().split()[1])
    except (OSError, IndexError, ValueError):
        return 0


def listen_overflows():
    """Connection requests the namespace's kernel dropped at a full listen
    queue (each one a client that retries a second or more later)."""
    try:
        with open("/proc/net/netstat") as f:
            rows = [line.split() for line in f if line.startswith("TcpExt:")]
        return int(dict(zip(rows[0], rows[1])).get("ListenOverflows", 0))
    except (OSError, IndexError, ValueError):
        return 0


def threads(pid):
    out = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            out.setdefault(f.read().strip(), []).append(f"/proc/{pid}/task/{tid}/stat")
    return out


def wrk(url, clients, close, auth):
    cmd = ["wrk", "-t", str(min(4, clients)), "-c", str(clients), "-d", DURATION + "s", url]
    if auth:
        cmd[1:1] = ["-H", AUTHORIZATION]
    if close:
        cmd[1:1] = ["-H", "Connection: close"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    m = re.search(r"(\d+) requests in", out)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)|Socket errors: (.*)", out)
    return (int(m.group(1)) if m else 0), (errors.group(0) if errors else "")


def measure(url, clients, close, statpaths, auth=True, waitpaths=None):
    waitpaths = statpaths if waitpaths is None else waitpaths
    hz = os.sysconf("SC_CLK_TCK")
    before = sum(ticks(p) for p in statpaths)
    waited = sum(run_delay(p) for p in waitpaths)
    dropped = listen_overflows()
    t0 = time.monotonic()
    n, errors = wrk(url, clients, close, auth)
    secs = time.monotonic() - t0
    dropped = listen_overflows() - dropped
    if dropped:
        errors = (errors + "; " if errors else "") + f"{dropped} connection requests dropped at the listener"
    cpu = (sum(ticks(p) for p in statpaths) - before) / hz
    waited = (sum(run_delay(p) for p in waitpaths) - waited) / 1e9
    # The share of the run the serving thread (or process) was ready but
    # waited for a CPU: what a loaded machine takes from it.
    return (n / secs if secs else 0.0), (cpu * 1e6 / n if n else float("nan")), errors, \
        (waited / secs if secs else 0.0)


def paired(ours, ref):
    """Ours and the reference measured in turn, ROUNDS times: the pair with
    the median ratio."""
    pairs = [(ours(), ref()) for _ in range(ROUNDS)]
    pairs.sort(key=lambda p: p[0][0] / p[1][0] if p[1][0] else 0.0)
    return pairs[len(pairs) // 2]


def row(label, clients, ours, ref):
    ratio = ours[0] / ref[0] if ref[0] else float("nan")
    note = f"  [{ours[2]}]" if ours[2] else ""
    print(f"{label:34s} c={clients:3d} {ours[0]:9.0f} req/s vs nginx {ref[0]:9.0f}  {ratio:5.2f}x   "
          f"CPU/req {ours[1]:7.1f} us vs {ref[1]:6.1f} us   waiting for a CPU {ours[3] * 100:3.0f}% vs "
          f"{ref[3] * 100:3.0f}%{note}", flush=True)


def wait_for(url, extra=()):
    for _ in range(900):
        if subprocess.run(["curl", "-s", "-k", "-o", "/dev/null", "-f", *extra, url]).returncode == 0:
            return True
        time.sleep(0.1)
    return False


def device_root(work, name):
    root = os.path.join(work, name)
    os.makedirs(os.path.join(root, "sys/block/mmcblk0"))
    os.makedirs(os.path.join(root, "dev"))
    open(os.path.join(root, "dev/mmcblk0p1"), "w").close()
    return root


def main():
    bindir = sys.argv[1] if len(sys.argv) > 1 else "build/bench"
    panel, appbuild = os.path.join(bindir, "panel"), os.path.join(bindir, "appbuild")
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="webbench")
    www = os.path.join(work, "www")
    os.makedirs(www)
    rnd = random.Random(1)
    for name, size in FILES.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(rnd.randbytes(size))
    pem = os.path.join(work, "server.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", pem + ".key", "-out",
                    pem + ".crt", "-days", "2", "-subj", "/CN=panel"], check=True, capture_output=True)
    with open(pem, "w") as f:
        f.write(open(pem + ".crt").read() + open(pem + ".key").read())
    procs = []

    def nginx(name, listen, keepalive):
        conf = os.path.join(work, f"nginx-{name}.conf")
        tls = f"ssl_certificate {pem}.crt; ssl_certificate_key {pem}.key;" if "ssl" in listen else ""
        with open(conf, "w") as f:
            f.write(f"worker_processes 1; daemon off; master_process off; pid {work}/nginx-{name}.pid;\n"
                    f"error_log /dev/null; events {{ worker_connections 4096; }}\n"
                    f"http {{ access_log off; sendfile on; keepalive_timeout {65 if keepalive else 0};"
                    f" keepalive_requests 1000000; server {{ listen {listen}; {tls} root {www}; }} }}\n")
        p = subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(p)
        return [f"/proc/{p.pid}/stat"]

    def start_panel(root):
        p = subprocess.Popen([panel], env=dict(os.environ, PANEL_ROOT=root), stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, stdin=subprocess.PIPE)
        procs.append(p)
        return p

    def stop(p):
        p.send_signal(signal.SIGKILL)
        p.wait()
        procs.remove(p)

    try:
        n_http = nginx("http", f"127.0.0.1:{NGINX_HTTP}", True)
        n_https = nginx("https", f"127.0.0.1:{NGINX_HTTPS} ssl", True)
        n_close = nginx("close", f"127.0.0.1:{NGINX_CLOSE}", False)

        # 1. The web HMI server.
        only = os.environ.get("WEB_BENCH_ONLY", "")
        root = device_root(work, "webhmi")
        wwwroot = os.path.join(root, "mnt/USB0/Dravo/wwwroot")
        shutil.copytree(www, wwwroot)
        config = os.path.join(root, "mnt/USB0/Dravo/config")
        os.makedirs(config)
        with open(os.path.join(config, "DravoGlobal.cfg"), "w") as f:
            f.write("Authentication:Basic\n")
        with open(os.path.join(config, "security.cfg"), "w") as f:
            digest = hashlib.md5(f"{USER}:Dravo:{PASSWORD}".encode()).hexdigest()
            f.write(f"Dravo\r\n{USER};{digest};Level0;Level0\r\n")
        shutil.copy(pem, os.path.join(root, "mnt/USB0/server.pem"))
        p = start_panel(root) if only in ("", "webhmi") else None
        creds = ("-u", f"{USER}:{PASSWORD}")
        if p and not (wait_for("http://127.0.0.1/f4k.bin", creds) and wait_for("https://127.0.0.1/f4k.bin", creds)):
            sys.exit("the web HMI server did not answer")
        if p:
            time.sleep(3)  # the start-up restart of the web server settles
            wait_for("https://127.0.0.1/f4k.bin", creds)
            server = threads(p.pid).get("DravoServer", [])
            print("web HMI server, 4 KB file, keep-alive (CPU: the server thread)")
            for scheme, ref_url, ref_stat in (("http", f"http://127.0.0.1:{NGINX_HTTP}", n_http),
                                              ("https", f"https://127.0.0.1:{NGINX_HTTPS}", n_https)):
                for c in CONNECTIONS:
                    ours, ref = paired(lambda: measure(f"{scheme}://127.0.0.1/f4k.bin", c, False, server),
                                       lambda: measure(f"{ref_url}/f4k.bin", c, False, ref_stat))
                    row(f"web HMI {scheme.upper()}", c, ours, ref)
            stop(p)

        # 2. The built-in HTTP server.
        if only not in ("", "builtin"):
            return
        if not os.access(appbuild, os.X_OK):
            print(f"built-in HTTP server: skipped ({appbuild} missing)")
            return
        root = device_root(work, "builtin")
        shutil.copytree(www, os.path.join(root, "mnt/USB0"))
        app = os.path.join(work, "builtin.txt")
        with open(app, "w") as f:
            f.write(BUILTIN_APP)
        p = start_panel(root)
        usb = os.path.join(root, "sim/ttyGS0")
        for _ in range(600):
            if os.path.exists(usb):
                break
            time.sleep(0.1)
        for _ in range(3):  # a busy machine may miss a read-back
            r = subprocess.run([appbuild, "download", "--timeout", "30000", app, usb], capture_output=True, text=True)
            if r.returncode == 0:
                break
        if r.returncode != 0 or not wait_for("http://127.0.0.1/f4k.bin"):
            sys.exit("the built-in HTTP server did not answer: " + r.stdout + r.stderr)
        time.sleep(2)
        before = threads(p.pid)
        # CPU: the whole process less its idle cost over the same time.
        stats = [s for group in before.values() for s in group]
        idle0 = sum(ticks(s) for s in stats)
        time.sleep(2)
        idle_per_s = (sum(ticks(s) for s in stats) - idle0) / 2.0 / os.sysconf("SC_CLK_TCK")
        print(f"\nbuilt-in HTTP server, one request a connection (CPU: the process less its idle "
              f"{idle_per_s * 100:.0f}% of a core)")
        for name, size in FILES.items():
            def builtin(name, c):
                t0 = time.monotonic()
                rps, us, errors, waiting = measure(f"http://127.0.0.1/{name}", c, True, stats, auth=False,
                                                   waitpaths=[f"/proc/{p.pid}/task/{p.pid}/stat"])
                secs = time.monotonic() - t0
                n = rps * secs
                return rps, max(0.0, us - (idle_per_s * secs * 1e6 / n if n else 0.0)), errors, waiting

            for c in CONNECTIONS:
                ours, ref = paired(lambda: builtin(name, c),
                                   lambda: measure(f"http://127.0.0.1:{NGINX_CLOSE}/{name}", c, True, n_close,
                                                   auth=False))
                row(f"built-in HTTP {size // 1000} KB ({ours[0] * size / 1e6:.0f} MB/s)", c, ours, ref)
        stop(p)
    finally:
        for p in procs:
            p.send_signal(signal.SIGKILL)
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
