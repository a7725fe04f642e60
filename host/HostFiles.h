// The files the host prepares before the server starts: the key directory of the process
// cryptor and the accounts file of the simulated web-services library, each either given or
// the per-user default, which is created on first run. Main thread, before anything starts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Creates every missing folder of `path`, the new ones private to the user (0700). False with
// a one-line reason in `error`.
bool MakePrivateDirectories(const std::filesystem::path& path, std::string& error);

// Resolves the key directory: `given` (--key-dir), else QVSSO_KEY_DIR, else the per-user
// default of `account` ("" the unnamed one; see crypto/AccountPlaces.h), which is created with fresh key material when it holds none of the key files.
// The directory's material must be complete, safe from other users (see ReadKeyMaterial) and
// must import. On success `directory` is the directory used, `notes` what the caller should
// tell the user (a directory created); false with a one-line reason in `error` that names the
// file or directory refused.
bool PrepareKeyDirectory(const std::string& given, std::string& directory, std::vector<std::string>& notes,
                         std::string& error, const std::string& account = std::string());

// Makes the process cryptor of every library in the process read `directory`.
void UseKeyDirectory(const std::string& directory);

// Resolves the accounts file: `given` (--accounts), else $XDG_CONFIG_HOME/qvsso/accounts.json
// (~/.config/qvsso/accounts.json; ~/.config/qvsso/NAME/accounts.json for the account NAME),
// which is created on first run with one demo account whose
// password is random and kept only in that file (mode 0600). `created` tells whether it was.
bool PrepareAccountsFile(const std::string& given, std::string& file, bool& created, std::string& error,
                         const std::string& account = std::string());
