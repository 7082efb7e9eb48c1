/*
 * Checks that a scoped machine root gives VORT_ROOT a new empty folder, undoes this at its end,
 * and sets local time to Shanghai's.
 */
#include "testsupport/MachineRoot.h"

#include <cstdlib>
#include <ctime>

namespace {

TEST(MachineRoot, GivesEachScopeAFreshFolderAndRestoresTheOldOne) {
    std::string outer = std::getenv("VORT_ROOT");
    std::filesystem::path inner;
    {
        vort::test::ScopedMachineRoot root;
        inner = root.path();
        EXPECT_EQ(std::string(std::getenv("VORT_ROOT")), inner.string());
        EXPECT_NE(inner.string(), outer);
        EXPECT_TRUE(std::filesystem::is_empty(inner));
        vort::test::WriteFileBytes(inner / "a" / "b.txt", "x\r\ny");
        EXPECT_EQ(vort::test::ReadFileBytes(inner / "a" / "b.txt"), "x\r\ny");
    }
    // The folder goes even though a file was left in it.
    EXPECT_FALSE(std::filesystem::exists(inner));
    EXPECT_EQ(std::string(std::getenv("VORT_ROOT")), outer);
}

TEST(MachineRoot, PinsShanghaiTime) {
    vort::test::ScopedMachineRoot root;
    // Time 0 is midnight UTC, which is 8 in the morning at UTC+8.
    time_t t = 0;
    struct tm lt {};
    localtime_r(&t, &lt);
    EXPECT_EQ(lt.tm_hour, 8);
}

}  // namespace
