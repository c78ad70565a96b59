// Stands in for the launch-document helper behind the registered opener:
// writes how many arguments it received and the raw launch-document request
// variable to the file named by ZARNU_PROBE_OUTPUT.
#include <cstdio>
#include <cstdlib>
#include <fstream>

int main(int argc, char**) {
    const char* output = std::getenv("ZARNU_PROBE_OUTPUT");
    if (output == nullptr) return 3;
    const char* documents = std::getenv("ZARNU_LAUNCH_DOCUMENTS");
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out << "arguments=" << argc - 1 << "\n";
    out << (documents ? "set\n" : "unset\n");
    if (documents) out << documents;
    out.close();
    return out ? 0 : 4;
}
