// The requests the server accepts only with a valid signature over their payload. Both ends of
// the request protocol read this one table: the server to decide what it verifies, the client
// library to decide what it signs. Constant data; any thread.
#pragma once

#include <array>
#include <string>

namespace Quorvane {
namespace Protocol {

// Exact, case-sensitive request names.
extern const std::array<const char*, 12> kSignedRequestNames;

// True when `name` is one of kSignedRequestNames.
bool IsSignedRequestName(const std::string& name);

}  // namespace Protocol
}  // namespace Quorvane
