#include "profile/humanize.h"

#include <string_view>
#include <unordered_map>
#include <vector>

#include <re2/re2.h>

#include "i18n/text.h"

namespace rq::profile {
namespace {

struct Texts {
  std::string_view ru, en;
};

using Table = std::unordered_map<std::string_view, Texts>;

const Table& IdTable() {
  static const Table table = {
      {"stock", {"Стоковая прошивка", "Stock firmware"}},
      {"stock-flash", {"Установка прошивки", "Firmware installation"}},
      {"backup-spi0", {"Резервная копия текущей прошивки", "Backup of current firmware"}},
      {"backup-full", {"Резервная копия текущей прошивки", "Backup of current firmware"}},
      {"backup-eeprom", {"Резервная копия EEPROM", "Backup EEPROM"}},
      {"backup-bdinfo", {"Резервная копия Bdinfo", "Backup Bdinfo"}},
      {"patch-eeprom", {"Подготовка EEPROM", "Patch EEPROM"}},
      {"build-spi0-image", {"Подготовка образа", "Build image"}},
      {"upload-spi0-image", {"Загрузка образа", "Upload image"}},
      {"flash-spi0", {"Установка образа", "Flash image"}},
      {"flash-full", {"Установка образа", "Flash image"}},
      {"read-mac", {"Чтение MAC-адреса", "Read MAC address"}},
      {"find-full", {"Поиск раздела full", "Locate full partition"}},
      {"find-factory", {"Поиск раздела Factory", "Locate Factory partition"}},
      {"find-bdinfo", {"Поиск раздела bdinfo", "Locate bdinfo partition"}},
      {"backup-factory", {"Резервная копия EEPROM / Factory", "Backup EEPROM / Factory"}},
      {"patch-factory", {"Подготовка EEPROM / Factory", "Patch EEPROM / Factory"}},
      {"build-fin-image", {"Подготовка образа", "Build image"}},
      {"upload-fin-image", {"Загрузка образа", "Upload image"}},
  };
  return table;
}

const Table& WordTable() {
  static const Table table = {
      {"openwrt", {"OpenWrt", "OpenWrt"}}, {"owrt", {"OpenWrt", "OpenWrt"}},
      {"spi0", {"SPI0", "SPI0"}},          {"ssh", {"SSH", "SSH"}},
      {"sftp", {"SFTP", "SFTP"}},          {"telnet", {"Telnet", "Telnet"}},
      {"netcat", {"Netcat", "Netcat"}},    {"backup", {"Резервная копия", "Backup"}},
      {"patch", {"Подготовка", "Patch"}},  {"build", {"Сборка", "Build"}},
      {"upload", {"Загрузка", "Upload"}},  {"flash", {"Прошивка", "Flash"}},
      {"read", {"Чтение", "Read"}},        {"image", {"образа", "image"}},
      {"mac", {"MAC", "MAC"}},             {"eeprom", {"EEPROM", "EEPROM"}},
  };
  return table;
}

const RE2& Separator() {
  static const RE2 pattern("[_\\-.]+");
  return pattern;
}

std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> pieces;
  re2::StringPiece match;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    if (!Separator().Match(re2::StringPiece(s.data(), s.size()), pos, s.size(), RE2::UNANCHORED, &match, 1)) break;
    std::size_t start = static_cast<std::size_t>(match.data() - s.data());
    if (start > pos) pieces.push_back(s.substr(pos, start - pos));
    pos = start + match.size();
  }
  if (pos < s.size()) pieces.push_back(s.substr(pos));
  return pieces;
}

bool HasAsciiUpper(std::string_view s) {
  for (char c : s)
    if (c >= 'A' && c <= 'Z') return true;
  return false;
}

bool HasAsciiLower(std::string_view s) {
  for (char c : s)
    if (c >= 'a' && c <= 'z') return true;
  return false;
}

}  // namespace

std::string Humanize(std::string_view id, std::string_view lang) {
  const bool en = lang == "en";
  std::string_view trimmed = text::TrimSpace(id);
  std::string lower = text::ToLower(trimmed);
  if (auto it = IdTable().find(lower); it != IdTable().end()) return std::string(en ? it->second.en : it->second.ru);

  std::string out;
  for (std::string_view piece : Split(trimmed)) {
    std::string word;
    if (auto it = WordTable().find(text::ToLower(piece)); it != WordTable().end())
      word = en ? it->second.en : it->second.ru;
    else if (HasAsciiUpper(piece) && !HasAsciiLower(piece))
      word = text::ToUpper(piece);
    else
      word = text::Capitalize(piece);
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

}  // namespace rq::profile
