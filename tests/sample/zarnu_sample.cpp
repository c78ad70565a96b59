// Lays out the sample installation of scripts/run-sample.sh in the default
// data folder (HOME/Library/Application Support/Zarnu) with GAME-PROGRAM
// installed as the game "demo-game", writes a launch document for the
// launcher and one for the game on the Desktop with the document writer,
// which registers the helper as the documents' opener, and prints what the
// script needs:
//   data=DATA
//   document=PATH
//   game_document=PATH
//   opener=PATH
// Usage: zarnu-sample HELPER BOOTSTRAP LAUNCHER GAME-PROGRAM
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "domain/crypto.hpp"
#include "installed_game.hpp"
#include "platform/paths.hpp"
#include "platform/shortcuts.hpp"
#include "sample_installation.hpp"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: zarnu-sample HELPER BOOTSTRAP LAUNCHER GAME-PROGRAM\n", stderr);
        return 2;
    }
    try {
        zarnu::initialize_client_runtime();
        const std::string game = "demo-game";
        const auto installation = zarnu::testing::lay_out_sample_installation(
            zarnu::user_data_root(), zarnu::path_from_utf8(argv[1]), zarnu::path_from_utf8(argv[2]),
            zarnu::path_from_utf8(argv[3]));
        zarnu::testing::install_game(installation.data, game, zarnu::path_from_utf8(argv[4]));
        const std::filesystem::path document = zarnu::native_menu_entry(installation.data, "", "Zarnu");
        zarnu::testing::write_launch_document(installation, document);
        const std::filesystem::path game_document = zarnu::native_menu_entry(installation.data, game, game);
        zarnu::testing::write_launch_document(installation, game_document, game);
        std::printf("data=%s\ndocument=%s\ngame_document=%s\nopener=%s\n", zarnu::path_utf8(installation.data).c_str(),
                    zarnu::path_utf8(document).c_str(), zarnu::path_utf8(game_document).c_str(),
                    zarnu::path_utf8(zarnu::testing::registered_opener()).c_str());
        return 0;
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "zarnu-sample: %s\n", failure.what());
        return 1;
    }
}
