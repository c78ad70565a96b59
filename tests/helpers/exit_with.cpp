// Exits with the status given as its first argument; with a second argument,
// only once a file of that name exists.
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (argc > 2)
        while (access(argv[2], F_OK) != 0) usleep(2000);
    return std::atoi(argv[1]);
}
