"""Shared start of the end-to-end scripts: --build BUILD_DIR, then every test of the calling module, with
a short report and exit status 1 if any failed. A test is a test_* function, called with the build folder,
or a test_* method of a unittest.TestCase class, for tests that share a fixture (a CUPS scheduler set up
once for the class, a terminal per test); a module that keeps the build folder in a BUILD global has it
set before any test runs."""

import argparse
import atexit
import os
import shutil
import sys
import tempfile
import traceback
import unittest


class _Report(unittest.TestResult):
    """The test methods of the classes, reported as the functions are."""

    def __init__(self, failed):
        super().__init__()
        self.failed_names = failed
        self.ran = 0

    def addSuccess(self, test):
        super().addSuccess(test)
        self.ran += 1
        print(f"ok    {test.id().split('.', 1)[-1]}", flush=True)

    def _failed(self, test, err):
        self.ran += 1
        name = test.id().split(".", 1)[-1] if isinstance(test, unittest.TestCase) else str(test)
        self.failed_names.append(name)
        print(f"FAIL  {name}", flush=True)
        print(self._exc_info_to_string(err, test), end="", flush=True)

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._failed(test, err)

    def addError(self, test, err):  # a broken run or a fixture that failed to start
        super().addError(test, err)
        self._failed(test, err)

    def addSubTest(self, test, subtest, err):  # a failed case of a table fails its test, named by the case
        super().addSubTest(test, subtest, err)
        if err is not None:
            self._failed(subtest, err)


def run(module_globals):
    # The programs under test read no options file of the user's: their configuration folder is empty.
    config = tempfile.mkdtemp(prefix="tongen-e2e-config-")
    atexit.register(shutil.rmtree, config, ignore_errors=True)
    os.environ["XDG_CONFIG_HOME"] = config
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the CMake build folder")
    parser.add_argument("-k", default="", help="run only tests whose name contains this")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    if "BUILD" in module_globals:
        module_globals["BUILD"] = build
    failed = []
    ran = 0
    for name, item in list(module_globals.items()):
        if isinstance(item, type) and issubclass(item, unittest.TestCase):
            methods = [m for m in unittest.TestLoader().getTestCaseNames(item) if args.k in f"{name}.{m}"]
            if not methods:
                continue
            report = _Report(failed)
            # One suite per class, so that its class fixture is set up once around its tests.
            unittest.TestSuite([item(m) for m in methods]).run(report)
            ran += report.ran
        elif name.startswith("test_") and callable(item):
            if args.k not in name:
                continue
            ran += 1
            try:
                item(build)
                print(f"ok    {name}", flush=True)
            except Exception:  # a failed check or a broken run: both are failures of this test
                failed.append(name)
                print(f"FAIL  {name}", flush=True)
                traceback.print_exc()
    print(f"{ran - len(failed)} passed, {len(failed)} failed")
    sys.exit(1 if failed else 0)
