// The package verifier: every file of an unpacked package must be installed
// with the same size and modification time; the verdict is a marker file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_root.h"
#include "tool_run.h"
#include "util/misc/qz_cmd.h"

namespace fs = std::filesystem;

namespace qz::test {
namespace {

constexpr time_t kTime = 1700000000;

// Each test builds an unpacked package under /tmp/pkg and the installed files under the same
// temporary root, runs the tool on the package and reads the verdict from the marker files.
class PkgVerify : public RootTest {
protected:
    const std::string pkg = root.at("/tmp/pkg");

    void SetUp() override { fs::create_directories(pkg); }

    static void file(const std::string& path, const std::string& text, time_t mtime = kTime) {
        fs::create_directories(fs::path(path).parent_path());
        FILE* f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr) << path;
        fputs(text.c_str(), f);
        fclose(f);
        // The times are set after fclose, because writing the text would move the modification
        // time again. Entry 0 is the access time and entry 1 the modification time, both in whole
        // seconds.
        const struct timespec t[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
    }
    // A package file and its installed copy.
    void both(const std::string& inPkg, const std::string& installed, const std::string& text = "v2\n") {
        file(pkg + inPkg, text);
        file(root.at(installed), text);
    }
    bool exists(const std::string& specified) const { return fs::exists(root.at(specified)); }
    // The verdict: "success", "fail" or "none"; both markers at once is a fault.
    std::string verdict() const {
        // Both markers are looked at, so a run that leaves an old one standing yields "both" and
        // fails any comparison with a single verdict.
        const bool ok = exists("/tmp/upgrade_success");
        const bool bad = exists("/tmp/upgrade_fail");
        if (ok && bad) return "both";
        return ok ? "success" : bad ? "fail" : "none";
    }
    ToolRun verify(const std::string& dir) { return run_tool(QZ_TOOL, {dir}); }
};

TEST_F(PkgVerify, EmptyPackagePasses) {
    const auto r = verify(pkg);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("upgrade remind:success"), std::string::npos) << r.out;
    EXPECT_EQ(verdict(), "success");
}

TEST_F(PkgVerify, InstalledTreeMatchesWithQzwhUnderOpt) {
    // A package path with a qzwh folder is looked up from that folder on under /opt:
    // /usr/share/qzwh/z becomes /opt/qzwh/z, without /usr/share. Other paths are looked up
    // unchanged.
    both("/qzwh/bin/x", "/opt/qzwh/bin/x");
    both("/usr/bin/y", "/usr/bin/y");
    // "qzwh" deeper down is installed under /opt as well.
    both("/usr/share/qzwh/z", "/opt/qzwh/z");
    // A deep tree: no fixed-size path buffer.
    std::string deep;
    // Levels 0 to 39 add 10 parts of 7 characters and 30 of 8, so 310 characters come on top of
    // the root's own path.
    for (int i = 0; i < 40; i++) deep += "/level" + std::to_string(i);
    both(deep + "/f", deep + "/f");
    // The trailing slash must make no difference to how the installed paths are derived.
    const auto r = verify(pkg + "/");
    EXPECT_EQ(verdict(), "success") << r.out;
}

TEST_F(PkgVerify, AnyDifferenceFails) {
    struct Case {
        const char* what;
        std::string installedText;
        time_t installedTime;
        bool installed;
        const char* printed;
    };
    // Each row changes one thing: the first only the time, by one second; the second only the
    // size, 4 bytes against 3; the third leaves the installed file out.
    const std::vector<Case> cases = {
        {"other modification time", "v2\n", kTime + 1, true, " no equal "},
        {"other size", "v22\n", kTime, true, " no equal "},
        {"not installed", "", kTime, false, "/usr/bin/y get file stat error"},
    };
    for (const auto& c : cases) {
        // Without this the installed file of the row before would still be there and the "not
        // installed" row would find it.
        fs::remove_all(root.at("/usr"));
        // A verdict of an earlier run never stands beside this one.
        root.write("/tmp/upgrade_success", "");
        // This pair matches in every row, so one good file must not hide the bad one.
        both("/qzwh/bin/x", "/opt/qzwh/bin/x");
        file(pkg + "/usr/bin/y", "v2\n");
        if (c.installed) file(root.at("/usr/bin/y"), c.installedText, c.installedTime);
        const auto r = verify(pkg);
        // A failed verdict still exits with 0; callers have to go by the marker or the printed
        // line.
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(verdict(), "fail") << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find(c.printed), std::string::npos) << c.what << "\n" << r.out;
        EXPECT_NE(r.out.find("upgrade remind:fail"), std::string::npos) << c.what;
    }
}

TEST_F(PkgVerify, UsageLineOnlyForOtherArgumentCounts) {
    // With no argument or two, nothing is verified and neither marker is written.
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{pkg, pkg}}) {
        const auto r = run_tool(QZ_TOOL, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "Usage: pkgverify <dir>\n");
        EXPECT_EQ(verdict(), "none");
    }
}

TEST_F(PkgVerify, UnreadableRootFails) {
    root.write("/tmp/upgrade_success", "");
    for (const std::string& dir : {root.at("/tmp/no_such_pkg"), root.at("/etc/qz_info/project")}) {
        const auto r = verify(dir);
        EXPECT_EQ(verdict(), "fail") << dir << "\n" << r.out;
    }
}

TEST_F(PkgVerify, LinksAreNeitherWalkedNorCompared) {
    both("/usr/bin/y", "/usr/bin/y");
    // None of the three links has an installed counterpart, so comparing one would fail the
    // package. Following them would be worse: the first leads to the whole file system, and the
    // second back to the package folder, in a circle.
    fs::create_directory_symlink("/", pkg + "/to_root");
    fs::create_directory_symlink("..", pkg + "/usr/up");
    fs::create_symlink("/nonexistent", pkg + "/usr/bin/dangling");
    const auto r = verify(pkg);
    EXPECT_EQ(verdict(), "success") << r.out;
}

// An installation script finds the verifier on the closed PATH through
// the root's bin folder.
TEST_F(PkgVerify, ScriptFindsItOnThePath) {
    fs::create_directories(root.at("/bin"));
    fs::create_symlink(QZ_TOOL, root.at("/bin/pkgverify"));
    both("/usr/bin/y", "/usr/bin/y");
    // The shell expands QZ_SYSROOT from the inherited environment, and the double quotes keep the
    // path one argument.
    const char* const argv[] = {"sh", "-c", "pkgverify \"$QZ_SYSROOT/tmp/pkg\"", nullptr};
    EXPECT_EQ(qz_run_argv(argv), 0);
    EXPECT_EQ(verdict(), "success");
    // The time stays equal and only the size changes, from 3 bytes to 4. The second run must also
    // replace the success marker of the first, or the verdict would be "both".
    file(root.at("/usr/bin/y"), "v33\n");
    EXPECT_EQ(qz_run_argv(argv), 0);
    EXPECT_EQ(verdict(), "fail");
}

}  // namespace
}  // namespace qz::test
