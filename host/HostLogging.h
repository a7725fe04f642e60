// Log configuration of the host: a log4cplus properties file, or Info and above of every
// logger to standard error (standard output is kept for the ready line). Main thread, before
// the server is created.
#pragma once

#include <string>

// With an empty `configFile` the console default; otherwise the file, which must be readable.
// False with a one-line reason in `error`.
bool ConfigureHostLogging(const std::string& configFile, std::string& error);
