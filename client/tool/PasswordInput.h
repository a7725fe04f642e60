// Reading a password for the tool: from the terminal without echo when standard input is a
// terminal (the prompt goes to the terminal, not to standard output), else one line of
// standard input. Main thread only (it changes the terminal's mode while it reads).
#pragma once

#include <string>

namespace Quorvane {
namespace Client {

// False with a reason when nothing could be read (end of input before a line).
bool ReadPassword(const std::string& prompt, std::string* password, std::string* error);

}  // namespace Client
}  // namespace Quorvane
