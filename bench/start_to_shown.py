#!/usr/bin/env python3
"""Start-up measure: console start to the site window shown, beside a bare Qt program that
shows 50,000 rows, each run as a real process on an X display (run under Xvfb, e.g.
xvfb-run -a -s "-screen 0 1280x1024x24" python3 bench/start_to_shown.py build-rel).

A run ends when the program's window is mapped (the console fills its trees before its
window is mapped); then the resident memory of the process is read and the process is ended.
The site is made once per size with make_site in a temporary folder; nothing in the user's
home is read or written. Each program is started once untimed first (the X server may still
be coming up, and both sides then start with the same files cached). Prints the median of
each side, the ratio and the memory. Needs xdotool (Debian package xdotool)."""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

build = sys.argv[1] if len(sys.argv) > 1 else "build-rel"
sizes = [int(a) for a in sys.argv[2:]] or [50000]
runs = int(os.environ.get("RUNS", "5"))


def window_shown(title):
    r = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", title],
                       capture_output=True, text=True)
    return r.returncode == 0 and r.stdout.strip() != ""


def resident_mib(pid):
    values = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(("VmRSS:", "VmHWM:")):
                key, value = line.split(":")
                values[key] = int(value.split()[0]) / 1024.0
    return values


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(command, env, title):
    start = time.monotonic()
    p = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        while not window_shown(title):
            if p.poll() is not None:
                raise RuntimeError(f"{command[0]} ended with {p.returncode} before showing")
            if time.monotonic() - start > 120:
                raise RuntimeError(f"{command[0]} did not show a window")
        elapsed = time.monotonic() - start
        memory = resident_mib(p.pid)
        memory["cpu"] = cpu_seconds(p.pid)
    finally:
        p.kill()
        p.wait()
    return elapsed, memory


for n in sizes:
    with tempfile.TemporaryDirectory() as folder:
        home = os.path.join(folder, "home")
        config = os.path.join(folder, "config")
        run = os.path.join(folder, "run")
        os.makedirs(os.path.join(config, "kestrane"))
        os.makedirs(run, mode=0o700)
        with open(os.path.join(config, "kestrane", "ZBSERVER.INI"), "w") as f:
            f.write("[ServerNames]\nShowServerListDialog=No\n")
        made = time.monotonic()
        subprocess.run([os.path.join(build, "bench", "make_site"), home, str(n)], check=True)
        print(f"site of {n} systems made in {time.monotonic() - made:.1f} s", flush=True)
        env = dict(os.environ, KESTRANE_HOME=home, XDG_CONFIG_HOME=config, XDG_RUNTIME_DIR=run,
                   KESTRANE_PROMPT_LOG=os.path.join(folder, "prompts.log"), HOME=folder)
        console, bare, memory, bare_cpu = [], [], [], []
        for attempt in range(3):  # untimed; a display not up yet fails the first start
            try:
                timed([os.path.join(build, "kestrane")], env,
                      "^Kestrane - Installation/Maintenance$")
                timed([os.path.join(build, "bench", "bare_rows"), str(n)], env, "^Bare rows$")
                break
            except RuntimeError:
                time.sleep(1)
        for _ in range(runs):
            t, m = timed([os.path.join(build, "kestrane")], env,
                         "^Kestrane - Installation/Maintenance$")
            console.append(t)
            memory.append(m)
            t, m = timed([os.path.join(build, "bench", "bare_rows"), str(n)], env, "^Bare rows$")
            bare.append(t)
            bare_cpu.append(m["cpu"])
        c, b = statistics.median(console), statistics.median(bare)
        rss = statistics.median(m["VmRSS"] for m in memory)
        hwm = statistics.median(m["VmHWM"] for m in memory)
        cc = statistics.median(m["cpu"] for m in memory)
        bc = statistics.median(bare_cpu)
        print(f"{n} systems: wall: console {c * 1000:.0f} ms, bare {b * 1000:.0f} ms, "
              f"ratio {c / b:.2f}; processor time: console {cc * 1000:.0f} ms, bare "
              f"{bc * 1000:.0f} ms, ratio {cc / bc:.2f}; console resident {rss:.0f} MiB "
              f"(peak {hwm:.0f} MiB)", flush=True)
        prompts = os.path.join(folder, "prompts.log")
        if os.path.exists(prompts):
            print("prompts:", open(prompts).read().strip()[:500])
