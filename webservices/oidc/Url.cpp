/*
 * Encodes, decodes, splits and checks URL texts. The query functions build on the percent
 * functions, so escapes are handled in one place and names and values are split at "&" and "="
 * before decoding. The endpoint check runs the URL splitter first and then applies its rules to
 * the pieces, using the shortened form of the URL where a message quotes it. Functions that can
 * fail report it by returning false, and what they leave in their output differs, so callers
 * should read the output only after true.
 */
#include "webservices/oidc/Url.h"

#include <cctype>

namespace Quorvane {
namespace Oidc {

namespace {

// Returns -1 for anything that is not a hex digit, which lets PercentDecode test both digits of an
// escape at once.
int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string Lower(std::string text) {
    // The cast matters: std::tolower is undefined for negative values, which a plain char above
    // 0x7F can be.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// Dotted-quad text whose first number is 127.
bool IsIpv4Loopback(const std::string& host) {
    int parts = 0;
    size_t i = 0;
    int first = -1;
    // The bound includes host.size() so that a trailing dot yields one last empty part and is
    // refused, as in "127.0.0.1.".
    while (i <= host.size()) {
        size_t end = host.find('.', i);
        if (end == std::string::npos)
            end = host.size();
        const std::string part = host.substr(i, end - i);
        // At most three digits also keeps `value` at 999 or less, so it cannot overflow.
        if (part.empty() || part.size() > 3)
            return false;
        int value = 0;
        for (char c : part) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
            value = value * 10 + (c - '0');
        }
        if (value > 255)
            return false;
        if (parts == 0)
            first = value;
        ++parts;
        i = end + 1;
    }
    // Short forms such as "127.1" have only two parts and do not count.
    return parts == 4 && first == 127;
}

}  // namespace

std::string PercentEncode(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    // The bytes are taken as unsigned so that the shift below gives an index from 0 to 15. "/" is
    // 0x2F, so it becomes "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Builds the text aside and swaps it in at the end, so `decoded` keeps its old value when an
// escape is bad.
bool PercentDecode(const std::string& text, std::string& decoded, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '%') {
            // Both digits must be inside the text: "%41" has size 3 and passes at i = 0, "%4" has
            // size 2 and fails.
            if (i + 2 >= text.size())
                return false;
            const int hi = HexValue(text[i + 1]);
            const int lo = HexValue(text[i + 2]);
            if (hi < 0 || lo < 0)
                return false;
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (c == '+' && plusIsSpace) {
            out += ' ';
        } else {
            out += c;
        }
    }
    decoded.swap(out);
    return true;
}

std::string FormEncode(const Parameters& parameters) {
    std::string out;
    for (const auto& p : parameters) {
        // Every pair adds at least "=", so the text is empty only before the first pair, even if
        // names and values are empty.
        if (!out.empty())
            out += '&';
        out += PercentEncode(p.first);
        out += '=';
        out += PercentEncode(p.second);
    }
    return out;
}

bool ParseQuery(const std::string& query, Parameters& parameters) {
    parameters.clear();
    size_t i = 0;
    // For "a=1&b=2" (size 7) the items end at 3 and 7, and i becomes 4 and then 8, which ends the
    // loop. Empty items, as in "a=1&&b=2", are skipped.
    while (i <= query.size()) {
        size_t end = query.find('&', i);
        if (end == std::string::npos)
            end = query.size();
        const std::string item = query.substr(i, end - i);
        if (!item.empty()) {
            const size_t eq = item.find('=');
            std::string name;
            std::string value;
            // Splitting comes before decoding, so an encoded "&" or "=" stays part of its name or
            // value. An item without "=" becomes a name with an empty value.
            if (!PercentDecode(item.substr(0, eq), name, true))
                return false;
            if (eq != std::string::npos && !PercentDecode(item.substr(eq + 1), value, true))
                return false;
            parameters.emplace_back(std::move(name), std::move(value));
        }
        i = end + 1;
    }
    return true;
}

// The pointer leads into `parameters` and is valid only while that list lives and is not changed.
const std::string* FindParameter(const Parameters& parameters, const std::string& name) {
    for (const auto& p : parameters) {
        if (p.first == name)
            return &p.second;
    }
    return nullptr;
}

bool ParseUrl(const std::string& url, UrlParts& parts) {
    parts = UrlParts();
    const size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string::npos)
        return false;
    parts.scheme = Lower(url.substr(0, schemeEnd));
    if (parts.scheme != "https" && parts.scheme != "http")
        return false;
    // Spaces, control characters and bytes outside ASCII are refused for the whole URL, so the
    // pieces cut out below contain none.
    for (unsigned char c : url) {
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    size_t pos = schemeEnd + 3;
    const size_t authorityEnd = url.find_first_of("/?#", pos);
    std::string authority =
        url.substr(pos, authorityEnd == std::string::npos ? std::string::npos : authorityEnd - pos);
    // The last "@" is the divider, so an earlier one belongs to the user info and not to the host.
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        parts.hasUserInfo = true;
        authority = authority.substr(at + 1);
    }
    std::string portText;
    // An IPv6 host contains colons itself, so the port is looked for only after the bracket:
    // "[::1]:8080" gives host "::1" and port text "8080".
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        parts.host = Lower(authority.substr(1, close - 1));
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return false;
            portText = rest.substr(1);
        }
    } else {
        const size_t colon = authority.find(':');
        parts.host = Lower(authority.substr(0, colon));
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    if (parts.host.empty())
        return false;
    parts.port = parts.scheme == "https" ? 443 : 80;
    // A colon with nothing after it keeps the scheme's default port.
    if (!portText.empty()) {
        // Five digits make at most 99999, so the sum below cannot overflow before the range check.
        if (portText.size() > 5)
            return false;
        int port = 0;
        for (char c : portText) {
            if (!std::isdigit(static_cast<unsigned char>(c)))
                return false;
            port = port * 10 + (c - '0');
        }
        if (port < 1 || port > 65535)
            return false;
        parts.port = port;
    }
    if (authorityEnd == std::string::npos) {
        parts.path = "/";
        return true;
    }
    std::string rest = url.substr(authorityEnd);
    // The fragment is cut off before the query is looked for, because a "?" after "#" belongs to
    // the fragment: "/a#b?c" has no query.
    const size_t hash = rest.find('#');
    if (hash != std::string::npos) {
        parts.fragment = rest.substr(hash + 1);
        rest.erase(hash);
    }
    const size_t question = rest.find('?');
    if (question != std::string::npos) {
        parts.query = rest.substr(question + 1);
        rest.erase(question);
    }
    parts.path = rest.empty() ? "/" : rest;
    return true;
}

// Compares text and resolves no names. An IPv6 host must come without brackets, as ParseUrl
// delivers it.
bool IsLoopbackHost(const std::string& host) {
    const std::string h = Lower(host);
    return h == "localhost" || h == "::1" || IsIpv4Loopback(h);
}

bool CheckEndpointUrl(const std::string& url, const std::string& what, std::string& error) {
    UrlParts parts;
    if (!ParseUrl(url, parts)) {
        error = what + " \"" + UrlForMessage(url) + "\" is not an absolute http(s) URL";
        return false;
    }
    // This message leaves the URL out altogether, unlike the other two.
    if (parts.hasUserInfo) {
        error = what + " must not carry a user name or password in its URL";
        return false;
    }
    if (parts.scheme == "http" && !IsLoopbackHost(parts.host)) {
        error = what + " " + UrlForMessage(url) + " must use https (http only for a loopback host)";
        return false;
    }
    return true;
}

std::string UrlForMessage(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    // User info may hold a password.
    const size_t schemeEnd = out.find("://");
    if (schemeEnd != std::string::npos) {
        const size_t authorityEnd = out.find('/', schemeEnd + 3);
        const size_t at =
            out.rfind('@', authorityEnd == std::string::npos ? std::string::npos : authorityEnd);
        if (at != std::string::npos && at > schemeEnd)
            out.erase(schemeEnd + 3, at + 1 - (schemeEnd + 3));
    }
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            c = '?';
    }
    if (out.size() > 300)
        out = out.substr(0, 300) + "...";
    return out;
}

std::string AppendQuery(const std::string& url, const Parameters& parameters) {
    if (parameters.empty())
        return url;
    const char separator = url.find('?') == std::string::npos ? '?' : '&';
    const bool trailing = !url.empty() && (url.back() == '?' || url.back() == '&');
    return url + (trailing ? std::string() : std::string(1, separator)) + FormEncode(parameters);
}

}  // namespace Oidc
}  // namespace Quorvane
