/*
 * Removes temporary folders, seals the environment variables that locate per-user and all-users
 * data, reads and writes whole files, lists image folders after checking their checksums, answers
 * UI questions from a script and splits a run log into messages. TSealedEnv records each
 * variable's old value, or that it was unset, before pointing it into its own TTempDir, and puts
 * it back in its destructor. TScriptedUi installs itself as the UI when made and reinstates the
 * previous one when destroyed, so nested instances restore correctly only when destroyed in
 * reverse order.
 */
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tavik::test {

TTempDir::~TTempDir() {
  // Errors go to ec and are not reported, since a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only folders behind; give the owner write access back first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Removing an entry needs write and search permission on its folder; add keeps the other
    // permission bits.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

TSealedEnv::TSealedEnv() {
  // These paths lie inside dir_, which is the first member and so is already made.
  const std::pair<const char*, std::string> vars[] = {{"HOME", Home()},
                                                      {"XDG_DATA_HOME", UserData()},
                                                      {"APPDATA", UserData()},
                                                      {"PROGRAMDATA", ProgramData()}};
  for (const auto& [name, value] : vars) {
    std::filesystem::create_directories(value);
    // A variable set to an empty string counts as set and is restored as empty, not removed.
    if (const char* old = std::getenv(name))
      saved_.emplace_back(name, old);
    else
      unset_.emplace_back(name);
    SetEnv(name, value);
  }
}

TSealedEnv::~TSealedEnv() {
  for (const auto& [name, value] : saved_) SetEnv(name, value);
  for (const auto& name : unset_) UnsetEnv(name);
}

void WriteFile(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::set<std::string> ImageNames(const std::string& folder) {
  std::set<std::string> r;
  for (const auto& e : std::filesystem::directory_iterator(folder)) r.insert(e.path().filename().string());
  // erase returns 1 only when the file was there, so the check runs only then; a failed check is a
  // non-fatal failure, and the names are still returned.
  if (r.erase("SHA256SUMS") > 0) {
    std::string output;
    EXPECT_TRUE(Sha256sumCheck(folder, &output)) << folder << ":\n" << output;
  }
  return r;
}

TScriptedUi::TScriptedUi() : previous_(SetUi(this)) {}
TScriptedUi::~TScriptedUi() {
  SetUi(previous_);
}

TMsgAnswer TScriptedUi::AskAbortRetryIgnore(const std::string& text) {
  asked.push_back({"ari", text});
  if (ariAnswers.empty()) return TMsgAnswer::Abort;
  TMsgAnswer a = ariAnswers.front();
  ariAnswers.pop_front();
  return a;
}

bool TScriptedUi::InputQuery(const std::string& caption, const std::string& prompt, std::string& value) {
  // Example: caption "Name", prompt "Enter", value "x" are recorded as "Name|Enter|x".
  asked.push_back({"input", caption + "|" + prompt + "|" + value});
  if (inputAnswers.empty()) return false;
  auto [ok, text] = inputAnswers.front();
  inputAnswers.pop_front();
  if (ok) value = text;
  return ok;
}

// Example: the line "stamp\tINFO\tdone" gives "done"; a line with fewer than two tabs gives
// "<malformed> " plus the line. A last line without CR LF is still taken.
std::vector<std::string> LogMessages(const std::string& log) {
  std::vector<std::string> messages;
  size_t at = 0;
  while (at < log.size()) {
    size_t end = log.find("\r\n", at);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(at, end - at);
    const size_t tab = line.find('\t');
    const size_t tab2 = tab == std::string::npos ? tab : line.find('\t', tab + 1);
    messages.push_back(tab2 == std::string::npos ? "<malformed> " + line : line.substr(tab2 + 1));
    // When end is log.size(), at goes past the size and the loop ends.
    at = end + 2;
  }
  return messages;
}

}  // namespace tavik::test
