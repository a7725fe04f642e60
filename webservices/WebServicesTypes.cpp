// The function that frees memory the web-services libraries hand to their callers.
#include "webservices/WebServicesTypes.h"

#include <cstdlib>

namespace Quorvane {
namespace WebServices {

void FreeWebServicesMemory(void* memory) {
    std::free(memory);
}

}  // namespace WebServices
}  // namespace Quorvane
