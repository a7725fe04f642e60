// The command line of qvsso-server: the options with their defaults and the parser. Pure; used
// by the host's main thread before anything starts.
#pragma once

#include <string>

struct HostOptions {
    static constexpr const char* kDefaultServerName = "QvSSOServer";
    static constexpr const char* kDefaultEventServerName = "QvSSOEventServer";
    static constexpr const char* kDefaultProcessName = "qvsso-server";
    static constexpr long long kDefaultMaxRequestBytes = 1024 * 1024;
    static constexpr long long kLargestMaxRequestBytes = 64ll * 1024 * 1024;  // the frame's own limit
    static constexpr long long kDefaultMaxConnections = 512;
    static constexpr long long kLargestMaxConnections = 1048576;

    // --account NAME: the server of that account (see crypto/AccountPlaces.h), its server names,
    // key material, accounts file, log file, state folder and secret-store entries named after
    // it unless given; empty: the unnamed default account.
    std::string account;
    std::string serverName = kDefaultServerName;
    std::string eventServerName = kDefaultEventServerName;
    std::string processName = kDefaultProcessName;
    int threads = 0;                    // request handler threads; 0 keeps the server's default of 2
    std::string keyDirectory;           // empty: QVSSO_KEY_DIR, else the per-user default
    std::string accountsFile;           // empty: the per-user default
    std::string identityProviderFile;   // empty: the simulated web-services library
    std::string secretStore = "auto";   // where the OpenID Connect grant is kept: auto|secret-service|file
    long long exitWhenIdleSeconds = 0;  // 0: never exit because of idleness
    long long maxRequestBytes = kDefaultMaxRequestBytes;  // larger requests are refused unread
    long long maxConnections = kDefaultMaxConnections;    // per server
    std::string logConfigFile;          // empty: the default log file, Warn and above also to stderr
    std::string logFile;                // empty: the per-user default log file
    bool allowSecond = false;           // start even when a server of the same names runs
    bool help = false;
    bool version = false;
};

// Reads argv. Accepts "--name value" and "--name=value". False with a one-line reason in
// `error` for an unknown option, a missing or malformed value, or a stray argument.
bool ParseHostOptions(int argc, const char* const* argv, HostOptions& options, std::string& error);

// The --help text.
std::string HostUsage();
