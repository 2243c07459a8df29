#!/usr/bin/env python3
"""The libraries' unity groups (cmake/unity_groups.py): run with Python."""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import unity_groups  # noqa: E402

SCRIPT = os.path.join(os.path.dirname(HERE), "unity_groups.py")


class Files:
    """Source files in a temporary folder, each defining the given helper."""

    def __init__(self, root):
        self.root = root

    def make(self, name, helper="", size=0):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            if helper:
                f.write("namespace {\nint %s() { return 1; }\n}\n" % helper)
            f.write("// padding\n" * size)
        return path


class UnityGroupsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.files = Files(self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def group(self, weights, batch=8, bound=30000, shared=8000, helpers=None):
        helpers = helpers or {}
        paths = [self.files.make("f%d.cpp" % i, helpers.get(i, "h%d" % i)) for i in range(len(weights))]
        return unity_groups.groups(paths, batch, weights, unity_groups.Cost(bound, shared))

    def test_without_weights_only_the_file_count_bounds_a_group(self):
        paths = [self.files.make("f%d.cpp" % i, "h%d" % i) for i in range(5)]
        self.assertEqual(unity_groups.groups(paths, 2), [0, 0, 1, 1, 2])

    def test_light_files_share_a_unit_up_to_the_file_count(self):
        self.assertEqual(self.group([9000] * 6, batch=4), [0, 0, 0, 0, 1, 1])

    def test_a_unit_pays_the_shared_part_once(self):
        # 20 + 12 = 32 s alone each, 20 + (12 - 8) = 24 s together.
        self.assertEqual(self.group([20000, 12000]), [0, 0])
        # 20 + (20 - 8) = 32 s: over the bound.
        self.assertEqual(self.group([20000, 20000]), [0, 1])

    def test_a_heavy_file_is_a_unit_of_its_own_and_its_neighbours_go_on_together(self):
        self.assertEqual(self.group([9000, 45000, 9000, 9000]), [0, 1, 0, 0])

    def test_a_file_lighter_than_the_shared_part_still_adds_a_fifth_of_its_time(self):
        self.assertEqual(unity_groups.Cost(30000, 8000).added(5000), 1000)
        self.assertEqual(self.group([29500, 5000, 5000]), [0, 1, 1])
        self.assertEqual(self.group([28000, 5000, 5000]), [0, 0, 0])

    def test_files_with_a_helper_of_the_same_name_never_share_a_unit(self):
        self.assertEqual(self.group([1000] * 3, helpers={0: "same", 1: "same", 2: "other"}), [0, 1, 0])

    def test_a_name_clashes_only_with_the_same_name_in_its_namespace_or_one_around_it(self):
        def source(name, text):
            path = os.path.join(self.tmp.name, name)
            with open(path, "w", encoding="utf-8") as f:
                f.write(text)
            return path

        target = 'namespace %s {\nnamespace {\nconstexpr const char* kTarget = "%s";\n}\n}\n'
        cases = [
            # (namespace of the first file, of the second, whether they clash)
            ("lib::x", "lib::y", False),
            ("lib::x", "lib::x", True),
            ("lib", "lib::x", True),
            ("lib::x::deep", "lib::x", True),
            ("lib::x", "other::x", False),
        ]
        for i, (a, b, clash) in enumerate(cases):
            first = source("a%d.cpp" % i, target % (a, a))
            second = source("b%d.cpp" % i, target % (b, b))
            with self.subTest(first=a, second=b):
                self.assertEqual(unity_groups.groups([first, second], 8), [0, 1] if clash else [0, 0])
        # Nested spellings and a file's own anonymous helpers in a named namespace.
        nested = source("n.cpp", "namespace lib {\nnamespace x {\nint helper() { return 1; }\n}\n}\n")
        spelled = source("s.cpp", "namespace lib::x {\nnamespace {\nint helper() { return 2; }\n}\n}\n")
        self.assertEqual(unity_groups.groups([nested, spelled], 8), [0, 1])
        # An alias of the same thing may be repeated; of another thing it clashes.
        same = [source("al%d.cpp" % i, "namespace lib {\nnamespace fs = std::filesystem;\n}\n") for i in range(2)]
        self.assertEqual(unity_groups.groups(same, 8), [0, 0])
        other = source("al2.cpp", "namespace lib::x {\nnamespace fs = boost::filesystem;\n}\n")
        self.assertEqual(unity_groups.groups([same[0], other], 8), [0, 1])
        # A macro is global whatever namespace it is written in.
        macros = [source("m%d.cpp" % i, "namespace lib::m%d {\n#define TRY(x) x\n}\n" % i) for i in range(2)]
        self.assertEqual(unity_groups.groups(macros, 8), [0, 1])

    def test_the_estimate_of_every_unit_stays_within_the_bound(self):
        weights = [(i * 7919) % 31000 + 500 for i in range(40)]
        cost = unity_groups.Cost(30000, 8000)
        got = self.group(weights, batch=6)
        for g in set(got):
            members = [w for w, n in zip(weights, got) if n == g]
            self.assertLessEqual(len(members), 6)
            if len(members) > 1:
                self.assertLessEqual(cost.total(members), 30000)

    def test_a_file_missing_from_the_table_is_weighed_by_its_size_at_its_librarys_rate(self):
        known = self.files.make("a.cpp", "ha", size=100)
        other = self.files.make("b.cpp", "hb", size=300)
        rel = os.path.relpath(known, self.tmp.name)
        size = os.path.getsize(known)
        weights = unity_groups.file_weights([known, other], {rel: size * 10}, self.tmp.name)
        self.assertEqual(weights[0], size * 10)
        self.assertEqual(weights[1], os.path.getsize(other) * 10)

    def test_the_command_line_reads_the_table_and_groups_each_library_alone(self):
        paths = [self.files.make("lib/f%d.cpp" % i, "h%d" % i) for i in range(4)]
        table = os.path.join(self.tmp.name, "weights.txt")
        with open(table, "w", encoding="utf-8") as f:
            f.write("# comment 12\n")
            for p, w in zip(paths, [9000, 40000, 9000, 9000]):
                f.write("%s %d\n" % (os.path.relpath(p, self.tmp.name), w))
        listing = os.path.join(self.tmp.name, "list.txt")
        with open(listing, "w", encoding="utf-8") as f:
            f.write("one\t%s\none\t%s\ntwo\t%s\none\t%s\n" % (paths[0], paths[1], paths[2], paths[3]))
        out = subprocess.run([sys.executable, SCRIPT, "4", "--list", listing, "--weights", table, "--root",
                              self.tmp.name, "--bound", "30000", "--shared", "8000"],
                             check=True, capture_output=True, text=True).stdout.split()
        self.assertEqual(out, ["0", "1", "0", "0"])


if __name__ == "__main__":
    unittest.main()
