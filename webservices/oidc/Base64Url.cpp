/*
 * Converts between bytes and unpadded base64url text. Encoding turns each three bytes into four
 * characters and a rest of one or two bytes into two or three. Decoding reverses this through a
 * small bit buffer and accepts just the one spelling that the encoder produces.
 */
#include "webservices/oidc/Base64Url.h"

namespace Quorvane {
namespace Oidc {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverse of kAlphabet; -1 marks a character outside it, '=' and whitespace included.
int Sextet(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '-')
        return 62;
    if (c == '_')
        return 63;
    return -1;
}

}  // namespace

std::string Base64UrlEncode(const unsigned char* bytes, size_t length) {
    std::string out;
    out.reserve((length + 2) / 3 * 4);
    size_t i = 0;
    // Written as i + 2 < length because length - 2 would wrap for inputs shorter than two bytes.
    for (; i + 2 < length; i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // A single byte 65 gives the sextets 16 and 16, so "QQ"; the low four bits of the second are
    // zero padding.
    if (length - i == 1) {
        const unsigned v = bytes[i] << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (length - i == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::string Base64UrlEncode(const std::string& bytes) {
    return Base64UrlEncode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool Base64UrlDecode(const std::string& text, std::string& bytes) {
    bytes.clear();
    // One character left over holds six bits, too few for a byte.
    if (text.size() % 4 == 1)
        return false;
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    unsigned buffer = 0;
    int bits = 0;
    for (unsigned char c : text) {
        const int v = Sextet(c);
        if (v < 0)
            return false;
        // Old bits shift out at the top harmlessly, since at most the low 12 are still needed.
        // "QQ" gives 1040: shifted right by 4 that is 65, with zero bits left over. "QR" leaves a
        // 1 and is refused.
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((buffer >> bits) & 0xFF);
        }
    }
    // The bits left over must be zero, or the text is not the canonical encoding of any bytes.
    if (bits > 0 && (buffer & ((1u << bits) - 1)) != 0)
        return false;
    // Filled only on success; the early returns leave `bytes` as cleared above.
    bytes.swap(out);
    return true;
}

}  // namespace Oidc
}  // namespace Quorvane
