// Writes the path of its own image, as the core finds it, to the file named
// by its first argument; with a second argument, only once a file of that
// name exists. Exits 4 with the error's code when the image cannot be named.
#include <unistd.h>

#include <fstream>

#include "domain/error.hpp"
#include "platform/paths/paths.hpp"
#include "platform/processes/process_image.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2)
        while (access(argv[2], F_OK) != 0) usleep(2000);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    try {
        out << zarnu::path_utf8(zarnu::current_executable_path());
    } catch (const zarnu::Error& error) {
        out << error.code;
        return 4;
    }
    return out ? 0 : 3;
}
