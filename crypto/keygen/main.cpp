// qvsso-keygen DIR [--bits 1024|2048]: writes the four key files of a deployment to DIR.
#include "crypto/KeyMaterial.h"

#include "qvsso/Version.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// The stream is a parameter because help that was asked for goes to stdout, while a usage error
// prints the same text to stderr.
void PrintUsage(FILE* to) {
    std::fprintf(to,
                 "usage: qvsso-keygen DIR [--bits 1024|2048] | --help | --version\n"
                 "Writes a fresh key directory: %s (mode 0600), %s, %s and %s.\n"
                 "DIR is created with mode 0700 when missing; existing key files are never replaced.\n"
                 "The RSA key has 2048 bits unless --bits 1024 is given.\n",
                 Quorvane::Crypto::kPrivateKeyFileName, Quorvane::Crypto::kPublicKeyFileName,
                 Quorvane::Crypto::kAesKeyFileName, Quorvane::Crypto::kAesIvFileName);
}

}  // namespace

int main(int argc, char** argv) {
    std::string directory;
    int bits = 2048;
    // Arguments are judged from left to right and the first decisive one ends the run: `--help
    // --bits 512` prints the help and returns 0, `--bits 512 --help` returns 2.
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            PrintUsage(stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("qvsso-keygen %s\n", QVSSO_VERSION);
            return 0;
        }
        if (arg == "--bits" || arg.rfind("--bits=", 0) == 0) {
            std::string value;
            if (arg == "--bits") {
                if (i + 1 >= argc) {
                    std::fprintf(stderr, "qvsso-keygen: --bits needs a value (1024 or 2048)\n");
                    return 2;
                }
                // Advancing i consumes the value, which the next round would otherwise take for
                // the directory.
                value = argv[++i];
            } else {
                value = arg.substr(std::strlen("--bits="));
            }
            // Comparing the text before std::stoi means the conversion cannot throw, and refuses
            // forms such as "02048" or the empty value of a bare `--bits=`.
            if (value != "1024" && value != "2048") {
                std::fprintf(stderr, "qvsso-keygen: --bits must be 1024 or 2048, not '%s'\n", value.c_str());
                return 2;
            }
            bits = std::stoi(value);
            continue;
        }
        // A directory whose name begins with a dash has to be written with a path in front, such
        // as ./-keys.
        if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "qvsso-keygen: unknown option '%s'\n", arg.c_str());
            PrintUsage(stderr);
            return 2;
        }
        if (!directory.empty()) {
            std::fprintf(stderr, "qvsso-keygen: only one directory may be given\n");
            return 2;
        }
        directory = arg;
    }
    // An empty argument ends up here too, since it leaves the directory empty.
    if (directory.empty()) {
        PrintUsage(stderr);
        return 2;
    }
    std::string error;
    // Status 1 means that generation failed; faults in the command line return 2.
    if (!Quorvane::Crypto::GenerateKeyMaterial(directory, bits, &error)) {
        std::fprintf(stderr, "qvsso-keygen: %s\n", error.c_str());
        return 1;
    }
    std::printf("Wrote %d-bit key material to %s\n", bits, directory.c_str());
    return 0;
}
