// The tool's commands about the account: signing in (with a password on the simulation, at the
// identity provider on the OpenID Connect backend), the sign-in's status, and the connected
// products.
#include "client/tool/PasswordInput.h"
#include "client/tool/CommandCatalog.h"
#include "client/tool/ToolCommands.h"
#include "client/tool/ToolSupport.h"
#include "text/TextHelpers.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

namespace Quorvane {
namespace Client {

namespace {

// Carries out the tool's account commands: signing in, the status report and the list of connected
// products. Signing in first asks the server which identity backend it runs, and the answer picks
// one of three routes: a password sent in one request, a two-step exchange in which the user
// pastes back the browser's last address, or a sign-in run by the server while a second session
// polls its progress. The status and product commands collect their answers into one JSON value
// first, so the JSON output and the table show the same data. Exit codes keep a missing answer
// apart from an answer that said no.
constexpr const char* kOpenIdConnect = "openid-connect";
// How often a sign-in in progress is looked at.
constexpr std::chrono::milliseconds kProgressInterval{250};
// How long a person has to paste the address the browser ended on (the server's own limit of
// a sign-in).
constexpr std::chrono::seconds kPasteTimeout{300};

// The active backend as "GetSessionState" names it; a server that does not name it runs the
// simulation. Empty when no answer came (the error line is printed).
std::string BackendOf(SSOClient& client, const ToolArguments& arguments, Json::Value* answerBody = nullptr) {
    const CallResult state = AskServer(client, arguments.options, "GetSessionState", Json::Value(Json::objectValue));
    if (!state.ok)
        return std::string();
    if (answerBody != nullptr)
        *answerBody = state.body;
    const std::string name = state.body["IdentityBackend"].asString();
    return name.empty() ? std::string("simulation") : name;
}

// One line of standard input within `timeout`, without its line end; false at the end of input
// or after the limit.
bool ReadLineWithin(std::chrono::seconds timeout, std::string* line) {
    line->clear();
    // The deadline is fixed once, so slow typing or interrupted polls do not stretch the limit:
    // 290 s into a limit of 300 s, the next poll waits 10000 ms at most. The steady clock keeps it
    // free of changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // The cast drops fractions, so less than one millisecond left counts as time over. This
        // test also keeps a negative value from poll, which would take it as "wait for ever".
        if (left.count() <= 0)
            return false;
        pollfd input{STDIN_FILENO, POLLIN, 0};
        const int ready = ::poll(&input, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        // Read byte by byte from the descriptor itself. A buffered stream could take in more than
        // this line, and poll would not report what already sits in such a buffer.
        char c = 0;
        const ssize_t got = ::read(STDIN_FILENO, &c, 1);
        if (got < 0 && errno == EINTR)
            continue;
        // At the end of input or on a read error, text gathered so far still counts as a line; it
        // is returned as it stands, without the trimming below.
        if (got <= 0)
            return !line->empty();
        if (c == '\n')
            break;
        line->push_back(c);
    }
    while (!line->empty() && (line->back() == '\r' || line->back() == ' '))
        line->pop_back();
    // On an empty line the search gives npos, and erase(0, npos) leaves it empty, which the caller
    // takes as nothing pasted.
    line->erase(0, line->find_first_not_of(' '));
    return true;
}

// Used by all three sign-in routes for an answer that did arrive but had a false result, hence the
// result code and not the error code.
int SignInFailed(const CallResult& answer) {
    const std::string reason = ErrorMessageOf(answer);
    PrintError("sign-in failed" + (reason.empty() ? std::string() : ": " + reason));
    return kExitResultFalse;
}

// The name is asked for afterwards because the routes that end here never sent one. The request
// goes through Call rather than Ask, so a failed look-up prints no error line: the sign-in itself
// has succeeded, and the message merely leaves the name out.
int SignedIn(SSOClient& client) {
    const CallResult name = client.Call("GetLoginUserName", Json::Value(Json::objectValue));
    const std::string user = name.ok ? name.body["LoginUserName"].asString() : std::string();
    std::cout << "signed in" << (user.empty() ? std::string() : " as " + user) << std::endl;
    return kExitOk;
}

// Takes the password by non-const reference so that the caller's own string, not a copy, is
// overwritten once the request has returned.
int PasswordLogin(const ToolArguments& arguments, SSOClient& client, std::string& password) {
    Json::Value body(Json::objectValue);
    body["UserName"] = arguments.user;
    body["Password"] = password;
    body["AcceptTOS"] = arguments.acceptTos;
    const CallResult answer = Ask(client, "Login", body);
    // Done before the answer is examined, so that the failed and the refused sign-in pass through
    // here as well.
    std::fill(password.begin(), password.end(), '\0');
    body["Password"] = "";
    if (!answer.ok)
        return kExitError;
    if (!answer.result)
        return SignInFailed(answer);
    std::cout << "signed in as " << arguments.user << std::endl;
    return kExitOk;
}

// The two-step sign-in: the address to open anywhere, then the address the browser ended on,
// pasted on standard input.
int PastedRedirectLogin(SSOClient& client) {
    const CallResult initiated = Ask(client, "InitiateLogin", Json::Value(Json::objectValue));
    if (!initiated.ok)
        return kExitError;
    const std::string url = initiated.body["Url"].asString();
    // A true result without an address is treated like a refusal, since there would be nothing to
    // open. The LoginError field is shown only when the answer carries no message.
    if (!initiated.result || url.empty()) {
        const std::string reason = ErrorMessageOf(initiated);
        PrintError("the sign-in could not begin" +
                   (reason.empty() ? " (LoginError " + initiated.body["LoginError"].asString() + ")"
                                   : ": " + reason));
        return kExitResultFalse;
    }
    // The instructions go through PrintError to standard error, which leaves standard output to
    // the final "signed in" line.
    PrintError("sign in at " + url);
    PrintError("then paste here the address the browser ended on (it cannot load it; that is expected):");
    std::string redirect;
    // A blank line counts as no address, so "CompleteLogin" is not sent without one.
    if (!ReadLineWithin(kPasteTimeout, &redirect) || redirect.empty()) {
        PrintError("no address was pasted within " + std::to_string(kPasteTimeout.count()) + " s");
        return kExitError;
    }
    Json::Value cookie(Json::objectValue);
    cookie["name"] = "redirect_url";
    cookie["value"] = redirect;
    Json::Value body(Json::objectValue);
    // On a non-const value the look-up creates the missing members, and append turns the new null
    // "cookies" into an array with this one entry.
    body["LoginCookies"]["cookies"].append(cookie);
    const CallResult completed = Ask(client, "CompleteLogin", body);
    if (!completed.ok)
        return kExitError;
    if (!completed.result)
        return SignInFailed(completed);
    return SignedIn(client);
}

// The sign-in that the server runs (the browser it opens, or the device flow): "Login" waits on
// a session of its own while this one shows where to sign in and how long it has taken.
int ServerSideLogin(const ToolArguments& arguments, SSOClient& watcher) {
    // The guard is declared after the session it ends: locals go in reverse order, so the goodbye
    // is said while signer still exists.
    SSOClient signer(arguments.options);
    GoodbyeAtEnd bye(signer);
    Json::Value body(Json::objectValue);
    if (arguments.device)
        body["DomainKey"] = "device";
    // The only value both threads touch during the wait, hence atomic. answer needs no lock,
    // because the waiter alone writes it and this thread reads it only after the join.
    std::atomic<bool> done{false};
    CallResult answer;
    std::thread waiter([&] {
        answer = signer.Call("Login", body, true);
        done = true;
    });

    const bool terminal = isatty(STDERR_FILENO) != 0;
    const auto start = std::chrono::steady_clock::now();
    // The prompt printed last. A prompt is printed again only when its text changes, not on each
    // round of the loop.
    std::string shown;
    bool progressShown = false;
    while (!done.load()) {
        // Polled with Call, not Ask: a failed poll prints nothing and leaves the prompt empty, and
        // the loop goes on until "Login" itself has returned.
        const CallResult state = watcher.Call("GetSessionState", Json::Value(Json::objectValue));
        const Json::Value& session = state.body["SessionState"];
        const std::string prompt = state.ok ? session["signInPrompt"].asString() : std::string();
        if (!prompt.empty() && prompt != shown) {
            // The counter line has no line end of its own, so it is closed before whole lines are
            // printed.
            if (terminal && progressShown)
                std::fputs("\n", stderr);
            const std::string code = session["userCode"].asString();
            // The presence of a user code is what tells the device flow from a sign-in in the
            // browser.
            if (code.empty()) {
                PrintError("sign in at " + prompt);
                PrintError("the server opens this address in a browser; if none appears, open it yourself");
            } else {
                if (!arguments.device)
                    PrintError("no browser could be opened for the sign-in; the device flow takes over");
                PrintError("to sign in, open " + session["verificationUri"].asString() + " on any device and enter the code " +
                           code);
            }
            shown = prompt;
            // Lets the waiting text appear anew below the new prompt, also where it is printed
            // just once per prompt.
            progressShown = false;
        }
        const long seconds = static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                                                   std::chrono::steady_clock::now() - start)
                                                   .count());
        // On a terminal the carriage return rewrites one line each round. In a file or pipe those
        // rewrites would pile up, so there a plain line is printed once, and not before a prompt
        // was shown.
        if (terminal) {
            std::fprintf(stderr, "\rqvsso: waiting for the sign-in to complete (%ld s)", seconds);
            std::fflush(stderr);
            progressShown = true;
        } else if (!progressShown && !shown.empty()) {
            PrintError("waiting for the sign-in to complete");
            progressShown = true;
        }
        // The interval is cut into four sleeps of 62 ms (250 / 4 in whole milliseconds), so the
        // end of the sign-in is noticed after about one short sleep instead of a full interval.
        for (int i = 0; i < 4 && !done.load(); ++i)
            std::this_thread::sleep_for(kProgressInterval / 4);
    }
    // The loop ends only once done is set, so this hardly waits. It has to come before answer is
    // read and before any return, since destroying a thread that was not joined terminates the
    // program.
    waiter.join();
    if (terminal && progressShown)
        std::fputs("\n", stderr);
    // The waiter used Call, so the error is still unprinted; printing it here keeps it off the
    // counter line.
    if (!answer.ok) {
        PrintError(answer.error);
        return kExitError;
    }
    if (!answer.result)
        return SignInFailed(answer);
    return SignedIn(watcher);
}

}  // namespace

int RunLogin(const ToolArguments& arguments) {
    if (!arguments.positional.empty() || (arguments.device && arguments.noBrowser)) {
        PrintError(UsageLine("login"));
        return kExitError;
    }
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    const std::string backend = BackendOf(client, arguments);
    if (backend.empty())
        return kExitError;
    const bool provider = backend == kOpenIdConnect;
    if (!provider && (arguments.device || arguments.noBrowser)) {
        PrintError("--device and --no-browser need a server on an identity provider; this one runs the " +
                   backend);
        return kExitError;
    }
    if (!provider && arguments.user.empty()) {
        PrintError("usage: qvsso login --user NAME");
        return kExitError;
    }
    std::string password;
    std::string error;
    if (!provider && !ReadPassword("Password for " + arguments.user + ": ", &password, &error)) {
        PrintError(error);
        return kExitError;
    }
    // Signed in already: say so rather than start another sign-in.
    const CallResult state = Ask(client, "GetLoginUserName", Json::Value(Json::objectValue));
    if (!state.ok)
        return kExitError;
    const std::string current = state.body["LoginUserName"].asString();
    if (state.result && !current.empty()) {
        std::cout << "already signed in as " << current << std::endl;
        return kExitOk;
    }
    if (!provider)
        return PasswordLogin(arguments, client, password);
    if (arguments.noBrowser)
        return PastedRedirectLogin(client);
    return ServerSideLogin(arguments, client);
}

int RunStatus(const ToolArguments& arguments) {
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    Json::Value session;
    const std::string backend = BackendOf(client, arguments, &session);
    if (backend.empty())
        return kExitError;
    const Json::Value empty(Json::objectValue);
    const CallResult loggedIn = Ask(client, "IsLoggedIn", empty);
    const CallResult inProgress = Ask(client, "IsLoginInProgress", empty);
    const CallResult user = Ask(client, "GetLoginUserName", empty);
    const CallResult expiry = Ask(client, "GetTokenExpiryDate", empty);
    if (!loggedIn.ok || !inProgress.ok || !user.ok || !expiry.ok)
        return kExitError;
    const bool signedIn = loggedIn.body["IsLoggedIn"].asBool();
    const std::string state = signedIn ? "signed-in"
                              : inProgress.body["IsLoginInProgress"].asBool() ? "signing-in"
                                                                             : "signed-out";
    const int64_t tokenExpiry = signedIn ? expiry.body["TokenExpiryDate"].asInt64() : 0;
    Json::Value out(Json::objectValue);
    out["state"] = state;
    out["user"] = signedIn ? user.body["LoginUserName"].asString() : std::string();
    out["backend"] = backend;
    out["issuer"] = session["Issuer"].asString();
    out["tokenExpiry"] = Json::Int64(tokenExpiry);
    out["secretStore"] = session.isMember("SecretStore") ? session["SecretStore"].asString() : "none";
    // Where the person signs in while a sign-in waits (the page, or the device flow's page and code).
    out["signInAt"] = state == "signing-in" ? session["SessionState"]["signInPrompt"].asString() : std::string();
    // Why the sign-in that an earlier run saved could not be read at start; absent when it could.
    const Json::Value& unreadable = session["SessionState"]["savedSignInUnreadable"];
    if (unreadable.isString())
        out["savedSignInUnreadable"] = unreadable.asString();
    // Scripts test the sign-in by the exit status alone.
    const int status = signedIn ? kExitOk : kExitResultFalse;
    if (arguments.json) {
        std::cout << Quorvane::Text::WriteJson(out) << std::endl;
        return status;
    }
    const auto orDash = [](const std::string& text) { return text.empty() ? std::string("-") : text; };
    std::vector<std::vector<std::string>> rows = {{"state", state},
                                                  {"user", orDash(out["user"].asString())},
                                                  {"backend", backend},
                                                  {"provider", orDash(out["issuer"].asString())},
                                                  {"token expires", UtcText(tokenExpiry)},
                                                  {"secret store", out["secretStore"].asString()}};
    if (!out["signInAt"].asString().empty())
        rows.push_back({"sign in at", out["signInAt"].asString()});
    if (unreadable.isString())
        rows.push_back({"saved sign-in", "could not be read at start: " + unreadable.asString()});
    PrintTable(rows);
    return status;
}

int RunSessions(const ToolArguments& arguments) {
    SSOClient client(arguments.options);
    GoodbyeAtEnd bye(client);
    const CallResult answer = Ask(client, "GetClientInfo", Json::Value(Json::objectValue));
    if (!answer.ok)
        return kExitError;
    if (!answer.result) {
        PrintError("the server did not list its products");
        return kExitResultFalse;
    }
    // The tool's own session is not one of the products that use the account.
    const Json::Int64 self = static_cast<Json::Int64>(::getpid());
    Json::Value list(Json::arrayValue);
    // Iterating over a null value does nothing, so an answer without this list gives an empty
    // array.
    for (const Json::Value& instance : answer.body["ProductInstanceInfo"]["ProductInstances"]) {
        if (instance["Pid"].asInt64() == self)
            continue;
        // Fields are copied one by one under the tool's own names; one that is absent becomes
        // empty text or 0 instead of null.
        Json::Value item(Json::objectValue);
        item["productName"] = instance["ProductName"].asString();
        item["executable"] = instance["ProductExeFile"].asString();
        item["pid"] = instance["Pid"].asInt64();
        item["connectedSince"] = instance["ConnectedSince"].asInt64();
        item["lastRequestTime"] = instance["LastRequestTime"].asInt64();
        list.append(item);
    }
    if (arguments.json) {
        std::cout << Quorvane::Text::WriteJson(list) << std::endl;
        return kExitOk;
    }
    // The headings are an ordinary first row, so with no products the table still has its header.
    std::vector<std::vector<std::string>> rows = {{"PRODUCT", "PID", "SINCE", "LAST REQUEST", "EXECUTABLE"}};
    for (const Json::Value& item : list)
        rows.push_back({item["productName"].asString(), std::to_string(item["pid"].asInt64()),
                        UtcText(item["connectedSince"].asInt64()), UtcText(item["lastRequestTime"].asInt64()),
                        item["executable"].asString()});
    PrintTable(rows);
    return kExitOk;
}

}  // namespace Client
}  // namespace Quorvane
