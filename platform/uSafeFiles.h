#pragma once
// Files in places another account can reach: a backup disk anyone may have held, the settings
// folder the service account owns, a metrics folder. What is read there is opened without
// following a link and without waiting, must be a regular file and is read within a bound;
// what is written there is created under a name nobody can take first.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/uFiles.h"

namespace tavik {

// Why a symbolic link is refused. What the system says of a link opened without following it
// ("Too many levels of symbolic links") would send an administrator looking for a loop.
inline constexpr const char* SymbolicLinkText = "it is a symbolic link, which is not followed";
inline constexpr const char* NotRegularText = "not a regular file";

// How OpenRegularFile opens: for reading an existing file, or for writing one that is created
// when absent (with Truncate, emptied once it is known to be a regular file).
enum class TRegularOpen { Read, Write, Truncate };

// Opens path without following a link (Windows: a reparse point) and without waiting on a FIFO
// or a device. An open regular file, or a closed one with the reason in why and the system's code
// in err (0 for a link or a file of another kind: MissingFileCode(err) alone means the file is
// not there). A file created here gets mode less the umask (POSIX); others may read it meanwhile.
TFile OpenRegularFile(const std::string& path, TRegularOpen how, std::string& why, int& err,
                      unsigned mode = 0666);

// Up to limit bytes of the file, opened as OpenRegularFile opens it. False with why and err when
// it cannot be opened or read; a file longer than limit gives its first limit bytes.
bool ReadFileWithin(const std::string& path, size_t limit, std::string& content, std::string& why, int& err);
// The same, handed to each as it is read, in pieces of whole lines ("\n" ends a line; a last line
// without one comes last), with the bytes read in total: a manifest of 100,000 lines need not be
// held whole beside what is made of it.
bool ReadLinesWithin(const std::string& path, size_t limit, const std::function<void(std::string_view)>& each,
                     size_t& total, std::string& why, int& err);

// Creates base + ".tmp-" + random letters, exclusively and never through a link, for writing;
// base is relative to the folder open as folderFd when one is given (POSIX only: its callers
// hold a folder open so that what is checked is what is written to). The descriptor, with the
// name in created; -1 with err when no such file could be created.
int CreateUniqueFile(const std::string& base, unsigned mode, std::string& created, int& err,
                     int folderFd = -1);

}  // namespace tavik
