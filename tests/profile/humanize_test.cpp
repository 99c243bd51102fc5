#include "profile/humanize.h"

#include <gtest/gtest.h>

namespace rq::profile {
namespace {

struct Case {
  const char* id;
  const char* en;
  const char* ru;
};

TEST(Humanize, Table) {
  const Case cases[] = {
      {"backup-full", "Backup of current firmware", "Резервная копия текущей прошивки"},
      {"  backup-full\t", "Backup of current firmware", "Резервная копия текущей прошивки"},
      {"BACKUP-FULL", "Backup of current firmware", "Резервная копия текущей прошивки"},
      {"flash_openwrt", "Flash OpenWrt", "Прошивка OpenWrt"},
      {"upload-image", "Upload image", "Загрузка образа"},
      {"build.image", "Build image", "Сборка образа"},
      {"Backup_Full", "Backup Full", "Резервная копия Full"},
      {"WAN", "WAN", "WAN"},
      {"wan", "Wan", "Wan"},
      {"Mt7621", "Mt7621", "Mt7621"},
      {"x86", "X86", "X86"},
      {"2nd.stage", "2nd Stage", "2nd Stage"},
      {"hELLO-world", "Hello World", "Hello World"},
      {"A-b", "A B", "A B"},
      {"main_ssh", "Main SSH", "Main SSH"},
      {"owrt-sftp", "OpenWrt SFTP", "OpenWrt SFTP"},
      {"", "", ""},
      {"   ", "", ""},
      {"--", "", ""},
      {"_a__b_", "A B", "A B"},
      {"прошивка-ЯДРА", "Прошивка Ядра", "Прошивка Ядра"},
      {"FWядро", "FWЯДРО", "FWЯДРО"},
      {"stock", "Stock firmware", "Стоковая прошивка"},
      {"read-mac", "Read MAC address", "Чтение MAC-адреса"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Humanize(c.id, "en"), c.en) << c.id;
    EXPECT_EQ(Humanize(c.id, "ru"), c.ru) << c.id;
  }
}

TEST(Humanize, OtherCodesUseRussian) {
  for (const char* code : {"de", "", "EN"}) EXPECT_EQ(Humanize("backup-full", code), "Резервная копия текущей прошивки");
}

}  // namespace
}  // namespace rq::profile
