// Any bytes as data.zip: Unpack must return a value or an error, never crash,
// and never write outside its target directory.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "payload/payload.h"

namespace {

namespace fs = std::filesystem;

// One scratch directory per fuzzing process, emptied after every input and
// removed when the process exits.
struct ScratchDir {
  fs::path path;
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "rq-fuzz-unpack-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    path = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& Scratch() {
  static const ScratchDir dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = Scratch() / "data.zip";
  const fs::path target = Scratch() / "out";
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (const char* password : {"fuzz", ""}) {
    auto result = rq::payload::Unpack(archive.string(), target.string(), password, rq::Journal());
    if (result) {
      for (const auto& [name, local] : result->files)
        if (fs::path(local).parent_path() != target) std::abort();
    }
    std::error_code ec;
    fs::remove_all(target, ec);
  }
  // Anything beside the archive and the target would be an escape.
  for (const auto& entry : fs::directory_iterator(Scratch()))
    if (entry.path() != archive) std::abort();
  return 0;
}
