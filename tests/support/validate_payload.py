#!/usr/bin/python3
"""Validates payload documents against docs/payload.schema.json; prints each error, exit 1 on any."""
import json
import sys

import jsonschema


def main():
    schema_path, *docs = sys.argv[1:]
    with open(schema_path, encoding="utf-8") as f:
        validator = jsonschema.Draft202012Validator(json.load(f))
    bad = 0
    for path in docs:
        with open(path, encoding="utf-8") as f:
            doc = json.load(f)
        for err in sorted(validator.iter_errors(doc), key=lambda e: list(e.path)):
            bad += 1
            where = "/".join(str(p) for p in err.path) or "(document)"
            print(f"{path}: {where}: {err.message}")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
