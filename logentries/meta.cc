#include "logentries/meta.h"

#include <utility>

namespace logentries {

base::Result<std::shared_ptr<leclient::Client>> clientOf(const std::any& meta) {
  const auto* client = std::any_cast<std::shared_ptr<leclient::Client>>(&meta);
  if (!client || !*client || !(*client)->Log || !(*client)->LogSet || !(*client)->LogType) {
    return {nullptr, base::Error::New("provider is not configured")};
  }
  return {*client, {}};
}

std::function<base::Error(schema::ResourceData&, const std::any&)> withStop(StoppableFunc fn,
                                                                            StopFunc stop) {
  return [fn, stop = std::move(stop)](schema::ResourceData& d, const std::any& meta) {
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

std::string getString(schema::ResourceData& d, std::string_view key) {
  const core::Value v = d.Get(key);
  const std::string* s = v.GetString();
  return s ? *s : std::string();
}

}  // namespace logentries
