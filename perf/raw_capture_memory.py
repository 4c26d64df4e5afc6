#!/usr/bin/env python3
"""Peak resident memory of one whole run that captures three 5 MiB tool outputs.

Stand-ins for lscpu, lsblk and dmidecode each print 5 MiB (the capture limit); every other
tool is missing, the benchmarks are off and the backend refuses the connection, so the run is
mostly the capture, the document and its copy. The peak (ru_maxrss of the client) is printed
against the size of the saved document, with and without -debug (which traces the document too),
and against its floor: what the run holds anyway, the peak of the same run without captures
without the stand-ins (start-up, libraries, the POST) plus the three captures plus the
document.
Targets: a peak of at most 64 MiB, at most 2 MiB above the floor.

Usage: perf/raw_capture_memory.py [BUILD_DIR]   (default: build)
"""
import os
import pathlib
import socket
import subprocess
import sys
import tempfile

MIB = 1 << 20
TARGET_MIB = 64
TARGET_EXCESS_MIB = 2
TOOLS = ('lscpu', 'lsblk', 'dmidecode')

CONFIG = """config_version: 1
runtime:
  max_total_runtime_s: 120
  command_timeout_s: 30
  temp_dir: "{dir}"
backend:
  url: "http://127.0.0.1:{port}/api/benchmark"
logging:
  capture_raw_output: {capture}
payload:
  dir: "{dir}"
  prefix: "perf_payload_"
raw_info:
  include: [lscpu, lsblk, dmidecode]
  max_size_kb: 5120
benchmarks:
  cpu_sysbench: {{ enabled: false }}
  memory_sysbench: {{ enabled: false }}
  disk_fio: {{ enabled: false }}
  network_iperf3: {{ enabled: false }}
"""

# 5 MiB of text lines, as a tool would print them; quotes and tabs so the JSON form is escaped.
STAND_IN = """#!/bin/sh
exec {python} -c 'import sys
line = b"{name}\\tfield: \\"value\\" 0123456789abcdefghijklmnopqrstuvwxyz\\n"
n = {size} // len(line)
sys.stdout.buffer.write(line * n + line[:{size} - n * len(line)])'
"""


def closed_port():
    with socket.socket() as s:
        s.bind(('127.0.0.1', 0))
        return s.getsockname()[1]


def run(client, work, tools, debug):
    args = [str(client)] + (['-debug'] if debug else [])
    env = {'PATH': str(tools), 'HOME': str(work), 'LC_ALL': 'C', 'TMPDIR': str(work)}
    env.update({k: v for k, v in os.environ.items() if k.startswith('MALLOC_')})
    with open(work / 'out.txt', 'wb') as out:
        proc = subprocess.Popen(args, cwd=work, env=env, stdout=out, stderr=subprocess.STDOUT)
        _, status, usage = os.wait4(proc.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f'client exited {status}; see {work / "out.txt"}')
    doc = work / 'perf_payload_last.json'
    return usage.ru_maxrss * 1024, doc.stat().st_size


def write_config(work, capture):
    (work / 'config.yaml').write_text(
        CONFIG.format(dir=work, port=closed_port(), capture='true' if capture else 'false'))
    (work / 'config.yaml').chmod(0o644)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else 'build')
    client = (build / 'bench-client').resolve()
    if not client.is_file():
        sys.exit(f'missing {client}')
    worst = 0
    with tempfile.TemporaryDirectory(prefix='raw-capture-memory-') as tmp:
        work = pathlib.Path(tmp)
        os.chmod(work, 0o755)
        tools = work / 'bin'
        tools.mkdir()
        for name in TOOLS:
            path = tools / name
            path.write_text(STAND_IN.format(python=sys.executable, name=name, size=5 * MIB))
            path.chmod(0o755)
        # The floor's run has neither the captures nor the stand-ins (whose output the inventory
        # would read too).
        bare = work / 'bare'
        bare.mkdir()
        write_config(work, capture=False)
        base, _ = run(client, work, bare, False)
        write_config(work, capture=True)
        print(f'three captures of {5 * MIB} bytes each ({" ".join(TOOLS)}); the same run without '
              f'captures: peak RSS {base / MIB:.1f} MiB')
        excess = -MIB * 1024
        for debug in (False, True):
            peak, doc = run(client, work, tools, debug)
            worst = max(worst, peak)
            floor = base + len(TOOLS) * 5 * MIB + doc
            excess = max(excess, peak - floor)
            print(f'{"-debug" if debug else "plain "}: peak RSS {peak / MIB:6.1f} MiB, '
                  f'document {doc / MIB:5.1f} MiB, peak/document {peak / doc:4.2f}, '
                  f'floor {floor / MIB:5.1f} MiB, above it {(peak - floor) / MIB:4.1f} MiB')
            (work / 'debug.log').unlink(missing_ok=True)
    ok = worst <= TARGET_MIB * MIB
    print(f'target: at most {TARGET_MIB} MiB: {"within" if ok else "ABOVE"} '
          f'({worst / MIB:.1f} MiB)')
    lean = excess <= TARGET_EXCESS_MIB * MIB
    print(f'target: at most {TARGET_EXCESS_MIB} MiB above the floor: '
          f'{"within" if lean else "ABOVE"} ({excess / MIB:.1f} MiB)')
    return 0 if ok and lean else 1


if __name__ == '__main__':
    sys.exit(main())
