/*
 * Runs one blocking HTTP exchange per Send on a curl handle of its own. Send checks the URL and
 * method, copies the shared options, sets up the handle, performs the transfer and sorts the
 * outcome into an HTTP answer or an OidcError. During the transfer libcurl calls back into OnWrite
 * and OnProgress, which share a Transfer on Send's stack: one collects the body up to the limit,
 * the other watches for cancellation. Buffers that libcurl holds by pointer have to live until
 * curl_easy_perform returns.
 */
#include "webservices/oidc/HttpClient.h"

#include "webservices/oidc/Cancellation.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace Quorvane {
namespace Oidc {

namespace {

// Hosts that never go through a proxy: the redirect listener and loopback issuers.
constexpr const char* kLoopbackNoProxy = "127.0.0.1,localhost,::1";

// curl_global_init is not thread-safe in every libcurl build, so clients constructed at the same
// time share this one call.
void GlobalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
    HttpResponse* response = nullptr;
    size_t limit = 0;
    bool tooLarge = false;
    const Cancellation* cancel = nullptr;
};

// Returning fewer bytes than were offered makes libcurl stop with a write error; `tooLarge` lets
// Send tell that apart from other failures. With a limit of 1048576 and 1048000 bytes held, a
// chunk of 576 still fits and one of 577 is dropped whole.
size_t OnWrite(char* data, size_t size, size_t count, void* user) {
    Transfer* transfer = static_cast<Transfer*>(user);
    const size_t bytes = size * count;
    if (transfer->response->body.size() + bytes > transfer->limit) {
        transfer->tooLarge = true;
        return 0;
    }
    transfer->response->body.append(data, bytes);
    return bytes;
}

// A nonzero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Send
// reports as kCancelled. libcurl also calls this while no data flows, about once a second, so a
// stalled call can be cancelled too.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const Transfer* transfer = static_cast<const Transfer*>(user);
    return transfer->cancel && transfer->cancel->IsCancelled() ? 1 : 0;
}

// CURLOPT_NOPROXY takes the place of the environment's list in libcurl, so that list is appended
// here to keep it in effect. The first variable that is not empty wins: no_proxy=intranet gives
// the loopback hosts followed by intranet.
std::string NoProxyList() {
    std::string list = kLoopbackNoProxy;
    for (const char* name : {"no_proxy", "NO_PROXY"}) {
        const char* value = std::getenv(name);
        if (value && *value) {
            list += ',';
            list += value;
            break;
        }
    }
    return list;
}

struct CurlDeleter {
    void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

HttpClient::HttpClient(const HttpOptions& options) : options(options) {
    GlobalInit();
}

HttpClient::~HttpClient() = default;

void HttpClient::SetProxy(const ProxySettings& proxy) {
    std::lock_guard<std::mutex> lock(mutex);
    options.proxy = proxy;
}

void HttpClient::SetTimeouts(long timeoutMs, long connectTimeoutMs) {
    std::lock_guard<std::mutex> lock(mutex);
    options.timeoutMs = timeoutMs;
    options.connectTimeoutMs = connectTimeoutMs;
}

HttpOptions HttpClient::Options() const {
    std::lock_guard<std::mutex> lock(mutex);
    return options;
}

bool HttpClient::Send(const HttpRequest& request, HttpResponse& response, OidcError& error) {
    response = HttpResponse();
    error = OidcError();
    const std::string where = request.what + " " + UrlForMessage(request.url);
    std::string urlError;
    if (!CheckEndpointUrl(request.url, request.what, urlError)) {
        error = OidcError::Make(OidcErrorKind::kConfig, urlError);
        return false;
    }
    if (request.method != "GET" && request.method != "POST") {
        error = OidcError::Make(OidcErrorKind::kConfig, where + ": unsupported method " + request.method);
        return false;
    }
    // Works on a copy, so `mutex` is free during the transfer and a SetProxy or SetTimeouts
    // meanwhile does not change this call.
    const HttpOptions settings = Options();

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        error = OidcError::Make(OidcErrorKind::kNetwork, where + ": cannot create an HTTP handle");
        return false;
    }
    CURL* h = curl.get();
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    Transfer transfer;
    transfer.response = &response;
    transfer.limit = settings.maxResponseBytes;
    transfer.cancel = request.cancel;

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect target would not have gone through CheckEndpointUrl, and following it could carry
    // the request's credentials there. A 3xx comes back as an ordinary answer.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, settings.timeoutMs);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, settings.connectTimeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.caFile.empty())
        curl_easy_setopt(h, CURLOPT_CAINFO, settings.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, settings.userAgent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    // Stops early when the server announces a length above the limit; OnWrite covers answers
    // without an announced length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(settings.maxResponseBytes));
    // Progress calls are off by default; without them OnProgress would not run and `cancel` would
    // have no effect on a running transfer.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);

    const std::string noProxy = NoProxyList();
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());
    if (!settings.proxy.host.empty()) {
        curl_easy_setopt(h, CURLOPT_PROXY, settings.proxy.host.c_str());
        if (settings.proxy.port > 0)
            curl_easy_setopt(h, CURLOPT_PROXYPORT, static_cast<long>(settings.proxy.port));
        if (!settings.proxy.user.empty()) {
            curl_easy_setopt(h, CURLOPT_PROXYUSERNAME, settings.proxy.user.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYPASSWORD, settings.proxy.password.c_str());
            curl_easy_setopt(h, CURLOPT_PROXYAUTH, CURLAUTH_ANY);
        }
    }

    curl_slist* headerList = curl_slist_append(nullptr, "Accept: application/json");
    std::string bearer;
    if (!request.bearerToken.empty()) {
        bearer = "Authorization: Bearer " + request.bearerToken;
        headerList = curl_slist_append(headerList, bearer.c_str());
    }
    std::unique_ptr<curl_slist, SlistDeleter> headers(headerList);
    if (!request.basicUser.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
        curl_easy_setopt(h, CURLOPT_USERNAME, request.basicUser.c_str());
        curl_easy_setopt(h, CURLOPT_PASSWORD, request.basicPassword.c_str());
    }
    std::string body;
    if (request.method == "POST") {
        body = FormEncode(request.form);
        // curl_slist_append returns the same head for a list that is not empty, so the pointer is
        // released first; otherwise reset would free the list it is about to keep.
        headers.reset(
            curl_slist_append(headers.release(), "Content-Type: application/x-www-form-urlencoded"));
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // libcurl keeps the pointer and does not copy the form, so `body` must stay unchanged
        // until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    const CURLcode code = curl_easy_perform(h);
    // The form and the Authorization header held secrets; do not leave them in freed memory.
    std::fill(body.begin(), body.end(), '\0');
    std::fill(bearer.begin(), bearer.end(), '\0');
    if (code != CURLE_OK) {
        // Part of a body may have arrived before the failure. `status` is still 0 here, because it
        // is read only after success.
        response.body.clear();
        std::string detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r'))
            detail.pop_back();
        OidcErrorKind kind = OidcErrorKind::kNetwork;
        if (code == CURLE_OPERATION_TIMEDOUT) {
            kind = OidcErrorKind::kTimeout;
            detail = "no answer within " + std::to_string(settings.timeoutMs) + " ms";
        } else if (code == CURLE_ABORTED_BY_CALLBACK) {
            kind = OidcErrorKind::kCancelled;
            detail = "cancelled";
        } else if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
            kind = OidcErrorKind::kProtocol;
            detail = "answer larger than " + std::to_string(settings.maxResponseBytes) + " bytes";
        }
        error = OidcError::Make(kind, where + ": " + detail);
        return false;
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    char* contentType = nullptr;
    // The string belongs to the curl handle, so it is copied before the handle is cleaned up on
    // return.
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType)
        response.contentType = contentType;
    return true;
}

}  // namespace Oidc
}  // namespace Quorvane
