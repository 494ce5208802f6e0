// Helpers for the store's tests: temporary directories and stores on real
// database files.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include "lib/base/context.h"
#include "src/storage/sqlite/store.h"

namespace orvik::storage::sqlite::testing {

// TempDir is a fresh directory removed with everything in it at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-storage-XXXXXX").string();
    char* p = mkdtemp(tmpl.data());
    if (!p) ADD_FAILURE() << "mkdtemp failed";
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline base::Context Bg() { return base::Context::Background(); }

// OpenStore opens a store on `path` and migrates it; a failure fails the
// test.
inline std::unique_ptr<Store> OpenStore(const std::string& path) {
  auto s = New({.Path = path});
  if (!s) {
    ADD_FAILURE() << s.error().message();
    return nullptr;
  }
  if (auto st = (*s)->Migrate(Bg()); !st) ADD_FAILURE() << st.error().message();
  return std::move(*s);
}

// Sql runs statements on the store's general pool; a failure fails the test.
inline void Sql(Store& s, const std::string& sql, const Args& args = {}) {
  auto st = s.DB().Exec(Bg(), sql, args);
  if (!st) ADD_FAILURE() << sql << ": " << st.error().message();
}

// QueryText returns the first column of the first row as text ("" when
// there is no row); QueryInt likewise as an integer.
inline std::string QueryText(Store& s, const std::string& sql, const Args& args = {}) {
  auto conn = s.DB().Acquire(Bg());
  if (!conn) return "";
  auto st = conn->Prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().message();
    return "";
  }
  st->BindAll(args);
  auto row = st->Step();
  if (!row || !*row) return "";
  return st->String(0);
}

inline int64_t QueryInt(Store& s, const std::string& sql, const Args& args = {}) {
  auto conn = s.DB().Acquire(Bg());
  if (!conn) return -1;
  auto st = conn->Prepare(sql);
  if (!st) {
    ADD_FAILURE() << sql << ": " << st.error().message();
    return -1;
  }
  st->BindAll(args);
  auto row = st->Step();
  if (!row || !*row) return -1;
  return st->Int64(0);
}

}  // namespace orvik::storage::sqlite::testing
