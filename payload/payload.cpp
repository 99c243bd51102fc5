#include "payload/payload.h"

#include "i18n/format.h"

namespace rq::payload {

std::string NormalizeName(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c == '\\') c = '/';
  out.erase(0, out.find_first_not_of('/'));
  return out;
}

std::string UnpackedFileName(long pid, int number, std::string_view entryName) {
  std::string_view last = entryName;
  if (auto sep = last.find_last_of("/\\"); sep != std::string_view::npos) last.remove_prefix(sep + 1);
  auto dot = last.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : last.substr(dot);
  return std::to_string(pid) + "_" + std::to_string(number) + std::string(ext);
}

void Payload::Register(std::string_view archiveName, std::string localPath) {
  files.insert_or_assign(NormalizeName(archiveName), std::move(localPath));
}

Result<std::string> Payload::Resolve(std::string_view archiveName) const {
  if (auto it = files.find(NormalizeName(archiveName)); it != files.end()) return it->second;
  return Fail(Format("payload файл '%s' не найден в распакованном архиве", {std::string(archiveName)}));
}

}  // namespace rq::payload
