#!/usr/bin/env python3
"""Tests of check_layers.py on small planted trees."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        result = subprocess.run([sys.executable, CHECKER, root], capture_output=True, text=True)
        return result.returncode, result.stdout


class CheckLayersTest(unittest.TestCase):
    def test_downward_includes_pass(self):
        code, out = run({
            "measurement/storage/A.cc": '#include "measurement/base/APMMonitor.h"\n'
                                        '#include "platform/foundation/object.h"\n'
                                        '#include "upload.nano.h"\n#include <vector>\n',
            "measurement/engine/B.cc": '#include "measurement/storage/A.h"\n',
            "platform/utilities/C.h": '#include "platform/uikit/application.h"\n',
        })
        self.assertEqual(code, 0, out)
        self.assertIn("clean", out)

    def test_upward_include_fails_with_file_and_line(self):
        cases = [
            ("measurement/storage/A.cc", "measurement/engine/APMMeasurement.h"),
            ("measurement/base/A.cc", "measurement/storage/APMValue.h"),
            ("platform/uikit/A.cc", "platform/utilities/QPLSwizzler.h"),
            ("nano/A.cc", "measurement/base/APMMonitor.h"),
            ("conversion/A.cc", "measurement/engine/APMMeasurement.h"),
            ("app/A.cc", "measurement/storage/APMValue.h"),
        ]
        for path, target in cases:
            with self.subTest(path=path, target=target):
                code, out = run({path: '// a file\n  #  include "%s"\n' % target})
                self.assertEqual(code, 1, out)
                self.assertIn("%s:2:" % path, out)
                self.assertIn(target, out)

    def test_test_code_is_exempt(self):
        code, out = run({
            "measurement/base/A_test.cc": '#include "measurement/engine/APMMeasurement.h"\n',
            "measurement/base/A_fuzz.cc": '#include "measurement/engine/APMMeasurement.h"\n',
            "measurement/testing/F.cc": '#include "measurement/api/X.h"\n',
            "bench/b.cc": '#include "measurement/api/X.h"\n',
        })
        self.assertEqual(code, 0, out)


if __name__ == "__main__":
    unittest.main()
