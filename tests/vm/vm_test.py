#!/usr/bin/env python3
"""End-to-end test on an emulated machine.

Boots a Debian kernel with a small initramfs under QEMU (KVM when it works, else software
emulation) on a machine with chosen SMBIOS tables, an NVMe, a SATA and a SCSI disk, the kernel's
scsi_debug disk and several sockets, cores and threads; runs the client and the reference tools inside; compares the payload
with what the tools report (compare.py).

Exit status: 0 all checks pass, 1 a check or the machine failed, 77 skipped (a tool is missing or
the kernel cannot be downloaded). Under CI (CI=true) a missing prerequisite fails instead.
"""

import argparse
import base64
import fcntl
import io
import lzma
import os
import shutil
import signal
import subprocess
import sys
import tarfile
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True  # nothing is left in the source tree
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import compare  # noqa: E402
import smbios_memory  # noqa: E402

SKIP = 77
PROBE_LIMIT_S = 25
# A normal run takes well under a minute; KVM that hangs later than the probe falls back to
# software emulation, all within the five minutes that CI gives the test.
RUN_LIMIT_S = {"kvm": 60, "tcg": 150}

# The kernel's emulated SCSI disk, which answers the health and temperature log pages as SAS
# drives do; it comes from a module with its parameters, not from the QEMU command line.
SCSI_DEBUG = dict(module="scsi_debug dev_size_mb=64 ptype=0", product="scsi_debug")
# Modules the guest loads, in this order ("name param=value..."); their dependencies are added
# from modules.dep. "@wait-NAME" waits for /sys/block/NAME, so that the disks keep their names:
# the SATA disk is sda, QEMU's SCSI disk sdb, the scsi_debug disk sdc.
GUEST_MODULES = ["ahci", "sd_mod", "nvme", "crc32c_generic", "crc32c-intel", "ext4",
                 "@wait-sda", "virtio_pci", "virtio_scsi", "@wait-sdb", SCSI_DEBUG["module"]]
GUEST_TOOLS = ["dmidecode", "smartctl", "lsblk", "lscpu", "sdparm"]

# The emulated machine's identity. Commas are QEMU option separators and are avoided.
SMBIOS_ARGS = [
    "type=0,vendor=Contoso Firmware Inc.,version=2.17.1246,date=03/15/2024,release=2.17",
    "type=1,manufacturer=Contoso Ltd.,product=CX-9000,version=Rev A,serial=SYS-0042-7781,"
    "sku=CX9K-2S,family=CX Servers",
    "type=2,manufacturer=Contoso Ltd.,product=CX-9000 Server Board,version=1.02,"
    "serial=MB-77001-A,asset=ASSET-MB-1,location=Mainboard",
]
DISKS = {
    "nvme": dict(size=1 << 30, serial="NVME0SERIAL42",
                 parts=[(2048, 1048576), (1050624, None)]),
    "sata": dict(size=512 << 20, serial="SATA-5A7E-0001", model="Contoso SSD 860 PRO 512GB",
                 parts=[(2048, None)]),
    "scsi": dict(size=256 << 20, serial="SCSI0007-ZX", vendor="CONTOSO", product="Vault 15K SAS"),
}
NVME_CRITICAL_WARNING = 1  # spare below threshold: the drive's own verdict is then FAILED


class Skip(Exception):
    pass


def log(msg):
    print(f"vm: {msg}", flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, capture_output=True, text=True, **kw)


def cache_dir(name="bench-client-vm"):
    if os.geteuid() == 0:
        d = Path("/var/cache") / name
    else:
        d = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / name
    d.mkdir(parents=True, exist_ok=True)
    return d


def check_prerequisites():
    missing = [t for t in ["qemu-system-x86_64", "cpio", "sfdisk", "mkfs.ext4", "depmod",
                           "apt-get", "dpkg-deb", "ldd"] + GUEST_TOOLS if not shutil.which(t)]
    busybox = shutil.which("busybox")
    if not busybox or "statically linked" not in run(["file", "-L", busybox]).stdout:
        missing.append("busybox (static)")
    if missing:
        raise Skip("missing: " + ", ".join(missing) + " (scripts/setup installs them)")
    return busybox


def kernel_package(meta="linux-image-amd64"):
    """The versioned kernel package that `meta` depends on, or None."""
    deps = subprocess.run(["apt-cache", "depends", "--no-recommends", meta],
                          capture_output=True, text=True).stdout
    return next((l.split(":", 1)[1].strip() for l in deps.splitlines()
                 if l.strip().startswith("Depends:") and "linux-image-" in l), None)


def apt_update():
    """apt-get update, waiting out another apt run (the arm64 test or a setup) that holds the
    package lists' lock: it fails at once rather than wait."""
    for attempt in range(30):
        try:
            return run(["apt-get", "update", "-qq"])
        except subprocess.CalledProcessError as e:
            if attempt == 29 or "lock" not in (e.stderr or "").lower():
                raise
            time.sleep(5)


def fetch_kernel(cache, meta="linux-image-amd64"):
    """Downloads the current Debian kernel package once and returns (vmlinuz, modules dir)."""
    # The emulated-machine tests run side by side and share the cache: one fetches, the others
    # wait for its unpacked tree instead of removing the package under it.
    cache.mkdir(parents=True, exist_ok=True)
    with open(cache / ".fetch.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        return _fetch_kernel_locked(cache, meta)


def _fetch_kernel_locked(cache, meta):
    pkg = kernel_package(meta)
    if not pkg and os.geteuid() == 0:
        apt_update()  # a fresh machine may have no package lists yet
        pkg = kernel_package(meta)
    if not pkg:
        raise Skip(f"{meta} has no kernel dependency in the package lists")
    name = pkg.split(":")[0]  # "linux-image-...:arm64" names a foreign architecture's package
    root = cache / name
    if not (root / ".complete").exists():
        debs = list(cache.glob(f"{name}_*.deb"))
        if not debs:
            log(f"downloading {pkg}")
            try:
                subprocess.run(["apt-get", "download", "-q", pkg], cwd=cache, check=True,
                               capture_output=True, text=True)
            except subprocess.CalledProcessError as e:
                if os.geteuid() != 0:
                    raise Skip(f"apt-get download {pkg} failed: {e.stderr.strip()}")
                # Stale package lists name a version the mirror no longer has.
                apt_update()
                subprocess.run(["apt-get", "download", "-q", pkg], cwd=cache, check=True,
                               capture_output=True, text=True)
            debs = list(cache.glob(f"{name}_*.deb"))
        # Older kernels are of no further use.
        for old in cache.iterdir():
            if old.name.startswith("linux-image-") and not old.name.startswith(name):
                shutil.rmtree(old) if old.is_dir() else old.unlink()
        shutil.rmtree(root, ignore_errors=True)
        run(["dpkg-deb", "-x", str(debs[0]), str(root)])
        # A merged-/usr kernel package (trixie on) keeps its modules in usr/lib/modules, where
        # depmod -b does not look: the alias a merged system has puts them back in lib/modules.
        if not (root / "lib").exists() and (root / "usr/lib/modules").is_dir():
            (root / "lib").symlink_to("usr/lib")
        version = next((root / "lib/modules").iterdir()).name
        run(["depmod", "-b", str(root), version])
        (root / ".complete").touch()
        for deb in debs:  # the unpacked tree is all that is used from now on
            deb.unlink()
    vmlinuz = next((root / "boot").glob("vmlinuz-*"))
    moddir = next((root / "lib/modules").iterdir())
    return vmlinuz, moddir


def module_load_order(moddir, names):
    deps = {}
    for line in (moddir / "modules.dep").read_text().splitlines():
        mod, _, rest = line.partition(":")
        deps[mod] = rest.split()
    by_name = {Path(m).name.split(".ko")[0].replace("-", "_"): m for m in deps}
    order = []

    def add(m):
        if m in order:
            return
        for d in deps[m]:
            add(d)
        order.append(m)

    params = {}
    for entry in names:
        if entry.startswith("@"):
            order.append(entry)
            continue
        n, _, args = entry.partition(" ")
        m = by_name.get(n.replace("-", "_"))
        if m:  # a driver built into this kernel has no module
            add(m)
            params[m] = args
    return order, params


def copy_with_libs(binary, stage, seen):
    """Copies a binary and the shared libraries ldd names to the same paths under stage."""
    paths = [binary]
    for line in run(["ldd", binary]).stdout.splitlines():
        parts = line.split()
        if "=>" in parts and len(parts) >= 3 and parts[2].startswith("/"):
            paths.append(parts[2])
        elif parts and parts[0].startswith("/"):
            paths.append(parts[0])
    for p in paths:
        if p in seen:
            continue
        seen.add(p)
        dst = stage / p.lstrip("/")
        dst.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(os.path.realpath(p), dst)


def stage_modules(moddir, names, stage):
    """Copies the modules (decompressed) into stage and lists them in load order in the guest's
    /etc/benchvm/modules."""
    listing = []
    order, params = module_load_order(moddir, names)
    for rel in order:
        if rel.startswith("@"):
            listing.append(rel)
            continue
        src = moddir / rel
        dst = stage / "lib/modules" / rel.replace(".xz", "")
        dst.parent.mkdir(parents=True, exist_ok=True)
        if rel.endswith(".xz"):
            dst.write_bytes(lzma.decompress(src.read_bytes()))
        else:
            shutil.copy2(src, dst)
        listing.append(" ".join(x for x in ("/" + str(dst.relative_to(stage)), params.get(rel))
                                if x))
    (stage / "etc/benchvm").mkdir(parents=True, exist_ok=True)
    (stage / "etc/benchvm/modules").write_text("\n".join(listing) + "\n")


def write_cpio(stage, initrd):
    files = subprocess.run(["find", "."], cwd=stage, check=True, capture_output=True).stdout
    with open(initrd, "wb") as out:
        subprocess.run(["cpio", "-o", "-H", "newc", "--quiet"], cwd=stage, input=files,
                       stdout=out, check=True)
    return initrd


def stage_client(work, busybox, client, init, seen):
    """The stage with busybox, `init` as the guest's first process and the stripped client with
    its libraries at /usr/bin/bench-client."""
    stage = work / "stage"
    (stage / "bin").mkdir(parents=True)
    shutil.copy2(busybox, stage / "bin/busybox")
    shutil.copy2(init, stage / "init")
    (stage / "init").chmod(0o755)
    # Debug information makes the image several times larger; the guest does not need it.
    client_copy = work / "bench-client"
    if subprocess.run(["strip", "-o", str(client_copy), client]).returncode != 0:
        shutil.copy2(client, client_copy)
    copy_with_libs(str(client_copy), stage, seen)
    (stage / str(client_copy).lstrip("/")).unlink()
    (stage / "usr/bin").mkdir(parents=True, exist_ok=True)
    shutil.copy2(client_copy, stage / "usr/bin/bench-client")
    return stage


def build_initramfs(work, busybox, client, moddir):
    seen = set()
    stage = stage_client(work, busybox, client, HERE / "guest_init.sh", seen)
    for tool in GUEST_TOOLS:
        path = os.path.realpath(shutil.which(tool))
        copy_with_libs(path, stage, seen)
        dst = stage / ("usr/sbin" if "/sbin/" in path else "usr/bin") / tool
        dst.parent.mkdir(parents=True, exist_ok=True)
        if not dst.exists():
            shutil.copy2(path, dst)
    stage_modules(moddir, GUEST_MODULES, stage)
    (stage / "etc/benchvm/disks").write_text(f"{len(DISKS) + 1}\n")  # and the scsi_debug disk
    (stage / "etc/os-release").write_text(
        'PRETTY_NAME="bench-client test machine"\nNAME="benchvm"\nVERSION_ID="1"\nID=benchvm\n')
    (stage / "root").mkdir()
    return write_cpio(stage, work / "initrd.cpio")


def make_disk(path, size, parts=None):
    with open(path, "wb") as f:
        f.truncate(size)
    if not parts:
        return
    script = "label: dos\n" + "".join(
        f"start={s}" + (f", size={n}" if n else "") + ", type=83\n" for s, n in parts)
    subprocess.run(["sfdisk", "-q", str(path)], input=script, text=True, check=True,
                   capture_output=True)
    sectors = size // 512
    for start, count in parts:
        count = count or sectors - start
        run(["mkfs.ext4", "-q", "-F", "-E", f"offset={start * 512}", str(path),
             f"{count * 512 // 1024}k"])


def disk_args(work):
    n, s, c = DISKS["nvme"], DISKS["sata"], DISKS["scsi"]
    for kind, d in DISKS.items():
        make_disk(work / f"{kind}.img", d["size"], d.get("parts"))
    return [
        "-drive", f"file={work}/nvme.img,if=none,id=nvm,format=raw",
        "-device", f"nvme,serial={n['serial']},drive=nvm,"
                   f"smart_critical_warning={NVME_CRITICAL_WARNING}",
        "-drive", f"file={work}/sata.img,if=none,id=sat,format=raw",
        "-device", f"ide-hd,drive=sat,bus=ide.0,model={s['model']},serial={s['serial']}",
        "-device", "virtio-scsi-pci,id=scsi0",
        "-drive", f"file={work}/scsi.img,if=none,id=scs,format=raw",
        "-device", f"scsi-hd,drive=scs,bus=scsi0.0,vendor={c['vendor']},"
                   f"product={c['product']},serial={c['serial']}",
    ]


def set_parent_death_signal():
    # QEMU must not outlive this script, even when it is killed without a chance to clean up.
    import ctypes
    ctypes.CDLL("libc.so.6", use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def run_machine(cmd, limit_s, watched, marker, on_poll=None, kill_at_marker=False, poll_s=0.2):
    """Runs QEMU until `marker` shows in the file `watched`, QEMU exits or limit_s pass; returns
    (marker seen, QEMU's own output). on_poll is called at each look (every poll_s). QEMU is
    killed on every way out; with kill_at_marker at once when the marker shows (a power cut),
    else the guest may power itself off first."""
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, preexec_fn=set_parent_death_signal)
    finished = False
    try:
        deadline = time.monotonic() + limit_s
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                break
            if on_poll:
                on_poll()
            if watched.exists() and marker in watched.read_bytes():
                finished = True
                break
            time.sleep(poll_s)
        if proc.poll() is None and finished and not kill_at_marker:
            try:  # the guest powers itself off right after the marker
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                pass
    finally:
        if proc.poll() is None:
            proc.kill()
        qemu_out = proc.communicate()[0].decode(errors="replace")
    return finished, qemu_out


def boot(work, accel, vmlinuz, initrd, mode, extra, limit_s, done_marker):
    """Boots the machine; returns (finished, console text, results text)."""
    console, results = work / f"console-{mode}.log", work / f"results-{mode}.txt"
    cmd = ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
           "-machine", f"q35,accel={accel}", "-cpu", "host" if accel == "kvm" else "Nehalem",
           "-smp", "8,sockets=2,cores=2,threads=2", "-m", "1024", "-nic", "none",
           "-no-reboot", "-monitor", "none",
           "-serial", f"file:{console}", "-serial", f"file:{results}",
           "-kernel", str(vmlinuz), "-initrd", str(initrd),
           "-append", f"console=ttyS0 panic=-1 loglevel=4 benchvm.mode={mode}"] + extra
    finished, qemu_out = run_machine(cmd, limit_s, results if mode == "run" else console,
                                     done_marker)
    text = console.read_text(errors="replace") if console.exists() else ""
    res = results.read_bytes() if results.exists() else b""
    finished = finished or done_marker in (res if mode == "run" else text.encode())
    return finished, text + qemu_out, res


def choose_accel(work, vmlinuz, initrd, cache):
    """KVM when a short boot under it finishes in time, else software emulation.

    The answer is kept for the rest of the host's boot (keyed by its boot id and the kernel), so
    a hanging /dev/kvm costs the probe's time limit once, not at every run.
    """
    try:
        fd = os.open("/dev/kvm", os.O_RDWR)
        os.close(fd)
    except OSError as e:
        log(f"/dev/kvm unusable ({e.strerror}): software emulation")
        return "tcg"
    boot_id = Path("/proc/sys/kernel/random/boot_id").read_text().strip()
    memo = cache / f"kvm-probe-{boot_id}-{vmlinuz.name}"
    if memo.exists():
        accel = memo.read_text().strip()
        log(f"KVM probe result of this host boot: {accel}")
        return accel
    for old in cache.glob("kvm-probe-*"):
        old.unlink()
    t0 = time.monotonic()
    ok, text, _ = boot(work, "kvm", vmlinuz, initrd, "probe", [], PROBE_LIMIT_S,
                       b"BENCHVM-PROBE-OK")
    if ok:
        log(f"KVM probe booted in {time.monotonic() - t0:.1f} s: using KVM")
    else:
        log(f"KVM probe did not finish within {PROBE_LIMIT_S} s: software emulation")
    accel = "kvm" if ok else "tcg"
    memo.write_text(accel + "\n")
    return accel


def unpack_results(raw, outdir):
    lines = [l.strip() for l in raw.decode(errors="replace").splitlines()]
    try:
        begin, end = lines.index("BENCHVM-BEGIN"), lines.index("BENCHVM-END")
    except ValueError:
        raise RuntimeError("the guest sent no complete result archive")
    data = base64.b64decode("".join(lines[begin + 1:end]))
    shutil.rmtree(outdir, ignore_errors=True)
    outdir.mkdir(parents=True)
    with tarfile.open(fileobj=io.BytesIO(data)) as tar:
        try:
            tar.extractall(outdir.parent, filter="data")
        except TypeError:  # a Python without extraction filters
            tar.extractall(outdir.parent)


def remove_stale_work_dirs():
    """Removes the work folders of earlier runs that were killed before they could clean up."""
    for d in Path(tempfile.gettempdir()).glob("bench-vm-*-*"):
        try:
            pid = int(d.name.split("-")[2])
            os.kill(pid, 0)
        except ProcessLookupError:
            shutil.rmtree(d, ignore_errors=True)
        except (ValueError, IndexError, PermissionError):
            pass


def arguments():
    """The command line both emulated-machine tests take."""
    ap = argparse.ArgumentParser()
    ap.add_argument("--client", required=True, help="the built bench-client")
    ap.add_argument("--out", required=True, help="where the guest's outputs are kept")
    ap.add_argument("--accel", choices=["auto", "kvm", "tcg"], default="auto")
    return ap.parse_args()


def main():
    args = arguments()
    # ctest ends a test that runs too long with a signal: leave through the clean-ups.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    t0 = time.monotonic()
    in_ci = os.environ.get("CI", "").lower() == "true"
    outdir = Path(args.out).resolve() / "out"
    try:
        busybox = check_prerequisites()
        cache = cache_dir()
        vmlinuz, moddir = fetch_kernel(cache)
    except Skip as e:
        print(f"vm: SKIP: {e}")
        if in_ci:
            print("vm: CI must run this test: failing instead of skipping")
            return 1
        return SKIP
    remove_stale_work_dirs()
    with tempfile.TemporaryDirectory(prefix=f"bench-vm-{os.getpid()}-") as tmp:
        work = Path(tmp)
        initrd = build_initramfs(work, busybox, args.client, moddir)
        extra = disk_args(work)
        smbios_files = smbios_memory.write_tables(work / "smbios")
        for a in SMBIOS_ARGS:
            extra += ["-smbios", a]
        for p in smbios_files:
            extra += ["-smbios", f"file={p}"]
        log(f"kernel {vmlinuz.name}, initramfs {initrd.stat().st_size >> 20} MiB, "
            f"prepared in {time.monotonic() - t0:.1f} s")
        accel = args.accel if args.accel != "auto" else choose_accel(work, vmlinuz, initrd, cache)
        t1 = time.monotonic()
        ok, console, raw = boot(work, accel, vmlinuz, initrd, "run", extra, RUN_LIMIT_S[accel],
                                b"BENCHVM-END")
        log(f"guest run under {accel}: {time.monotonic() - t1:.1f} s, "
            f"{'finished' if ok else 'did not finish'}")
        if not ok and accel == "kvm":
            accel = "tcg"
            t1 = time.monotonic()
            ok, console, raw = boot(work, accel, vmlinuz, initrd, "run", extra,
                                    RUN_LIMIT_S[accel], b"BENCHVM-END")
            log(f"guest run under tcg: {time.monotonic() - t1:.1f} s")
        Path(args.out).mkdir(parents=True, exist_ok=True)
        (Path(args.out) / "console.log").write_text(console)
        if not ok:
            print(console[-6000:])
            print(f"vm: FAIL: the guest did not finish within {RUN_LIMIT_S[accel]} s")
            return 1
        unpack_results(raw, outdir)
    results = compare.compare_all(outdir, DISKS, NVME_CRITICAL_WARNING, SCSI_DEBUG)
    status = compare.report(results, compare.load_known_faults(HERE / "known_faults.txt"))
    log(f"total {time.monotonic() - t0:.1f} s; outputs kept in {outdir}")
    return status


if __name__ == "__main__":
    sys.exit(main())
