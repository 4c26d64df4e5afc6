#!/usr/bin/env python3
"""What the runner costs the client, on a quiet machine and on one with 4,000 more processes.

Side by side, first with no extra process and then with 4,000 extra sleeping ones (started here
and ended by their process ids at the end):
  per call:  safeRun("true") against posix_spawn + waitpid of the same program, alternating
             (build/perf/perf_runner_call_bench); the median paired difference is the runner's
             overhead
  inventory: a run of the client with every benchmark off, against its own commands (taken from
             the "Exec:" trace of a -debug run) run back to back by a shell: the commands' floor;
             beside them the same run under -dry-run (all of the client's own work: start-up,
             files, SMBIOS, the saved copy with its fsync, the refused POST; no command); both
             map the same libraries (libcurl's among them) at start, so (run - dry run) / floor
             is what the commands cost the client against what they cost a shell
  CPU bench: the client's own CPU time (its threads', not its children's) over the wall time
             from the start of sysbench to the end of the CPU benchmark, in a run with that
             benchmark alone
Rounds alternate client and floor; medians are compared.
Targets: overhead <= 1 ms per call and the same (within 20 %) at both process counts; inventory
<= 1.2 x the floor and (run - dry run) / floor <= 1.05 at both; own CPU <= 0.2 % of wall during the CPU benchmark.

Usage: perf/runner_overhead.py [BUILD_DIR] [--client BINARY] [--rounds N] [--extra N]
Needs root (the client's run lock directory is bound to a private one in a mount namespace of
its own).
"""
import argparse
import os
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICK = os.sysconf("SC_CLK_TCK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def config(temp, benches):
    on = lambda b: "true" if b in benches else "false"
    # A closed loopback port: the POST fails at once.
    return (
        f"runtime:\n  max_total_runtime_s: 300\n  temp_dir: \"{temp}\"\n"
        f"backend:\n  url: \"http://127.0.0.1:{free_port()}/api/benchmark\"\n"
        "payload:\n  dir: \".\"\n"
        "benchmarks:\n"
        f"  cpu_sysbench: {{enabled: {on('cpu')}}}\n"
        "  memory_sysbench: {enabled: false}\n"
        "  disk_fio: {enabled: false}\n"
        "  network_iperf3: {enabled: false, server: \"127.0.0.1\", port: 9}\n"
    )


class Setup:
    """A working directory with a configuration and a private run lock for the client."""

    def __init__(self, benches):
        self.dir = tempfile.mkdtemp(prefix="runner-perf-")
        os.makedirs(self.dir + "/temp")
        with open(self.dir + "/config.yaml", "w") as f:
            f.write(config(self.dir + "/temp", benches))
        # The run lock's directory, bound over root's: runs beside this one do not wait on it.
        self.lock = self.dir + "/run-lock"
        os.mkdir(self.lock, 0o700)
        os.makedirs("/run/bench-client", mode=0o700, exist_ok=True)

    def argv(self, command):
        # Client and floor start the same way: a private mount namespace where the run lock's
        # directory is this run's, then the command itself (exec'd, so its pid is the one started).
        script = 'mount --bind "$0" /run/bench-client && exec "$@"'
        return ["unshare", "-m", "--propagation", "private", "sh", "-c", script, self.lock] + command

    def popen(self, command):
        return subprocess.Popen(self.argv(command), cwd=self.dir, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT)

    def run(self, command):
        start = time.monotonic()
        p = self.popen(command)
        out = p.communicate()[0].decode(errors="replace")
        return time.monotonic() - start, p.returncode, out

    def cleanup(self):
        subprocess.run(["rm", "-rf", self.dir])


def floor_script(trace):
    lines = []
    for line in trace.splitlines():
        if not line.startswith("[DEBUG] Exec: "):
            continue
        rest = line[len("[DEBUG] Exec: "):]
        name, _, args = rest.partition(" ")
        argv = [name] + args.strip()[1:-1].split()
        lines.append(" ".join(shlex.quote(a) for a in argv) + " </dev/null >/dev/null 2>&1")
    return "\n".join(lines) + "\n", len(lines)


def inventory(client, rounds):
    s = Setup(set())
    try:
        _, status, trace = s.run([client, "-debug"])
        script, count = floor_script(trace)
        os.remove(s.dir + "/debug.log")
        runs, floors, dry = [], [], []
        for _ in range(rounds):
            t, status, out = s.run([client])
            if status != 0:
                sys.exit("client failed:\n" + out)
            runs.append(t)
            floors.append(s.run(["sh", "-c", script])[0])
            dry.append(s.run([client, "-dry-run"])[0])
        return (statistics.median(runs), statistics.median(floors), statistics.median(dry),
                count)
    finally:
        s.cleanup()


def own_cpu_ns(pid):
    """On-CPU time of every thread of `pid` (children excluded), and utime+stime in ns."""
    sched = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
            sched += int(f.read().split()[0])
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])
    return sched, ticks * 1e9 / TICK


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().strip()
    except OSError:
        return ""


def cpu_benchmark(client):
    """Own CPU over wall from the start of the first sysbench run to the end of the CPU
    benchmark (the stage's closing line): both sysbench runs and the runner's work around them."""
    s = Setup({"cpu"})
    try:
        p = s.popen([client])
        start = end = None
        lines = []

        def read():
            nonlocal end
            for line in p.stdout:
                lines.append(line)
                if b"[3/6] Benchmarks" in line and start is not None:
                    end = (time.monotonic(), own_cpu_ns(p.pid))

        reader = threading.Thread(target=read)
        reader.start()
        while p.poll() is None and start is None:
            try:
                if any(comm(k) == "sysbench" for k in children(p.pid)):
                    start = (time.monotonic(), own_cpu_ns(p.pid))
            except OSError:
                break  # the client ended meanwhile
            time.sleep(0.002)
        reader.join()
        p.wait()
        if start is None or end is None:
            sys.exit("the CPU benchmark was not seen running:\n" + b"".join(lines).decode())
        wall = end[0] - start[0]
        sched = end[1][0] - start[1][0]
        stat = end[1][1] - start[1][1]
        return 100 * sched / 1e9 / wall, 100 * stat / 1e9 / wall, wall
    finally:
        s.cleanup()


def per_call(driver):
    """Median milliseconds per call of safeRun("true"), of spawn + wait, and of their paired
    difference (the calls alternate; the machine may be busy with other work)."""
    out = subprocess.run([driver, "2000"], capture_output=True, text=True, check=True).stdout
    figures = dict(item.split("=") for item in out.split())
    return tuple(float(figures[k]) for k in ("safe_run_ms", "spawn_ms", "overhead_ms"))


def start_sleepers(n):
    pids = []
    for _ in range(n):
        pids.append(subprocess.Popen(["sleep", "100000"], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return pids


def end_sleepers(procs):
    for p in procs:
        p.send_signal(signal.SIGKILL)
    for p in procs:
        p.wait()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build", nargs="?", default="build")
    ap.add_argument("--client", default=None)
    ap.add_argument("--rounds", type=int, default=11)
    ap.add_argument("--extra", type=int, default=4000)
    a = ap.parse_args()
    client = os.path.abspath(a.client or os.path.join(a.build, "bench-client"))
    driver = os.path.join(a.build, "perf", "perf_runner_call_bench")
    if not os.path.exists(driver):
        sys.exit(f"missing {driver} (build with BENCH_PERF=ON)")
    if os.geteuid() != 0:
        sys.exit("needs root")
    print(f"client: {client}")
    results = {}
    for extra in (0, a.extra):
        sleepers = start_sleepers(extra)
        try:
            procs = len([d for d in os.listdir("/proc") if d.isdigit()])
            call, spawn, overhead = per_call(driver)
            run, floor, dry, count = inventory(client, a.rounds)
            cpu, cpu_ticks, wall = cpu_benchmark(client)
        finally:
            end_sleepers(sleepers)
        results[extra] = (call, overhead)
        print(f"{procs} processes on the machine ({extra} extra):")
        print(f"  safeRun(true) {call:.3f} ms, spawn+wait {spawn:.3f} ms: overhead "
              f"{overhead:.3f} ms per call (target <= 1 ms)")
        print(f"  inventory run {run:.3f} s, its {count} commands by a shell {floor:.3f} s: "
              f"ratio {run / floor:.2f} (target <= 1.20)")
        print(f"  the same run under -dry-run {dry:.3f} s: (run - dry run) / floor "
              f"{(run - dry) / floor:.2f} (target <= 1.05)")
        print(f"  own CPU during the CPU benchmark ({wall:.1f} s): {cpu:.3f} % of wall "
              f"(utime+stime: {cpu_ticks:.2f} %) (target <= 0.20 %)")
    (c0, o0), (c1, o1) = results[0], results[a.extra]
    print(f"with {a.extra} extra processes / without: safeRun(true) per call {c1 / c0:.2f}, "
          f"overhead {o1:.3f} ms against {o0:.3f} ms: ratio {o1 / o0:.2f} (target: the same "
          f"within 20 %)")


if __name__ == "__main__":
    main()
