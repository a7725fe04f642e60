// The OpenID Connect backend: the sign-in "dialog" (the system browser with a loopback
// redirect listener, or the device flow when no browser can be started), and the two-step
// sign-in and sign-out.
#include "webservices/oidc/OidcBackend.h"

#include "webservices/common/Log.h"
#include "webservices/common/Text.h"
#include "webservices/oidc/OidcBackendBrowser.h"

#include <QString>

#include <utility>

namespace Quorvane {
namespace WebServices {

using Common::CopyToBuffer;
using Common::Utf8;
using Common::Wide;
using Common::LogInfo;
using Common::LogWarn;
using Common::WideFromUtf8;

namespace {

// The redirect the two-step sign-in registers: the product's browser shows its address, from
// which the person copies it back; nothing listens there.
constexpr const char* kPastedRedirectUri = "http://127.0.0.1/callback";
// Names of the cookies that carry a pasted redirect to CompleteLogin.
constexpr const wchar_t* kRedirectCookie = L"redirect_url";
constexpr const wchar_t* kCodeCookie = L"code";
constexpr const wchar_t* kStateCookie = L"state";
// The domain key of a "Login" that wants the device flow rather than a browser.
constexpr const wchar_t* kDeviceFlowDomainKey = L"device";
// A sign-in page asked for again opens at most this often: products that ask in a loop do
// not flood the desktop with tabs.
constexpr std::chrono::seconds kBrowserAgainInterval{3};

// An "iss" in an authorization response must name the provider, and a provider that promised
// to name itself must have done so (RFC 9207).
bool IssuerMatches(const Oidc::ProviderMetadata* md, const std::string& issuer) {
    if (md == nullptr)
        return issuer.empty();
    if (issuer.empty())
        return !md->authorizationResponseIssParameterSupported;
    return issuer == md->issuer;
}

}  // namespace

// The order matters: cancelling the listener wakes the sign-in thread, which then looks at
// f.cancel to tell a closed dialog from a failed sign-in. The other way round, it could wake too
// early and report an error.
void OidcBackend::CancelFlow(Flow& f) {
    f.cancel.Cancel();
    f.listener.Cancel();
}

void OidcBackend::ReapFlowsLocked() {
    for (auto it = pastFlows.begin(); it != pastFlows.end();) {
        if ((*it)->finished.load() && !(*it)->againRunning.load()) {
            JoinFlow(**it);  // both threads have ended
            it = pastFlows.erase(it);
        } else {
            ++it;
        }
    }
}

// ---------------------------------------------------------------- the sign-in dialog

bool OidcBackend::LoginModeless(uint64_t /*parentWindow*/, const char* clientKey,
                                const wchar_t* domainKey, LoginFinishedCallback loginFinished,
                                const wchar_t* /*userName*/, const wchar_t* password, bool /*acceptTOS*/,
                                bool showDialogDuringAutoLogin) {
    Common::CheckMainThread("WebServicesUIPrivate::LoginModeless");
    if (!initialized.load())
        return false;
    const std::string key = clientKey == nullptr ? std::string() : std::string(clientKey);
    if (password != nullptr && password[0] != L'\0') {
        // A provider checks passwords on its own pages only.
        Unsupported("Signing in with a user name and password");
        if (!showDialogDuringAutoLogin) {
            const std::wstring reason =
                L"Signing in with a user name and password is not supported by the OpenID Connect backend";
            return Common::PostToMainThread([loginFinished, reason] {
                if (loginFinished)
                    loginFinished(false, reason);
            });
        }
    }
    {
        std::lock_guard<std::mutex> guard(mutex);
        ReapFlowsLocked();
        if (!flow) {
            auto started = std::make_shared<Flow>();
            started->id = nextFlowId++;
            started->callback = std::move(loginFinished);
            started->clientKey = key;
            // The provider has no login domains; the domain key "device" asks for the device flow.
            started->deviceOnly = domainKey != nullptr && std::wstring(domainKey) == kDeviceFlowDomainKey;
            flow = started;
            started->thread = std::thread([this, started] { RunBrowserSignIn(started); });
            return true;
        }
        // The open sign-in is taken over; its earlier callback is dropped. The person may have
        // closed its page, so it is shown again.
        flow->callback = std::move(loginFinished);
        flow->clientKey = key;
        ShowSignInPageAgainLocked(*flow);
    }
    return true;
}

bool OidcBackend::ActivateLoginDialog() {
    Common::CheckMainThread("WebServicesUIPrivate::ActivateLoginDialog");
    std::string prompt;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (!flow)
            return false;
        prompt = flow->prompt;
        ShowSignInPageAgainLocked(*flow);
    }
    if (!prompt.empty())
        LogWarn("Sign in at " + prompt);
    return true;
}

void OidcBackend::ShowSignInPageAgainLocked(Flow& f) {
    // Only a browser sign-in whose browser started has a page to show again; the device flow's
    // instruction is in the log and the product's prompt.
    if (f.signInUrl.empty() || f.browserFailed.load() || f.againRunning.load())
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - f.lastLaunch < kBrowserAgainInterval)
        return;
    f.lastLaunch = now;
    if (f.again.joinable())
        f.again.join();  // it has finished
    f.againRunning = true;
    // The same sign-in (state, PKCE) goes on: the page shown again sends its redirect to the
    // listener that waits. A browser started here is not watched: one that fails leaves the
    // sign-in as it was. The flow outlives the thread: it is joined before the flow goes.
    const std::string url = f.signInUrl;
    f.again = std::thread([this, url, &f] {
        BrowserProcess browser;
        std::string reason;
        if (ShowSignInPage(config.browserCommand, url, browser, reason) == SignInPageShown::kFailed)
            LogWarn("The sign-in page could not be shown again: " + reason);
        f.againRunning = false;
    });
}

void OidcBackend::JoinFlow(Flow& f) {
    if (f.thread.joinable())
        f.thread.join();
    if (f.again.joinable())
        f.again.join();
}

// Visible means that a sign-in is open, from LoginModeless until FinishFlow or CloseLoginDialog,
// whatever the browser shows.
bool OidcBackend::IsLoginDialogVisible() {
    std::lock_guard<std::mutex> guard(mutex);
    return flow != nullptr;
}

void OidcBackend::CloseLoginDialog() {
    Common::CheckMainThread("WebServicesUIPrivate::CloseLoginDialog");
    std::lock_guard<std::mutex> guard(mutex);
    if (!flow)
        return;
    // Its thread ends soon; it is joined later, never here on the main thread.
    CancelFlow(*flow);
    // Closing produces no callback. With `flow` reset below, a late FinishFlow of this thread
    // finds another flow or none and returns. A result that FinishFlow has already stored is still
    // delivered.
    flow->callback = nullptr;
    pastFlows.push_back(flow);
    flow.reset();
}

void OidcBackend::FinishFlow(const std::shared_ptr<Flow>& f, bool success, const std::string& error) {
    // Before anyone hears of the end: a product's next "Login" may take the pinned port at once.
    f->listener.Stop();
    if (!success && !f->cancel.IsCancelled())
        LogWarn("The sign-in failed: " + error);
    uint64_t id = 0;
    {
        std::lock_guard<std::mutex> guard(mutex);
        if (flow != f)
            return;  // closed or taken over meanwhile
        pastFlows.push_back(f);
        flow.reset();
        if (!f->callback)
            return;
        id = f->id;
        // The callback is kept here and called (and destroyed) on the main thread: what it
        // holds belongs to that thread.
        finishedSignIns[id] = {std::move(f->callback), success,
                               success ? std::wstring() : WideFromUtf8(error)};
    }
    Common::PostToMainThread([this, id] {
        FinishedSignIn finished;
        {
            std::lock_guard<std::mutex> guard(mutex);
            auto it = finishedSignIns.find(id);
            if (it == finishedSignIns.end())
                return;
            finished = std::move(it->second);
            finishedSignIns.erase(it);
        }
        finished.callback(finished.success, finished.message);
    });
}

void OidcBackend::RunBrowserSignIn(std::shared_ptr<Flow> f) {
    struct Finished {
        Flow& f;
        ~Finished() { f.finished = true; }
    } finished{*f};

    std::string reason;
    // The listener first: a pinned port that another program holds fails the sign-in at once,
    // before anything goes to the provider. However the sign-in ends, the port is free when
    // this thread is done (Wait closes it, and so does this for the ways out before Wait).
    struct StopListening {
        Oidc::RedirectListener& listener;
        ~StopListening() { listener.Stop(); }
    } stopListening{f->listener};
    if (!f->deviceOnly) {
        f->listener.SetLog([](int level, const std::string& text) {
            Common::Logger().Log(WideFromUtf8(text).c_str(), level);
        });
        if (!f->listener.Start(config.redirect, reason))
            return FinishFlow(f, false, reason);
    }
    Oidc::OidcError error = client->Discover();
    if (!error.Ok())
        return FinishFlow(f, false, error.message);
    if (f->deviceOnly) {
        if (!RunDeviceSignIn(f, reason) && !f->cancel.IsCancelled())
            FinishFlow(f, false, reason);
        return;
    }
    Oidc::AuthorizationRequest request;
    error = client->BeginAuthorization(f->listener.RedirectUri(), request);
    if (!error.Ok())
        return FinishFlow(f, false, error.message);
    {
        std::lock_guard<std::mutex> guard(mutex);
        f->prompt = request.url;
        f->signInUrl = request.url;
        f->lastLaunch = std::chrono::steady_clock::now();
    }
    // Warn, so that a person following the service's log sees where to sign in.
    LogWarn("Sign in at " + request.url);

    BrowserProcess browser;
    Oidc::Cancellation watchEnd;
    std::thread watcher;
    const SignInPageShown shown = ShowSignInPage(config.browserCommand, request.url, browser, reason);
    if (shown == SignInPageShown::kDesktop) {
        // Shown by the desktop: only the redirect (or the time limit) ends the wait.
    } else if (shown == SignInPageShown::kProcess) {
        watcher = std::thread([&] {
            int status = 0;
            if (browser.WaitForExit(watchEnd, status) && status != 0) {
                reason = "the browser command ended with status " + std::to_string(status);
                f->browserFailed = true;
                f->listener.Cancel();
            }
        });
    } else {
        f->browserFailed = true;
        f->listener.Cancel();
    }
    Oidc::RedirectExpectations expected;
    expected.state = request.state;
    expected.path = config.redirect.path;
    if (const std::shared_ptr<const Oidc::ProviderMetadata> md = client->Metadata()) {
        expected.issuer = md->issuer;
        expected.issuerRequired = md->authorizationResponseIssParameterSupported;
    }
    const Oidc::RedirectResult result = f->listener.Wait(expected, options.signInTimeoutMs);
    watchEnd.Cancel();
    if (watcher.joinable())
        watcher.join();

    if (f->cancel.IsCancelled())
        return;
    switch (result.outcome) {
        case Oidc::RedirectResult::Outcome::kCode: {
            Oidc::TokenResponse tokens;
            error = client->ExchangeCode(request, result.code, tokens);
            if (f->cancel.IsCancelled())
                return;
            if (!error.Ok())
                return FinishFlow(f, false, error.message);
            const bool ok = CompleteSignIn(tokens, reason);
            return FinishFlow(f, ok, reason);
        }
        case Oidc::RedirectResult::Outcome::kCancelled:
            if (f->browserFailed.load()) {
                LogWarn("No browser could show the sign-in (" + reason + "); trying the device flow");
                if (RunDeviceSignIn(f, reason) || f->cancel.IsCancelled())
                    return;
                return FinishFlow(f, false, reason);
            }
            return FinishFlow(f, false, result.message);
        default:
            return FinishFlow(f, false, result.message);
    }
}

bool OidcBackend::RunDeviceSignIn(const std::shared_ptr<Flow>& f, std::string& error) {
    const std::shared_ptr<const Oidc::ProviderMetadata> md = client->Metadata();
    if (!md || !md->SupportsDeviceFlow()) {
        error = f->deviceOnly ? "the provider offers no device flow"
                              : "no browser could be started and the provider offers no device flow";
        return false;
    }
    Oidc::DeviceAuthorization device;
    Oidc::OidcError result = client->StartDeviceAuthorization(device);
    if (!result.Ok()) {
        error = result.message;
        return false;
    }
    const std::string prompt = "Go to " + device.verificationUri + " and enter the code " + device.userCode;
    {
        std::lock_guard<std::mutex> guard(mutex);
        f->prompt = prompt;
        f->verificationUri = device.verificationUri;
        f->userCode = device.userCode;
    }
    LogWarn(prompt);
    Oidc::TokenResponse tokens;
    result = client->PollDeviceToken(device, &f->cancel, tokens);
    if (f->cancel.IsCancelled())
        return true;
    if (!result.Ok()) {
        error = result.message;
        return false;
    }
    const bool ok = CompleteSignIn(tokens, error);
    FinishFlow(f, ok, error);
    return true;
}

// ---------------------------------------------------------------- two steps

bool OidcBackend::InitiateLogin(const QString& clientKey, const wchar_t* /*domainKey*/, wchar_t* urlBuffer,
                                int urlBufferSize, int* loginErrorEx, int* httpCode) {
    int errorEx = LoginErrorNone;
    int http = 0;
    bool ok = false;
    const std::wstring key = Wide(clientKey);
    bool known = false;
    {
        std::lock_guard<std::mutex> guard(mutex);
        known = FindClientLocked(key) != nullptr;
    }
    Oidc::AuthorizationRequest request;
    if (!initialized.load()) {
        errorEx = LoginErrorNotInitialized;
    } else if (!known) {
        errorEx = LoginErrorUnknownClient;
    } else {
        const Oidc::OidcError error = client->BeginAuthorization(
            config.redirect.uri.empty() ? std::string(kPastedRedirectUri) : config.redirect.uri, request);
        http = static_cast<int>(error.httpStatus);
        if (!error.Ok()) {
            const bool network =
                error.kind == Oidc::OidcErrorKind::kNetwork || error.kind == Oidc::OidcErrorKind::kTimeout;
            errorEx = network ? LoginErrorNetwork : LoginErrorServer;
            LogWarn("The two-step sign-in could not begin: " + error.message);
        } else if (request.url.size() >= static_cast<size_t>(urlBufferSize > 0 ? urlBufferSize : 0)) {
            // A cut URL is of no use to the caller.
            errorEx = LoginErrorServer;
        } else {
            ok = true;
        }
    }
    if (ok) {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(key);
        if (c == nullptr) {
            ok = false;
            errorEx = LoginErrorUnknownClient;
        } else {
            c->twoStepPending = true;
            c->twoStep = request;
        }
    }
    CopyToBuffer(ok ? WideFromUtf8(request.url) : std::wstring(), urlBuffer, urlBufferSize);
    if (loginErrorEx != nullptr)
        *loginErrorEx = errorEx;
    if (httpCode != nullptr)
        *httpCode = http;
    return ok;
}

bool OidcBackend::CompleteLogin(const QString& clientKey, const NetworkCookieJar& cookies) {
    std::string pasted;
    std::string code;
    std::string state;
    for (const NetworkCookie& cookie : cookies.GetCookies()) {
        if (cookie.name == kRedirectCookie)
            pasted = Utf8(cookie.value);
        else if (cookie.name == kCodeCookie)
            code = Utf8(cookie.value);
        else if (cookie.name == kStateCookie)
            state = Utf8(cookie.value);
    }
    Oidc::RedirectParameters redirect;
    if (!pasted.empty()) {
        if (!Oidc::OidcClient::ParseRedirect(pasted, redirect)) {
            LogWarn("The pasted sign-in redirect carries no code");
            return false;
        }
    } else {
        redirect.code = code;
        redirect.state = state;
    }
    Oidc::AuthorizationRequest request;
    {
        std::lock_guard<std::mutex> guard(mutex);
        Client* c = FindClientLocked(Wide(clientKey));
        if (c == nullptr || !c->twoStepPending) {
            LogWarn("CompleteLogin without a two-step sign-in in progress");
            return false;
        }
        request = c->twoStep;
        // One attempt per flow: a code is used once.
        c->twoStepPending = false;
        c->twoStep = Oidc::AuthorizationRequest();
    }
    if (!redirect.error.empty()) {
        LogWarn("The provider refused the sign-in: " + redirect.error +
                (redirect.errorDescription.empty() ? std::string() : " (" + redirect.errorDescription + ")"));
        return false;
    }
    if (redirect.state != request.state) {
        LogWarn("The sign-in redirect carried a state that does not belong to this sign-in");
        return false;
    }
    if (!IssuerMatches(client->Metadata().get(), redirect.issuer)) {
        LogWarn("The sign-in redirect does not come from the provider of this sign-in");
        return false;
    }
    if (redirect.code.empty()) {
        LogWarn("The sign-in redirect carries no code");
        return false;
    }
    Oidc::TokenResponse tokens;
    const Oidc::OidcError error = client->ExchangeCode(request, redirect.code, tokens);
    if (!error.Ok()) {
        LogWarn("The two-step sign-in failed: " + error.message);
        return false;
    }
    std::string reason;
    if (!CompleteSignIn(tokens, reason)) {
        LogWarn("The two-step sign-in failed: " + reason);
        return false;
    }
    return true;
}

bool OidcBackend::CompleteLogin(const QString& /*clientKey*/) {
    // The redirect reaches this backend only through the jar (the pasted redirect URL).
    Unsupported("CompleteLogin without the redirect in its login cookies");
    return false;
}

bool OidcBackend::InitiateLogout(const QString& /*clientKey*/, wchar_t* urlBuffer, int urlBufferSize,
                                 NetworkCookieJar& /*cookies*/, SignDataCallbackFunc signData) {
    if (!SignedByCaller(signData, "end-session-url"))
        return false;
    {
        // The lock covers this check alone; Discover below may wait for the network.
        std::lock_guard<std::mutex> guard(mutex);
        if (!signIn.active)
            return false;
    }
    if (!client->Discover().Ok())
        return false;
    const std::string url = client->EndSessionUrl(grants->Snapshot().idToken);
    if (url.empty()) {
        Unsupported("InitiateLogout with a provider without an end-session endpoint");
        return false;
    }
    const std::wstring wide = WideFromUtf8(url);
    CopyToBuffer(wide, urlBuffer, urlBufferSize);
    // A buffer of n characters holds n - 1 and the terminator, so a longer URL was cut and the
    // result is false.
    return wide.size() < static_cast<size_t>(urlBufferSize > 0 ? urlBufferSize : 0);
}

bool OidcBackend::CompleteLogout(const QString& /*clientKey*/) {
    // Takes nothing from InitiateLogout, so it can also run when the provider has no end-session
    // endpoint.
    return SignOut(true);
}

}  // namespace WebServices
}  // namespace Quorvane
