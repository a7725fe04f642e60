// A small blocking HTTP client for tests that talk to servers on 127.0.0.1 (the local OpenID
// Connect provider, a redirect listener): one HTTP/1.0 request per connection, the answer read
// to the end within a time limit. Plain http:// to loopback only; no redirects are followed.
//
// Threads: the functions keep no state and may be called from any thread.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace QvTest {

struct HttpResponse {
    int status = 0;                              // 0 when no answer came (see error)
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // why there is no answer: connection refused, time-out, bad URL...
};

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// `url` is http://127.0.0.1:PORT/path?query (or localhost). `headers` are extra header lines.
HttpResponse HttpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                         const HttpFields& headers = {}, int timeoutMs = 15000);
HttpResponse HttpGet(const std::string& url, const HttpFields& headers = {}, int timeoutMs = 15000);
// POST of application/x-www-form-urlencoded `fields`.
HttpResponse HttpPostForm(const std::string& url, const HttpFields& fields, const HttpFields& headers = {},
                          int timeoutMs = 15000);

// Percent-encoding of a URL query or form value, and a whole form body.
std::string UrlEncode(const std::string& value);
std::string FormBody(const HttpFields& fields);
// The value of query parameter `name` in `url` (decoded); empty when absent.
std::string QueryParameter(const std::string& url, const std::string& name);

}  // namespace QvTest
