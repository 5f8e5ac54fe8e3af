#!/usr/bin/env python3
"""check-module-deps on small trees written here: a clean tree passes, and each way of getting a
wrong dependency past the check is reported."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-module-deps")

ORDER = "base platform language remote_host"
# name: (folder, DEPS, sources as CMake lists them)
MODULES = {
    "tovrelin_base": ("src/base", "", ["clock.cpp"]),
    "tovrelin_platform_desktop": ("src/platform/desktop", "", ["stream.cpp", "buffer.cpp"]),
    "tovrelin_language": ("src/language", "tovrelin_base", ["text.cpp"]),
    "tovrelin_remote_host": ("src/remote_host", "tovrelin_base,tovrelin_language", ["service.cpp", "viewers.cpp"]),
}
CLEAN = {
    "src/base/clock.h": "#pragma once\n#include <chrono>\n",
    # Naming a thread's id, or the rule in a comment, starts no thread.
    "src/base/clock.cpp": '#include "base/clock.h"\n// never a bare std::thread\nauto id = std::this_thread::get_id();\n'
                          'std::thread::id none;\n',
    # Compiled only where other modules include it.
    "src/base/published.h": "#pragma once\n#include <functional>\n",
    "src/base/testing/fake_clock.h": '#pragma once\n#include "base/clock.h"\n',
    "src/language/text.h": '#pragma once\n#include "base/clock.h"\n',
    "src/language/text.cpp": '#include "language/text.h"\n',
    "src/remote_host/screen_gate.h": '#pragma once\n#include "base/published.h"\n',
    "src/remote_host/service.cpp": '#include "remote_host/screen_gate.h"\n#include "language/text.h"\n',
    # A class's inside, apart from its public header, is one part with it: the source of the class
    # includes the inside, which includes the class.
    "src/remote_host/viewers.h": "#pragma once\n",
    "src/remote_host/viewers.cpp": '#include "remote_host/viewers_impl.h"\n',
    "src/remote_host/viewers_impl.h": '#pragma once\n#include "remote_host/viewers.h"\n#include "remote_host/screen_gate.h"\n',
    "src/remote_host/testing/service_fixture.h": '#pragma once\n#include "base/testing/fake_clock.h"\n',
    "src/remote_host/service_test.cpp": '#include "remote_host/testing/service_fixture.h"\n',
    # A layered module: the stream and the reader of its buffers both stand on the frame types.
    "src/platform/desktop/frame.h": "#pragma once\n",
    "src/platform/desktop/stream.h": '#pragma once\n#include "platform/desktop/frame.h"\n',
    "src/platform/desktop/stream.cpp": '#include "platform/desktop/stream.h"\n#include "platform/desktop/buffer.h"\n',
    "src/platform/desktop/buffer.h": '#pragma once\n#include "platform/desktop/frame.h"\n',
    "src/platform/desktop/buffer.cpp": '#include "platform/desktop/buffer.h"\n',
    # Tests may include across the layers.
    "src/platform/desktop/frame_test.cpp": '#include "platform/desktop/stream.h"\n#include "platform/desktop/frame.h"\n'
                                           "std::thread peer;\npeer.detach();\n",
}


def run_check(root, files, modules=MODULES):
    for path, text in files.items():
        os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
        with open(os.path.join(root, path), "w") as out:
            out.write(text)
    table = os.path.join(root, "module_table.txt")
    with open(table, "w") as out:
        out.write(f"order {ORDER}\n")
        for name, (folder, deps, sources) in modules.items():
            listed = ",".join(os.path.join(root, folder, source) for source in sources)
            out.write(f"{name}|{folder}|{deps}|{listed}\n")
    return subprocess.run([sys.executable, SCRIPT, table], capture_output=True, text=True)


class CheckModuleDepsTest(unittest.TestCase):
    def test_clean_tree_passes(self):
        with tempfile.TemporaryDirectory() as root:
            result = run_check(root, CLEAN)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_each_blind_spot_is_reported(self):
        remote_host_without_language = dict(MODULES)
        remote_host_without_language["tovrelin_remote_host"] = ("src/remote_host", "tovrelin_base",
                                                                ["service.cpp", "viewers.cpp"])
        # (what, files changed from the clean tree, modules, a line the check must print)
        cases = [
            ("a header that no source of its own module includes",
             {"src/base/published.h": '#pragma once\n#include "remote_host/screen_gate.h"\n'}, MODULES,
             "src/base/published.h: includes remote_host/screen_gate.h of tovrelin_remote_host, "
             "which tovrelin_base does not declare"),
            ("a project header in angle brackets",
             {"src/base/clock.cpp": '#include "base/clock.h"\n#include <remote_host/screen_gate.h>\n'}, MODULES,
             "src/base/clock.cpp: includes <remote_host/screen_gate.h>; project headers go in quotes"),
            ("a project header reached through ../",
             {"src/base/clock.cpp": '#include "base/clock.h"\n#include "../remote_host/screen_gate.h"\n'}, MODULES,
             'src/base/clock.cpp: includes "../remote_host/screen_gate.h" relative to its folder'),
            ("a header named relative to the including file",
             {"src/remote_host/service.cpp": '#include "screen_gate.h"\n#include "language/text.h"\n'}, MODULES,
             'src/remote_host/service.cpp: includes "screen_gate.h" relative to its folder'),
            ("a declared DEP that nothing includes",
             {"src/remote_host/service.cpp": '#include "remote_host/screen_gate.h"\n'}, MODULES,
             "tovrelin_remote_host: declares tovrelin_language but includes none of its headers"),
            ("a product header that includes test support",
             {"src/remote_host/screen_gate.h": '#pragma once\n#include "base/published.h"\n'
                                               '#include "base/testing/fake_clock.h"\n'},
             MODULES, "src/remote_host/screen_gate.h: includes test support base/testing/fake_clock.h"),
            ("a product source that includes a double of its own module",
             {"src/remote_host/service.cpp": '#include "remote_host/screen_gate.h"\n#include "language/text.h"\n'
                                             '#include "remote_host/testing/service_fixture.h"\n'},
             MODULES, "src/remote_host/service.cpp: includes test support remote_host/testing/service_fixture.h"),
            ("a double beside the product files, which only tests include",
             {"src/remote_host/service_double.h": "#pragma once\n",
              "src/remote_host/service_test.cpp": '#include "remote_host/service_double.h"\n'}, MODULES,
             "src/remote_host/service_double.h: only test code includes it; test support goes in a testing/ folder"),
            ("a source that includes a header of a part that includes its own",
             {"src/platform/desktop/buffer.h": '#pragma once\n#include "platform/desktop/stream.h"\n'}, MODULES,
             "tovrelin_platform_desktop: includes run back up: src/platform/desktop/buffer -> "
             "src/platform/desktop/stream -> src/platform/desktop/buffer"),
            ("a knot of three headers",
             {"src/platform/desktop/frame.h": '#pragma once\n#include "platform/desktop/cursor.h"\n',
              "src/platform/desktop/cursor.h": '#pragma once\n#include "platform/desktop/buffer.h"\n'}, MODULES,
             "tovrelin_platform_desktop: includes run back up: src/platform/desktop/buffer -> "
             "src/platform/desktop/frame -> src/platform/desktop/cursor -> src/platform/desktop/buffer"),
            ("a header loop in a module outside the desktop layer",
             {"src/base/clock.h": '#pragma once\n#include "base/published.h"\n',
              "src/base/published.h": '#pragma once\n#include "base/clock.h"\n'}, MODULES,
             "tovrelin_base: includes run back up: src/base/clock -> src/base/published -> src/base/clock"),
            ("a loop through a class's inside",
             {"src/remote_host/screen_gate.h": '#pragma once\n#include "base/published.h"\n'
                                               '#include "remote_host/viewers.h"\n',
              "src/remote_host/viewers.h": '#pragma once\n#include "remote_host/screen_gate.h"\n'}, MODULES,
             "tovrelin_remote_host: includes run back up: src/remote_host/screen_gate -> src/remote_host/viewers "
             "-> src/remote_host/screen_gate"),
            ("a bare thread in product code",
             {"src/language/text.cpp": '#include "language/text.h"\n/* a worker */\nstd::thread worker(run);\n'},
             MODULES, "src/language/text.cpp:3: std::thread in product code"),
            ("a jthread in a product header",
             {"src/remote_host/screen_gate.h": '#pragma once\n#include "base/published.h"\nstd::jthread pump;\n'},
             MODULES, "src/remote_host/screen_gate.h:3: std::jthread in product code"),
            ("a detached thread",
             {"src/remote_host/service.cpp": '#include "remote_host/screen_gate.h"\n#include "language/text.h"\n'
                                             "void f(Pool& pool) { pool.start()->detach(); }\n"},
             MODULES, "src/remote_host/service.cpp:3: ->detach( in product code"),
            ("a bare std::async",
             {"src/base/clock.cpp": '#include "base/clock.h"\nauto done = std::async(std::launch::async, f);\n'},
             MODULES, "src/base/clock.cpp:2: std::async( in product code"),
            ("a source in a folder of no module",
             {"src/task_bridge/main.cpp": '#include "base/clock.h"\n'}, MODULES,
             "src/task_bridge/main.cpp: belongs to no module"),
            ("an undeclared module, included by a source",
             {}, remote_host_without_language,
             "src/remote_host/service.cpp: includes language/text.h of tovrelin_language, "
             "which tovrelin_remote_host does not declare"),
        ]
        for what, changed, modules, expected in cases:
            with self.subTest(what), tempfile.TemporaryDirectory() as root:
                result = run_check(root, {**CLEAN, **changed}, modules)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn(expected, result.stdout)


if __name__ == "__main__":
    unittest.main()
