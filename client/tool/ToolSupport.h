// Helpers that the tool's commands share: talking to the server (one request, the answer's
// error text, the session's end) and printing (times, tables). Main thread only, like the
// commands; an SSOClient is used by one thread at a time.
#pragma once

#include "client/QvSSOClient.h"

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane {
namespace Client {

// Seconds since the epoch as "YYYY-MM-DDTHH:MM:SSZ"; "-" for 0 or less.
std::string UtcText(int64_t seconds);

// Sends one request; prints the error line when no answer came.
CallResult Ask(SSOClient& client, const std::string& name, const Json::Value& body, bool wait = true);

// The first request of a command: as Ask, but when the server cannot be reached because none of
// that name runs, the error line says "no server running" (a missing key directory before any
// server ever ran is that case too: the server creates the default one). Without `wait` only
// the sending is checked.
CallResult AskServer(SSOClient& client, const ClientOptions& options, const std::string& name,
                     const Json::Value& body, bool wait = true);

// The answer's "ErrorMessage" when it has one (or why it was cancelled), else "".
std::string ErrorMessageOf(const CallResult& answer);

// Rows as columns two spaces apart, the first row being the header, on standard output.
void PrintTable(const std::vector<std::vector<std::string>>& rows);

// Ends the command's session when the command returns, however it returns.
class GoodbyeAtEnd {
public:
    explicit GoodbyeAtEnd(SSOClient& client) : client(client) {}
    // The tool exits next: nothing is gained by waiting for the server's answer, which for a
    // main-thread request takes a turn of its event loop. The request is executed all the same.
    ~GoodbyeAtEnd() {
        if (!client.SessionId().empty())
            client.Call("Goodbye", Json::Value(Json::objectValue), false);
    }
    GoodbyeAtEnd(const GoodbyeAtEnd&) = delete;
    GoodbyeAtEnd& operator=(const GoodbyeAtEnd&) = delete;

private:
    SSOClient& client;
};

}  // namespace Client
}  // namespace Quorvane
