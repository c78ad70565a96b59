// Writes what it received to the file named by its first argument, one item
// per line: pid, process group, working folder, standard input, arguments
// and environment. Then writes one line to each standard stream.
#include <unistd.h>

#include <cstdio>
#include <fstream>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << "pid=" << getpid() << "\n";
    out << "pgid=" << getpgrp() << "\n";
    char folder[4096];
    out << "cwd=" << (getcwd(folder, sizeof folder) ? folder : "?") << "\n";
    char byte;
    ssize_t got = read(0, &byte, 1);
    out << "stdin=" << (got == 0 ? "eof" : got > 0 ? "data" : "error") << "\n";
    out << "argv0=" << argv[0] << "\n";
    for (int index = 2; index < argc; ++index) out << "arg=" << argv[index] << "\n";
    for (char** entry = environ; *entry; ++entry) out << "env=" << *entry << "\n";
    out.close();
    if (!out) return 3;
    std::fputs("report-stdout\n", stdout);
    std::fflush(stdout);
    std::fputs("report-stderr\n", stderr);
    return 0;
}
