#!/usr/bin/env python3
"""scripts/store-includes on a small tree: a file that reaches a store header
of a target it does not link is refused with --strict and only reported
without; one that links the store, or is the store, passes."""
import os
import subprocess
import sys
import tempfile

SCRIPT = sys.argv[1]


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def run(root, build, strict):
    env = dict(os.environ, QUARNEL_STORE_INCLUDES_ROOT=root)
    args = [sys.executable, SCRIPT, build] + (["--strict"] if strict else [])
    return subprocess.run(args, env=env, capture_output=True, text=True)


def main():
    failures = []
    with tempfile.TemporaryDirectory() as root:
        build = os.path.join(root, "build")
        i = os.path.join(root, "internal")
        write(i + "/store/store.h", "#pragma once\n")
        write(i + "/alpha/store.h", '#pragma once\n#include "store/store.h"\n')
        write(i + "/alpha/store.cc", '#include "alpha/store.h"\n')
        write(i + "/alpha/service.h", '#pragma once\n#include "alpha/store.h"\n')
        write(i + "/alpha/service.cc", '#include "alpha/service.h"\n')
        write(i + "/beta/nodes_store.h", "#pragma once\n")
        # Reaches alpha's store through alpha's service header.
        write(i + "/beta/api.cc", '#include "beta/nodes_store.h"\n#include "alpha/service.h"\n')
        rows = [
            ("quarnel_store", "", []),
            ("quarnel_alpha_store", "quarnel_store", ["alpha/store.cc"]),
            ("quarnel_alpha", "quarnel_alpha_store quarnel_store", ["alpha/service.cc"]),
            ("quarnel_beta", "quarnel_beta_store", ["beta/api.cc"]),
        ]
        write(build + "/quarnel_targets.tsv", "".join(
            "%s\t%s\t%s\t%s\n" % (n, i, links, " ".join(os.path.join(i, s) for s in srcs)) for n, links, srcs in rows))

        strict = run(root, build, True)
        if strict.returncode == 0:
            failures.append("--strict passed a file that includes alpha's store without linking it")
        out = strict.stdout
        want = "internal/beta/api.cc (quarnel_beta) includes internal/alpha/store.h of quarnel_alpha_store"
        if want not in out:
            failures.append("the breach is not named: " + out)
        for ok in ("alpha/store.cc", "alpha/service.cc", "nodes_store.h of"):
            if ok in out:
                failures.append("a permitted include was reported (%s): %s" % (ok, out))
        report = run(root, build, False)
        if report.returncode != 0 or want not in report.stdout:
            failures.append("report-only mode failed or said nothing: %r" % report.stdout)
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
