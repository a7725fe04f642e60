// One way of showing a web page to the person at the desktop, tried before the backend starts a
// browser program of its own: the desktop portal, or a browser started by the user's service
// manager. Small enough that a test implements it in a few lines.
// Threads: an opener is used by one thread at a time (the sign-in's); Open blocks for at most
// the limit its implementation names.
#pragma once

#include <string>

namespace Quorvane {
namespace WebServices {

class IUrlOpener {
public:
    virtual ~IUrlOpener() = default;
    // What this opener is, for log lines ("the desktop portal").
    virtual std::string Name() const = 0;
    // Shows `url`. False with one line in `error` saying why, within the opener's time limit.
    virtual bool Open(const std::string& url, std::string& error) = 0;
};

}  // namespace WebServices
}  // namespace Quorvane
