#include "profile/model.h"

namespace rq::profile {
namespace {

// Empty lists travel as JSON null, as the front end expects.
template <class T>
nlohmann::json ListOrNull(const std::vector<T>& items) {
  if (items.empty()) return nullptr;
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const ConnectionView& v) {
  j = nlohmann::json{{"id", v.id},
                     {"displayName", v.displayName},
                     {"host", v.host},
                     {"port", v.port},
                     {"username", v.username},
                     {"password", v.password},
                     {"transportLabel", v.transportLabel},
                     {"transferLabel", v.transferLabel}};
}

void to_json(nlohmann::json& j, const PhaseView& v) {
  j = nlohmann::json{{"title", v.title}, {"steps", ListOrNull(v.steps)}, {"stepCount", v.stepCount}};
}

void to_json(nlohmann::json& j, const ProfileView& v) {
  j = nlohmann::json{{"name", v.name},
                     {"profileId", v.profileId},
                     {"connections", ListOrNull(v.connections)},
                     {"phases", ListOrNull(v.phases)}};
}

void to_json(nlohmann::json& j, const StatusView& v) {
  j = nlohmann::json{{"title", v.title}, {"text", v.text}, {"state", v.state}, {"isBusy", v.isBusy}};
}

void to_json(nlohmann::json& j, const LogView& v) {
  j = nlohmann::json{{"level", v.level}, {"timestamp", v.timestamp}, {"message", v.message}};
}

}  // namespace rq::profile
