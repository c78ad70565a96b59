/*
 * Makes brand pieces by running outside tools and reading their output back as bytes. Pillow draws
 * a PNG, icotool turns it into an icon or cursor, and sample_package_brand joins that icon with
 * the small theme. A tool that fails ends in an exception carrying its error output.
 */
#include "package_fixtures.hpp"

#include <stdexcept>

#include "program_run.hpp"
#include "test_support.hpp"
#include "theme_fixtures.hpp"

namespace zarnu::testing {

std::string icotool_icon(bool cursor) {
    TempDir folder;
    {
        // The block ends this run before icotool starts: both write their stdout and stderr files
        // into the same folder.
        ProgramRun pillow(ZARNU_PYTHON,
                          {"-c", "import sys\nfrom PIL import Image\n"
                                 "Image.new('RGBA', (16, 16), (200, 30, 60, 255)).save(sys.argv[1])\n",
                           (folder / "icon.png").string()},
                          {}, folder.path());
        if (pillow.wait() != 0) throw std::runtime_error("Pillow could not draw the icon: " + pillow.standard_error());
    }
    std::vector<std::string> arguments{"-c"};
    if (cursor) arguments.push_back("--cursor");
    for (const std::string& argument : {std::string("-o"), (folder / "icon.ico").string(), (folder / "icon.png").string()})
        arguments.push_back(argument);
    ProgramRun icotool("/usr/bin/icotool", arguments, {}, folder.path());
    if (icotool.wait() != 0)
        throw std::runtime_error("icotool could not write the icon (install icoutils): " + icotool.standard_error());
    return read_text(folder / "icon.ico");
}

PackageTheme small_package_theme() {
    PackageTheme theme;
    // The file names put into the definition must match the keys of theme.files below.
    theme.definition = minimal_theme_definition();
    theme.definition["fonts"] = {{"regular", "body.ttf"}};
    // A braced single string becomes a JSON array of one, while the braced pair above becomes an
    // object.
    theme.definition["notices"] = {"notice.txt"};
    theme.files["body.ttf"] = read_text(system_font("DejaVuSans.ttf"));
    theme.files["notice.txt"] = "Made for the package tests.\n";
    return theme;
}

PackageBrand sample_package_brand() {
    PackageBrand brand;
    brand.icon = icotool_icon();
    brand.theme = small_package_theme();
    return brand;
}

}  // namespace zarnu::testing
