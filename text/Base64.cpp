// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks) over Boost's
// Base64 iterators.
#include "text/TextHelpers.h"

#include <boost/archive/iterators/base64_from_binary.hpp>
#include <boost/archive/iterators/binary_from_base64.hpp>
#include <boost/archive/iterators/transform_width.hpp>

#include <algorithm>
#include <exception>

namespace Quorvane {
namespace Text {
namespace {

using EncodeIterator = boost::archive::iterators::base64_from_binary<
    boost::archive::iterators::transform_width<const char*, 6, 8>>;
using DecodeIterator =
    boost::archive::iterators::transform_width<boost::archive::iterators::binary_from_base64<const char*>, 8,
                                               6>;

bool IsAlphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Padded standard Base64: a multiple of four characters of the alphabet, of which at most the
// last two may be "=".
bool IsStrictBase64(const std::string& text) {
    if (text.size() % 4 != 0)
        return false;
    size_t end = text.size();
    size_t padding = 0;
    while (padding < 2 && end > 0 && text[end - 1] == '=') {
        --end;
        ++padding;
    }
    return std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(end), IsAlphabet);
}

}  // namespace

std::string Base64Encode(const unsigned char* bytes, size_t length) {
    if (bytes == nullptr || length == 0)
        return std::string();
    const char* begin = reinterpret_cast<const char*>(bytes);
    std::string out(EncodeIterator(begin), EncodeIterator(begin + length));
    out.append((3 - length % 3) % 3, '=');
    return out;
}

std::string Base64Encode(const std::string& bytes) {
    return Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string Base64Decode(const std::string& text, bool* ok) {
    if (ok != nullptr) {
        *ok = IsStrictBase64(text);
        if (!*ok)
            return std::string();
    }
    // Each "=" is read as "A" (zero bits) and one byte is dropped for it afterwards. Text whose
    // length is not a multiple of four (only accepted without `ok`) is completed the same way.
    std::string work = text;
    const size_t padding = static_cast<size_t>(std::count(work.begin(), work.end(), '='));
    std::replace(work.begin(), work.end(), '=', 'A');
    const size_t completion = (4 - work.size() % 4) % 4;
    work.append(completion, 'A');
    if (!std::all_of(work.begin(), work.end(), IsAlphabet)) {
        if (ok != nullptr)
            *ok = false;
        return std::string();
    }
    std::string out;
    try {
        out.assign(DecodeIterator(work.data()), DecodeIterator(work.data() + work.size()));
    } catch (const std::exception&) {
        if (ok != nullptr)
            *ok = false;
        return std::string();
    }
    const size_t drop = std::min(out.size(), padding + completion);
    out.resize(out.size() - drop);
    return out;
}

}  // namespace Text
}  // namespace Quorvane
