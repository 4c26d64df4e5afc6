#!/usr/bin/env python3
"""End-to-end test on an emulated 64-bit ARM machine.

Cross-builds the client for arm64, boots Debian's arm64 kernel under qemu-system-aarch64 (software
emulation) with UEFI firmware, a Cortex-A72 in 2 clusters of 2 cores, chosen SMBIOS tables, an
NVMe and a virtio-scsi disk; runs the client and the arm64 reference tools inside with the x86
test's guest_init.sh, and compares the payload with what the tools report.

Exit status: 0 all checks pass, 1 a check or the machine failed, 77 skipped (a tool is missing or
a package cannot be downloaded). Under CI (CI=true) a missing prerequisite fails instead.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing is left in the source tree
HERE = Path(__file__).resolve().parent
SOURCE = HERE.parents[1]
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(SOURCE / "tests/vm"))
import compare  # noqa: E402
import compare_arm64  # noqa: E402
import smbios_memory  # noqa: E402
import vm_test  # noqa: E402

SKIP = 77
FIRMWARE = Path("/usr/share/qemu-efi-aarch64/QEMU_EFI.fd")
# Firmware, kernel and guest under TCG take about 20 s on an idle host; the rest of the ten
# minutes CI gives the test is for the cross build and, once, the downloads.
RUN_LIMIT_S = 150
CPU_MODEL = "cortex-a72"
SMP = "4,sockets=1,clusters=2,cores=2,threads=1"
GUEST_MODULES = ["nvme", "crc32c_generic", "ext4", "virtio_pci", "virtio_scsi", "sd_mod",
                 "virtio_console"]
# The tools the guest runs; the client's libraries are those the cross-built binary needs, as
# this release names their packages (scripts/shlibs-depends).
TOOL_PACKAGES = ["busybox-static", "dmidecode", "smartmontools", "util-linux"]
GUEST_TOOLS = {"dmidecode": "usr/sbin/dmidecode", "smartctl": "usr/sbin/smartctl",
               "lsblk": "bin/lsblk", "lscpu": "usr/bin/lscpu"}
LIB_DIRS = ["lib/aarch64-linux-gnu", "usr/lib/aarch64-linux-gnu", "lib", "usr/lib"]
RESULTS_PORT = "/dev/vport0p1"

SMBIOS_ARGS = vm_test.SMBIOS_ARGS + [
    "type=4,manufacturer=ARM,version=Cortex-A72,max-speed=2600,current-speed=2000",
]
DISKS = {
    "nvme": vm_test.DISKS["nvme"],
    "scsi": vm_test.DISKS["scsi"],
}
NVME_CRITICAL_WARNING = vm_test.NVME_CRITICAL_WARNING


def log(msg):
    print(f"vm_arm64: {msg}", flush=True)


def check_prerequisites():
    missing = [t for t in ["qemu-system-aarch64", "aarch64-linux-gnu-g++", "cmake", "ninja",
                           "cpio", "sfdisk", "mkfs.ext4", "depmod", "apt-get", "dpkg-deb",
                           "readelf"] if not shutil.which(t)]
    if not FIRMWARE.exists():
        missing.append(str(FIRMWARE))
    if missing:
        raise vm_test.Skip("missing: " + ", ".join(missing) + " (scripts/setup installs them)")


def unpack_debs(dest, packages, env=None):
    r = subprocess.run([str(SOURCE / "scripts/arm64-debs"), str(dest)] + packages,
                       capture_output=True, text=True, env=env)
    if r.returncode != 0:
        raise vm_test.Skip(f"arm64 packages: {(r.stderr or r.stdout).strip()[-400:]}")


def library_packages(binary, sysroot):
    """The packages holding the libraries the binary needs: those whose shlibs file (kept by
    scripts/arm64-debs in the sysroot) names one of its sonames. Real names, as this release has
    them: a shlibs dependency may be a virtual one (libre2-11 on trixie)."""
    wanted, found = set(needed(binary)), {}
    for shlibs in (sysroot / ".control").glob("*/shlibs"):
        for line in shlibs.read_text().splitlines():
            f = line.split()
            if len(f) < 3 or f[0].endswith(":"):  # a udeb's line
                continue
            for soname in (f"{f[0]}.so.{f[1]}", f"{f[0]}-{f[1]}.so"):
                if soname in wanted:
                    found[soname] = shlibs.parent.name
    missing = wanted - found.keys()
    if missing:
        raise RuntimeError(f"no package in {sysroot} holds {', '.join(sorted(missing))}")
    return sorted(set(found.values()))


def guest_file(guest_root, rel):
    """rel in the unpacked packages, or its /usr twin: merged-/usr releases (trixie on) ship
    /bin, /sbin and /lib files under /usr, and no package holds the aliases."""
    for candidate in (rel, "usr/" + rel, rel.removeprefix("usr/")):
        if (guest_root / candidate).exists():
            return guest_root / candidate
    raise RuntimeError(f"{rel} is not in the arm64 packages")


def cross_build(build_dir, sysroot):
    """Cross-builds the client (incrementally) and returns the binary's path."""
    t0 = time.monotonic()
    vm_test.run(["cmake", "-S", str(SOURCE), "-B", str(build_dir), "-G", "Ninja",
         "-DCMAKE_TOOLCHAIN_FILE=" + str(SOURCE / "cmake/aarch64-linux-gnu.cmake"),
         f"-DBENCH_ARM64_SYSROOT={sysroot}", "-DBENCH_TESTS=OFF", "-DBENCH_PERF=OFF",
         "-DBENCH_SANITIZE=OFF"])
    vm_test.run(["cmake", "--build", str(build_dir), "--target", "bench-client", "-j", "6"])
    log(f"cross build: {time.monotonic() - t0:.1f} s")
    return build_dir / "bench-client"


def needed(binary):
    out = vm_test.run(["readelf", "-d", str(binary)]).stdout
    return [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]


def copy_with_libs(binary, dst, guest_root, stage, seen):
    """Copies an arm64 binary to stage/dst and the libraries it needs (found in guest_root) to
    their paths there; ldd cannot run arm64 binaries, so NEEDED entries are followed instead."""
    (stage / dst).parent.mkdir(parents=True, exist_ok=True)
    shutil.copy2(binary, stage / dst)
    todo = needed(binary)
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        rel = next((f"{d}/{name}" for d in LIB_DIRS if (guest_root / d / name).exists()), None)
        if rel is None:
            raise RuntimeError(f"{name} (needed by {binary}) is not in the arm64 packages")
        real = Path(os.path.realpath(guest_root / rel))
        out = stage / rel
        out.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(real, out)
        todo += needed(real)
    loader = stage / "lib/ld-linux-aarch64.so.1"  # the interpreter every binary names
    if not loader.exists():
        loader.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.realpath(guest_file(guest_root, "lib/ld-linux-aarch64.so.1")), loader)


def build_initramfs(work, client, guest_root, moddir):
    stage = work / "stage"
    (stage / "bin").mkdir(parents=True)
    shutil.copy2(guest_file(guest_root, "bin/busybox"), stage / "bin/busybox")
    shutil.copy2(SOURCE / "tests/vm/guest_init.sh", stage / "init")
    (stage / "init").chmod(0o755)
    seen = set()
    stripped = work / "bench-client"
    vm_test.run(["aarch64-linux-gnu-strip", "-o", str(stripped), str(client)])
    copy_with_libs(stripped, "usr/bin/bench-client", guest_root, stage, seen)
    for tool, rel in GUEST_TOOLS.items():
        # guest_init.sh puts /usr/sbin and /usr/bin first on PATH.
        dst = ("usr/sbin/" if "sbin/" in rel else "usr/bin/") + tool
        copy_with_libs(guest_file(guest_root, rel), dst, guest_root, stage, seen)
    vm_test.stage_modules(moddir, GUEST_MODULES, stage)
    etc = stage / "etc/benchvm"
    (etc / "disks").write_text(f"{len(DISKS)}\n")
    (etc / "results_port").write_text(RESULTS_PORT + "\n")
    (stage / "etc/os-release").write_text(
        'PRETTY_NAME="bench-client arm64 test machine"\nNAME="benchvm"\nVERSION_ID="1"\n'
        'ID=benchvm\n')
    (stage / "root").mkdir()
    return vm_test.write_cpio(stage, work / "initrd.cpio")


def disk_args(work):
    n, c = DISKS["nvme"], DISKS["scsi"]
    for kind, d in DISKS.items():
        vm_test.make_disk(work / f"{kind}.img", d["size"], d.get("parts"))
    return [
        "-drive", f"file={work}/nvme.img,if=none,id=nvm,format=raw",
        "-device", f"nvme,serial={n['serial']},drive=nvm,"
                   f"smart_critical_warning={NVME_CRITICAL_WARNING}",
        "-device", "virtio-scsi-pci,id=scsi0",
        "-drive", f"file={work}/scsi.img,if=none,id=scs,format=raw",
        "-device", f"scsi-hd,drive=scs,bus=scsi0.0,vendor={c['vendor']},"
                   f"product={c['product']},serial={c['serial']}",
    ]


def boot(work, vmlinuz, initrd, extra):
    """Boots the machine; returns (finished, console text, results bytes, boot seconds)."""
    console, results = work / "console.log", work / "results.txt"
    cmd = ["qemu-system-aarch64", "-nodefaults", "-no-user-config", "-display", "none",
           # Without ACPI tables the firmware hands the kernel QEMU's device tree, whose cpu-map
           # numbers cores within each cluster, as many ARM boards do.
           "-machine", "virt,acpi=off", "-accel", "tcg,thread=multi", "-cpu", CPU_MODEL,
           "-smp", SMP,
           "-m", "1024", "-nic", "none", "-no-reboot", "-monitor", "none",
           "-bios", str(FIRMWARE), "-serial", f"file:{console}",
           "-device", "virtio-serial-pci", "-chardev", f"file,id=results,path={results}",
           "-device", "virtserialport,chardev=results,name=results,nr=1",
           "-kernel", str(vmlinuz), "-initrd", str(initrd),
           "-append", "console=ttyAMA0 panic=-1 loglevel=4 benchvm.mode=run"] + extra
    t0 = time.monotonic()
    booted = []

    def note_boot():
        if not booted and console.exists() and b"running the client" in console.read_bytes():
            booted.append(time.monotonic() - t0)

    finished, qemu_out = vm_test.run_machine(cmd, RUN_LIMIT_S, results, b"BENCHVM-END", note_boot)
    text = console.read_text(errors="replace") if console.exists() else ""
    res = results.read_bytes() if results.exists() else b""
    return finished or b"BENCHVM-END" in res, text + qemu_out, res, (booted or [None])[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True, help="where the arm64 client is cross-built")
    ap.add_argument("--out", required=True, help="where the guest's outputs are kept")
    args = ap.parse_args()
    # ctest ends a test that runs too long with a signal: leave through the clean-ups.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    t0 = time.monotonic()
    in_ci = os.environ.get("CI", "").lower() == "true"
    out = Path(args.out).resolve()
    try:
        check_prerequisites()
        cache = vm_test.cache_dir("bench-client-arm64")
        sysroot = Path(vm_test.run([str(SOURCE / "scripts/cross-sysroot")]).stdout.split()[-1])
        client = cross_build(Path(args.build), sysroot)
        unpack_debs(cache / "guest", TOOL_PACKAGES + library_packages(client, sysroot))
        vmlinuz, moddir = vm_test.fetch_kernel(cache, "linux-image-arm64:arm64")
    except subprocess.CalledProcessError as e:
        # A step that ran and failed (the cross build, the sysroot) is a failure, not a place
        # that lacks something.
        print(f"vm_arm64: FAIL: {' '.join(map(str, e.cmd))[:200]} exited with {e.returncode}: "
              f"{(e.stderr or e.stdout or '').strip()[-2000:]}")
        return 1
    except vm_test.Skip as e:
        print(f"vm_arm64: SKIP: {e}")
        if in_ci:
            print("vm_arm64: CI must run this test: failing instead of skipping")
            return 1
        return SKIP
    log(f"client built and packages ready in {time.monotonic() - t0:.1f} s")
    vm_test.remove_stale_work_dirs()
    with tempfile.TemporaryDirectory(prefix=f"bench-vm-{os.getpid()}-") as tmp:
        work = Path(tmp)
        initrd = build_initramfs(work, client, cache / "guest", moddir)
        extra = disk_args(work)
        for a in SMBIOS_ARGS:
            extra += ["-smbios", a]
        for p in smbios_memory.write_tables(work / "smbios"):
            extra += ["-smbios", f"file={p}"]
        log(f"kernel {vmlinuz.name}, initramfs {initrd.stat().st_size >> 20} MiB, "
            f"prepared in {time.monotonic() - t0:.1f} s")
        t1 = time.monotonic()
        ok, console, raw, booted = boot(work, vmlinuz, initrd, extra)
        ran = time.monotonic() - t1
        boot_text = f"{booted:.1f} s to the client" if booted is not None else "never reached"
        log(f"guest under tcg: {boot_text}, {ran:.1f} s in all, "
            f"{'finished' if ok else 'did not finish'}")
        out.mkdir(parents=True, exist_ok=True)
        (out / "console.log").write_text(console)
        if not ok:
            print(console[-6000:])
            print(f"vm_arm64: FAIL: the guest did not finish within {RUN_LIMIT_S} s")
            return 1
        vm_test.unpack_results(raw, out / "out")
    results = compare_arm64.compare_all(out / "out", DISKS, NVME_CRITICAL_WARNING)
    status = compare.report(results, compare.load_known_faults(HERE / "known_faults.txt"))
    log(f"total {time.monotonic() - t0:.1f} s; outputs kept in {out / 'out'}")
    return status


if __name__ == "__main__":
    sys.exit(main())
