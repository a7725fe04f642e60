// Signing helpers of the simulated library.
#include "webservices/sim/SimSigning.h"

#include "webservices/sim/SimCrypto.h"

#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <algorithm>

namespace Quorvane {
namespace WebServices {
namespace Sim {

namespace {
// Builds OAuth 1.0a request signatures and runs a caller's signing callback. For a signature,
// SplitUrl yields the base URI and decoded query parameters, NormalizeParameters encodes and sorts
// the parameters, SignatureBaseString joins both with the method, and OAuth1Signature signs the
// result. Each stage expects the encoding state the one before it leaves, so encoding earlier or
// twice changes the signature. This constant bounds the callback's output in bytes.
constexpr int kSignatureCapacity = 1024;
}

// The signature is cleared first and filled only on success, so it is empty after any failure. It
// must not be the same string as the data, which would be wiped before signing.
bool CallSignData(SignDataCallbackFunc signData, const std::string& data, std::string& signature) {
    signature.clear();
    if (signData == nullptr)
        return false;
    std::string out(kSignatureCapacity, '\0');
    const int length =
        signData(data.data(), static_cast<int>(data.size()), &out[0], kSignatureCapacity, nullptr);
    // The callback's return value is the number of bytes written. Zero and negative values count
    // as failure, and a length above the capacity is refused because the buffer cannot hold that
    // many; exactly 1024 is accepted.
    if (length <= 0 || length > kSignatureCapacity)
        return false;
    out.resize(static_cast<size_t>(length));
    signature.swap(out);
    return true;
}

std::string HttpMethodName(int httpMethod) {
    switch (httpMethod) {
        case HttpPost:
            return "POST";
        case HttpPut:
            return "PUT";
        case HttpDelete:
            return "DELETE";
        case HttpHead:
            return "HEAD";
        case HttpPatch:
            return "PATCH";
        default:
            return "GET";
    }
}

// Both outputs are emptied first, so they stay empty when the URL is invalid, has no host or is
// neither http nor https.
bool SplitUrl(const std::wstring& url, bool strict, std::string& baseUri, std::vector<OAuthParam>& query) {
    baseUri.clear();
    query.clear();
    const QUrl u(QString::fromStdWString(url), strict ? QUrl::StrictMode : QUrl::TolerantMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) ||
        u.host().isEmpty())
        return false;
    QString base = scheme + QStringLiteral("://") + u.host(QUrl::FullyEncoded).toLower();
    const int port = u.port();
    if (port != -1 && !((scheme == QLatin1String("http") && port == 80) ||
                        (scheme == QLatin1String("https") && port == 443)))
        base += QLatin1Char(':') + QString::number(port);
    QString path = u.path(QUrl::FullyEncoded);
    if (path.isEmpty())
        path = QStringLiteral("/");
    baseUri = (base + path).toStdString();
    const QUrlQuery q(u);
    // Names and values are taken decoded because NormalizeParameters encodes them itself; encoded
    // input would be escaped twice.
    for (const auto& item : q.queryItems(QUrl::FullyDecoded))
        query.push_back({item.first.toUtf8().toStdString(), item.second.toUtf8().toStdString()});
    return true;
}

std::string NormalizeParameters(const std::vector<OAuthParam>& params) {
    std::vector<std::pair<std::string, std::string>> encoded;
    encoded.reserve(params.size());
    for (const OAuthParam& p : params)
        encoded.emplace_back(PercentEncode(p.name), PercentEncode(p.value));
    // Sorting must follow encoding, since escapes can change the byte order. Pairs compare by
    // name, then value, and duplicates stay: b=2, a=3, a=1 becomes "a=1&a=3&b=2".
    std::sort(encoded.begin(), encoded.end());
    std::string out;
    for (const auto& e : encoded) {
        if (!out.empty())
            out += '&';
        out += e.first + '=' + e.second;
    }
    return out;
}

std::string SignatureBaseString(const std::string& method, const std::string& baseUri,
                                const std::string& normalized) {
    // The normalized parameters are encoded as a whole here, a second time for their contents, so
    // that their own "=" and "&" cannot be confused with the two separators.
    return method + '&' + PercentEncode(baseUri) + '&' + PercentEncode(normalized);
}

std::string OAuth1Signature(const std::string& baseString, const std::string& consumerSecret,
                            const std::string& tokenSecret) {
    // The "&" is present even when the token secret is empty, as in a request made before any
    // token exists.
    const std::string key = PercentEncode(consumerSecret) + '&' + PercentEncode(tokenSecret);
    return Base64(HmacSha1(key, baseString));
}

}  // namespace Sim
}  // namespace WebServices
}  // namespace Quorvane
