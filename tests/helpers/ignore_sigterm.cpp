// Ignores SIGTERM, then creates the file named by its first argument to say
// so, and sleeps until something stronger ends it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    signal(SIGTERM, SIG_IGN);
    int marker = open(argv[1], O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (marker < 0) return 3;
    close(marker);
    for (;;) pause();
}
