#pragma once

#include <QtGlobal>

#include <string>

class ServerDatabase;

// User accounts: the first login of a name creates it; later logins must give
// the same password. Passwords are kept only as salted PBKDF2-SHA256 hashes;
// each account stores its own salt and iteration count, so raising the count
// later leaves older accounts readable.
class Accounts {
public:
    enum class LoginResult { Created, Accepted, InvalidPass, Failed };

    // iterations: PBKDF2 rounds for accounts created from now on (at least 1).
    Accounts(ServerDatabase& database, int iterations);

    LoginResult Login(const std::string& name, const std::string& password);
    bool Exists(const std::string& name) const;

    // Not empty, at most kMaxUserNameBytes bytes, no leading or trailing
    // blank, no control character.
    static bool IsValidUserName(const std::string& name);
    static constexpr int kMaxUserNameBytes = 30;

private:
    ServerDatabase& m_database;
    int m_iterations;
};
