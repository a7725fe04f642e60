// PEM texts of key files: the label of the block and its DER bytes. The decoding keeps no
// copy of the Base64 body or of the bytes behind (private keys pass through here), so the
// caller only has to wipe the DER it receives. Pure functions, safe from any thread.
#pragma once

#include <string>

namespace Quorvane {
namespace Crypto {

// The label of the first "-----BEGIN <label>-----" line ("RSA PRIVATE KEY"); false when the
// text holds no such line.
bool PemLabel(const std::string& pem, std::string* label);

// The DER bytes of a PEM text: "-----BEGIN <label>-----", padded standard Base64 with or
// without line breaks, "-----END <label>-----". Text around the block is ignored. False (and
// `der` empty) when the block is incomplete, its body is not Base64 or decodes to nothing.
bool PemToDer(const std::string& pem, std::string* der);

}  // namespace Crypto
}  // namespace Quorvane
