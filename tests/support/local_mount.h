// A small tmpfs for tests of a local disk that fills up or refuses writes.
// It lives in a mount namespace of the calling thread, so it vanishes with
// the process, even after a crash, and no other program sees it. Only the
// threads that this thread starts afterwards see it too: mount before
// starting the code under test.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "i18n/error.h"

namespace rq::testing {

class LocalMount {
 public:
  enum class Access { ReadWrite, ReadOnly };
  // Mounts a tmpfs of at most `bytes` at dir, which is created. An error
  // (no root, no namespaces) means the machine cannot do it: skip.
  static Result<std::unique_ptr<LocalMount>> Tmpfs(const std::filesystem::path& dir, std::size_t bytes,
                                                    Access access);
  // Unmounts, so the directory can be removed.
  ~LocalMount();
  LocalMount(const LocalMount&) = delete;
  LocalMount& operator=(const LocalMount&) = delete;

  const std::filesystem::path& Path() const { return dir_; }
  std::string operator/(const std::string& name) const { return (dir_ / name).string(); }

 private:
  explicit LocalMount(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

}  // namespace rq::testing
