// Lays out the sample installation of scripts/run-sample.sh in the default
// data folder (HOME/Library/Application Support/Zarnu), writes a launch
// document for it on the Desktop with the document writer, which registers
// the helper as the documents' opener, and prints what the script needs:
//   data=DATA
//   document=PATH
//   opener=PATH
// Usage: zarnu-sample HELPER BOOTSTRAP [GAME]
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "domain/crypto.hpp"
#include "platform/paths.hpp"
#include "platform/shortcuts.hpp"
#include "sample_installation.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fputs("usage: zarnu-sample HELPER BOOTSTRAP [GAME]\n", stderr);
        return 2;
    }
    try {
        zarnu::initialize_client_runtime();
        const std::string game = argc == 4 ? argv[3] : "";
        const auto installation = zarnu::testing::lay_out_sample_installation(
            zarnu::user_data_root(), zarnu::path_from_utf8(argv[1]), zarnu::path_from_utf8(argv[2]));
        const std::filesystem::path document = zarnu::native_menu_entry(installation.data, game, "Zarnu");
        zarnu::testing::write_launch_document(installation, document, game);
        std::printf("data=%s\ndocument=%s\nopener=%s\n", zarnu::path_utf8(installation.data).c_str(),
                    zarnu::path_utf8(document).c_str(), zarnu::path_utf8(zarnu::testing::registered_opener()).c_str());
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zarnu-sample: %s\n", failure.what());
        return 1;
    }
}
