// Every test process runs in a private temporary folder: QVSSO_COMMON_APPDATA, QVSSO_KEY_DIR,
// HOME and XDG_RUNTIME_DIR point below it, so no test touches the real user's environment and
// test processes can run in parallel. The folder is removed when the process exits.
#pragma once

#include <string>

namespace QvTest {

// The process's private root folder (created before main runs).
const std::string& TestRoot();

// A fresh, empty folder below TestRoot(), unique per call.
std::string MakeTempDir(const std::string& hint);

// Sets (or with an empty value unsets) an environment variable for the rest of the process.
void SetEnv(const std::string& name, const std::string& value);

// Path of the shared test vectors folder (public vectors shipped beside the project).
std::string TestDataDir();

}  // namespace QvTest
