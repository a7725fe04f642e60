// Record of interface calls and forced outcomes.
#include "webservices/sim/SimCallLog.h"

#include "webservices/OAuth2TokenSpec.h"
#include "webservices/sim/SimLibrary.h"
#include "webservices/sim/SimLog.h"
#include "webservices/sim/SimText.h"

#include <cstdlib>
#include <thread>
#include <utility>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {
// Keeps a bounded history of interface calls and a table of forced results looked up by call name.
// Force fills the table; constructing a SimCall records the call and then takes one use of a
// matching outcome, which Bool, Int or Text reads later as the result type needed. The SimCall
// works on its own copy, so changing the table does not alter a call under way. Recording and
// taking lock separately, so another thread's call can come between them.
constexpr size_t kMaxRecordedCalls = 10000;
}

void SimCallLog::Record(const char* name, std::vector<std::string> args) {
    SimulatedCall call;
    call.name = name;
    call.args = std::move(args);
    call.onMainThread = IsMainThread();
    call.thread = std::this_thread::get_id();
    std::lock_guard<std::mutex> guard(lock);
    calls.push_back(std::move(call));
    // The oldest calls go first: recording call 10001 drops call 1.
    while (calls.size() > kMaxRecordedCalls)
        calls.pop_front();
}

bool SimCallLog::TakeForced(const char* name, ForcedOutcome& outcome) {
    std::lock_guard<std::mutex> guard(lock);
    auto it = forced.find(name);
    if (it == forced.end())
        return false;
    outcome = it->second;
    // A negative count is never decremented, so that outcome stays until it is cleared. With 2
    // uses, the first leaves 1 and the second erases the entry; the caller's copy is made before
    // that.
    if (it->second.remaining > 0 && --it->second.remaining == 0)
        forced.erase(it);
    return true;
}

void SimCallLog::Force(const std::string& name, const ForcedOutcome& outcome) {
    std::lock_guard<std::mutex> guard(lock);
    if (outcome.remaining == 0)
        forced.erase(name);
    else
        forced[name] = outcome;
}

void SimCallLog::ClearForced() {
    std::lock_guard<std::mutex> guard(lock);
    forced.clear();
}

std::vector<SimulatedCall> SimCallLog::Calls() const {
    std::lock_guard<std::mutex> guard(lock);
    return std::vector<SimulatedCall>(calls.begin(), calls.end());
}

void SimCallLog::ClearCalls() {
    std::lock_guard<std::mutex> guard(lock);
    calls.clear();
}

std::string Arg(const QString& text) {
    return Utf8(text);
}

std::string Arg(const wchar_t* text) {
    return text == nullptr ? std::string("(null)") : Utf8(text);
}

std::string Arg(const char* text) {
    return text == nullptr ? std::string("(null)") : std::string(text);
}

std::string Arg(const std::wstring& text) {
    return Utf8(text);
}

std::string Arg(int64_t number) {
    return std::to_string(number);
}

std::string ArgBool(bool value) {
    return value ? "true" : "false";
}

std::string ArgCallback(const void* callback) {
    return callback == nullptr ? "(null)" : "(callback)";
}

std::string ArgSpec(const OAuth2TokenSpec* spec) {
    return spec == nullptr ? std::string("(default)") : Utf8(spec->GetName());
}

std::string ArgSecret() {
    return "***";
}

SimCall::SimCall(const char* name, std::initializer_list<std::string> args) {
    SimCallLog& log = SimLibrary::Instance().CallLog();
    log.Record(name, std::vector<std::string>(args));
    forced = log.TakeForced(name, outcome);
}

bool SimCall::Bool() const {
    if (outcome.failure)
        return false;
    if (outcome.value == "true")
        return true;
    if (outcome.value == "false")
        return false;
    // Any other text is read as a number: "2" gives true, while "yes" and an empty value parse as
    // 0 and give false.
    return std::strtoll(outcome.value.c_str(), nullptr, 10) != 0;
}

int64_t SimCall::Int() const {
    if (outcome.failure)
        return 0;
    if (outcome.value == "true")
        return 1;
    // "false" needs no case of its own, since text that does not start with a number parses as 0.
    return std::strtoll(outcome.value.c_str(), nullptr, 10);
}

std::wstring SimCall::Text() const {
    return outcome.failure ? std::wstring() : WideFromUtf8(outcome.value);
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
