#include "tools/pgstate/pg_backend.h"

#include <libpq-fe.h>

#include <thread>
#include <utility>

#include <fmt/format.h>

namespace pgstate {
namespace {

constexpr int kSchemaVersion = 1;
// The first half of every advisory lock key le-host takes, so its locks do not collide with
// other users of the database's advisory locks; the second half is the state name's hash.
constexpr int kLockClass = 0x6c65;  // "le"
constexpr std::string_view kSensitive = "(sensitive)";

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq's messages end with a line feed and may run over several lines.
std::string Trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  return text;
}

std::string RedactUri(const std::string& uri, size_t scheme_end) {
  std::string out = uri;
  const size_t start = scheme_end + 3;
  const size_t auth_end = out.find_first_of("/?", start);
  const size_t at = out.rfind('@', auth_end == std::string::npos ? out.size() : auth_end);
  if (at != std::string::npos && at >= start) {
    const size_t colon = out.find(':', start);
    if (colon != std::string::npos && colon < at) out.replace(colon + 1, at - colon - 1, kSensitive);
  }
  // A password may also be given as a query parameter.
  for (size_t pos = out.find('?'); pos != std::string::npos; pos = out.find('&', pos + 1)) {
    const size_t key = pos + 1;
    if (out.compare(key, 9, "password=") != 0) continue;
    const size_t value = key + 9;
    const size_t end = out.find('&', value);
    out.replace(value, (end == std::string::npos ? out.size() : end) - value, kSensitive);
  }
  return out;
}

}  // namespace

std::string Redacted(const std::string& conninfo) {
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (conninfo.rfind(scheme, 0) == 0) return RedactUri(conninfo, scheme.size() - 3);
  }
  char* err = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &err);
  if (err) PQfreemem(err);
  if (!options) return std::string(kSensitive);
  std::string out;
  for (PQconninfoOption* o = options; o->keyword; ++o) {
    if (!o->val) continue;
    if (!out.empty()) out += ' ';
    const bool secret = std::string_view(o->dispchar) == "*";
    out += fmt::format("{}={}", o->keyword, secret ? kSensitive : std::string_view(o->val));
  }
  PQconninfoFree(options);
  return out;
}

struct PgBackend::Conn {
  PGconn* pg = nullptr;
  ~Conn() {
    if (pg) PQfinish(pg);
  }

  base::Error Failure(std::string_view what) const {
    return base::Errorf("postgres: {}: {}", what, Trim(PQerrorMessage(pg)));
  }

  // Runs one statement with text parameters; the result when it succeeded.
  base::Result<ResultPtr> Exec(std::string_view what, const char* sql,
                               std::initializer_list<const char*> params = {}) {
    return Exec(what, sql, std::vector<const char*>(params));
  }

  base::Result<ResultPtr> Exec(std::string_view what, const char* sql,
                               const std::vector<const char*>& values) {
    ResultPtr r(PQexecParams(pg, sql, static_cast<int>(values.size()), nullptr, values.data(),
                             nullptr, nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      std::string text = r ? Trim(PQresultErrorMessage(r.get())) : "";
      if (text.empty()) text = Trim(PQerrorMessage(pg));
      return {{}, base::Errorf("postgres: {}: {}", what, text)};
    }
    return {std::move(r), {}};
  }

  base::Error Run(std::string_view what, const char* sql,
                  std::initializer_list<const char*> params = {}) {
    return Exec(what, sql, params).err;
  }

  base::Error Run(std::string_view what, const char* sql, const std::vector<const char*>& params) {
    return Exec(what, sql, params).err;
  }

  // Runs `body` inside a transaction, rolled back when it fails.
  template <class F>
  base::Error Transaction(std::string_view what, F&& body) {
    if (auto err = Run(what, "BEGIN")) return err;
    base::Error err = body();
    if (!err) err = Run(what, "COMMIT");
    if (err) (void)Run(what, "ROLLBACK");
    return err;
  }
};

PgBackend::PgBackend(std::unique_ptr<Conn> conn, std::string name, std::string who)
    : conn_(std::move(conn)), name_(std::move(name)), who_(std::move(who)) {}

PgBackend::~PgBackend() {
  if (locked_) (void)Unlock();
}

base::Result<std::unique_ptr<PgBackend>> PgBackend::Open(const std::string& conninfo,
                                                         std::string name, std::string who) {
  if (name.empty()) return {nullptr, base::Error::New("postgres: the state needs a name")};
  auto conn = std::make_unique<Conn>();
  conn->pg = PQconnectdb(conninfo.c_str());
  if (!conn->pg) return {nullptr, base::Error::New("postgres: cannot connect: out of memory")};
  if (PQstatus(conn->pg) != CONNECTION_OK) {
    return {nullptr, conn->Failure(fmt::format("cannot connect to {}", Redacted(conninfo)))};
  }
  // Server notices (such as a shutdown warning) are not this program's output.
  PQsetNoticeProcessor(conn->pg, [](void*, const char*) {}, nullptr);
  const std::string version = std::to_string(kSchemaVersion);
  const std::string schema = fmt::format(
      "CREATE TABLE IF NOT EXISTS le_host_states ("
      " name text PRIMARY KEY, lineage text NOT NULL, serial bigint NOT NULL,"
      " document jsonb NOT NULL, updated_at timestamptz NOT NULL DEFAULT now(),"
      " updated_by text NOT NULL, schema_version int NOT NULL DEFAULT {0});"
      "CREATE TABLE IF NOT EXISTS le_host_journal ("
      " name text NOT NULL, serial bigint NOT NULL, seq bigint NOT NULL, entry jsonb NOT NULL,"
      " schema_version int NOT NULL DEFAULT {0}, PRIMARY KEY (name, serial, seq));"
      "CREATE TABLE IF NOT EXISTS le_host_locks ("
      " name text PRIMARY KEY, holder text NOT NULL, since timestamptz NOT NULL,"
      " schema_version int NOT NULL DEFAULT {0});",
      version);
  // Two first runs at once would race in CREATE TABLE; a transaction lock orders them.
  const std::string lock = fmt::format("SELECT pg_advisory_xact_lock({}, 0)", kLockClass);
  auto err = conn->Transaction("cannot make the tables", [&]() -> base::Error {
    if (auto err = conn->Run("cannot make the tables", lock.c_str())) return err;
    ResultPtr r(PQexec(conn->pg, schema.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK) return conn->Failure("cannot make the tables");
    return {};
  });
  if (err) return {nullptr, err};
  return {std::unique_ptr<PgBackend>(new PgBackend(std::move(conn), std::move(name), std::move(who))),
          {}};
}

base::Error PgBackend::Lock(std::chrono::milliseconds timeout) {
  const std::string key_class = std::to_string(kLockClass);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto [r, err] = conn_->Exec("cannot take the lock",
                                "SELECT pg_try_advisory_lock($1::int, hashtext($2))",
                                {key_class.c_str(), name_.c_str()});
    if (err) return err;
    if (std::string_view(PQgetvalue(r.get(), 0, 0)) == "t") break;
    if (std::chrono::steady_clock::now() >= deadline) {
      auto [holder, herr] = conn_->Exec(
          "cannot read the lock's holder",
          "SELECT holder, to_char(since, 'YYYY-MM-DD HH24:MI:SS TZ') FROM le_host_locks "
          "WHERE name = $1",
          {name_.c_str()});
      if (herr || PQntuples(holder.get()) == 0) {
        return base::Errorf("the state {} is locked by another le-host run", name_);
      }
      return base::Errorf("the state {} is locked by {} since {}", name_,
                          PQgetvalue(holder.get(), 0, 0), PQgetvalue(holder.get(), 0, 1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  locked_ = true;
  return conn_->Run("cannot record the lock's holder",
                    "INSERT INTO le_host_locks (name, holder, since) VALUES ($1, $2, now()) "
                    "ON CONFLICT (name) DO UPDATE SET holder = EXCLUDED.holder, since = now()",
                    {name_.c_str(), who_.c_str()});
}

base::Error PgBackend::Unlock() {
  if (!locked_) return {};
  locked_ = false;
  const std::string key_class = std::to_string(kLockClass);
  (void)conn_->Run("cannot clear the lock's holder", "DELETE FROM le_host_locks WHERE name = $1",
                   {name_.c_str()});
  return conn_->Run("cannot release the lock", "SELECT pg_advisory_unlock($1::int, hashtext($2))",
                    {key_class.c_str(), name_.c_str()});
}

base::Result<std::optional<StoredState>> PgBackend::Load() {
  auto [r, err] = conn_->Exec("cannot read the state",
                              "SELECT lineage, serial, document::text, updated_by "
                              "FROM le_host_states WHERE name = $1",
                              {name_.c_str()});
  if (err) return {std::nullopt, err};
  if (PQntuples(r.get()) == 0) return {std::nullopt, {}};
  StoredState s;
  s.lineage = PQgetvalue(r.get(), 0, 0);
  s.serial = std::stoll(PQgetvalue(r.get(), 0, 1));
  s.document = PQgetvalue(r.get(), 0, 2);
  s.updated_by = PQgetvalue(r.get(), 0, 3);
  return {std::move(s), {}};
}

base::Result<std::vector<JournalEntry>> PgBackend::LoadJournal() {
  auto [r, err] = conn_->Exec("cannot read the journal",
                              "SELECT serial, seq, entry::text FROM le_host_journal "
                              "WHERE name = $1 ORDER BY serial, seq",
                              {name_.c_str()});
  if (err) return {{}, err};
  std::vector<JournalEntry> out;
  for (int i = 0, n = PQntuples(r.get()); i < n; ++i) {
    out.push_back({std::stoll(PQgetvalue(r.get(), i, 0)), std::stoll(PQgetvalue(r.get(), i, 1)),
                   PQgetvalue(r.get(), i, 2)});
  }
  return {std::move(out), {}};
}

base::Error PgBackend::Append(const JournalEntry& entry) { return Append(std::vector{entry}); }

base::Error PgBackend::Append(const std::vector<JournalEntry>& entries) {
  if (entries.empty()) return {};
  std::string sql = "INSERT INTO le_host_journal (name, serial, seq, entry) VALUES ";
  std::vector<std::string> numbers;  // serial and seq of each entry, as text
  numbers.reserve(2 * entries.size());
  std::vector<const char*> params = {name_.c_str()};
  for (size_t i = 0; i < entries.size(); ++i) {
    const size_t at = 2 + 3 * i;
    sql += fmt::format("{}($1, ${}, ${}, ${}::jsonb)", i ? ", " : "", at, at + 1, at + 2);
    numbers.push_back(std::to_string(entries[i].serial));
    numbers.push_back(std::to_string(entries[i].seq));
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    params.push_back(numbers[2 * i].c_str());
    params.push_back(numbers[2 * i + 1].c_str());
    params.push_back(entries[i].entry.c_str());
  }
  return conn_->Run("cannot record the operation", sql.c_str(), params);
}

base::Error PgBackend::Fold(std::optional<int64_t> read_serial, const StoredState& next) {
  constexpr std::string_view what = "cannot save the state";
  const std::string serial = std::to_string(next.serial);
  return conn_->Transaction(what, [&]() -> base::Error {
    base::Result<ResultPtr> r;
    if (read_serial) {
      const std::string expected = std::to_string(*read_serial);
      r = conn_->Exec(what,
                      "UPDATE le_host_states SET lineage = $2, serial = $3, document = $4::jsonb,"
                      " updated_at = now(), updated_by = $5, schema_version = $7 "
                      "WHERE name = $1 AND serial = $6",
                      {name_.c_str(), next.lineage.c_str(), serial.c_str(), next.document.c_str(),
                       who_.c_str(), expected.c_str(), std::to_string(kSchemaVersion).c_str()});
    } else {
      r = conn_->Exec(what,
                      "INSERT INTO le_host_states (name, lineage, serial, document, updated_by)"
                      " VALUES ($1, $2, $3, $4::jsonb, $5) ON CONFLICT (name) DO NOTHING",
                      {name_.c_str(), next.lineage.c_str(), serial.c_str(), next.document.c_str(),
                       who_.c_str()});
    }
    if (r.err) return r.err;
    if (std::string_view(PQcmdTuples(r.value.get())) != "1") {
      return base::Errorf(
          "the state {} was changed by another run since it was read (expected serial {}): "
          "nothing was written",
          name_, read_serial ? std::to_string(*read_serial) : std::string("none"));
    }
    return conn_->Run(what, "DELETE FROM le_host_journal WHERE name = $1", {name_.c_str()});
  });
}

base::Error PgBackend::Push(const StoredState& state) {
  constexpr std::string_view what = "cannot push the state";
  const std::string serial = std::to_string(state.serial);
  return conn_->Transaction(what, [&]() -> base::Error {
    auto [r, err] = conn_->Exec(what, "SELECT lineage FROM le_host_states WHERE name = $1 FOR UPDATE",
                                {name_.c_str()});
    if (err) return err;
    if (PQntuples(r.get()) > 0 && state.lineage != PQgetvalue(r.get(), 0, 0)) {
      return base::Errorf(
          "the backend already holds a state named {} of another lineage ({}, the file's is {}): "
          "nothing was written",
          name_, PQgetvalue(r.get(), 0, 0), state.lineage);
    }
    return conn_->Run(what,
                      "INSERT INTO le_host_states (name, lineage, serial, document, updated_by)"
                      " VALUES ($1, $2, $3, $4::jsonb, $5) ON CONFLICT (name) DO UPDATE SET"
                      " lineage = EXCLUDED.lineage, serial = EXCLUDED.serial,"
                      " document = EXCLUDED.document, updated_at = now(),"
                      " updated_by = EXCLUDED.updated_by",
                      {name_.c_str(), state.lineage.c_str(), serial.c_str(),
                       state.document.c_str(), who_.c_str()});
  });
}

bool PgBackend::Alive() {
  if (PQstatus(conn_->pg) != CONNECTION_OK) return false;
  return !conn_->Run("check", "SELECT 1");
}

}  // namespace pgstate
