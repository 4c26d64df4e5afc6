#!/usr/bin/env python3
"""Turns the outputs of one emulated-machine run into fixtures under tests/fixtures/vm/.

The drive buffers come from `smartctl -r ioctl,2` and are written in the byte-dump format of the
SMART fixtures ("# comment", "size N", "offset: hex bytes" for every 16-byte row that is not all
zero). Usage: capture_fixtures.py RUN_OUT_DIR FIXTURE_DIR
"""

import re
import shutil
import sys
from pathlib import Path

sys.dont_write_bytecode = True

ROW = re.compile(r"^\s*([0-9a-f]{2,4})\s{2,}((?:[0-9a-f]{2}\s+){0,15}[0-9a-f]{2})(?:\s{2,}.*)?$")
ATA_ROW = re.compile(r"^(\d{3})-\d{3}: ((?:[0-9a-f]{2} ){15}[0-9a-f]{2}) \|")


def rows_after(lines, start, pattern, offset_base):
    data = {}
    for line in lines[start:]:
        m = pattern.match(line)
        if not m:
            if line.strip() in ("...",):
                continue
            break
        off = int(m.group(1), offset_base)
        for i, b in enumerate(m.group(2).split()):
            data[off + i] = int(b, 16)
    return data


def nvme_buffer(text, opcode, cdw10):
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = re.search(r"\[NVMe call: opcode=(0x[0-9a-f]+), size=(0x[0-9a-f]+), nsid=\S+, "
                      r"cdw10=(0x[0-9a-f]+)\]", line)
        if m and int(m.group(1), 16) == opcode and int(m.group(3), 16) == cdw10:
            j = next(k for k in range(i, len(lines)) if "NVMe call succeeded" in lines[k])
            return int(m.group(2), 16), rows_after(lines, j + 1, ROW, 16)
    raise ValueError(f"no NVMe buffer for opcode {opcode:#x} cdw10 {cdw10:#x}")


def ata_buffer(text, name):
    lines = text.splitlines()
    i = lines.index(f"===== [{name}] DATA START (BASE-16) =====")
    return 512, rows_after(lines, i + 1, ATA_ROW, 10)


def scsi_buffer(text, cdb):
    lines = text.splitlines()
    i = next(k for k, l in enumerate(lines) if l.strip() == f"[inquiry: {cdb} ]")
    j = next(k for k in range(i, len(lines)) if "Incoming data, len=" in lines[k])
    size = int(re.search(r"len=(\d+)", lines[j]).group(1))
    return size, rows_after(lines, j + 1, ROW, 16)


def write_hex(path, comment, size, data):
    out = [f"# {comment}", f"size {size}"]
    for row in range(0, size, 16):
        chunk = [data.get(row + i, 0) for i in range(min(16, size - row))]
        if any(chunk):
            out.append(f"{row:04x}: " + " ".join(f"{b:02x}" for b in chunk))
    path.write_text("\n".join(out) + "\n")


def main():
    run, dest = Path(sys.argv[1]), Path(sys.argv[2])
    dest.mkdir(parents=True, exist_ok=True)
    nvme = (run / "smartctl_raw_nvme0n1.txt").read_text()
    sata = (run / "smartctl_raw_sda.txt").read_text()
    scsi = (run / "smartctl_raw_sdb.txt").read_text()
    dumps = {
        "nvme-identify-controller.hex": ("QEMU NVMe Identify Controller", nvme_buffer(nvme, 6, 1)),
        "nvme-smart-log.hex": ("QEMU NVMe SMART / Health log", nvme_buffer(nvme, 2, 0x007f0002)),
        "ata-identify.hex": ("QEMU ide-hd ATA IDENTIFY DEVICE", ata_buffer(sata, "IDENTIFY DEVICE")),
        "ata-smart-data.hex": ("QEMU ide-hd SMART READ DATA",
                               ata_buffer(sata, "SMART READ ATTRIBUTE VALUES")),
        "scsi-inquiry.hex": ("QEMU scsi-hd standard INQUIRY", scsi_buffer(scsi, "12 00 00 00 24 00")),
        "scsi-vpd80.hex": ("QEMU scsi-hd Unit Serial Number VPD page",
                           scsi_buffer(scsi, "12 01 80 00 fc 00")),
    }
    for name, (comment, (size, data)) in dumps.items():
        write_hex(dest / name, comment, size, data)
    (dest / "dmi").mkdir(exist_ok=True)
    for f in ["dmi/smbios_entry_point", "dmi/DMI"]:
        shutil.copyfile(run / f, dest / f)
    for f in ["dmidecode.txt", "lsblk_bytes.json", "lscpu.txt", "cpuinfo.txt", "cpu0_cache.txt",
              "mountinfo.txt", "sysfs_block.txt", "smartctl_nvme0n1.json", "smartctl_sda.json",
              "smartctl_sdb.json"]:
        shutil.copyfile(run / f, dest / f)


if __name__ == "__main__":
    main()
