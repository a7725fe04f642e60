// The simulator's record of interface calls and the calls forced to a chosen outcome.
// Threads: any; one mutex guards both the record and the forced outcomes.
#pragma once

#include "webservices/WebServicesSimulator.h"

#include <QString>

#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Quorvane {
namespace WebServices {

class OAuth2TokenSpec;

namespace Sim {

struct ForcedOutcome {
    bool failure = true;
    std::string value;
    int remaining = -1;  // -1: until cleared
};

class SimCallLog {
public:
    void Record(const char* name, std::vector<std::string> args);
    // Takes one use of a forced outcome of `name`; false when none is set.
    bool TakeForced(const char* name, ForcedOutcome& outcome);
    void Force(const std::string& name, const ForcedOutcome& outcome);
    void ClearForced();
    std::vector<SimulatedCall> Calls() const;
    void ClearCalls();

private:
    mutable std::mutex lock;
    std::deque<SimulatedCall> calls;
    std::map<std::string, ForcedOutcome> forced;
};

// Renders arguments for the record.
std::string Arg(const QString& text);
std::string Arg(const wchar_t* text);
std::string Arg(const char* text);
std::string Arg(const std::wstring& text);
std::string Arg(int64_t number);
std::string ArgBool(bool value);
std::string ArgCallback(const void* callback);
std::string ArgSpec(const OAuth2TokenSpec* spec);  // its name, "(default)" for none
std::string ArgSecret();

// One interface call: records it on construction and tells whether it is forced; the
// accessors give the forced value read as the call's result type.
class SimCall {
public:
    SimCall(const char* name, std::initializer_list<std::string> args);
    bool Forced() const { return forced; }
    bool Bool() const;
    int64_t Int() const;
    std::wstring Text() const;
    bool Failure() const { return outcome.failure; }

private:
    bool forced = false;
    ForcedOutcome outcome;
};

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
