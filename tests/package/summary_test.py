#!/usr/bin/env python3
"""scripts/test-summary on a small JUnit file of each kind of test: the counts, the failed tests
by name, the skips grouped by the reason each gave (GTEST_SKIP's message, a script's "skipped:"
line), and a run that left no file counted as failed."""
import subprocess
import sys
import tempfile
from pathlib import Path

SUMMARY = Path(__file__).resolve().parents[2] / "scripts/test-summary"

GTEST_SKIP = """[ RUN      ] Table/FaultTest.Survives/{name}
../tests/faults/fault_test.cpp:1690: Skipped
cannot make private network and mount namespaces: unshare: Operation not permitted
[  SKIPPED ] Table/FaultTest.Survives/{name} (0 ms)
"""
JUNIT = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="(empty)" tests="5">
  <testcase name="Result.ErrnoGivesTheKind" status="run"><system-out>[  PASSED  ] 1 test.</system-out></testcase>
  <testcase name="Table/FaultTest.Survives/A  # GetParam() = A" status="notrun"><system-out>{a}</system-out></testcase>
  <testcase name="Table/FaultTest.Survives/B  # GetParam() = B" status="notrun"><system-out>{b}</system-out></testcase>
  <testcase name="package_booted" status="notrun"><system-out>building
skipped: systemd-nspawn cannot boot here: No medium found
</system-out></testcase>
  <testcase name="Disk.Broken" status="fail"><system-out>Failure</system-out></testcase>
</testsuite>
""".format(a=GTEST_SKIP.format(name="A"), b=GTEST_SKIP.format(name="B"))


def main():
    with tempfile.TemporaryDirectory() as tmp:
        junit = Path(tmp) / "junit.xml"
        junit.write_text(JUNIT)
        r = subprocess.run([sys.executable, str(SUMMARY), "754", f"build={junit}",
                            f"build-asan={tmp}/missing.xml"], capture_output=True, text=True)
    out = r.stdout
    expected = [
        "  build: 1 passed, 1 failed, 3 skipped",
        "  build-asan: no results",
        "  build: Disk.Broken",
        "  build-asan: the run left no results",
        "  2 × cannot make private network and mount namespaces: unshare: Operation not permitted",
        "      build: Table/FaultTest.Survives/A, build: Table/FaultTest.Survives/B",
        "  1 × systemd-nspawn cannot boot here: No medium found",
        "time: 12 min 34 s",
        "1 passed, 2 failed, 3 skipped",
    ]
    missing = [line for line in expected if line not in out]
    if r.returncode != 0 or missing:
        print(out + r.stderr)
        print("missing:", *missing, sep="\n  ")
        return 1
    # The closing line comes last, alone: CI reads it.
    if out.rstrip().splitlines()[-1] != expected[-1]:
        print(out)
        return 1
    return 0


sys.exit(main())
