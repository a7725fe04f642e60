// An IHttpClient that answers from a script and records what it was asked, for tests of the
// protocol logic without a provider. Thread-safe (one mutex).
#pragma once

#include "webservices/oidc/IHttpClient.h"

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace QvOidcTest {

class ScriptedHttp : public Quorvane::Oidc::IHttpClient {
public:
    struct Answer {
        long status = 200;
        std::string body;
        bool failed = false;  // no answer: `error` instead
        Quorvane::Oidc::OidcError error;
    };

    void Add(long status, const std::string& body) {
        Answer a;
        a.status = status;
        a.body = body;
        Add(a);
    }
    void Add(const Answer& answer) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.push_back(answer);
    }
    void Fail(const Quorvane::Oidc::OidcError& error) {
        Answer a;
        a.failed = true;
        a.error = error;
        Add(a);
    }
    std::vector<Quorvane::Oidc::HttpRequest> Requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requests;
    }

    bool Send(const Quorvane::Oidc::HttpRequest& request, Quorvane::Oidc::HttpResponse& response,
              Quorvane::Oidc::OidcError& error) override {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        requests.back().cancel = nullptr;
        response = Quorvane::Oidc::HttpResponse();
        if (answers.empty()) {
            error = Quorvane::Oidc::OidcError::Make(Quorvane::Oidc::OidcErrorKind::kNetwork,
                                                    "no scripted answer");
            return false;
        }
        const Answer a = answers.front();
        answers.pop_front();
        if (a.failed) {
            error = a.error;
            return false;
        }
        response.status = a.status;
        response.body = a.body;
        response.contentType = "application/json";
        error = Quorvane::Oidc::OidcError();
        return true;
    }

private:
    std::mutex mutex;
    std::deque<Answer> answers;
    std::vector<Quorvane::Oidc::HttpRequest> requests;
};

}  // namespace QvOidcTest
