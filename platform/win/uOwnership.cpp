#include "platform/uOwnership.h"

#include <windows.h>
// After windows.h, which they need first.
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "platform/uErrors.h"
#include "platform/win/uWin.h"

namespace tavik {

namespace {

// The account this process runs as (SYSTEM for the nightly task).
std::vector<BYTE> ProcessUser() {
  std::vector<BYTE> user;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return user;
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size);
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid;
    user.assign(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
  }
  CloseHandle(token);
  return user;
}

bool IsWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  return IsWellKnownSid(sid, type) != FALSE;
}

// The service that owns Windows' own files.
bool IsTrustedInstaller(PSID sid) {
  PSID installer = nullptr;
  if (!ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &installer))
    return false;
  const bool same = EqualSid(sid, installer) != FALSE;
  LocalFree(installer);
  return same;
}

bool Trusted(PSID sid) {
  static const std::vector<BYTE> me = ProcessUser();
  return IsWellKnown(sid, WinLocalSystemSid) || IsWellKnown(sid, WinBuiltinAdministratorsSid) ||
         IsTrustedInstaller(sid) || (!me.empty() && EqualSid(sid, const_cast<BYTE*>(me.data())));
}

// "CREATOR OWNER" grants nothing to the object that holds it, and "OWNER RIGHTS" only to its
// owner, who is looked at on its own.
bool StandsForTheOwner(PSID sid) {
  return IsWellKnown(sid, WinCreatorOwnerSid) || IsWellKnown(sid, WinCreatorOwnerRightsSid);
}

// DOMAIN\name as an administrator knows the account, else its SID.
std::string AccountName(PSID sid) {
  wchar_t name[256], domain[256];
  DWORD nameSize = 256, domainSize = 256;
  SID_NAME_USE use;
  if (LookupAccountSidW(nullptr, sid, name, &nameSize, domain, &domainSize, &use))
    return domain[0] ? win::Narrow(domain) + "\\" + win::Narrow(name) : win::Narrow(name);
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return "an account without a name";
  const std::string r = win::Narrow(text);
  LocalFree(text);
  return r;
}

// What lets an account change a file or a folder's names, or take the right to: writing or
// adding, deleting it or what it holds, and its rights and owner. Attributes and extended
// attributes are left out: they steer nothing the program reads.
constexpr ACCESS_MASK WriteRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_DELETE_CHILD | DELETE |
                                    WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The first account other than the trusted ones that an entry of acl lets change the object, or
// nullptr; an entry inherited only by what is made inside does not apply to the object itself.
PSID ForeignWriter(PACL acl) {
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(acl, i, &ace)) continue;
    const auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceFlags & INHERIT_ONLY_ACE) continue;
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
      continue;
    // Both kinds begin alike: the header, the mask, then the account.
    auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    const PSID sid = &allowed->SidStart;
    if ((allowed->Mask & WriteRights) && !Trusted(sid) && !StandsForTheOwner(sid)) return sid;
  }
  return nullptr;
}

}  // namespace

std::string ForeignControl(const std::string& path) {
  // The object itself, never what a reparse point at its name leads to.
  const HANDLE h = CreateFileW(win::FilePathW(path).c_str(), READ_CONTROL,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
    return "cannot tell who may change " + path + ": " + SysErrorMessage(static_cast<int>(err));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD got = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                    &owner, nullptr, &dacl, nullptr, &sd);
  CloseHandle(h);
  if (got != ERROR_SUCCESS)
    return "cannot tell who may change " + path + ": " + SysErrorMessage(static_cast<int>(got));
  std::string problem;
  if (owner && !Trusted(owner)) {
    problem = path + " belongs to another account (" + AccountName(owner) + ")";
  } else if (!dacl) {
    // No access list at all lets everyone do everything.
    problem = path + " is writable by other accounts (everyone: it has no access list)";
  } else if (const PSID writer = ForeignWriter(dacl)) {
    problem = path + " is writable by other accounts (" + AccountName(writer) + ")";
  }
  LocalFree(sd);
  return problem;
}

std::string AllUsersDataControl(const std::string& path) {
  return ForeignControl(path);
}

namespace win {

std::string UntrustedOwnerOf(HANDLE object) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                      &sd) != ERROR_SUCCESS)
    return "an owner that cannot be read";
  const std::string name = owner && Trusted(owner) ? "" : owner ? AccountName(owner) : "no owner";
  LocalFree(sd);
  return name;
}

bool ProcessIsAdministrator() {
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof admins;
  BOOL member = FALSE;
  return CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &size) &&
         CheckTokenMembership(nullptr, admins, &member) && member;
}

TAdminSecurity::TAdminSecurity(TAdminSecurity::TKind kind) {
  // Full control for Administrators and SYSTEM, handed down to what is made inside (a folder's
  // files) and nothing handed down from above (P). The owner is Administrators where this account
  // may name them; an account that is no administrator stays the owner and keeps control itself,
  // as it could not use what it made otherwise (a run as SYSTEM refuses that as another's).
  const bool folder = kind == TKind::Folder;
  const std::wstring inherit = folder ? L"OICI" : L"";
  std::wstring sddl;
  const bool admin = ProcessIsAdministrator();
  if (admin) sddl += L"O:BA";
  sddl += std::wstring(L"D:") + (folder ? L"P" : L"") + L"(A;" + inherit + L";GA;;;BA)(A;" + inherit +
          L";GA;;;SY)";
  if (!admin) {
    const std::vector<BYTE> me = ProcessUser();
    wchar_t* text = nullptr;
    if (!me.empty() && ConvertSidToStringSidW(const_cast<BYTE*>(me.data()), &text)) {
      sddl += L"(A;" + inherit + L";GA;;;" + text + L")";
      LocalFree(text);
    }
  }
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    descriptor_ = sd;
    attributes_ = {sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
  }
}

TAdminSecurity::~TAdminSecurity() {
  if (descriptor_) LocalFree(descriptor_);
}

SECURITY_ATTRIBUTES* TAdminSecurity::Attributes() {
  return descriptor_ ? &attributes_ : nullptr;
}

}  // namespace win

}  // namespace tavik
