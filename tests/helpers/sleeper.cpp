// Sleeps for the number of seconds given as its first argument (default one hour).
#include <unistd.h>

#include <cstdlib>

int main(int argc, char** argv) {
    unsigned seconds = argc > 1 ? static_cast<unsigned>(std::atoi(argv[1])) : 3600;
    while (seconds > 0) seconds = sleep(seconds);
    return 0;
}
