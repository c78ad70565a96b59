/*
 * Runs the package program as a separate process and judges it by its exit status, its two output
 * streams and what it leaves on disk. The first test writes payload, theme, icon and certificate
 * inputs to a temporary folder, then reads the finished package back with the seal taken from
 * standard output and compares it with those inputs. The second passes argument lists that must be
 * refused before an output path appears.
 */
#include "package_builder.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/installer/native_package.hpp"
#include "archive_builder.hpp"
#include "package_fixtures.hpp"
#include "program_run.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::PackageContents;
using testing::TempDir;

// The package program as the build's sample run uses it: payload folders in,
// a package that the installer's read accepts and its seal out.
TEST(PackageProgramTest, WritesAPackageTheReadAccepts) {
    TempDir temp;
    testing::write_snapshot_tree(temp / "bootstrap", PackageContents::sample_bootstrap_payload());
    testing::write_snapshot_tree(temp / "launcher", PackageContents::sample_launcher_payload());
    const testing::PackageTheme theme = testing::small_package_theme();
    fs::create_directories(temp / "theme");
    testing::write_text(temp / "theme" / "theme.json", theme.definition.dump());
    for (const auto& [name, bytes] : theme.files) testing::write_text(temp / "theme" / name, bytes);
    const std::string icon = testing::icotool_icon();
    testing::write_text(temp / "brand.ico", icon);
    // The body is too short to be a real certificate, so expecting exit status 0 means the program
    // must accept a bundle it could not parse as one.
    testing::write_text(temp / "ca.pem", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");

    testing::ProgramRun program(ZARNU_PACKAGE_PROGRAM,
                                {(temp / "out").string(), "--bootstrap", (temp / "bootstrap").string(), "--launcher",
                                 (temp / "launcher").string(), "--origin", "https://repo.zarnu.test:8443",
                                 "--ca-bundle", (temp / "ca.pem").string(), "--featured-game", "star-rover",
                                 "Star Rover", "--brand", "Nova Games", "nova-games", "Nova Ltd", "--icon",
                                 (temp / "brand.ico").string(), "--theme", (temp / "theme").string()},
                                {}, temp.path());
    ASSERT_EQ(program.wait(), 0) << program.standard_error();
    const std::string output = program.standard_output();
    // The seal is 64 characters and one more follows it, which substr drops below. Any extra text
    // on standard output would break this count.
    ASSERT_EQ(output.size(), 65u);
    const std::string seal = output.substr(0, 64);

    const NativePackage package = read_native_package(temp / "out", seal, {});
    EXPECT_EQ(package.origin, "https://repo.zarnu.test:8443");
    EXPECT_EQ(package.brand, (Brand{"Nova Games", "nova-games", "Nova Ltd", true}));
    EXPECT_EQ(package.icon, icon);
    EXPECT_EQ(package.featured_game, (FeaturedGame{"star-rover", "Star Rover"}));
    // Fatal on failure, because the next line dereferences theme.
    ASSERT_TRUE(package.theme);
    EXPECT_EQ(package.theme->files.size(), theme.files.size());
    std::vector<std::string> bootstrap_files;
    for (const auto& [path, file] : package.bootstrap.files) bootstrap_files.push_back(path);
    std::vector<std::string> expected;
    for (const auto& file : PackageContents::sample_bootstrap_payload()) expected.push_back(file.path);
    // Vector equality depends on position, so the expected paths are sorted to match the path
    // order of bootstrap.files. A missing or additional file fails too.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(bootstrap_files, expected);
    // Checking one true and one false flag shows that the executable bit is carried per file.
    EXPECT_TRUE(package.bootstrap.files.at("bin/zarnu-bootstrap").executable);
    EXPECT_FALSE(package.launcher.files.at("share/notes.txt").executable);
}

TEST(PackageProgramTest, RefusesIncompleteArguments) {
    TempDir temp;
    const std::vector<std::vector<std::string>> cases = {
        {},
        {(temp / "out").string(), "--bootstrap", temp.path().string()},
        {(temp / "out").string(), "--bootstrap", temp.path().string(), "--launcher", temp.path().string(), "--icon",
         "x.ico"},
        {(temp / "out").string(), "--bootstrap", temp.path().string(), "--launcher"},
        {(temp / "out").string(), "--unknown", "x"},
    };
    for (const auto& arguments : cases) {
        // The checks below don't stop the loop, so the trace tells which argument list failed.
        SCOPED_TRACE(::testing::PrintToString(arguments));
        testing::ProgramRun program(ZARNU_PACKAGE_PROGRAM, arguments, {}, temp.path());
        EXPECT_EQ(program.wait(), 2);
        EXPECT_NE(program.standard_error().find("usage: zarnu-package"), std::string::npos);
        // All cases share this path, so output left by one would also fail the later ones.
        EXPECT_FALSE(fs::exists(temp / "out"));
    }
}

}  // namespace
}  // namespace zarnu
