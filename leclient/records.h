#pragma once
// The records of the Logentries account API: what the client sends (request records, passed
// by value) and what it fills from the JSON replies (domain and reply records).
//
// Reply records mirror the reply documents. A record "embedding" another (ApiResponse,
// ApiObject, User) derives from it, so the embedded record's keys are read at the level of the
// embedding record; where both claim a key ("worker"), the embedding record's own field takes
// it. A nested object that a reply may lack ("log", "host") is a shared_ptr, null when the
// reply had none or it was not an object.
//
// Plain data: safe to copy and to read from any thread.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace leclient {

// ---- Requests -------------------------------------------------------------------------

struct LogCreateRequest {
  std::string LogSetKey;
  std::string Name;
  std::string Retention;
  std::string Source;
  std::string Type;
  std::string Filename;
};

struct LogReadRequest {
  std::string LogSetKey;
  std::string Key;
};

struct LogUpdateRequest {
  std::string Key;
  std::string Name;
  std::string Type;
  std::string Source;
  std::string Retention;
  std::string Filename;
};

struct LogDeleteRequest {
  std::string LogSetKey;
  std::string Key;
};

struct LogSetCreateRequest {
  std::string Name;
  std::string Location;
  std::string DistVer;
  std::string System;
  std::string DistName;
};

struct LogSetReadRequest {
  std::string Key;
  std::string Name;
};

struct LogSetUpdateRequest {
  std::string Key;
  std::string Name;
  std::string Location;
};

struct LogSetDeleteRequest {
  std::string Key;
};

struct LogTypeListRequest {};

struct UserReadRequest {};

// ---- Domain records -------------------------------------------------------------------

struct ApiObject {
  std::string Object;  // "object"
};

struct ApiResponse {
  std::string Response;        // "response"
  std::string ResponseReason;  // "reason"
  std::string Worker;          // "worker"
  std::string Id;              // "id"
};

// The reply's "type" is the log's source (token, syslog, agent, api); its "logtype" is the
// log type's key.
struct Log : ApiObject {
  std::string Name;      // "name"
  int64_t Created = 0;   // "created"
  std::string Key;       // "key"
  std::string Token;     // "token"
  std::string Follow;    // "follow"
  int64_t Retention = 0; // "retention", milliseconds
  std::string Source;    // "type"
  std::string Type;      // "logtype"
  std::string Filename;  // "filename"
};

struct LogSet : ApiObject {
  std::string Distver;   // "distver"
  int64_t C = 0;         // "c"
  std::string Name;      // "name"
  std::string Distname;  // "distname"
  std::string Location;  // "hostname"
  std::string Key;       // "key"
  std::vector<leclient::Log> Logs;  // "Logs"
};

struct LogType : ApiObject {
  std::string Title;        // "title"
  std::string Description;  // "desc"
  std::string Key;          // "key"
  std::string Shortcut;     // "shortcut"
};

struct User {
  std::string UserKey;                     // "user_key"
  std::vector<leclient::LogSet> LogSets;   // "hosts"
  std::vector<nlohmann::ordered_json> Apps;       // "apps", values of any type
  std::vector<nlohmann::ordered_json> Logs;       // "logs", values of any type
};

// ---- Replies --------------------------------------------------------------------------

struct LogCreateResponse : ApiResponse {
  std::string Key;     // "log_key"
  std::string Worker;  // "worker"
  std::shared_ptr<leclient::Log> Log;  // "log"
};

struct LogReadResponse : ApiResponse {
  std::shared_ptr<leclient::Log> Log;  // "log"
};

struct LogUpdateResponse : ApiResponse {
  std::string Key;     // "log_key"
  std::string Worker;  // "worker"
  std::shared_ptr<leclient::Log> Log;  // "log"
};

struct LogDeleteResponse : ApiResponse {
  std::string LogSetKey;  // "host_key"
  std::string UserKey;    // "user_key"
  std::string Key;        // "log_key"
  std::string Worker;     // "worker"
};

struct LogSetCreateResponse : ApiResponse {
  std::string AgentKey;  // "agent_key"
  std::string HostKey;   // "host_key"
  std::shared_ptr<leclient::LogSet> LogSet;  // "host"
};

struct LogSetUpdateResponse : ApiResponse {
  std::string AgentKey;  // "agent_key"
  std::string Key;       // "host_key"
  std::shared_ptr<leclient::LogSet> LogSet;  // "host"
};

struct LogSetDeleteResponse : ApiResponse {
  std::string UserKey;  // "user_key"
  std::string Key;      // "host_key"
  std::string Worker;   // "worker"
};

struct LogTypeListResponse : ApiResponse {
  std::vector<LogType> List;  // "List"
};

struct UserReadResponse : ApiResponse, User {};

}  // namespace leclient
