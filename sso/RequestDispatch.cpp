// The dispatcher: every product message is decoded and verified, matched to its session,
// routed through the request table to its executor and answered with a response envelope.
#include "sso/RequestManager.h"

#include "crypto/ProcessCryptor.h"
#include "shared/qvlog/LogText.h"
#include "sso/ProtocolLog.h"
#include "sso/RequestEnvelope.h"
#include "sso/requests/BodyFields.h"
#include "sso/requests/RequestOrigin.h"
#include "sso/requests/RequestTable.h"
#include "webservices/WebServicesManager.h"
#include "webservices/WebServicesManagerEx.h"

#include <cstdio>
#include <exception>

namespace {

// Requests executed on the host's main thread.
bool IsMainThreadRequest(const std::string& name) {
    // A name on this list goes through HandleAsyncRequest or HandOverAsyncRequest; any other name
    // runs directly on the dispatching thread. An executor that must run on the main thread
    // therefore needs its name here.
    static const char* const kNames[] = {"Handshake",
                                         "Goodbye",
                                         "RestoreLogin",
                                         "SetConfiguration",
                                         "Login",
                                         "ActivateLoginDialog",
                                         "Logout",
                                         "ShowAccountSettings",
                                         "ActivateAccountSettingsDialog"};
    for (const char* candidate : kNames) {
        if (name == candidate) {
            return true;
        }
    }
    return false;
}

// The same failure goes to the log and, as a fixed line, to standard output. The flush pushes that
// line out at once even when stdout is a buffered pipe.
void ReportEncodingFailure(const char* logText) {
    LogErrorQ(logText);
    std::fputs("Failed to encode SSO response\n", stdout);
    std::fflush(stdout);
}

// On failure `response` keeps what it held before, so a caller that wants it empty has to clear
// it.
bool EncodeInto(bool result, const Json::Value& body, std::vector<char>& response) {
    std::string text;
    if (!EncodeResponse(result, body, &text)) {
        return false;
    }
    response.assign(text.begin(), text.end());
    return true;
}

}  // namespace

// Filled by LookUpSession. For a "Handshake" only productName is set and `session` stays null, so
// code reached by a handshake tests the pointer before using it.
struct RequestManager::SessionLookup {
    std::shared_ptr<ConnectedClient> session;
    QString clientKey;
    QString productName;
    std::string message;  // why the lookup failed
};

// With no sender, ExecuteRequest cannot hand the request over, so `response` is final when this
// returns.
bool RequestManager::DispatchRequest(const std::vector<char>& request, bool waitForResult,
                                     std::vector<char>& response, bool peerVouched) {
    return Dispatch(request, waitForResult, response, nullptr, nullptr, peerVouched);
}

// The return value says who sends the answer, not whether the request succeeded: true means the
// caller sends `response` now, false means `sendLater` has taken over. The request's own result is
// dropped here because the envelope carries it in "Result".
bool RequestManager::DispatchRequestAsync(const std::vector<char>& request, bool waitForResult,
                                          std::vector<char>& response, ResponseSender sendLater,
                                          bool peerVouched) {
    bool answeredLater = false;
    Dispatch(request, waitForResult, response, &sendLater, &answeredLater, peerVouched);
    return !answeredLater;
}

bool RequestManager::Dispatch(const std::vector<char>& request, bool waitForResult,
                              std::vector<char>& response, const ResponseSender* sendLater,
                              bool* answeredLater, bool peerVouched) {
    // Cleared first so that the early returns below leave no bytes of a previous answer in a
    // reused buffer.
    response.clear();
    if (!Quorvane::WebServices::WebServicesManager::IsInitialized()) {
        return false;
    }
    // Comes before ClearIdleStartTime, so a request turned back at the gate does not touch the
    // idle time.
    if (!PassFreezeGate()) {
        return false;
    }
    ClearIdleStartTime();

    const std::string message(request.begin(), request.end());
    std::string sessionId;
    std::string name;
    Json::Value body;
    std::string error;
    // The local shared pointer keeps the cryptor alive while DecodeRequest works with the raw one.
    std::shared_ptr<Quorvane::WebServices::IRsaCryptor> cryptor = GetProcessCryptor();
    // DecodeRequest stores the name as soon as it has read it, so the log line below can name a
    // request that failed a later check, such as the timestamp.
    if (!DecodeRequest(message, &sessionId, &name, &body, &error, cryptor.get(), logger.get(), peerVouched)) {
        LogErrorQ([&] {
            return QString("Failed to decode request %1: %2 Request:\n%3")
                .arg(QString::fromStdString(name), QString::fromStdString(error),
                     QString::fromStdString(Quorvane::Log::TruncateForLog(Quorvane::Log::MaskForLog(message, false))));
        });
        // An undecodable message gets no error envelope: `response` stays empty, unlike the failed
        // session lookup below.
        return false;
    }

    SessionLookup lookup;
    if (!LookUpSession(name, sessionId, body, &lookup)) {
        LogErrorQ([&] {
            return QString("Invalid request %1 received: %2")
                .arg(QString::fromStdString(name), QString::fromStdString(lookup.message));
        });
        Json::Value errorBody(Json::objectValue);
        errorBody["ErrorMessage"] = lookup.message;
        if (!EncodeInto(false, errorBody, response)) {
            ReportEncodingFailure("Failed to encode SSO response");
        }
        // False here comes with a filled `response`, so callers cannot take false to mean that
        // there is nothing to send.
        return false;
    }

    Json::Value responseBody;
    // Must stay a named variable: a temporary would be destroyed at the end of its own statement,
    // before ExecuteRequest runs.
    const Quorvane::SSO::ScopedRequestOrigin origin(peerVouched);
    const bool result =
        ExecuteRequest(name, sessionId, lookup, body, waitForResult, responseBody, sendLater, answeredLater);
    // The answer now belongs to the completion callback, which calls FinishResponse itself.
    // Encoding here as well would produce a second answer for one request.
    if (answeredLater && *answeredLater) {
        return false;
    }
    return FinishResponse(name, lookup.session, result, responseBody, response);
}

// Shared by the direct path and the completion callback of a handed-over request, so it uses
// nothing but its arguments. A request that succeeded still returns false when its answer cannot
// be encoded.
bool RequestManager::FinishResponse(const std::string& name, const std::shared_ptr<ConnectedClient>& session,
                                    bool result, const Json::Value& responseBody,
                                    std::vector<char>& response) {
    if (!EncodeInto(result, responseBody, response)) {
        ReportEncodingFailure("Failed to encode response");
        response.clear();
        result = false;
    }
    // The session's description costs more than the lookup; it is built only to be logged.
    if (session) {
        LogInfoQ([&] {
            return QString("Request %1 finished from product %2")
                .arg(QString::fromStdString(name), session->DescribeQ());
        });
    }
    return result;
}

bool RequestManager::LookUpSession(const std::string& name, const std::string& sessionId,
                                   const Json::Value& body, SessionLookup* lookup) {
    // A handshake comes before any session exists, so it passes without a session id. The reader's
    // error state is not checked here, so an unreadable ProductName does not fail the lookup.
    if (name == "Handshake") {
        Quorvane::SSO::BodyReader reader(body, Quorvane::SSO::BodyReader::Mode::kLenient);
        lookup->productName = QString::fromStdString(reader.String("ProductName"));
        return true;
    }
    if (sessionId.empty()) {
        lookup->message = "No session id";
        return false;
    }
    {
        // The lock covers just the map access. The copied shared pointer keeps the session alive
        // afterwards, even if another thread removes it from the map, so NoteRequest and the
        // logging run without the lock.
        Quorvane::Sync::MutexLock lock(sessionsMutex);
        auto it = sessions.find(sessionId);
        if (it == sessions.end()) {
            lookup->message = "Unknown session id " + sessionId;
            return false;
        }
        if (!it->second) {
            lookup->message = "Internal error. Can't find object for the session id " + sessionId + ".";
            return false;
        }
        lookup->session = it->second;
    }
    lookup->session->NoteRequest();
    lookup->clientKey = QString::fromStdString(lookup->session->clientId);
    lookup->productName = QString::fromStdString(lookup->session->productName);
    LogInfoQ([&] {
        return QString("Request %1 received from product %2")
            .arg(QString::fromStdString(name), lookup->session->DescribeQ());
    });
    return true;
}

// Returns the request's result and fills `responseBody`. Once *answeredLater is true, both are
// meaningless, because the callback delivers the real ones.
bool RequestManager::ExecuteRequest(const std::string& name, const std::string& sessionId,
                                    SessionLookup& lookup, const Json::Value& body, bool waitForResult,
                                    Json::Value& responseBody, const ResponseSender* sendLater,
                                    bool* answeredLater) {
    // A missing body arrives as null and is allowed; a body such as [1, 2] is refused. Everything
    // called below can rely on getting null or an object.
    if (!body.isNull() && !body.isObject()) {
        LogErrorQ([&] {
            return QString("Request %1 from product %2 has a body that is not a JSON object")
                .arg(QString::fromStdString(name), DescribeProduct(sessionId, lookup.productName.toStdString()));
        });
        return false;
    }
    try {
        if (IsMainThreadRequest(name)) {
            auto* manager = Quorvane::WebServices::WebServicesManagerEx::GetInstanceEx();
            // Answered on this thread with an empty body, which saves the trip to the main thread.
            // A "Login" without a valid login, or a "Logout" while logged in, carries on below.
            if (name == "Login" && manager->IsLoginValid(lookup.clientKey)) {
                LogInfoQ("Ignoring login request. Already logged in.");
                return true;
            }
            if (name == "Logout" && !manager->IsLoggedIn(lookup.clientKey)) {
                LogInfoQ("Ignoring logout request. Not logged in.");
                return true;
            }
            bool result = false;
            // Empty for a handshake, which has no session to take it from.
            const std::string clientId = lookup.session ? lookup.session->clientId : std::string();
            // Both conditions are needed: a synchronous caller has no sender, and a request whose
            // result nobody waits for has no answer to send later. Those cases go to
            // HandleAsyncRequest below.
            if (sendLater && waitForResult) {
                // The product's answer is sent when the request ends; the thread goes back to
                // other products meanwhile.
                const ResponseSender sender = *sendLater;
                // Session and sender are captured by value because the callback can run after this
                // call has returned, when `lookup` and the function behind `sendLater` are gone.
                const std::shared_ptr<ConnectedClient> session = lookup.session;
                std::string refusal;
                *answeredLater = HandOverAsyncRequest(
                    name, sessionId, clientId, lookup.productName.toStdString(), body,
                    [this, name, session, sender](bool finishedResult, const Json::Value& finishedBody) {
                        // A buffer of its own, since the dispatcher's `response` may no longer
                        // exist when the request ends.
                        std::vector<char> response;
                        FinishResponse(name, session, finishedResult, finishedBody, response);
                        sender(std::move(response));
                    },
                    &refusal);
                // When the request was not taken over, *answeredLater is false and Dispatch
                // encodes this text with the result false as an ordinary answer.
                if (!refusal.empty()) {
                    responseBody["ErrorMessage"] = refusal;
                }
                return false;
            }
            HandleAsyncRequest(name, sessionId, clientId, lookup.productName.toStdString(), body,
                               waitForResult, result, responseBody);
            return result;
        }
        // These three names are handled by members of the manager and are tested before the table,
        // so a table entry of the same name would not be reached.
        if (name == "PingSSOServer") {
            return HandlePingSSOServer(responseBody);
        }
        if (name == "GetClientInfo") {
            return HandleGetClientInfo(responseBody);
        }
        if (name == "FreezeSSOServerProcess") {
            return HandleFreezeSSOServerProcess();
        }
        // A null executor means the table does not know the name; control then leaves the try
        // block and reaches the warning at the end.
        if (Quorvane::SSO::RequestExecutor executor = Quorvane::SSO::FindRequestExecutor(name)) {
            return executor(lookup.clientKey, body, responseBody);
        }
    } catch (const std::exception& e) {
        LogErrorQ([&] {
            return QString("Request %1 failed: %2").arg(QString::fromStdString(name), QString::fromStdString(e.what()));
        });
        // Drops whatever the executor had written before it threw, so the answer carries an empty
        // "Body" instead of half a result.
        responseBody = Json::Value();
        return false;
    }

    // An unknown name is still answered: the false below becomes an envelope with "Result" false
    // and an empty "Body".
    LogWarnQ([&] {
        const std::shared_ptr<ConnectedClient>& session = lookup.session;
        return QString("Unknown request '%1' received from product %2:%3:%4:%5")
            .arg(QString::fromStdString(name), lookup.clientKey,
                 session ? session->ExecutableBaseName() : QString(),
                 session ? QString::number(session->pid) : QString(),
                 QString::fromStdString(session ? session->sessionId : sessionId));
    });
    return false;
}
