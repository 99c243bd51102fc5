// The App with the real engine against the virtual router: the example
// profile and the example data archive, seen only through the kit's events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <sys/wait.h>

#include <re2/re2.h>

#include "app/app.h"
#include "tests/app/fake_kit.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_router.h"

namespace rq::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAreArray;

// A run of the example profile takes about ten seconds (backups, a reboot of
// three seconds, two sleeps); this leaves room for the sanitizer builds.
constexpr auto kRunLimit = std::chrono::seconds(240);
constexpr std::size_t kFirmwarePart = 983040;
const std::string kBackups = "backups_Quenlor_Example_" + std::string(kVirtualMacHex);

// A value of this build's CMake cache ("" when it is not there).
std::string CacheValue(const std::string& name) {
  std::ifstream in(std::string(RQ_BINARY_DIR) + "/CMakeCache.txt");
  for (std::string line; std::getline(in, line);) {
    auto colon = line.find(':');
    auto equals = line.find('=');
    if (colon != std::string::npos && equals != std::string::npos && colon < equals && line.substr(0, colon) == name)
      return line.substr(equals + 1);
  }
  return "";
}

// A shell command's standard output; nullopt when it fails.
std::optional<std::string> Shell(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  char buf[65536];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string Quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// "level message" of every view in a list.
std::vector<std::string> Lines(const std::vector<nlohmann::json>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v["level"].get<std::string>() + " " + v["message"].get<std::string>());
  return out;
}

std::string CardLine(const nlohmann::json& s) {
  return s["title"].get<std::string>() + " | " + s["text"].get<std::string>() + " | " + s["state"].get<std::string>() +
         (s["isBusy"].get<bool>() ? " busy" : "");
}

class AppRouterE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VirtualRouterAvailable()) GTEST_SKIP() << "the virtual router needs root and namespaces";
    archive_ = std::string(RQ_BINARY_DIR) + "/app/data.zip";
    ASSERT_TRUE(fs::exists(archive_)) << archive_ << " is missing: build the target example_archive";
    password_ = CacheValue("RQ_ARCHIVE_PASSWORD");
    ASSERT_FALSE(password_.empty()) << "no RQ_ARCHIVE_PASSWORD in the CMake cache";

    auto router = VirtualRouter::Start();
    ASSERT_TRUE(router) << router.error().Text();
    router_ = std::move(*router);
    for (int i = 0; i < 4; ++i) initial_.push_back(router_->Partition(i));

    // The example's endpoints, moved to the router's free ports.
    auto doc = nlohmann::ordered_json::parse(ReadFile(std::string(RQ_SOURCE_DIR) + "/profiles/example.json"));
    for (auto& [id, c] : doc["connections"].items()) {
      c["host"] = router_->Host();
      c["port"] = c["transport"] == "ssh" ? router_->SshPort() : router_->TelnetPort();
    }
    profileText_ = doc.dump(2);
    localizer_.Set("ru");  // as the program starts
  }

  app::AppEnvironment Env() {
    app::AppEnvironment env;
    std::string text = profileText_, password = password_, archive = archive_, base = base_.Path().string();
    env.profileText = [text] { return text; };
    env.archivePassword = [password] { return password; };
    env.baseDir = [base] { return base; };
    env.makerHandle = "@maker";
    env.runner.tempDir = temp_.Path();
    env.runner.findArchive = [archive] { return archive; };
    return env;
  }

  std::string Host() const { return router_->Host(); }
  std::string Ssh() const { return Host() + ":" + std::to_string(router_->SshPort()); }
  std::string Telnet() const { return Host() + ":" + std::to_string(router_->TelnetPort()); }

  std::string Dump(FakeContext& kit) {
    std::string out;
    for (const auto& e : kit.Events()) out += e.name + " " + e.data.dump() + "\n";
    return out;
  }

  std::unique_ptr<VirtualRouter> router_;
  std::vector<std::string> initial_;
  std::string archive_, password_, profileText_;
  TempDir base_, temp_;
  i18n::Localizer localizer_;
};

TEST_F(AppRouterE2ETest, FullInstallSeenThroughEvents) {
  app::App app({}, localizer_, Env());
  FakeContext kit;
  app.OnStartup(kit);
  app.SetLocale("ru");
  ASSERT_TRUE(app.LoadProfile());
  EXPECT_EQ(kit.Titles(), std::vector<std::string>{"Quenlor Example Quenlor @maker"});
  kit.Clear();

  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("confirm:show", 1, kRunLimit)) << Dump(kit);
  // The run waits for the answer: switch the language now, then answer.
  std::size_t before = kit.Events().size();
  app.SetLocale("en");
  app.ConfirmResponse(true);
  ASSERT_TRUE(kit.WaitFor("workflow:done", 1, kRunLimit)) << Dump(kit);
  EXPECT_FALSE(app.IsRunning());

  auto events = kit.Events();
  ASSERT_EQ(events.back().name, "workflow:done") << Dump(kit);
  EXPECT_TRUE(events.back().data.is_null());
  ASSERT_EQ(kit.Named("confirm:show").size(), 1u);
  EXPECT_EQ(kit.Named("confirm:show")[0].data,
            (nlohmann::json{{"title", "Установка прошивки"},
                            {"message", "Текущая прошивка будет стерта, после чего будет установлена новая прошивка. Продолжить?"}}));

  // Before the switch: Russian lines; the switch sends them all again in English.
  std::vector<nlohmann::json> ruLogs, enLogs, replaced;
  std::vector<nlohmann::json> ruCards, enCards;
  int replaces = 0;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "logs:replace") {
      ++replaces;
      replaced.assign(e.data.begin(), e.data.end());
    } else if (e.name == "log") {
      (i < before ? ruLogs : enLogs).push_back(e.data);
      EXPECT_TRUE(RE2::FullMatch(e.data["timestamp"].get<std::string>(), R"(\d\d:\d\d:\d\d)")) << e.data;
    } else if (e.name == "status") {
      (i < before ? ruCards : enCards).push_back(e.data);
    }
  }
  ASSERT_EQ(replaces, 1) << Dump(kit);
  ASSERT_EQ(replaced.size(), ruLogs.size()) << "the run journaled while it waited for the answer";
  for (std::size_t i = 0; i < ruLogs.size(); ++i) {
    EXPECT_EQ(replaced[i]["level"], ruLogs[i]["level"]);
    EXPECT_EQ(replaced[i]["timestamp"], ruLogs[i]["timestamp"]);
  }

  const std::string backups = (base_.Path() / kBackups).string();
  const std::string ssh = Ssh(), telnet = Telnet();
  const std::vector<std::string> ru = {
      "section Старт: Quenlor Example / OpenWrt",
      "info Распаковка данных...",
      "success Данные распакованы.",
      "phase Резервная копия",
      "info Подключение SSH: " + ssh,
      "success Подключение SSH установлено: " + ssh,
      "step Find Firmware",
      "success Переменная `firmware_mtd` = mtd3",
      "step Резервная копия Uboot",
      "success Резервная копия сохранена.",
      "step Резервная копия EEPROM / Factory",
      "success Резервная копия сохранена.",
      "step Резервная копия Firmware",
      "success Резервная копия сохранена.",
      "phase Identify",
      "info Подключение Telnet: " + telnet,
      "success Подключение Telnet установлено: " + telnet,
      "step Резервная копия Uboot Env",
      "success Резервная копия сохранена.",
      "step Чтение MAC-адреса",
      "success Переменная `mac_hex` = 025251123456",
      "phase Сборка",
      "step Подготовка EEPROM / Factory",
      "success Файл подготовлен.",
      "step Сборка Firmware",
      "success Образ собран.",
      "phase Прошивка",
      "info Подключение SSH: " + ssh,
      "success Подключение SSH установлено: " + ssh,
      "step Загрузка Firmware",
      "success Файл загружен.",
      "success Размер проверен.",
      "step Прошивка Firmware",
  };
  std::vector<std::string> ruLines = Lines(ruLogs);
  EXPECT_THAT(ruLines, ElementsAreArray(ru));

  std::vector<std::string> all = Lines(replaced);
  for (auto& l : Lines(enLogs)) all.push_back(l);
  const std::vector<std::string> en = {
      "section Start: Quenlor Example / OpenWrt",
      "info Unpacking data...",
      "success Data unpacked.",
      "phase Backup",
      "info Connecting SSH: " + ssh,
      "success SSH connection established: " + ssh,
      "step Find Firmware",
      "success Variable `firmware_mtd` = mtd3",
      "step Backup Uboot",
      "success Backup saved.",
      "step Backup EEPROM / Factory",
      "success Backup saved.",
      "step Backup Firmware",
      "success Backup saved.",
      "phase Identify",
      "info Connecting Telnet: " + telnet,
      "success Telnet connection established: " + telnet,
      "step Backup Uboot Env",
      "success Backup saved.",
      "step Read MAC address",
      "success Variable `mac_hex` = 025251123456",
      "phase Build",
      "step Patch EEPROM / Factory",
      "success File prepared.",
      "step Build Firmware",
      "success Image built.",
      "phase Flash",
      "info Connecting SSH: " + ssh,
      "success SSH connection established: " + ssh,
      "step Upload Firmware",
      "success File uploaded.",
      "success Size verified.",
      "step Flash Firmware",
      "success Partition cleared.",
      "success Flash command executed.",
      "phase Reboot",
      "step Let It Go Down",
      "info Waiting 3 sec.",
      "step Wait Reboot",
      "info Waiting " + telnet,
      "success Port available: " + telnet,
      "phase Verify",
      "info Connecting Telnet: " + telnet,
      "success Telnet connection established: " + telnet,
      "step Upload Check",
      "success File uploaded.",
      "success Size verified.",
      "step Verify Flash",
      "success Variable `flash_check` = flash-ok",
      "phase Finish",
      "step Done Note",
      "info Firmware installed on Quenlor Example (025251123456). Backups are in " + backups + ".",
      "step Settle",
      "info Waiting 1 sec.",
      "success Installation complete.",
  };
  EXPECT_THAT(all, ElementsAreArray(en)) << Dump(kit);

  std::vector<std::string> cards;
  for (auto& c : ruCards) cards.push_back(CardLine(c));
  cards.push_back("--- switch");
  for (auto& c : enCards) cards.push_back(CardLine(c));
  const std::vector<std::string> wantCards = {
      "Подготовка установки | Создаю рабочий каталог и инициирую выполнение шагов профиля. | working busy",
      "Текущий этап | Резервная копия | working busy",
      "Подключение к роутеру | Проверяю доступность устройства и готовлю установку. | working busy",
      "Выполнение шага | Find Firmware | working busy",
      "Создание резервных копий | Резервная копия Uboot | working busy",
      "Создание резервных копий | Резервная копия EEPROM / Factory | working busy",
      "Создание резервных копий | Резервная копия Firmware | working busy",
      "Текущий этап | Identify | working busy",
      "Подключение к роутеру | Проверяю доступность устройства и готовлю установку. | working busy",
      "Создание резервных копий | Резервная копия Uboot Env | working busy",
      "Выполнение шага | Чтение MAC-адреса | working busy",
      "Текущий этап | Сборка | working busy",
      "Подготовка и сборка образа | Подготовка EEPROM / Factory | working busy",
      "Подготовка и сборка образа | Сборка Firmware | working busy",
      "Текущий этап | Прошивка | working busy",
      "Подключение к роутеру | Проверяю доступность устройства и готовлю установку. | working busy",
      "Передача образа на устройство | Загрузка Firmware | working busy",
      "Запись прошивки | Прошивка Firmware | working busy",
      "--- switch",
      "Writing firmware | Flash Firmware | working busy",
      "Current stage | Reboot | working busy",
      "Running step | Let It Go Down | working busy",
      "Running step | Wait Reboot | working busy",
      "Current stage | Verify | working busy",
      "Connecting to router | Checking device availability and preparing installation. | working busy",
      "Uploading image to device | Upload Check | working busy",
      "Writing firmware | Verify Flash | working busy",
      "Current stage | Finish | working busy",
      "Running step | Done Note | working busy",
      "Running step | Settle | working busy",
      "Installation complete | Backups saved, new firmware installed. | success",
  };
  EXPECT_THAT(cards, ElementsAreArray(wantCards));

  // The run directory is gone; the backups and the flash stay.
  EXPECT_TRUE(fs::is_empty(temp_.Path())) << "run directory left in " << temp_.Path();
  EXPECT_EQ(ReadFile(fs::path(backups) / "mtd2_factory.bin"), initial_[2]);
  EXPECT_EQ(ReadFile(fs::path(backups) / "mtd1_u-boot-env.bin"), initial_[1]);
  EXPECT_EQ(ReadFile(fs::path(backups) / "mtd3_firmware.bin"), initial_[3]);
  EXPECT_EQ(Shell("gzip -dc " + Quote((fs::path(backups) / "mtd0_u-boot.bin.gz").string())), initial_[0]);
  EXPECT_FALSE(fs::exists(base_.Path() / "backups_Quenlor_Example"));

  // The flash holds the built image: the archive's firmware with its build
  // field randomised in hex and padded with 0xFF, then the patched factory data.
  auto payload = Shell("7z x -so -p" + Quote(password_) + " " + Quote(archive_) + " firmware/quenlor-example.bin 2>/dev/null");
  ASSERT_TRUE(payload && !payload->empty() && payload->size() < kFirmwarePart) << "cannot read the archive's firmware";
  std::string flashed = router_->Partition(3);
  ASSERT_EQ(flashed.size(), kFirmwarePart + 65536);
  const std::string head = "RQFW quenlor-example 2.0\nBUILD=";
  ASSERT_EQ(flashed.substr(0, head.size()), head);
  std::string build = flashed.substr(head.size(), 8);
  EXPECT_EQ(build.find_first_not_of("0123456789abcdef"), std::string::npos) << build;
  std::string firmware = *payload;
  firmware.replace(head.size(), 8, build);
  firmware.resize(kFirmwarePart, '\xff');
  EXPECT_TRUE(flashed.substr(0, kFirmwarePart) == firmware) << "the flashed firmware part is not the archive's firmware";
  std::string factory = initial_[2];
  factory.replace(kVirtualSerialOffset + 3, 10, "QUENLOR001");
  EXPECT_TRUE(flashed.substr(kFirmwarePart) == factory) << "the flashed factory part is not the patched backup";
  for (int i : {0, 1, 2}) EXPECT_EQ(router_->Partition(i), initial_[i]) << "mtd" << i;
}

TEST_F(AppRouterE2ETest, WrongPasswordStopsBeforeTheDevice) {
  app::App app({}, localizer_, Env());
  FakeContext kit;
  app.OnStartup(kit);
  ASSERT_TRUE(app.LoadProfile());
  app.UpdatePassword("stock_ssh", "wrong");
  kit.Clear();
  ASSERT_TRUE(app.Start());
  ASSERT_TRUE(kit.WaitFor("workflow:done", 1, kRunLimit)) << Dump(kit);
  auto events = kit.Events();
  EXPECT_EQ(events.back().name, "workflow:done");
  EXPECT_TRUE(kit.Named("confirm:show").empty());
  auto logs = kit.Named("log");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().data["level"], "warning");
  auto cards = kit.Named("status");
  ASSERT_GE(cards.size(), 2u);
  const std::string shown = logs.back().data["message"];
  EXPECT_EQ(CardLine(cards[cards.size() - 2].data), "Требуется внимание | " + shown + " | warning busy");
  EXPECT_EQ(CardLine(cards.back().data), "Установка остановлена | " + shown + " | error");

  kit.Clear();
  app.SetLocale("en");
  auto replaced = kit.Named("logs:replace");
  ASSERT_EQ(replaced.size(), 1u);
  ASSERT_EQ(kit.Named("status").size(), 1u);
  EXPECT_EQ(CardLine(kit.Named("status")[0].data), "Installation stopped | " + shown + " | error");
  // A refused login carries no message key: its text is the same in both languages.
  EXPECT_EQ(replaced[0].data.back()["message"], logs.back().data["message"]);
  EXPECT_THAT(logs.back().data["message"].get<std::string>(), ::testing::HasSubstr("unable to authenticate"));

  EXPECT_TRUE(fs::is_empty(temp_.Path()));
  // Nothing was saved, so no backup directory is left for the next run to step around.
  EXPECT_TRUE(fs::is_empty(base_.Path()));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(router_->Partition(i), initial_[i]) << "mtd" << i;
}

}  // namespace
}  // namespace rq::testing
