// The records that carry a device profile through the system, the
// credentials of a connection, the directories of a run and the records sent
// to the front end.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace rq::profile {

using TransportKind = std::string;  // "ssh", "telnet"
using TransferKind = std::string;   // "sftp", "netcat", ...
using InstallMethod = std::string;  // normalised install-method word ("stock")

// A step's options: a JSON object whose numbers are doubles (as the parser
// stores them) or, when code put them there, integers.
using Options = nlohmann::json;

struct ConnectionSpec {
  TransportKind transport;
  TransferKind transfer;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::int64_t timeout = 0;          // seconds to open the connection
  std::int64_t command_timeout = 0;  // seconds for a command or transfer without its own
  std::string prompt_regex;          // telnet shell prompt (RE2)
};

struct Step {
  std::string id;
  std::string type;
  std::string label;
  Options options = Options::object();
};

struct Phase {
  std::string id;
  std::string label;
  std::string connection;  // empty: the phase needs no connection
  std::vector<Step> steps;
};

struct Profile {
  std::string id;  // derived from the name
  std::string name;
  InstallMethod install_method;   // trimmed, lower-cased
  std::string installMethodText;  // as written
  std::map<std::string, std::shared_ptr<const ConnectionSpec>> connections;
  std::vector<Phase> phases;
  std::string archivePassword;
};

// Credentials of one connection as the user edited them.
struct Endpoint {
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
};

struct RunPaths {
  std::string Run;
  std::string Backups;
  std::string Build;
  std::string Temp;
};

// Records for the front end; their JSON form uses exactly these names.
struct ConnectionView {
  std::string id;
  std::string displayName;
  std::string host;
  std::int64_t port = 0;
  std::string username;
  std::string password;
  std::string transportLabel;
  std::string transferLabel;
};

struct PhaseView {
  std::string title;
  std::vector<std::string> steps;  // sent as null when empty
  std::int64_t stepCount = 0;
};

struct ProfileView {
  std::string name;
  std::string profileId;
  std::vector<ConnectionView> connections;  // sent as null when empty
  std::vector<PhaseView> phases;            // sent as null when empty
};

struct StatusView {
  std::string title;
  std::string text;
  std::string state;
  bool isBusy = false;
};

struct LogView {
  std::string level;
  std::string timestamp;
  std::string message;
};

void to_json(nlohmann::json& j, const ConnectionView& v);
void to_json(nlohmann::json& j, const PhaseView& v);
void to_json(nlohmann::json& j, const ProfileView& v);
void to_json(nlohmann::json& j, const StatusView& v);
void to_json(nlohmann::json& j, const LogView& v);

}  // namespace rq::profile
