"""Shared start of the end-to-end scripts: --build BUILD_DIR, then every test_* function of the calling
module, each in its own terminal, with a short report and exit status 1 if any failed."""

import argparse
import os
import sys
import traceback


def run(module_globals):
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the CMake build folder")
    parser.add_argument("-k", default="", help="run only tests whose name contains this")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    tests = [(name, f) for name, f in module_globals.items() if name.startswith("test_") and callable(f)]
    failed = []
    ran = 0
    for name, test in tests:
        if args.k not in name:
            continue
        ran += 1
        try:
            test(build)
            print(f"ok    {name}", flush=True)
        except Exception:  # a failed check or a broken run: both are failures of this test
            failed.append(name)
            print(f"FAIL  {name}", flush=True)
            traceback.print_exc()
    print(f"{ran - len(failed)} passed, {len(failed)} failed")
    sys.exit(1 if failed else 0)
