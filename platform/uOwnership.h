#pragma once
// Who may change what a run of the system's own account trusts. The Windows task runs as SYSTEM
// and reads its settings, their folder and the folder of its metrics file: another account that
// could write one of them could steer it (the mail relay, the pinned fingerprint, the file the
// metrics replace). Trusted are the system's own accounts, the administrators (who can become
// the system anyway) and the account this program runs as; nobody else.
#include <string>

namespace tavik {

// Why the file or folder at path could be changed by an account that is not trusted, or "" when
// it cannot (or nothing is there): "<path> belongs to another account (<name>)" for an owner who
// is not trusted (an owner may always change the rights), "<path> is writable by other accounts
// (<name>)" when its rights let another account write it, add to it, delete or rename what is in
// it, or change its rights or owner. Windows: the owner and the access list (Administrators,
// SYSTEM, TrustedInstaller and this account trusted); POSIX: the owner (root or this account)
// and the mode bits (no write for group or others), as the metrics file's folder is checked.
std::string ForeignControl(const std::string& path);

// The same for what lies in the all-users data folder, the program's settings among them, where
// the platform decides: Windows, where the installer gives those folders to Administrators and
// SYSTEM alone, as ForeignControl; POSIX, where the settings may belong to a dedicated service
// account that a root run reads them for (and reads them as untrusted), "".
std::string AllUsersDataControl(const std::string& path);

}  // namespace tavik
