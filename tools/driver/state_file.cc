/*
 * Keeps the driver's state as JSON on disk and protects a run's changes with an append-only
 * journal. Text from the state file goes through ParseState, which builds a StateFile keyed by
 * address; TextOf does the reverse for SaveState, and WriteStateText swaps the new text in by
 * rename. The journal shares the instance format, so InstanceFromJson and InstanceToJson serve
 * both files. Lineage and serial tie a journal to one saved state. A run that finds a journal must
 * fold it, save the state and only then remove the journal; in any other order a crash could lose
 * the recorded changes.
 */
#include "tools/driver/state_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "tools/driver/json_value.h"

namespace driver {
namespace {

using Json = nlohmann::json;

// TextOf writes this number and ParseState accepts no other, so raising it makes files saved
// before the change unreadable unless ParseState learns to convert them.
constexpr int kStateVersion = 1;

// Call it straight after the failed call, before anything else can set errno.
std::string Errno() { return std::strerror(errno); }

// Builds an instance from its JSON, for state files and journal "put" lines alike. Mode, type and
// name are required, since the address is made from them; the other fields fall back to empty or
// false. A missing key, a wrong type or a value that is not an object throws inside nlohmann and
// is turned into an error here, so a half-filled instance is never returned.
base::Result<StoredInstance> InstanceFromJson(const Json& j) {
  StoredInstance inst;
  inst.state = std::make_shared<core::InstanceState>();
  try {
    const std::string mode = j.at("mode").get<std::string>();
    if (mode != "managed" && mode != "data") {
      return {{}, base::Errorf("unknown instance mode \"{}\"", mode)};
    }
    inst.mode = mode == "data" ? Mode::kData : Mode::kManaged;
    inst.type = j.at("type").get<std::string>();
    inst.name = j.at("name").get<std::string>();
    inst.depends_on = j.value("depends_on", std::vector<std::string>{});
    inst.state->ID = j.value("id", "");
    inst.state->Attributes = j.value("attributes", std::map<std::string, std::string>{});
    inst.state->Tainted = j.value("tainted", false);
    if (auto it = j.find("meta"); it != j.end()) {
      auto [meta, err] = ValueFromJson(*it);
      if (err) return {{}, err};
      if (!meta.IsMap()) return {{}, base::Error::New("\"meta\" must be an object")};
      inst.state->Meta = std::move(meta.AsMap());
    }
  } catch (const Json::exception& e) {
    return {{}, base::Errorf("malformed instance: {}", e.what())};
  }
  return {std::move(inst), {}};
}

// The inverse of InstanceFromJson: a field added to one must be added to the other or it is lost
// on the next save. It dereferences inst.state, so an instance without a state must not get this
// far.
base::Result<Json> InstanceToJson(const StoredInstance& inst) {
  const core::InstanceState& s = *inst.state;
  auto [meta, err] = ValueToJson(core::Value(s.Meta));
  if (err) return {nullptr, base::Errorf("{}: metadata: {}", inst.Address(), err.Text())};
  return {Json{{"mode", inst.mode == Mode::kData ? "data" : "managed"},
               {"type", inst.type},
               {"name", inst.name},
               {"depends_on", inst.depends_on},
               {"id", s.ID},
               {"attributes", s.Attributes},
               {"meta", std::move(meta)},
               {"tainted", s.Tainted}},
          {}};
}

// Writes all of data to fd.
base::Error WriteAll(int fd, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    // A short write is not an error. With 10 bytes to write and 4 accepted, the next round offers
    // the 6 bytes from offset 4; an interrupted call is repeated with done unchanged.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Errorf("write: {}", Errno());
    done += static_cast<size_t>(n);
  }
  return {};
}

// For "prod/state.json" this gives ".state.json.". WriteStateText names its temporary files with
// it and PrepareStateFolder finds leftovers by it, so the two must go on sharing it.
std::string TempPrefix(const std::filesystem::path& target) {
  return "." + target.filename().string() + ".";
}

// Flushes the folder's entries, so that a name just created, renamed or removed in it survives a
// crash. It reports nothing: callers carry on when the folder cannot be opened.
void SyncFolder(const std::filesystem::path& dir) {
  base::UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dfd) ::fsync(dfd.get());
}

}  // namespace

StoredInstance* StateFile::Find(const std::string& address) {
  auto it = instances.find(address);
  return it == instances.end() ? nullptr : &it->second;
}

const StoredInstance* StateFile::Find(const std::string& address) const {
  // The cast lets both overloads share one lookup; the other Find changes nothing in the map.
  return const_cast<StateFile*>(this)->Find(address);
}

void StateFile::Put(StoredInstance instance) {
  // Taken before the move below, which empties the strings the address is built from.
  std::string address = instance.Address();
  instances.insert_or_assign(std::move(address), std::move(instance));
}

void StateFile::Remove(const std::string& address) { instances.erase(address); }

std::string NewLineage() {
  unsigned char bytes[16] = {};
  base::UniqueFd fd(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  // A short read counts as a failure too, and then all 16 bytes are drawn again from
  // random_device.
  if (!fd || ::read(fd.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
    std::random_device rd;
    for (unsigned char& b : bytes) b = static_cast<unsigned char>(rd());
  }
  std::string out;
  // Two digits for each byte, padded with a zero: 10 becomes "0a", so 16 bytes always give 32
  // digits.
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

base::Result<StateFile> LoadState(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // ENOENT also covers a missing parent folder. Other failures, such as denied access, must not
    // pass for an empty state, or a run would plan to create everything again.
    if (errno == ENOENT) return {StateFile{}, {}};
    return {{}, base::Errorf("cannot read the state file {}: {}", path, Errno())};
  }
  std::stringstream text;
  text << in.rdbuf();
  return ParseState(text.str(), path);
}

base::Result<StateFile> ParseState(std::string_view text, const std::string& where) {
  // A key written twice is damage, not something to settle by keeping one of the values.
  auto [doc, jerr] = ParseJson(text);
  if (jerr) return {{}, base::Errorf("the state file {}: {}", where, jerr.Text())};
  if (!doc.is_object()) return {{}, base::Errorf("the state file {} is not a JSON object", where)};
  StateFile state;
  try {
    // A file without a version reads as 0 and is refused with the others that do not match.
    const int version = doc.value("version", 0);
    if (version != kStateVersion) {
      return {{}, base::Errorf("the state file {} has version {}; this program reads version {}",
                               where, version, kStateVersion)};
    }
    state.lineage = doc.value("lineage", "");
    state.serial = doc.value("serial", int64_t{0});
    const Json list = doc.value("instances", Json::array());
    // Iterating over a JSON object would visit its values, so without this test "instances": {}
    // would load as an empty state instead of being refused.
    if (!list.is_array()) {
      return {{}, base::Errorf("the state file {}: \"instances\" must be a list", where)};
    }
    for (const Json& j : list) {
      auto [inst, err] = InstanceFromJson(j);
      if (err) return {{}, base::Errorf("the state file {}: {}", where, err.Text())};
      // Put would silently replace the first of two instances with the same address, so the
      // duplicate has to be found before it is called.
      if (state.Find(inst.Address())) {
        return {{}, base::Errorf("the state file {} holds {} twice", where, inst.Address())};
      }
      state.Put(std::move(inst));
    }
  } catch (const Json::exception& e) {
    return {{}, base::Errorf("the state file {} is malformed: {}", where, e.what())};
  }
  return {std::move(state), {}};
}

namespace {

// Lineage and serial are passed apart from the state so that SaveState can render the next save
// while the state still holds the old values. The map is walked in address order, which keeps the
// order of instances stable from one save to the next.
base::Result<std::string> TextOf(const StateFile& state, const std::string& lineage,
                                 int64_t serial) {
  Json instances = Json::array();
  for (const auto& [address, inst] : state.instances) {
    auto [j, err] = InstanceToJson(inst);
    if (err) return {"", err};
    instances.push_back(std::move(j));
  }
  return {Json{{"version", kStateVersion},
               {"lineage", lineage},
               {"serial", serial},
               {"instances", std::move(instances)}}
                  .dump(2) +
              "\n",
          {}};
}

}  // namespace

base::Result<std::string> StateText(const StateFile& state) {
  return TextOf(state, state.lineage, state.serial);
}

base::Error SaveState(const std::string& path, StateFile& state) {
  // Lineage and serial are worked out on the side and stored in the state only once the file is in
  // place. From serial 4 the text says 5; if writing fails, the state stays at 4 and a retry
  // writes 5 again.
  const std::string lineage = state.lineage.empty() ? NewLineage() : state.lineage;
  auto [text, terr] = TextOf(state, lineage, state.serial + 1);
  if (terr) return terr;
  if (auto err = WriteStateText(path, text)) return err;
  state.lineage = lineage;
  ++state.serial;
  return {};
}

base::Error WriteStateText(const std::string& path, std::string_view text) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  // A bare name such as "state.json" has no parent path; its folder is the current one.
  if (dir.empty()) dir = ".";
  // The temporary file must be in the target's own folder, because rename cannot replace a file
  // across file systems. mkostemp overwrites the six X's in tmp, so afterwards tmp holds the real
  // name.
  std::string tmp = (dir / (TempPrefix(target) + "XXXXXX")).string();
  base::UniqueFd fd(::mkostemp(tmp.data(), O_CLOEXEC));  // mode 0600
  if (!fd) return base::Errorf("cannot create a temporary file beside {}: {}", path, Errno());
  // The message in `what` is built before the call, so the unlink in here cannot disturb the errno
  // it describes.
  auto fail = [&](const std::string& what) {
    ::unlink(tmp.c_str());
    return base::Errorf("cannot write the state file {}: {}", path, what);
  };
  if (auto err = WriteAll(fd.get(), text)) return fail(err.Text());
  if (::fsync(fd.get()) != 0) return fail("fsync: " + Errno());
  // Closed by hand because close can still report a write error. release() gives up ownership
  // first, so the destructor does not close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail("close: " + Errno());
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail("rename: " + Errno());
  // The rename itself is durable only once the folder is.
  SyncFolder(dir);
  return {};
}

base::Error PrepareStateFolder(const std::string& path) {
  std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  // When stat fails, as for a state not saved yet, there is nothing to refuse.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IWUSR) == 0) {
    return base::Errorf("the state file {} is read-only (mode {:04o}); le-host will not replace it",
                        path, st.st_mode & 07777);
  }
  // mkostemp's names: the prefix, then six characters.
  const std::string prefix = TempPrefix(target);
  std::error_code ec;
  // If the folder cannot be opened, ec is set and the loop has nothing to visit. A temporary file
  // of a save still under way would match as well, which is why the caller needs the lock.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == prefix.size() + 6 && name.rfind(prefix, 0) == 0) {
      std::filesystem::remove(e.path(), ec);
    }
  }
  return {};
}

std::string JournalPath(const std::string& state_path) { return state_path + ".journal"; }

base::Result<int> FoldJournal(const std::string& state_path, StateFile& state) {
  const std::string path = JournalPath(state_path);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return {0, {}};
    return {0, base::Errorf("cannot read the journal {}: {}", path, Errno())};
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // The views in `lines` point into this string, so it has to outlive them.
  const std::string text = buf.str();
  std::vector<std::string_view> lines;
  size_t start = 0;
  // Only whole lines count: a line without its line feed was being written when the run died.
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(std::string_view(text).substr(start, nl - start));
  }
  // The run died before its header was complete. Changes are recorded only after the header, so
  // none are lost.
  if (lines.empty()) return {0, {}};
  auto bad = [&](size_t line, std::string what) -> base::Result<int> {
    // The parser counts within the one line it was given: "line 1, column C: ..." is where on
    // the journal's line.
    constexpr std::string_view kFirstLine = "line 1, column ";
    if (what.rfind(kFirstLine, 0) == 0) {
      return {0, base::Errorf("the journal {}, line {}, column {}", path, line + 1,
                              what.substr(kFirstLine.size()))};
    }
    return {0, base::Errorf("the journal {}, line {}: {}", path, line + 1, what)};
  };
  auto [header, herr] = ParseJson(lines[0]);
  if (herr) return bad(0, herr.Text());
  auto not_header = [&](const char* why) {
    return bad(0, fmt::format("not a journal header ({})", why));
  };
  if (!header.is_object()) return not_header("not a JSON object");
  const auto lineage_it = header.find("lineage");
  const auto serial_it = header.find("serial");
  if (lineage_it == header.end() || !lineage_it->is_string()) {
    return not_header("\"lineage\" must be a text");
  }
  if (serial_it == header.end() || !serial_it->is_number_integer()) {
    return not_header("\"serial\" must be a whole number");
  }
  const std::string lineage = lineage_it->get<std::string>();
  const int64_t serial = serial_it->get<int64_t>();
  // A state without a lineage accepts the journal's, which it takes over at the end; the serials
  // must still match.
  if (!state.lineage.empty() && lineage != state.lineage) {
    return bad(0, fmt::format("made for another state (lineage {}, the state's is {})", lineage,
                              state.lineage));
  }
  // A state saved after the journal was made already holds its changes.
  if (serial < state.serial) return {0, {}};
  // The journal builds on a later save than the one at hand, so folding it would leave out
  // whatever the saves in between changed.
  if (serial > state.serial) {
    return bad(0, fmt::format("made for serial {}, but the state file is at serial {}", serial,
                              state.serial));
  }
  int folded = 0;
  // Entries are applied in the order they were written, because a later line for an address
  // overrides an earlier one. The header is not counted.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (auto err = ApplyJournalEntry(state, lines[i])) return bad(i, err.Text());
    ++folded;
  }
  state.lineage = lineage;
  return {folded, {}};
}

// The state decides the kind of line: an address it no longer holds is recorded as a removal.
// dump() without indentation escapes line feeds within strings, so an entry stays on one line as
// FoldJournal needs.
std::string JournalEntry(const StateFile& state, const std::string& address) {
  const StoredInstance* inst = state.Find(address);
  if (!inst) return Json{{"remove", address}}.dump();
  auto [j, err] = InstanceToJson(*inst);
  if (err) return "";
  return Json{{"put", std::move(j)}}.dump();
}

base::Error ApplyJournalEntry(StateFile& state, std::string_view line) {
  auto [entry, err] = ParseJson(line);
  if (err) return err;
  if (!entry.is_object()) return base::Error::New("not a JSON object");
  // Removing an address that is not in the state is no error, and a put simply replaces, so an
  // entry can be applied twice with the same result.
  if (auto it = entry.find("remove"); it != entry.end() && it->is_string()) {
    state.Remove(it->get<std::string>());
    return {};
  }
  if (auto put = entry.find("put"); put != entry.end()) {
    auto [inst, ierr] = InstanceFromJson(*put);
    if (ierr) return ierr;
    state.Put(std::move(inst));
    return {};
  }
  return base::Error::New("neither \"put\" nor \"remove\"");
}

base::Error RemoveJournal(const std::string& state_path) {
  const std::string path = JournalPath(state_path);
  // A journal that is already gone counts as removed, so the call can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Errorf("cannot remove the journal {}: {}", path, Errno());
  }
  std::filesystem::path dir = std::filesystem::path(state_path).parent_path();
  SyncFolder(dir.empty() ? "." : dir);
  return {};
}

base::Result<std::unique_ptr<StateJournal>> StateJournal::Create(const std::string& state_path,
                                                                  const StateFile& state) {
  const std::string path = JournalPath(state_path);
  // O_EXCL makes this fail when a journal already exists, so one that was not folded yet is
  // neither overwritten nor continued under the wrong header.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return {nullptr, base::Errorf("cannot create the journal {}: {}", path, Errno())};
  // The object owns the descriptor from here on, so the error return below closes it. The
  // constructor is private, which rules out make_unique.
  std::unique_ptr<StateJournal> j(new StateJournal(path, fd));
  if (auto err = j->Append(Json{{"lineage", state.lineage}, {"serial", state.serial}}.dump())) {
    return {nullptr, err};
  }
  std::filesystem::path dir = std::filesystem::path(state_path).parent_path();
  SyncFolder(dir.empty() ? "." : dir);
  return {std::move(j), {}};
}

// Nothing is left to flush here: Append syncs each line before it reports success.
StateJournal::~StateJournal() { ::close(fd_); }

base::Error StateJournal::Record(const StateFile& state, const std::string& address) {
  std::string line = JournalEntry(state, address);
  if (line.empty()) {
    return base::Errorf("cannot record {}: its metadata cannot be written as JSON", address);
  }
  return Append(line);
}

base::Error StateJournal::Append(const std::string& line) {
  // The line feed goes last and marks the line as whole; FoldJournal drops a final line that lacks
  // it.
  const std::string text = line + "\n";
  if (auto err = WriteAll(fd_, text)) {
    return base::Errorf("cannot record in the journal {}: {}", path_, err.Text());
  }
  if (::fdatasync(fd_) != 0) {
    return base::Errorf("cannot record in the journal {}: fdatasync: {}", path_, Errno());
  }
  // Reached only when the line is synced, so bytes() leaves out failed appends.
  bytes_ += static_cast<int64_t>(text.size());
  return {};
}

}  // namespace driver
