#!/usr/bin/env python3
"""Static HTTP of the web HMI server next to nginx (one worker) and python3's
http.server, same files, same run, measured with wrk.

Run as root (it makes a network namespace of its own):
    unshare -n python3 bench/webhmi_http.py build/bench/panel

GET (with Basic credentials, as the controller asks) of a 4 KB and a 200 KB file by 1 and 32 clients, keep-alive on and off
(the controller closes after every answer, so it is measured once and set
beside both). Prints requests/s and server CPU per request (microseconds):
for the controller the web server thread alone, for the others the whole
process. The last lines give the ratios the targets name.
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

DURATION = os.environ.get("WEB_BENCH_SECONDS", "5")
PANEL_PORT, NGINX_PORT, PY_PORT = 80, 8080, 8081
FILES = {"f4k.bin": 4096, "f200k.bin": 200000}


def ticks(path):
    with open(path) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def web_thread(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            if f.read().strip() == "DravoServer":
                return f"/proc/{pid}/task/{tid}/stat"
    return None


# The controller serves only logged-in users: Basic credentials of the
# project's security file (the other servers ignore the header).
USER, PASSWORD = "admin", "secret"
AUTHORIZATION = "Authorization: Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()


def wrk(port, name, clients, close):
    cmd = ["wrk", "-t", "1" if clients == 1 else "4", "-c", str(clients), "-d", DURATION + "s",
           "-H", AUTHORIZATION, f"http://127.0.0.1:{port}/{name}"]
    if close:
        cmd[1:1] = ["-H", "Connection: close"]
    out = subprocess.run(cmd, capture_output=True, text=True).stdout
    m = re.search(r"(\d+) requests in", out)
    return int(m.group(1)) if m else 0, out


def measure(label, port, statpath, name, clients, close):
    hz = os.sysconf("SC_CLK_TCK")
    before = ticks(statpath)
    t0 = time.monotonic()
    n, out = wrk(port, name, clients, close)
    secs = time.monotonic() - t0
    cpu = (ticks(statpath) - before) / hz
    rps = n / secs if secs else 0
    us = cpu * 1e6 / n if n else float("nan")
    print(f"{label:10s} {name:10s} clients={clients:2d} keepalive={'off' if close else 'on ':3s} "
          f"{rps:10.0f} req/s {us:8.1f} us CPU/req")
    return rps, us


def main():
    panel = sys.argv[1] if len(sys.argv) > 1 else "build/bench/panel"
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    work = tempfile.mkdtemp(prefix="webbench")
    root = os.path.join(work, "root")
    www = os.path.join(root, "mnt/USB0/Dravo/wwwroot")
    os.makedirs(www)
    os.makedirs(os.path.join(root, "sys/block/mmcblk0"))
    os.makedirs(os.path.join(root, "dev"))
    open(os.path.join(root, "dev/mmcblk0p1"), "w").close()
    rnd = random.Random(1)
    for name, size in FILES.items():
        with open(os.path.join(www, name), "wb") as f:
            f.write(bytes(rnd.getrandbits(8) for _ in range(size)))
    config = os.path.join(root, "mnt/USB0/Dravo/config")
    os.makedirs(config)
    with open(os.path.join(config, "DravoGlobal.cfg"), "w") as f:
        f.write("Authentication:Basic\n")
    with open(os.path.join(config, "security.cfg"), "w") as f:
        digest = hashlib.md5(f"{USER}:Dravo:{PASSWORD}".encode()).hexdigest()
        f.write(f"Dravo\r\n{USER};{digest};Level0;Level0\r\n")
    procs = []
    results = {}
    try:
        env = dict(os.environ, PANEL_ROOT=root)
        p = subprocess.Popen([panel], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             stdin=subprocess.PIPE)
        procs.append(p)
        for _ in range(600):
            if subprocess.run(["curl", "-s", "-o", "/dev/null", "-f", "-u", f"{USER}:{PASSWORD}",
                               "http://127.0.0.1/f4k.bin"]).returncode == 0:
                break
            time.sleep(0.1)
        panel_stat = web_thread(p.pid)
        for keepalive in ("on", "off"):
            conf = os.path.join(work, f"nginx-{keepalive}.conf")
            with open(conf, "w") as f:
                f.write(f"""worker_processes 1; daemon off; master_process off; pid {work}/nginx-{keepalive}.pid;
error_log /dev/null; events {{ worker_connections 1024; }}
http {{ access_log off; sendfile on; keepalive_timeout {'65' if keepalive == 'on' else '0'};
server {{ listen {NGINX_PORT + (0 if keepalive == 'on' else 10)}; root {www}; }} }}
""")
            procs.append(subprocess.Popen(["nginx", "-c", conf, "-p", work], stdout=subprocess.DEVNULL,
                                          stderr=subprocess.DEVNULL))
        procs.append(subprocess.Popen([sys.executable, "-m", "http.server", str(PY_PORT), "-d", www,
                                       "-b", "127.0.0.1"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        time.sleep(1)
        nginx_on, nginx_off, py = procs[1], procs[2], procs[3]
        for name in FILES:
            for clients in (1, 32):
                results[("panel", name, clients)] = measure("controller", PANEL_PORT, panel_stat, name, clients, True)
                results[("nginx-ka", name, clients)] = measure("nginx", NGINX_PORT, f"/proc/{nginx_on.pid}/stat",
                                                               name, clients, False)
                results[("nginx", name, clients)] = measure("nginx", NGINX_PORT + 10,
                                                            f"/proc/{nginx_off.pid}/stat", name, clients, True)
                results[("python", name, clients)] = measure("python", PY_PORT, f"/proc/{py.pid}/stat", name,
                                                             clients, True)
        print()
        for name in FILES:
            c, n = results[("panel", name, 32)], results[("nginx", name, 32)]
            c1, n1 = results[("panel", name, 1)], results[("nginx", name, 1)]
            print(f"{name}: req/s with 32 clients, keep-alive off: {c[0] / n[0]:.2f}x nginx; "
                  f"CPU/req {c[1] / n[1]:.2f}x (32 clients), {c1[1] / n1[1]:.2f}x (1 client)")
    finally:
        for p in procs:
            p.send_signal(signal.SIGKILL)
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
