#!/usr/bin/python3
"""The one secret scan after the end-to-end suite.

Every stack of the suite keeps, under ORRERY_SCAN_DIR, the standard output
and the log files of the programs under test, the secrets devcloud issued or
was seeded with (tokens, session IDs, passwords, login codes, storage keys),
and the string values the settings modules held. None of these may appear in
any kept output or log. Hits are reported with the file, the line and the
first characters of the secret only.
"""
import os
import sys

# Shorter texts match by chance ("true", small numbers); module values are
# often ordinary words, so they need more.
MIN_ISSUED = 6
MIN_MODULE_DATA = 10


def module_value_is_secret(v):
    # Plain numbers, colours and enumerations are not data worth scanning for.
    return len(v) >= MIN_MODULE_DATA and not v.replace(".", "").replace("-", "").isdigit()


def main(scan_dir):
    if not os.path.isdir(scan_dir):
        print("secret scan: %s does not exist; run the end-to-end tests first" % scan_dir)
        return 1
    secrets = {}
    outputs = []
    for top, _, files in os.walk(scan_dir):
        for f in files:
            path = os.path.join(top, f)
            if f.startswith("secrets."):
                kind = f.split(".", 1)[1]
                with open(path, errors="replace") as fh:
                    for line in fh:
                        v = line.rstrip("\n")
                        keep = module_value_is_secret(v) if kind == "module-data" else len(v) >= MIN_ISSUED
                        if keep:
                            secrets.setdefault(v, kind)
            else:
                outputs.append(path)
    if not outputs:
        print("secret scan: no outputs or logs were kept in %s" % scan_dir)
        return 1
    hits = []
    scanned = 0
    needles = [(s.encode(), kind) for s, kind in secrets.items()]
    for path in sorted(outputs):
        with open(path, "rb") as fh:
            data = fh.read()
        scanned += len(data)
        for needle, kind in needles:
            at = data.find(needle)
            if at >= 0:
                line = data.count(b"\n", 0, at) + 1
                hits.append("%s:%d: %s secret %s..." % (os.path.relpath(path, scan_dir), line, kind,
                                                       needle[:3].decode(errors="replace")))
    print("secret scan: %d secrets, %d files, %d bytes, %d hits" % (len(secrets), len(outputs), scanned,
                                                                    len(hits)))
    for h in hits:
        print("  " + h)
    return 1 if hits else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else os.environ.get("ORRERY_SCAN_DIR", "")))
