"""Writes SMBIOS type 16 and 17 structures for the emulated machine, one file per structure.

QEMU takes a single structure from each `-smbios file=` option (it reads the type of the first
header only), so every structure gets its own file. QEMU then stops building its own type 16/17
tables; its type 19 table refers to handle 0x1000, which is why the array uses that handle.
"""

import struct
from pathlib import Path

ARRAY_HANDLE = 0x1000
DEVICE_HANDLE_BASE = 0x1100

# The memory array: multi-bit ECC, 8 devices, a maximum capacity (4 TiB) that only the
# extended field can hold.
ARRAY = {"ecc_code": 6, "devices": 8, "max_bytes": 4 << 40}

# One row per slot. size is (word, extended MB): 0x7FFF defers to the extended size, bit 15
# counts in KiB. Empty slots look as real firmware leaves them: size 0, type Unknown.
# Trailing blanks in part numbers are as real modules store them.
DIMMS = [
    dict(locator="CPU0_DIMM_A1", bank="P0_Node0_Channel0_Dimm0", size=(0x4000, 0),
         form=9, type=26, detail=0x2080, speed=3200, configured=2933, rank=2,
         manufacturer="Samsung", serial="4A1B2C3D", part="M393A2K43DB3-CWE    "),
    dict(locator="CPU0_DIMM_A2", bank="P0_Node0_Channel0_Dimm1", size=(0, 0),
         form=9, type=2, detail=0x0004, speed=0, configured=0, rank=0,
         manufacturer="NO DIMM", serial="NO DIMM", part="NO DIMM"),
    dict(locator="CPU0_DIMM_B1", bank="P0_Node0_Channel1_Dimm0", size=(0x7FFF, 32768),
         form=9, type=26, detail=0x2080, speed=3200, configured=2933, rank=4,
         manufacturer="SK Hynix", serial="81C0FFEE", part="HMAA4GR7AJR8N-XN"),
    dict(locator="CPU0_DIMM_B2", bank="P0_Node0_Channel1_Dimm1", size=(0, 0),
         form=9, type=2, detail=0x0004, speed=0, configured=0, rank=0,
         manufacturer=None, serial=None, part=None),
    dict(locator="CPU1_DIMM_A1", bank="P1_Node1_Channel0_Dimm0", size=(0x2000, 0),
         form=13, type=26, detail=0x4080, speed=2666, configured=2400, rank=1,
         manufacturer="Micron Technology", serial="2F00BA11", part="MTA8ATF1G64HZ-2G6E1 "),
    dict(locator="CPU1_DIMM_A2", bank="P1_Node1_Channel0_Dimm1", size=(0x8400, 0),
         form=9, type=24, detail=0x0080, speed=1600, configured=1333, rank=1,
         manufacturer="Kingston", serial="00000001", part="KVR16N11/8"),
    dict(locator="CPU1_DIMM_B1", bank="P1_Node1_Channel1_Dimm0", size=(0, 0),
         form=9, type=2, detail=0x0004, speed=0, configured=0, rank=0,
         manufacturer="NO DIMM", serial="NO DIMM", part="NO DIMM"),
    dict(locator="CPU1_DIMM_B2", bank="P1_Node1_Channel1_Dimm1", size=(0x4000, 0),
         form=9, type=26, detail=0x2080, speed=3200, configured=3200, rank=2,
         manufacturer="Samsung", serial="4A1B2C40", part="M393A2K43DB3-CWE    "),
]


def _strings(values):
    """Returns the string-set bytes and each value's string number (0 for None)."""
    numbers, blob = [], b""
    for v in values:
        if v is None:
            numbers.append(0)
            continue
        blob += v.encode("ascii") + b"\0"
        numbers.append(blob.count(b"\0"))
    return (blob or b"\0") + b"\0", numbers


def type16():
    # SMBIOS 2.7 layout, 23 bytes: location, use, ECC, max capacity (KiB), error handle,
    # device count, extended max capacity (bytes).
    body = struct.pack("<BBHBBBIHHQ", 16, 23, ARRAY_HANDLE, 3, 3, ARRAY["ecc_code"],
                       0x80000000, 0xFFFE, ARRAY["devices"], ARRAY["max_bytes"])
    return body + b"\0\0"


def type17(index, d):
    strings, (loc, bank, man, ser, part) = _strings(
        [d["locator"], d["bank"], d["manufacturer"], d["serial"], d["part"]])
    word, extended = d["size"]
    populated = word != 0
    # SMBIOS 2.8 layout, 40 bytes, up to the configured voltage at offset 0x26.
    body = struct.pack(
        "<BBHHHHHHBBBBBHHBBBBBIHHHH", 17, 40, DEVICE_HANDLE_BASE + index, ARRAY_HANDLE, 0xFFFE,
        72 if populated else 0xFFFF, 64 if populated else 0xFFFF, word, d["form"], 0, loc, bank,
        d["type"], d["detail"], d["speed"], man, ser, 0, part, d["rank"], extended,
        d["configured"], 1200 if populated else 0, 1200 if populated else 0,
        1200 if populated else 0)
    assert len(body) == 40, len(body)
    return body + strings


def write_tables(outdir):
    """Writes one file per structure into outdir and returns their paths in table order."""
    outdir = Path(outdir)
    outdir.mkdir(parents=True, exist_ok=True)
    blobs = [type16()] + [type17(i, d) for i, d in enumerate(DIMMS)]
    paths = []
    for i, blob in enumerate(blobs):
        p = outdir / f"smbios-{i:02d}-type{blob[0]}.bin"
        p.write_bytes(blob)
        paths.append(p)
    return paths


if __name__ == "__main__":
    import sys
    for p in write_tables(sys.argv[1] if len(sys.argv) > 1 else "."):
        print(p)
