#include "app/native_install.hpp"

#include <unistd.h>

#include "file_layer.hpp"
#include "test_support.hpp"

namespace zarnu {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

const char* const unfinished_package = "This image belongs to an unfinished package; it cannot start";

std::string setup_message(const fs::path& folder) {
    return "Zarnu setup did not finish in " + folder.string() + ". Run the Zarnu installer again to repair it.";
}

TEST(RequireCompleteNativeInstall, AnyEntryNamedLikeTheMarkerRefusesTheFolder) {
    TempDir dir;
    EXPECT_NO_THROW(require_complete_native_install(dir.path()));
    EXPECT_NO_THROW(require_complete_native_install(dir / "missing"));

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Case cases[] = {
        {"empty file", [](const fs::path& p) { testing::write_text(p, ""); }},
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        {"dangling link", [](const fs::path& p) { fs::create_symlink("nowhere", p); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir data;
        c.make(data / ".zarnu-setup-incomplete");
        try {
            require_complete_native_install(data.path());
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "native_install_incomplete");
            EXPECT_EQ(std::string(error.what()), setup_message(data.path()));
            EXPECT_EQ(error.next_steps, std::vector<std::string>{"Run the Zarnu installer and choose Repair"});
        }
    }
}

TEST(RequireCompleteNativeInstallImage, LooksInEveryFolderAboveTheImageNearestFirst) {
    TempDir dir;
    fs::path a = dir / "a";
    fs::path bin = a / "b" / "bin";
    fs::create_directories(bin);
    fs::path image = bin / "tool";
    EXPECT_NO_THROW(require_complete_native_install_image(image));

    testing::write_text(a / ".zarnu-setup-incomplete", "");
    EXPECT_ZARNU_ERROR(require_complete_native_install_image(image), "native_install_incomplete", setup_message(a));

    for (const char* marker : {".zarnu-native-bundle-incomplete.json", ".zarnu-initial-package-incomplete.json",
                               ".zarnu-launcher-package-incomplete.json"}) {
        SCOPED_TRACE(marker);
        testing::write_text(bin / marker, "{}");
        try {
            require_complete_native_install_image(image);
            ADD_FAILURE() << "nothing thrown";
        } catch (const Error& error) {
            EXPECT_EQ(error.code, "native_install_incomplete");
            EXPECT_EQ(std::string(error.what()), unfinished_package);
            EXPECT_TRUE(error.next_steps.empty());
        }
        fs::remove(bin / marker);
    }

    // In one folder the setup marker is looked at first.
    testing::write_text(bin / ".zarnu-launcher-package-incomplete.json", "");
    testing::write_text(bin / ".zarnu-setup-incomplete", "");
    EXPECT_ZARNU_ERROR(require_complete_native_install_image(image), "native_install_incomplete", setup_message(bin));
}

TEST(RequireCompleteNativeInstallImage, NeverLooksAtTheRoot) {
    TempDir dir;
    fs::create_directory(dir / "bin");
    testing::write_text(dir / ".zarnu-setup-incomplete", "");
    // The test's folder becomes the child's root, so the real root stays untouched.
    int status = testing::run_in_child([&] {
        testing::child_check(::chroot(dir.path().c_str()) == 0 && ::chdir("/") == 0, "chroot");
        require_complete_native_install_image("/bin/tool");
        testing::write_text("/bin/.zarnu-setup-incomplete", "");
        try {
            require_complete_native_install_image("/bin/tool");
            testing::child_check(false, "the image's own folder was not examined");
        } catch (const Error& error) {
            testing::child_check(error.what() == setup_message("/bin"), error.what());
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(RequireCompleteNativeInstallImage, StopsARelativePathAtItsFirstComponent) {
    TempDir dir;
    fs::create_directories(dir / "pkg" / "bin");
    testing::write_text(dir / ".zarnu-native-bundle-incomplete.json", "");
    int status = testing::run_in_child([&] {
        testing::child_check(::chdir(dir.path().c_str()) == 0, "chdir");
        // The working folder holds a marker but is not part of the relative path.
        require_complete_native_install_image("pkg/bin/tool");
        testing::write_text("pkg/.zarnu-launcher-package-incomplete.json", "");
        try {
            require_complete_native_install_image("pkg/bin/tool");
            testing::child_check(false, "the first component was not examined");
        } catch (const Error& error) {
            testing::child_check(error.what() == std::string(unfinished_package), error.what());
        }
    });
    EXPECT_EQ(status, 0);
}

TEST(RequireCompleteNativeInstallImage, RefusesImagesMoreThan256FoldersDeep) {
    fs::path deep = "/";
    for (int i = 0; i < 256; ++i) deep /= "d";
    EXPECT_NO_THROW(require_complete_native_install_image(deep / "tool"));
    EXPECT_ZARNU_ERROR(require_complete_native_install_image(deep / "d" / "tool"), "unsafe_path",
                       "Native image path is too deep");
}

}  // namespace
}  // namespace zarnu
