/*
 * Adapts resource functions that take a stop token to the two-argument form the schema framework
 * calls, and gives them shared helpers. managedResource passes its four functions through
 * withStop; clientOf unpacks the client from meta, and readBack polls through a callback its
 * caller supplies. No state is kept here between calls.
 */
#include "logentries/meta.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

namespace logentries {

base::Result<std::shared_ptr<leclient::Client>> clientOf(const std::any& meta) {
  // The pointer form of any_cast gives null for an empty or differently typed meta instead of
  // throwing.
  const auto* client = std::any_cast<std::shared_ptr<leclient::Client>>(&meta);
  if (!client || !*client || !(*client)->Log || !(*client)->LogSet || !(*client)->LogType) {
    return {nullptr, base::Error::New("provider is not configured")};
  }
  return {*client, {}};
}

std::function<base::Error(schema::ResourceData&, const std::any&)> withStop(StoppableFunc fn,
                                                                            StopFunc stop) {
  return [fn, stop = std::move(stop)](schema::ResourceData& d, const std::any& meta) {
    // Asking for the token here, not when wrapping, lets a resource built once follow the
    // provider's current token.
    return fn(d, meta, stop ? stop() : std::stop_token());
  };
}

std::shared_ptr<schema::Resource> managedResource(schema::schemaMap schema, StoppableFunc create,
                                                  StoppableFunc read, StoppableFunc update,
                                                  StoppableFunc del, const StopFunc& stop) {
  auto r = std::make_shared<schema::Resource>();
  r->Schema = std::move(schema);
  r->Create = withStop(create, stop);
  r->Read = withStop(read, stop);
  r->Update = withStop(update, stop);
  r->Delete = withStop(del, stop);
  return r;
}

base::Error readBack(const leclient::Client& client, std::stop_token stop, const std::string& what,
                     const std::function<base::Error(bool& found)>& read) {
  bool found = false;
  // When found is set without an error, err is empty, so this returns success; two waits allow at
  // most three reads.
  if (auto err = read(found); err || found) return err;
  for (std::chrono::milliseconds wait : client.ReadBackWaits) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Nothing notifies cv and the predicate stays false, so only the timeout or a stop ends this
    // wait.
    cv.wait_for(lock, stop, wait, [] { return false; });
    // After a stop the read fails at once, unsent, with the client's stop error.
    if (auto err = read(found); err || found) return err;
  }
  return base::Errorf(
      "the service does not list {} yet; it is kept in the state with its configured values, "
      "and a later refresh reads it",
      what);
}

std::string getString(schema::ResourceData& d, std::string_view key) {
  const core::Value v = d.Get(key);
  const std::string* s = v.GetString();
  return s ? *s : std::string();
}

}  // namespace logentries
