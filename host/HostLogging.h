// Log configuration of the host. By default every logger's records of Info and above go to a
// rolling log file (the per-user state folder's qvsso/qvsso-server.log, or the file given), and
// those of Warn and above also to standard error; standard output is kept for the ready line.
// A log4cplus properties file replaces all of that.
//
// Threads: ConfigureHostLogging on the main thread before the server is created;
// FlushHostLog from any thread.
#pragma once

#include <string>

// With a `configFile`, that file, which must be readable, and `usedLogFile` is empty. Otherwise
// the default configuration, writing `logFile`, or when that is empty
// $XDG_STATE_HOME/qvsso/qvsso-server.log (XDG_STATE_HOME when it is an absolute path, else
// ~/.local/state; $XDG_STATE_HOME/qvsso/NAME/qvsso-server.log for the `account` NAME), whose
// folder and any missing parent are created private to the user
// and whose qvsso/ must be a directory of the user; `usedLogFile` is the absolute path written.
// False with a one-line reason in `error`.
bool ConfigureHostLogging(const std::string& configFile, const std::string& logFile, std::string& usedLogFile,
                          std::string& error, const std::string& account = std::string());

// Writes out the records the default log file still buffers; nothing with a properties file.
void FlushHostLog();
