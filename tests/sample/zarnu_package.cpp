// Writes an initial package from a bootstrap payload folder and a launcher
// payload folder and prints its seal, the SHA-256 of initial-package.json,
// which an installer carries (the sample installer in initial-package.sha256
// beside its program).
//
// Usage: zarnu-package OUTPUT --bootstrap DIR --launcher DIR [options]
//   --origin URL                 the repository origin (https://updates.zarnu.test)
//   --ca-bundle FILE             PEM certificates for the repository service
//   --root FILE                  the repository's TUF root, signed by its publisher
//   --launcher-build ID          the launcher release's build ID (launcher-1)
//   --featured-game ID NAME      the game the installer offers first
//   --brand NAME ID PUBLISHER    a branded package
//   --icon FILE                  the brand's .ico file (needs --brand)
//   --theme DIR                  the brand's theme: DIR/theme.json and the files it names
//
// Without --root the TUF root is made and signed here with fresh Ed25519 keys
// whose private halves are thrown away: a package for trying the installer,
// whose installation can never update.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain/crypto.hpp"
#include "domain/json.hpp"
#include "domain/theme.hpp"
#include "package_builder.hpp"
#include "platform/files/files.hpp"
#include "platform/paths/paths.hpp"

namespace {

namespace fs = std::filesystem;
using zarnu::testing::PackageContents;

constexpr const char* usage =
    "usage: zarnu-package OUTPUT --bootstrap DIR --launcher DIR [--origin URL] [--ca-bundle FILE]\n"
    "       [--root FILE] [--launcher-build ID] [--featured-game ID NAME] [--brand NAME ID PUBLISHER]\n"
    "       [--icon FILE] [--theme DIR]\n";

constexpr std::uint64_t max_input_bytes = 64 << 20;

std::string whole_file(const fs::path& path) { return zarnu::read_file(path, max_input_bytes); }

zarnu::testing::PackageTheme theme_from_folder(const fs::path& folder) {
    zarnu::testing::PackageTheme theme;
    theme.definition = zarnu::parse_json(zarnu::read_file(folder / "theme.json", 65536), 65536);
    for (const auto& name : zarnu::theme_files(theme.definition)) theme.files[name] = whole_file(folder / name);
    return theme;
}

// Arguments after OUTPUT: each option with the number of values it takes.
std::map<std::string, std::vector<std::string>> options(int argc, char** argv) {
    const std::map<std::string, int> arity = {{"--bootstrap", 1},     {"--launcher", 1},      {"--origin", 1},
                                              {"--ca-bundle", 1},     {"--root", 1},          {"--launcher-build", 1},
                                              {"--featured-game", 2}, {"--brand", 3},         {"--icon", 1},
                                              {"--theme", 1}};
    std::map<std::string, std::vector<std::string>> given;
    for (int i = 2; i < argc;) {
        const auto option = arity.find(argv[i]);
        if (option == arity.end() || given.count(argv[i]) || i + option->second >= argc)
            throw std::invalid_argument(std::string("unknown, repeated or incomplete option: ") + argv[i]);
        given[argv[i]] = std::vector<std::string>(argv + i + 1, argv + i + 1 + option->second);
        i += 1 + option->second;
    }
    if (!given.count("--bootstrap") || !given.count("--launcher"))
        throw std::invalid_argument("--bootstrap and --launcher are required");
    if ((given.count("--icon") || given.count("--theme")) && !given.count("--brand"))
        throw std::invalid_argument("--icon and --theme belong to a --brand");
    return given;
}

PackageContents spec_from(const std::map<std::string, std::vector<std::string>>& given) {
    PackageContents contents;
    contents.bootstrap = zarnu::testing::payload_from_folder(zarnu::path_from_utf8(given.at("--bootstrap")[0]));
    contents.launcher = zarnu::testing::payload_from_folder(zarnu::path_from_utf8(given.at("--launcher")[0]));
    if (given.count("--origin")) contents.origin = given.at("--origin")[0];
    if (given.count("--ca-bundle")) contents.ca_bundle = whole_file(zarnu::path_from_utf8(given.at("--ca-bundle")[0]));
    if (given.count("--root")) contents.root_text = whole_file(zarnu::path_from_utf8(given.at("--root")[0]));
    if (given.count("--launcher-build")) contents.launcher_build = given.at("--launcher-build")[0];
    if (given.count("--featured-game"))
        contents.featured_game = {given.at("--featured-game")[0], given.at("--featured-game")[1]};
    if (given.count("--brand")) {
        const auto& brand = given.at("--brand");
        contents.brand = zarnu::testing::PackageBrand{brand[0], brand[1], brand[2], {}, {}};
        if (given.count("--icon")) contents.brand->icon = whole_file(zarnu::path_from_utf8(given.at("--icon")[0]));
        if (given.count("--theme")) contents.brand->theme = theme_from_folder(zarnu::path_from_utf8(given.at("--theme")[0]));
    }
    return contents;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs(usage, stderr);
        return 2;
    }
    try {
        zarnu::initialize_client_runtime();
        const PackageContents contents = spec_from(options(argc, argv));
        const auto package = zarnu::testing::build_native_package(zarnu::path_from_utf8(argv[1]), contents);
        std::printf("%s\n", package.seal.c_str());
        return 0;
    } catch (const std::invalid_argument& failure) {
        std::fprintf(stderr, "zarnu-package: %s\n%s", failure.what(), usage);
        return 2;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zarnu-package: %s\n", failure.what());
        return 1;
    }
}
