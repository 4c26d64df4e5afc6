#!/usr/bin/env python3
"""A power cut at the first attempt of a send loses nothing.

The emulated machine (guest_power_cut.sh) runs the client against a loopback backend that holds
the first attempt; as soon as the attempt has arrived the host kills QEMU, which drops the
guest's page cache as a power cut does (a SIGKILL of the client would keep it). The next boot on
the same disk must find the document in the outbox whole, byte for byte what the attempt
carried, under the attempt's key, and -send-queued must deliver it under that key and leave the
outbox empty.

Exit status: 0 pass, 1 fail, 77 skipped (QEMU, busybox-static or the kernel cannot be had). Under
CI (CI=true) a missing prerequisite fails instead.
"""

import os
import re
import shutil
import signal
import sys
import tempfile
import time
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
import vm_test  # noqa: E402

MODULES = ["virtio_pci", "virtio_blk", "crc32c_generic", "crc32c-intel", "ext4", "@wait-vda"]
LIMIT_S = {"kvm": 60, "tcg": 240}


def check_prerequisites():
    missing = [t for t in ["qemu-system-x86_64", "cpio", "mkfs.ext4", "depmod", "apt-get",
                           "dpkg-deb", "ldd"] if not shutil.which(t)]
    busybox = shutil.which("busybox")
    if not busybox or "statically linked" not in vm_test.run(["file", "-L", busybox]).stdout:
        missing.append("busybox (static)")
    if missing:
        raise vm_test.Skip("missing: " + ", ".join(missing) + " (scripts/setup installs them)")
    return busybox


def build_initramfs(work, busybox, client, moddir):
    stage = vm_test.stage_client(work, busybox, client, HERE / "guest_power_cut.sh", set())
    vm_test.stage_modules(moddir, MODULES, stage)
    (stage / "etc/os-release").write_text('NAME="benchvm"\nID=benchvm\nVERSION_ID="1"\n')
    (stage / "root").mkdir()
    return vm_test.write_cpio(stage, work / "initrd.cpio")


def boot(work, accel, vmlinuz, initrd, mode, marker, kill_at_marker):
    """Boots once on the work disk; gives (marker seen, console text, serial bytes). With
    kill_at_marker QEMU is killed the moment the marker arrives, else it may power off."""
    console, results = work / f"console-{mode}.log", work / f"results-{mode}.txt"
    cmd = ["qemu-system-x86_64", "-nodefaults", "-no-user-config", "-display", "none",
           "-machine", f"q35,accel={accel}", "-cpu", "host" if accel == "kvm" else "Nehalem",
           "-smp", "2", "-m", "512", "-nic", "none", "-no-reboot", "-monitor", "none",
           "-serial", f"file:{console}", "-serial", f"file:{results}",
           "-drive", f"file={work}/disk.img,if=virtio,format=raw",
           "-kernel", str(vmlinuz), "-initrd", str(initrd),
           "-append", f"console=ttyS0 panic=-1 loglevel=4 benchvm.mode={mode}"]
    seen, qemu_out = vm_test.run_machine(cmd, LIMIT_S[accel], results, marker,
                                         kill_at_marker=kill_at_marker, poll_s=0.02)
    text = console.read_text(errors="replace") if console.exists() else ""
    raw = results.read_bytes() if results.exists() else b""
    return seen or marker in raw, text + qemu_out, raw


def unpack(raw, marker, outdir):
    """The /out archive the guest sent before `marker`."""
    lines = [l.strip() for l in raw.decode(errors="replace").splitlines()]
    if "BENCHVM-BEGIN" not in lines or marker not in lines:
        raise RuntimeError("the guest sent no complete archive")
    vm_test.unpack_results(("\n".join(lines).replace(marker, "BENCHVM-END")).encode(), outdir)


def header(head, name):
    for line in head.splitlines():
        key, _, value = line.partition(":")
        if key.strip().lower() == name.lower():
            return value.strip()
    return ""


def check(cut, after):
    """The checks on the two boots' outputs; gives the failures."""
    failures = []
    attempt_head = (cut / "attempt.head").read_text(errors="replace")
    attempt = (cut / "attempt.body").read_bytes()
    key = header(attempt_head, "Idempotency-Key")
    if not attempt or not key:
        return [f"the first attempt carried no document or no key:\n{attempt_head}"]
    waiting = sorted(p for p in (after / "outbox_before").iterdir()
                     if not p.name.startswith(".tmp-"))
    listing = (after / "outbox_before.ls").read_text(errors="replace")
    if len(waiting) != 1:
        failures.append(f"after the cut the outbox holds {len(waiting)} documents, not 1:\n"
                        f"{listing}")
    else:
        doc = waiting[0]
        if not re.search(re.escape(key) + r"\.json$", doc.name):
            failures.append(f"the waiting document {doc.name} is not under the key {key}")
        if doc.read_bytes() != attempt:
            failures.append(f"the waiting document is not what the attempt carried "
                            f"({doc.stat().st_size} bytes against {len(attempt)}):\n{listing}")
    status = (after / "send_status.txt").read_text().strip()
    out = (after / "client_stdout_send.txt").read_text(errors="replace")
    if status != "0":
        failures.append(f"-send-queued -strict exited {status}:\n{out}")
    resend_head = after / "resend.head"
    if not resend_head.exists():
        failures.append(f"-send-queued sent nothing:\n{out}")
    else:
        if header(resend_head.read_text(errors="replace"), "Idempotency-Key") != key:
            failures.append("-send-queued sent the document under another key")
        if (after / "resend.body").read_bytes() != attempt:
            failures.append("-send-queued sent other bytes than the first attempt")
    left = [p.name for p in (after / "outbox_after").iterdir() if not p.name.startswith(".tmp-")]
    if left:
        failures.append(f"the outbox still holds {left} after the delivery")
    return failures


def main():
    args = vm_test.arguments()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    t0 = time.monotonic()
    in_ci = os.environ.get("CI", "").lower() == "true"
    try:
        busybox = check_prerequisites()
        cache = vm_test.cache_dir()
        vmlinuz, moddir = vm_test.fetch_kernel(cache)
    except vm_test.Skip as e:
        print(f"power cut: SKIP: {e}")
        if in_ci:
            print("power cut: CI must run this test: failing instead of skipping")
            return 1
        return vm_test.SKIP
    out = Path(args.out).resolve()
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    vm_test.remove_stale_work_dirs()
    with tempfile.TemporaryDirectory(prefix=f"bench-vm-{os.getpid()}-") as tmp:
        work = Path(tmp)
        initrd = build_initramfs(work, busybox, args.client, moddir)
        with open(work / "disk.img", "wb") as f:
            f.truncate(64 << 20)
        vm_test.run(["mkfs.ext4", "-q", "-F", str(work / "disk.img")])
        accel = (args.accel if args.accel != "auto"
                 else vm_test.choose_accel(work, vmlinuz, initrd, cache))
        # The cut, killed at the attempt; then the next boot, which powers itself off.
        for mode, marker, cut, failure in (
                ("cut", "BENCHVM-ATTEMPT", True, "no attempt reached the backend"),
                ("after", "BENCHVM-END", False, "the boot after the cut did not finish")):
            ok, console, raw = boot(work, accel, vmlinuz, initrd, mode, marker.encode(), cut)
            (out / f"console-{mode}.log").write_text(console)
            if not ok:
                print(console[-4000:])
                print(f"power cut: FAIL: {failure}")
                return 1
            unpack(raw, marker, out / mode / "out")
    failures = check(out / "cut" / "out", out / "after" / "out")
    for f in failures:
        print(f"power cut: FAIL: {f}")
    print(f"power cut: {'FAIL' if failures else 'ok'} under {accel} in "
          f"{time.monotonic() - t0:.1f} s; outputs in {out}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
