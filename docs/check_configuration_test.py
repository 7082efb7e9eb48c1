#!/usr/bin/env python3
"""Tests of check_configuration.py on small source trees: each form of read it must see, each
place it must not look, and both directions of a difference from the page."""
import io
import os
import sys
import tempfile
import textwrap
import unittest
from contextlib import redirect_stdout

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_configuration as check  # noqa: E402

PAGE_HEAD = "| Kind | Where | Name | Type |\n|---|---|---|---|\n"


class Tree:
    def __init__(self, test, files):
        self.dir = tempfile.TemporaryDirectory()
        test.addCleanup(self.dir.cleanup)
        for rel, text in files.items():
            path = os.path.join(self.dir.name, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                f.write(textwrap.dedent(text))

    @property
    def root(self):
        return self.dir.name

    def reads(self):
        return {kind: set(names) for kind, names in check.code_reads(self.root).items()}

    def compare(self, rows):
        page = os.path.join(self.root, "page.md")
        with open(page, "w", encoding="utf-8") as f:
            f.write("# Settings\n\n" + PAGE_HEAD + "".join("| %s | x | %s | y |\n" % r for r in rows))
        out = io.StringIO()
        with redirect_stdout(out):
            code = check.main([self.root, page])
        return code, out.getvalue()


class ReadsTest(unittest.TestCase):
    def test_every_form_of_read_is_found(self):
        tree = Tree(self, {
            "mod/a.cpp": r'''
                constexpr const char* kValueName = "FromConstant";
                void f(HKEY key) {
                    RegQueryValueExA(key, "Plain", nullptr, &type, buf, &size);
                    RegQueryValueExW(key, u"Wide", nullptr, &type, buf, &size);
                    RegQueryValueExA(key, kValueName, nullptr, &type, buf, &size);
                    RegQueryValueExA(key, ns::kValueName, nullptr, &type, buf, &size);
                    RegGetValueA(root, "SOFTWARE\\Vort", "ByGetValue", RRF_RT_ANY, nullptr, buf, &size);
                    auto seam = SeamText("SeamName");
                    GetPrivateProfileStringA("SEC", "IniKey", "", buf, sizeof buf, "./a.ini");
                    GetPrivateProfileIntA(section, "IniNumber", 0, "./a.ini");
                    IniText("SEC", "ByHelper");
                    const char* v = std::getenv("VORT_ENV");
                    const char* w = getenv(
                        "VORT_SPLIT");
                    const char* ssl = std::getenv(X509_get_default_cert_file_env());
                }
            ''',
            "CMakeLists.txt": 'option(VORT_OPT "x" OFF)\nset(VORT_CACHED "a" CACHE STRING "b")\n'
                              'set(VORT_LOCAL "not a setting")\n',
            "testsupport/CMakeLists.txt": 'if(DEFINED VORT_GIVEN AND NOT VORT_GIVEN STREQUAL "")\nendif()\n',
            "scripts/build": 'jobs=${VORT_JOBS:-4}\necho $VORT_DIR\n',
        })
        reads = tree.reads()
        self.assertEqual(reads["registry"], {"Plain", "Wide", "FromConstant", "ByGetValue", "SeamName"})
        self.assertEqual(reads["ini"], {"IniKey", "IniNumber", "ByHelper"})
        self.assertEqual(reads["environment"], {"VORT_ENV", "VORT_SPLIT", "SSL_CERT_FILE", "VORT_JOBS", "VORT_DIR"})
        self.assertEqual(reads["cmake"], {"VORT_OPT", "VORT_CACHED", "VORT_GIVEN"})

    def test_tests_comments_build_folders_and_variables_are_not_settings(self):
        tree = Tree(self, {
            "mod/tests/t.cpp": 'void t() { getenv("VORT_IN_TEST"); }',
            "bench/b.cpp": 'void b() { getenv("VORT_IN_BENCH"); }',
            "testsupport/s.cpp": 'void s() { getenv("VORT_IN_SUPPORT"); }',
            "build-asan/gen.cpp": 'void g() { getenv("VORT_IN_BUILD"); }',
            "out/CMakeCache.txt": "",
            "out/gen.cpp": 'void g() { getenv("VORT_IN_OTHER_BUILD"); }',
            "mod/c.cpp": '''
                // getenv("VORT_IN_COMMENT")
                /* RegQueryValueExA(key, "InComment", nullptr, nullptr, nullptr, nullptr); */
                const char* text = "getenv(\\"VORT_IN_STRING\\")";
                const char* call = "getenv(";
                const char* more = ")";
                void f(const char* name, const std::string& key) {
                    getenv(name);
                    RegQueryValueExA(h, nullptr, nullptr, &type, buf, &size);
                    RegQueryValueExA(h, key.c_str(), nullptr, &type, buf, &size);
                }
                DWORD GetPrivateProfileStringA(LPCSTR app, LPCSTR key, LPCSTR def, LPSTR out, DWORD n, LPCSTR f);
            ''',
        })
        self.assertEqual(tree.reads(), {kind: set() for kind in check.KINDS})


class CompareTest(unittest.TestCase):
    TREE = {
        "mod/a.cpp": '/* one\n   two */ void f() { getenv("VORT_ONE");\n RegQueryValueExA(k, "Value", 0, 0, 0, 0); }',
        "mod/CMakeLists.txt": 'option(VORT_OPT "x" OFF)\n',
    }

    def test_a_page_with_every_name_passes(self):
        code, out = Tree(self, self.TREE).compare([("environment", "`VORT_ONE`"), ("registry", "`Value`"),
                                             ("CMake", "`VORT_OPT`")])
        self.assertEqual(code, 0, out)

    def test_a_read_without_a_row_fails_and_names_its_place(self):
        code, out = Tree(self, self.TREE).compare([("environment", "`VORT_ONE`"), ("CMake", "`VORT_OPT`")])
        self.assertEqual(code, 1)
        self.assertIn("missing from the page: registry 'Value' (read at mod/a.cpp:3)", out)

    def test_a_row_the_code_no_longer_reads_fails(self):
        code, out = Tree(self, self.TREE).compare([("environment", "`VORT_ONE`, `VORT_GONE`"), ("registry", "`Value`"),
                                             ("CMake", "`VORT_OPT`")])
        self.assertEqual(code, 1)
        self.assertIn("on the page but no longer read: environment 'VORT_GONE'", out)

    def test_a_name_under_another_kind_does_not_count(self):
        code, out = Tree(self, self.TREE).compare([("registry", "`VORT_ONE`"), ("registry", "`Value`"),
                                             ("CMake", "`VORT_OPT`")])
        self.assertEqual(code, 1)
        self.assertIn("missing from the page: environment 'VORT_ONE'", out)
        self.assertIn("on the page but no longer read: registry 'VORT_ONE'", out)

    def test_an_unknown_kind_is_refused(self):
        with self.assertRaises(SystemExit):
            Tree(self, self.TREE).compare([("registy", "`Value`")])


REG_HEAD = "| Kind | Where | Name | Type | Set with |\n|---|---|---|---|---|\n"


@unittest.skipUnless(os.environ.get("VORT_REG"), "VORT_REG names the registry tool")
class RegCommandsTest(unittest.TestCase):
    def faults(self, rows):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        page = os.path.join(folder.name, "page.md")
        with open(page, "w", encoding="utf-8") as f:
            f.write(REG_HEAD + "".join("| registry | x | %s | %s | %s |\n" % r for r in rows))
        out = io.StringIO()
        with redirect_stdout(out):
            faults = check.run_reg_commands(os.environ["VORT_REG"], page)
        return faults, out.getvalue()

    def test_commands_that_write_their_rows_value_pass(self):
        faults, out = self.faults([
            ("`Origins`", "REG_MULTI_SZ", '`reg add "HKLM\\SOFTWARE\\Vort\\T" /v Origins /t REG_MULTI_SZ /d "a\\0b" /f`'),
            ("`Image Path`", "REG_SZ", '`reg add "HKLM\\SOFTWARE\\Vort\\<CSP>" /v "Image Path" /d <library> /f`'),
            ("`Seconds`", "REG_DWORD", '`reg add "HKCU\\Software\\Vort\\T" /v Seconds /t REG_DWORD /d 0x10 /f`'),
            ("`Machine`", "REG_SZ", "read-only (the machine's own)"),
        ])
        self.assertEqual(faults, 0, out)
        self.assertIn("3 reg commands run", out)

    def test_a_command_for_another_value_or_type_fails(self):
        faults, out = self.faults([
            ("`Seconds`", "REG_DWORD", '`reg add "HKCU\\Software\\Vort\\T" /v Minutes /t REG_DWORD /d 1 /f`'),
            ("`Seconds`", "REG_DWORD", '`reg add "HKCU\\Software\\Vort\\T" /v Seconds /d 1 /f`'),
        ])
        self.assertEqual(faults, 2, out)

    def test_a_command_the_tool_refuses_or_a_row_without_one_fails(self):
        faults, out = self.faults([
            ("`Cpu`", "REG_SZ", '`reg add "HKLM\\HARDWARE\\DESCRIPTION\\System" /v Cpu /d x /f`'),
            ("`Bad`", "REG_DWORD", '`reg add "HKLM\\SOFTWARE\\Vort\\T" /v Bad /t REG_DWORD /d many /f`'),
            ("`None`", "REG_SZ", "edit it"),
        ])
        self.assertEqual(faults, 3, out)


if __name__ == "__main__":
    unittest.main()
