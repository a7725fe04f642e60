/*
 * Keeps ThreadSanitizer quiet about the Qt and D-Bus libraries; in other builds the function does
 * nothing. The same list takes two routes: a hook hands it to this process, and a file named in
 * TSAN_OPTIONS hands it to processes started afterwards.
 */
#include "QtRaceSuppressions.h"

#include "TestEnvironment.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

constexpr const char* kQtSuppressions =
    "race:libQt5Core.so\n"
    "race:libQt5DBus.so\n"
    "race:libdbus-1.so\n"
    "deadlock:libdbus-1.so\n";

}  // namespace

#if defined(__SANITIZE_THREAD__)
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return kQtSuppressions;
}
#endif

namespace QvDBusTest {

void SuppressQtRacesInChildren() {
#if defined(__SANITIZE_THREAD__)
    const char* given = std::getenv("TSAN_OPTIONS");
    std::string options = given != nullptr ? given : "";
    const std::string key = "suppressions=";
    std::string file;
    // A suppressions file already named is merged and its entry removed:
    // \"a=1:suppressions=f:b=2\" gives the file \"f\" and leaves \"a=1:b=2\", to which the
    // combined file is then added after a colon.
    const size_t at = options.find(key);
    if (at != std::string::npos) {
        const size_t end = options.find(':', at);
        file = options.substr(at + key.size(),
                              end == std::string::npos ? std::string::npos : end - at - key.size());
        options.erase(at, end == std::string::npos ? std::string::npos : end - at + 1);
    }
    std::ostringstream text;
    if (!file.empty())
        text << std::ifstream(file).rdbuf() << "\n";
    text << kQtSuppressions;
    const std::string combined = QvTest::MakeTempDir("tsan") + "/suppressions.txt";
    std::ofstream(combined) << text.str();
    if (!options.empty() && options.back() != ':')
        options += ':';
    QvTest::SetEnv("TSAN_OPTIONS", options + "suppressions=" + combined);
#endif
}

}  // namespace QvDBusTest
