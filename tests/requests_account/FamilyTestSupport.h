// Shared by the tests of the account and OAuth2 request families: the simulated library
// initialised once per process with one user and a registered client, the process cryptor on a
// fresh 1024-bit key set, and running an executor by request name.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace FamilyTest {

constexpr const char* kClientKey = "c0ffee00-family-session";
constexpr const char* kUserName = "ada@example.invalid";
constexpr const char* kPassword = "correct horse";
constexpr long long kStorageTotal = 5000000000000LL;  // beyond 32 bits on purpose
constexpr long long kStorageUsed = 1250000000LL;

// Initialises the simulated library and the process cryptor the first time; afterwards signs
// the user out, registers the client again and clears recorded calls and forced results.
void ResetLibrary();
void SignIn();

// The key directory of the process cryptor.
const std::string& KeyDirectory();

Json::Value Parse(const std::string& text);
std::string Write(const Json::Value& value);

// Runs the executor of `name` for kClientKey; fails the test when there is none.
bool Run(const std::string& name, const Json::Value& body, Json::Value& response);

struct Call {
    std::string name;
    std::vector<std::string> args;
    bool operator==(const Call& other) const { return name == other.name && args == other.args; }
};
// The calls the library recorded since the last reset, oldest first.
std::vector<Call> Calls();
std::string Describe(const std::vector<Call>& calls);

// Runs `name` with the JSON text `body` and checks what it returned, its response (JSON text;
// "null": nothing added) and the library calls it recorded.
void ExpectAnswer(const std::string& name, const std::string& body, bool result, const std::string& response,
                  const std::vector<Call>& calls);

// A request whose body does not convert.
struct Rejected {
    const char* name;
    const char* body;
};
// Checks that `request` fails before the library is asked: no response, no recorded call, and
// "Request <name> rejected: " logged.
void ExpectRejected(const Rejected& request);

}  // namespace FamilyTest
