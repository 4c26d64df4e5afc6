"""Compares the client's payload with the reference tools run on the same emulated machine.

Each check is one row: a name, the value the reference gives, the value the payload gives.
Where the client's rules make it differ from the tool on purpose, the expected value follows the
client's rules and the row says so.
"""

import json
import math
import re
import subprocess
from pathlib import Path

import smbios_memory

GB = float(1 << 30)


class Check:
    def __init__(self, name, expected, actual, note=""):
        self.name, self.expected, self.actual, self.note = name, expected, actual, note

    @property
    def ok(self):
        if isinstance(self.expected, float) or isinstance(self.actual, float):
            try:
                return abs(float(self.expected) - float(self.actual)) <= 1e-9 * max(
                    1.0, abs(float(self.expected)))
            except (TypeError, ValueError):
                return False
        return self.expected == self.actual


# ---- reference tool output ----------------------------------------------------------------

def dmidecode_sections(text):
    """Sections of dmidecode's text: [{"type": n, "handle": h, "fields": {key: raw value}}].

    Values keep their trailing blanks: the client reports strings exactly as stored.
    """
    sections, cur = [], None
    for line in text.split("\n"):
        m = re.match(r"^Handle (0x[0-9A-F]+), DMI type (\d+),", line)
        if m:
            cur = {"handle": m.group(1), "type": int(m.group(2)), "fields": {}}
            sections.append(cur)
        elif cur is not None and line.startswith("\t") and not line.startswith("\t\t"):
            key, sep, value = line[1:].partition(": ")
            if sep:
                cur["fields"][key] = value
    return sections


def dmi_size_mb(text):
    """dmidecode size text ("16 GB", "1 MB", "512 kB", "No Module Installed") in MB."""
    m = re.match(r"^(\d+) (bytes|kB|MB|GB|TB)$", text or "")
    if not m:
        return 0
    shift = {"bytes": -20, "kB": -10, "MB": 0, "GB": 10, "TB": 20}[m.group(2)]
    n = int(m.group(1))
    return n << shift if shift >= 0 else n >> -shift


def dmi_speed(text):
    m = re.match(r"^(\d+) (MT/s|MHz)$", text or "")
    return int(m.group(1)) if m else 0


def key_values(text):
    out = {}
    for line in text.splitlines():
        k, sep, v = line.partition(":")
        if sep:
            out[k.strip()] = v.strip()
    return out


def lsblk_disks(doc):
    found = []

    def walk(devs):
        for d in devs or []:
            if d.get("type") == "disk":
                found.append(d)
            walk(d.get("children"))

    walk(doc.get("blockdevices"))
    return found


# ---- the checks ----------------------------------------------------------------------------

def check_run(out, source_dir):
    status = (out / "client_status.txt").read_text().strip()
    checks = [Check("client exit status", "0", status)]
    payload = out / "payload.json"
    checks.append(Check("payload copy written", True, payload.exists()))
    schema = source_dir / "docs/payload.schema.json"
    validator = source_dir / "tests/support/validate_payload.py"
    if payload.exists() and schema.exists() and validator.exists():
        # Debian's interpreter, which has the jsonschema module that scripts/setup installs.
        r = subprocess.run(["/usr/bin/python3", str(validator), str(schema), str(payload)],
                           capture_output=True, text=True)
        checks.append(Check("payload valid against the schema", "",
                            (r.stdout + r.stderr).strip()))
    return checks


def check_memory(p, dmi, meminfo):
    ram = p["hardware"]["ram"]
    checks = []
    arrays = [s for s in dmi if s["type"] == 16]
    devices = [s for s in dmi if s["type"] == 17]
    checks.append(Check("dmidecode sees the tables written (8 devices)",
                        len(smbios_memory.DIMMS), len(devices)))
    arr = arrays[0]["fields"] if arrays else {}
    checks.append(Check("ram.slots_total = Number Of Devices",
                        int(arr.get("Number Of Devices", "0")), ram["slots_total"]))
    used = sum(1 for d in devices if dmi_size_mb(d["fields"].get("Size")) > 0)
    checks.append(Check("ram.slots_used = devices with a size", used, ram["slots_used"]))
    checks.append(Check("ram.max_capacity_mb = Maximum Capacity",
                        dmi_size_mb(arr.get("Maximum Capacity")), ram["max_capacity_mb"]))
    checks.append(Check("ram.ecc = Error Correction Type is ECC",
                        arr.get("Error Correction Type") not in (None, "None"), ram["ecc"]))
    total_kb = int(re.search(r"^MemTotal:\s+(\d+) kB", meminfo, re.M).group(1))
    checks.append(Check("ram.total_mb = MemTotal", total_kb >> 10, ram["total_mb"]))

    layout = ram["layout"] or []
    checks.append(Check("ram.layout has one entry per memory device", len(devices), len(layout)))
    for i, (dev, mod) in enumerate(zip(devices, layout)):
        f, written = dev["fields"], smbios_memory.DIMMS[i]
        empty = dmi_size_mb(f.get("Size")) == 0
        # dmidecode leaves out speed, identity and rank of an empty slot: there the structure
        # written is the reference.
        def alt(key, fallback):
            return f[key] if key in f else fallback

        rows = [
            ("slot", f.get("Locator"), mod["slot"]),
            ("size_mb", dmi_size_mb(f.get("Size")), mod["size_mb"]),
            ("type", f.get("Type"), mod["type"]),
            ("form_factor", f.get("Form Factor"), mod["form_factor"]),
            ("type_detail", f.get("Type Detail"), mod["type_detail"]),
            ("speed_mhz", dmi_speed(f.get("Speed")), mod["speed_mhz"]),
            ("configured_speed_mhz", dmi_speed(f.get("Configured Memory Speed")),
             mod["configured_speed_mhz"]),
            ("rank", alt("Rank", str(written["rank"]) if written["rank"] else "Unknown"),
             mod["rank"]),
            ("manufacturer", alt("Manufacturer", written["manufacturer"] or "Not Specified"),
             mod["manufacturer"]),
            ("part_number", alt("Part Number", written["part"] or "Not Specified"),
             mod["part_number"]),
        ]
        for key, exp, act in rows:
            checks.append(Check(f"ram.layout[{i}].{key} ({f.get('Locator')})", exp, act,
                                "from the structure written" if empty and key in (
                                    "rank", "manufacturer", "part_number") else ""))
    return checks


def check_motherboard(p, dmi):
    mb = p["hardware"]["motherboard"]
    board = next((s["fields"] for s in dmi if s["type"] == 2), {})
    bios = next((s["fields"] for s in dmi if s["type"] == 0), {})
    return [
        Check("motherboard.vendor = board Manufacturer", board.get("Manufacturer"), mb["vendor"]),
        Check("motherboard.model = board Product Name", board.get("Product Name"), mb["model"]),
        Check("motherboard.bios_vendor = BIOS Vendor", bios.get("Vendor"), mb["bios_vendor"]),
        Check("motherboard.bios_version = BIOS Version", bios.get("Version"),
              mb["bios_version"]),
        Check("motherboard.bios_date = BIOS Release Date", bios.get("Release Date"),
              mb["bios_date"]),
    ]


def rotational_disks(out):
    """Names of the disks whose sysfs queue/rotational reads 1 in the guest."""
    names = set()
    path = out / "sysfs_block.txt"
    if path.exists():
        for line in path.read_text().splitlines():
            parts = line.split()
            if len(parts) >= 3 and parts[1] == "queue/rotational" and parts[2] == "1":
                names.add(parts[0])
    return names


def check_storage(p, out, disks_cfg, nvme_warning, mounts, scsi_debug=None):
    st = p["hardware"]["storage"]
    lsblk = lsblk_disks(json.loads((out / "lsblk_bytes.json").read_text()))
    devices = {d["name"]: d for d in st["devices"] or []}
    expected_names = sorted("/dev/" + d["name"] for d in lsblk)
    checks = [Check("storage.devices = lsblk disks, sorted", expected_names,
                    [d["name"] for d in st["devices"] or []])]
    rotating = rotational_disks(out)
    mounted_disks = set()
    for m in mounts:
        mounted_disks.add(re.sub(r"(p?\d+)$", "", m["source"]))
    for d in lsblk:
        name = "/dev/" + d["name"]
        short = d["name"]
        smart = json.loads((out / f"smartctl_{d['name']}.json").read_text())
        kind = {"nvme": "NVMe", "sat": "SATA", "scsi": "SCSI"}.get(smart["device"]["type"],
                                                                 smart["device"]["type"])
        dev = devices.get(name, {})
        get = lambda k: dev.get(k)  # noqa: E731
        if kind == "SCSI":
            model = smart.get("scsi_product", "")
            vendor, vnote = (d["vendor"], "lsblk vendor kept") if d.get("vendor") else (
                smart.get("scsi_vendor", ""), "INQUIRY vendor")
            temp, health, hnote = scsi_health(smart)
        else:
            model = smart.get("model_name", "")
            if d.get("vendor"):
                vendor, vnote = d["vendor"], "lsblk vendor kept"
            else:
                vendor, vnote = model.split()[0], "first word of the model"
            temp = smart.get("temperature", {}).get("current", 0)
            health = "PASSED"
            hnote = "the drive answered and does not report itself failing"
            if kind == "NVMe" and nvme_warning:
                # A drive that flags a critical warning is failing, whatever else it answers.
                health = f"FAILED: critical warning 0x{nvme_warning:02x}"
                hnote = f"critical-warning byte (smartctl: passed={smart.get('smart_status', {}).get('passed')})"
            elif kind == "SATA" and smart.get("smart_status", {}).get("passed") is False:
                health = "FAILED: SMART threshold exceeded"
                hnote = "SMART RETURN STATUS"
        # Check names carry the kind (and a SCSI disk's product), not the device name, so that
        # they stay the same whatever order the kernel names the disks in.
        label = f"{kind} disk" + (f" {model}" if kind == "SCSI" else "")
        rows = [
            ("model = smartctl", model, get("model"), ""),
            ("serial = smartctl", smart.get("serial_number", ""), get("serial"), ""),
            ("vendor", vendor, get("vendor"), vnote),
            ("temperature_c", temp, get("temperature_c"),
             "smartctl current temperature" if temp else ""),
            ("smart_health", health, get("smart_health"), hnote),
            ("interface = lsblk tran", (d.get("tran") or "").lower(), get("interface"), ""),
            ("capacity_gb = lsblk size", int(d["size"]) / GB, get("capacity_gb"), ""),
            ("type", ("hdd" if short in rotating else "ssd") if name in mounted_disks else "",
             get("type"),
             "name rule (a rotating sd disk is hdd) for a mounted disk, none for an lsblk-only one"),
        ]
        checks += [Check(f"{label} {what}", exp, act, "; ".join(x for x in (name, note) if x))
                   for what, exp, act, note in rows]
    # The identities chosen on the QEMU command line reach smartctl (the setup itself works).
    seen = {}
    for d in lsblk:
        smart = json.loads((out / f"smartctl_{d['name']}.json").read_text())
        t = smart["device"]["type"]
        kind = {"nvme": "nvme", "sat": "sata", "scsi": "scsi"}.get(t, t)
        seen[(kind, smart.get("scsi_product") if kind == "scsi" else None)] = smart
    for kind, cfg in disks_cfg.items():
        smart = seen.get((kind, cfg.get("product") if kind == "scsi" else None), {})
        checks.append(Check(f"machine: {kind} disk serial seen by smartctl", cfg["serial"],
                            smart.get("serial_number")))
    if scsi_debug:
        # The module's disk is there and smartctl reads its health and temperature.
        smart = seen.get(("scsi", scsi_debug["product"]), {})
        checks.append(Check("machine: scsi_debug disk with health and temperature for smartctl",
                            (True, True), ("smart_status" in smart,
                                           smart.get("temperature", {}).get("current", 0) > 0)))
    return checks


def check_scsi_debug_failing(out, scsi_debug):
    """The scsi_debug disk read again once its exceptions mode page's TEST bit was set: smartctl
    and the client's second run must both see the predicted failure."""
    docs = sorted(out.glob("smartctl_*_failing.json"))
    checks = [Check("machine: scsi_debug disk read again with a failure predicted", 1, len(docs))]
    if not docs:
        return checks
    smart = json.loads(docs[0].read_text())
    checks.append(Check("machine: smartctl sees the predicted failure", False,
                        smart.get("smart_status", {}).get("passed")))
    payload = out / "payload_failing.json"
    p = json.loads(payload.read_text()) if payload.exists() else {}
    devices = (p.get("hardware", {}).get("storage", {}).get("devices")) or []
    name = smart["device"]["name"]
    dev = next((d for d in devices if d["name"] == name), {})
    temp, health, note = scsi_health(smart)
    label = f"SCSI disk {scsi_debug['product']} failing"
    return checks + [
        Check(f"{label} smart_health", health, dev.get("smart_health"), f"{name}; {note}"),
        Check(f"{label} temperature_c", temp, dev.get("temperature_c"),
              f"{name}; smartctl current temperature"),
    ]


def scsi_health(smart):
    """(temperature, health, note) a SCSI disk should get, from smartctl's reading of it."""
    status = smart.get("smart_status")
    if status is None:
        return 0, "FAILED: os not supported", "smartctl reads no health either"
    temp = smart.get("temperature", {}).get("current", 0)
    if status.get("passed", True):
        return temp, "PASSED", "smartctl: SMART Health Status OK"
    ie = status.get("scsi", {})
    return temp, (f"FAILED: failure prediction threshold exceeded "
                  f"(ASC {ie.get('asc', 0):02X}h, ASCQ {ie.get('ascq', 0):02X}h)"), \
        f"smartctl: {ie.get('ie_string', 'failed')}"


def check_partitions(p, mounts, statfs):
    parts = p["hardware"]["storage"]["partitions"] or []
    exp = []
    for m in mounts:
        bsize, blocks, bfree, bavail = statfs[m["target"]]
        exp.append(dict(name=m["source"], mount_point=m["target"], fs_type=m["fstype"],
                        total_gb=bsize * blocks / GB, used_gb=bsize * (blocks - bfree) / GB,
                        free_gb=bsize * bavail / GB))
    checks = [Check("storage.partitions = mounted block devices",
                    [e["name"] for e in exp], [x["name"] for x in parts])]
    got = {x["mount_point"]: x for x in parts}
    for e in exp:
        g = got.get(e["mount_point"], {})
        for k in ("name", "fs_type", "total_gb", "used_gb", "free_gb"):
            checks.append(Check(f"partition {e['mount_point']} {k}", e[k], g.get(k),
                                "statfs" if k.endswith("_gb") else "mountinfo"))
    return checks


def check_cpu(p, lscpu, cpuinfo, cache):
    cpu = p["hardware"]["cpu"]
    kv = key_values(lscpu)
    first = cpuinfo.split("\n\n")[0]
    flags = re.search(r"^flags\s*:\s*(.*)$", first, re.M).group(1)
    family = re.search(r"^cpu family\s*:\s*(.*)$", first, re.M).group(1).strip()
    model = re.search(r"^model name\s*:\s*(.*)$", first, re.M).group(1).strip()
    mhz = float(re.search(r"^cpu MHz\s*:\s*(.*)$", first, re.M).group(1))
    clock = math.floor(mhz / 1000 * 100 + 0.5) / 100
    sums = {}
    for line in cache.splitlines():
        _, level, _, size = line.split()
        sums[int(level)] = sums.get(int(level), 0) + int(size.rstrip("K"))
    # lscpu prints "L1d cache:" lines, which the client's lscpu patterns do not take, so the
    # cache figures come from cpu0's sysfs cache entries.
    has_cache_lines = re.search(r"^Cache\s+L", lscpu, re.M) is not None
    note = "cpu0 sysfs cache sums" if not has_cache_lines else "lscpu"
    return [
        Check("cpu.vendor = lscpu Vendor ID", kv.get("Vendor ID"), cpu["vendor"]),
        Check("cpu.model = lscpu Model name", kv.get("Model name"), cpu["model"]),
        Check("cpu.cores = Socket(s) x Core(s) per socket",
              int(kv["Socket(s)"]) * int(kv["Core(s) per socket"]), cpu["cores"]),
        Check("cpu.threads = lscpu CPU(s)", int(kv["CPU(s)"]), cpu["threads"]),
        Check("cpu.cache_l1_kb", sums.get(1, 0), cpu["cache_l1_kb"], note),
        Check("cpu.cache_l2_kb", sums.get(2, 0), cpu["cache_l2_kb"], note),
        Check("cpu.cache_l3_kb", sums.get(3, 0), cpu["cache_l3_kb"], note),
        Check("cpu.flags = first processor's flags", re.split(r"[ ,]+", flags.strip()),
              cpu["flags"]),
        Check("cpu.microarchitecture", "Zen" if "ryzen" in model.lower() or family == "25"
              else family, cpu["microarchitecture"], "family text unless Ryzen or family 25"),
        # The machine has no cpufreq, and dmidecode indents its Current Speed lines, which the
        # client's patterns anchor at the line start: both figures are the processor's clock.
        Check("cpu.base_freq_ghz = first processor's cpu MHz", clock, cpu["base_freq_ghz"],
              "no cpufreq; dmidecode speed lines indented"),
        Check("cpu.max_freq_ghz = first processor's cpu MHz", clock, cpu["max_freq_ghz"],
              "no cpufreq; dmidecode speed lines indented"),
        Check("machine: 2 sockets x 2 cores x 2 threads",
              ("2", "2", "2"), (kv.get("Socket(s)"), kv.get("Core(s) per socket"),
                                kv.get("Thread(s) per core"))),
    ]


def block_mounts(mountinfo):
    mounts = []
    for line in mountinfo.splitlines():
        left, _, right = line.partition(" - ")
        fields, rest = left.split(), right.split()
        if rest[1].startswith("/dev/"):
            mounts.append(dict(target=fields[4], fstype=rest[0], source=rest[1]))
    return mounts


def compare_all(out, disks_cfg, nvme_warning, scsi_debug=None):
    out = Path(out)
    checks = check_run(out, Path(__file__).resolve().parents[2])
    if not (out / "payload.json").exists():
        return checks
    p = json.loads((out / "payload.json").read_text())
    dmi = dmidecode_sections((out / "dmidecode.txt").read_text())
    mounts = block_mounts((out / "mountinfo.txt").read_text())
    statfs = {}
    for line in (out / "statfs.txt").read_text().splitlines():
        name, *nums = line.split()
        statfs[name] = [int(x) for x in nums]
    checks += check_cpu(p, (out / "lscpu.txt").read_text(), (out / "cpuinfo.txt").read_text(),
                        (out / "cpu0_cache.txt").read_text())
    checks += check_memory(p, dmi, (out / "meminfo.txt").read_text())
    checks += check_motherboard(p, dmi)
    checks += check_storage(p, out, disks_cfg, nvme_warning, mounts, scsi_debug)
    if scsi_debug:
        checks += check_scsi_debug_failing(out, scsi_debug)
    checks += check_partitions(p, mounts, statfs)
    return checks


def load_known_faults(path):
    """Known client faults, one "check name -- reason" a line; # starts a comment."""
    known = {}
    if Path(path).exists():
        for line in Path(path).read_text().splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                name, _, reason = line.partition(" -- ")
                known[name.strip()] = reason.strip()
    return known


def report(checks, known=None):
    """Prints one line per check; returns 1 when a check fails.

    A failing check listed as a known fault is reported but does not fail the run; a listed check
    that passes does, so that the list is kept to faults that still exist.
    """
    known = known or {}
    counts = {"PASS": 0, "FAIL": 0, "KNOWN": 0, "FIXED": 0}
    names = {c.name for c in checks}
    for c in checks:
        note = f"  [{c.note}]" if c.note else ""
        if c.ok and c.name in known:
            verdict, text = "FIXED", f"{c.actual!r}: passes now, remove it from known_faults.txt"
        elif c.ok:
            shown = repr(c.actual)
            verdict, text = "PASS", (shown if len(shown) < 120 else shown[:117] + "...") + note
        else:
            verdict = "KNOWN" if c.name in known else "FAIL"
            text = f"expected {c.expected!r}, payload {c.actual!r}{note}"
            if c.name in known:
                text += f"  (known fault: {known[c.name]})"
        counts[verdict] += 1
        print(f"{verdict:5} {c.name}: {text}")
    for name in sorted(set(known) - names):
        counts["FIXED"] += 1
        print(f"FIXED {name}: no such check any more, remove it from known_faults.txt")
    failed = counts["FAIL"] + counts["FIXED"]
    print(f"vm checks: {counts['PASS']} passed, {failed} failed, "
          f"{counts['KNOWN']} known faults")
    return 1 if failed else 0
