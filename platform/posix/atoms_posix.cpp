// Global string atoms in a table file shared by the processes of one user.
// The table lives in a directory that only the user can enter; each operation
// locks the directory (flock), reads the whole table, and replaces the file
// atomically when it changes. A damaged file never crashes a reader: whatever
// cannot be understood is dropped.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "owned_directory.h"
#include "platform/descriptor.h"
#include "platform/platform.h"
#include "platform/posix_detail.h"

namespace platform {
namespace {

constexpr uint16_t kFirstAtom = 0xC000;
constexpr size_t kAtomCount = 0x10000 - kFirstAtom;
constexpr size_t kMaxNameLength = 255;
constexpr std::string_view kMagic{"TALVATM1"};
// A full table is about 4 MiB; anything larger is not ours.
constexpr size_t kMaxTableBytes = size_t{8} << 20;
// Record: atom (2 bytes), references (4 bytes), name length (1 byte), name.
constexpr size_t kRecordHeaderBytes = 7;

struct AtomEntry {
  uint16_t atom;
  uint32_t references;
  std::string name;
};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = AsciiLower(c);
  return lower;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

uint32_t ReadLittleEndian(std::string_view bytes, size_t count) {
  uint32_t value = 0;
  for (size_t i = count; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return value;
}

void AppendLittleEndian(std::string& out, uint32_t value, size_t count) {
  for (size_t i = 0; i < count; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

class AtomTable {
 public:
  // Linear in the number of records: each is checked against the atoms and
  // names seen so far through an index, not a search of the table.
  static AtomTable Parse(std::string_view data) {
    AtomTable table;
    ParsedIndex seen;
    if (data.substr(0, kMagic.size()) != kMagic) return table;
    data.remove_prefix(kMagic.size());
    while (data.size() >= kRecordHeaderBytes) {
      const auto atom = static_cast<uint16_t>(ReadLittleEndian(data, 2));
      const uint32_t references = ReadLittleEndian(data.substr(2), 4);
      const size_t length = static_cast<unsigned char>(data[6]);
      if (data.size() < kRecordHeaderBytes + length) break;
      const std::string_view name = data.substr(kRecordHeaderBytes, length);
      data.remove_prefix(kRecordHeaderBytes + length);
      table.AddParsed(AtomEntry{atom, references, std::string(name)}, seen);
    }
    return table;
  }

  std::string Serialize() const {
    std::string out(kMagic);
    for (const AtomEntry& entry : entries_) {
      AppendLittleEndian(out, entry.atom, 2);
      AppendLittleEndian(out, entry.references, 4);
      AppendLittleEndian(out, static_cast<uint32_t>(entry.name.size()), 1);
      out += entry.name;
    }
    return out;
  }

  AtomEntry* FindName(std::string_view name) {
    for (AtomEntry& entry : entries_) {
      if (SameName(entry.name, name)) return &entry;
    }
    return nullptr;
  }

  AtomEntry* FindAtom(uint16_t atom) {
    for (AtomEntry& entry : entries_) {
      if (entry.atom == atom) return &entry;
    }
    return nullptr;
  }

  // The lowest free atom number, or 0 when the table is full.
  uint16_t Add(std::string_view name) {
    std::vector<bool> used(kAtomCount);
    for (const AtomEntry& entry : entries_) used[entry.atom - kFirstAtom] = true;
    for (size_t i = 0; i < kAtomCount; ++i) {
      if (used[i]) continue;
      const auto atom = static_cast<uint16_t>(kFirstAtom + i);
      entries_.push_back(AtomEntry{atom, 1, std::string(name)});
      return atom;
    }
    return 0;
  }

  void Remove(uint16_t atom) {
    std::erase_if(entries_, [atom](const AtomEntry& entry) { return entry.atom == atom; });
  }

 private:
  // The atoms and the names (in lower case) of the records kept so far.
  struct ParsedIndex {
    std::vector<bool> atoms = std::vector<bool>(kAtomCount);
    std::unordered_set<std::string> names;
  };

  // Keeps a parsed record only when it is one this code could have written
  // and neither its atom nor its name is taken.
  void AddParsed(AtomEntry entry, ParsedIndex& seen) {
    const bool valid = entry.atom >= kFirstAtom && entry.references > 0 && !entry.name.empty() &&
                       entry.name.find('\0') == std::string::npos;
    if (!valid || seen.atoms[entry.atom - kFirstAtom]) return;
    if (!seen.names.insert(LowerName(entry.name)).second) return;
    seen.atoms[entry.atom - kFirstAtom] = true;
    entries_.push_back(std::move(entry));
  }

  std::vector<AtomEntry> entries_;
};

bool OwnedByUser(const struct stat& status) { return status.st_uid == geteuid(); }

std::string AtomDirectory() {
  const std::optional<std::string> chosen = EnvironmentValue(posix::kAtomDirectoryVariable);
  if (chosen && !chosen->empty()) return *chosen;
  const std::optional<std::string> runtime = EnvironmentValue("XDG_RUNTIME_DIR");
  if (runtime && !runtime->empty() && runtime->front() == '/') return *runtime + "/talven-atoms";
  return "/tmp/talven-atoms-" + std::to_string(geteuid());
}

// The atom directory, opened and locked for the life of this object.
class LockedDirectory {
 public:
  // nullopt unless the directory is the user's own and closed to everyone
  // else. A link in its place is refused: whoever made it could point it at
  // another of the user's private directories.
  static std::optional<LockedDirectory> Open(int lockType) {
    const std::string path = AtomDirectory();
    mkdir(path.c_str(), 0700);
    posix::Descriptor directory(
        open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!directory.IsOpen() || fstat(directory.Get(), &status) != 0) return std::nullopt;
    if (!S_ISDIR(status.st_mode) || !OwnedByUser(status) || (status.st_mode & 077) != 0) {
      return std::nullopt;
    }
    int locked;
    do {
      locked = flock(directory.Get(), lockType);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return std::nullopt;
    return LockedDirectory(std::move(directory));
  }

  // The table; an empty one when the file is missing or not a table file.
  // Opening does not block, so a FIFO put in the table's place cannot hold
  // the lock forever; only a regular file is read.
  AtomTable ReadTable() const {
    posix::Descriptor file(openat(directory_.Get(), posix::kAtomTableFile,
                                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat status {};
    if (!file.IsOpen() || fstat(file.Get(), &status) != 0) return {};
    if (!S_ISREG(status.st_mode) || !OwnedByUser(status) ||
        static_cast<size_t>(status.st_size) > kMaxTableBytes) {
      return {};
    }
    std::string data;
    data.reserve(static_cast<size_t>(status.st_size));
    std::array<char, 65536> chunk{};
    for (;;) {
      const ssize_t got = read(file.Get(), chunk.data(), chunk.size());
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0 || data.size() + static_cast<size_t>(got) > kMaxTableBytes) break;
      data.append(chunk.data(), static_cast<size_t>(got));
    }
    return AtomTable::Parse(data);
  }

  // Replaces the table file as a whole, so readers never see half of it.
  bool WriteTable(const AtomTable& table) const {
    // Its only writer while it holds the lock.
    return static_cast<bool>(posix::ReplaceFileAt(directory_.Get(), posix::kAtomTableFile,
                                                  table.Serialize(),
                                                  {.mode = 0600, .soleWriter = true}));
  }

 private:
  explicit LockedDirectory(posix::Descriptor directory) : directory_(std::move(directory)) {}

  // Closing the descriptor lets the lock go.
  posix::Descriptor directory_;
};

bool IsValidName(const char* name) {
  if (name == nullptr) return false;
  const size_t length = strnlen(name, kMaxNameLength + 1);
  return length > 0 && length <= kMaxNameLength;
}

}  // namespace

uint16_t AddGlobalAtom(const char* name) {
  if (!IsValidName(name)) return 0;
  const std::optional<LockedDirectory> directory = LockedDirectory::Open(LOCK_EX);
  if (!directory) return 0;
  AtomTable table = directory->ReadTable();
  uint16_t atom = 0;
  if (AtomEntry* entry = table.FindName(name)) {
    if (entry->references == UINT32_MAX) return 0;
    ++entry->references;
    atom = entry->atom;
  } else {
    atom = table.Add(name);
  }
  return atom != 0 && directory->WriteTable(table) ? atom : 0;
}

uint32_t GlobalAtomName(uint16_t atom, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (atom < kFirstAtom) return 0;
  const std::optional<LockedDirectory> directory = LockedDirectory::Open(LOCK_SH);
  if (!directory) return 0;
  AtomTable table = directory->ReadTable();
  const AtomEntry* entry = table.FindAtom(atom);
  if (entry == nullptr) return 0;
  const size_t copied = std::min<size_t>(entry->name.size(), size - 1);
  std::memcpy(buffer, entry->name.data(), copied);
  buffer[copied] = '\0';
  return static_cast<uint32_t>(copied);
}

bool DeleteGlobalAtom(uint16_t atom) {
  if (atom < kFirstAtom) return false;
  const std::optional<LockedDirectory> directory = LockedDirectory::Open(LOCK_EX);
  if (!directory) return false;
  AtomTable table = directory->ReadTable();
  AtomEntry* entry = table.FindAtom(atom);
  if (entry == nullptr) return false;
  if (--entry->references == 0) table.Remove(atom);
  return directory->WriteTable(table);
}

}  // namespace platform
