"""Runs one test module of this folder; exit 77 when every case was skipped,
so that CTest reports the test as skipped, not passed."""

import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

if __name__ == "__main__":
    suite = unittest.defaultTestLoader.loadTestsFromName(sys.argv[1])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    if result.testsRun and len(result.skipped) == result.testsRun:
        for _, why in result.skipped:
            print("skipped: %s" % why)
        sys.exit(77)
    sys.exit(0)
