// Writes the path of its own image, as the core finds it, to the file named
// by its first argument.
#include <fstream>

#include "platform/paths.hpp"
#include "platform/process_image.hpp"

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << zarnu::path_utf8(zarnu::current_executable_path());
    return out ? 0 : 3;
}
