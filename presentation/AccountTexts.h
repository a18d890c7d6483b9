#pragma once

#include <QString>

// Whole days of privileges left, rounded to the nearest day:
// 43200 s gives 1, 43199 s gives 0.
long long PrivilegeDays(long long secondsLeft);

// The privileges button: "%1 Days Left" while any time is left, else the
// invitation to support the network.
QString PrivilegesButtonText(long long secondsLeft);

// The account page the privileges button opens for the user, or an empty
// string when no page is configured.
QString AccountPageAddress(const QString& pageUrl, const QString& userName);
