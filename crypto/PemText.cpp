#include "crypto/PemText.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>

namespace Quorvane {
namespace Crypto {
namespace {

const char kBegin[] = "-----BEGIN ";
const char kEnd[] = "-----END ";
const char kDashes[] = "-----";

bool IsBase64Space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

bool IsBase64Alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Padded standard Base64: a multiple of four characters of the alphabet, of which at most the
// last two may be "=". Returns the number of "=".
bool IsStrictBase64(const std::string& text, size_t* padding) {
    if (text.empty() || text.size() % 4 != 0)
        return false;
    size_t end = text.size();
    *padding = 0;
    while (*padding < 2 && text[end - 1] == '=') {
        --end;
        ++*padding;
    }
    for (size_t i = 0; i < end; ++i) {
        if (!IsBase64Alphabet(text[i]))
            return false;
    }
    return true;
}

// Where the label of the first BEGIN line starts and ends in `pem`.
bool FindLabel(const std::string& pem, size_t* start, size_t* end) {
    const size_t begin = pem.find(kBegin);
    if (begin == std::string::npos)
        return false;
    *start = begin + std::strlen(kBegin);
    *end = pem.find(kDashes, *start);
    return *end != std::string::npos && pem.find_first_of("\r\n", *start) >= *end;
}

}  // namespace

bool PemLabel(const std::string& pem, std::string* label) {
    size_t start = 0;
    size_t end = 0;
    if (!FindLabel(pem, &start, &end))
        return false;
    label->assign(pem, start, end - start);
    return true;
}

bool PemToDer(const std::string& pem, std::string* der) {
    der->clear();
    size_t labelStart = 0;
    size_t labelEnd = 0;
    if (!FindLabel(pem, &labelStart, &labelEnd))
        return false;
    const size_t bodyStart = labelEnd + std::strlen(kDashes);
    const std::string footer = kEnd + pem.substr(labelStart, labelEnd - labelStart) + kDashes;
    const size_t bodyEnd = pem.find(footer, bodyStart);
    if (bodyEnd == std::string::npos)
        return false;

    // Reserved up front, so that neither buffer is ever reallocated and left behind unwiped.
    std::string body;
    body.reserve(bodyEnd - bodyStart);
    for (size_t i = bodyStart; i < bodyEnd; ++i) {
        if (!IsBase64Space(pem[i]))
            body.push_back(pem[i]);
    }
    size_t padding = 0;
    bool ok = IsStrictBase64(body, &padding);
    if (ok) {
        der->assign(body.size() / 4 * 3, '\0');
        const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(&(*der)[0]),
                                            reinterpret_cast<const unsigned char*>(body.data()),
                                            static_cast<int>(body.size()));
        // EVP_DecodeBlock counts the zero bytes the padding stands for.
        ok = decoded >= 0 && static_cast<size_t>(decoded) == der->size() && der->size() > padding;
        if (ok)
            der->resize(der->size() - padding);
    }
    OPENSSL_cleanse(&body[0], body.size());
    if (!ok && !der->empty()) {
        OPENSSL_cleanse(&(*der)[0], der->size());
        der->clear();
    }
    return ok;
}

}  // namespace Crypto
}  // namespace Quorvane
