// Package credentials keeps named secrets in the operating system's keyring
// (the Secret Service on Linux) under the service name "orvik", so that they
// never stand in a file of the program.
//
//   auto store = credentials::NewDefault();        // fails when no keyring can be used
//   if (!store) return store.error();
//   auto key = store->Get("anthropic-api-key");
//   if (!key && base::Is(key.error(), credentials::ErrCredentialNotFound)) { ... }
//   for (const auto& r : credentials::DeleteKnown(*store)) { ... r.Key, r.Err ... }
//
// Keyring calls never wait for a user: a missing session bus, a keyring
// service that does not answer, a locked keyring or a missing default
// keyring are errors returned at once (an unanswered call is abandoned
// after kKeyringTimeout).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace orvik::credentials {

inline constexpr std::string_view kServiceName = "orvik";
// kProbeAccount is read once to test the keyring; it is never written.
inline constexpr std::string_view kProbeAccount = "orvik-probe";
inline constexpr std::chrono::seconds kKeyringTimeout{10};

// `ErrCredentialNotFound` ("credential not found") is what Get gives for a
// key the keyring does not hold.
extern const base::Error ErrCredentialNotFound;

// `KnownKeys` is a fresh copy of the program's keys, in order:
// "anthropic-api-key", "openai-api-key".
std::vector<std::string> KnownKeys();

// `Backend` is a secret store.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual base::Status Delete(const std::string& key) = 0;
  virtual base::Result<std::string> Get(const std::string& key) = 0;
  virtual base::Status Set(const std::string& key, const std::string& value) = 0;
};

// `Store` passes every call straight to its backend.
class Store {
 public:
  explicit Store(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
  base::Status Delete(const std::string& key) const { return backend_->Delete(key); }
  base::Result<std::string> Get(const std::string& key) const { return backend_->Get(key); }
  base::Status Set(const std::string& key, const std::string& value) const {
    return backend_->Set(key, value);
  }

 private:
  std::shared_ptr<Backend> backend_;
};

// `KeyringBackend` stores secrets in the Secret Service, one item per key
// with the attributes service = "orvik" and account = key, in the default
// keyring. Get of a missing key gives ErrCredentialNotFound; Delete of a
// missing key succeeds; other failures carry the keyring's own text after
// "keyring: ".
class KeyringBackend : public Backend {
 public:
  base::Status Delete(const std::string& key) override;
  base::Result<std::string> Get(const std::string& key) override;
  base::Status Set(const std::string& key, const std::string& value) override;
};

// `New` makes a store over backend.
Store New(std::shared_ptr<Backend> backend);

// `NewKeyringBackend` reads the probe account: found or not found means the
// keyring works; any other failure is returned and no backend is made.
base::Result<std::shared_ptr<KeyringBackend>> NewKeyringBackend();

// `NewDefault` is a store over a new KeyringBackend.
base::Result<Store> NewDefault();

// `DeleteResult` is one key's outcome; Err is empty on success.
struct DeleteResult {
  std::string Key;
  std::optional<base::Error> Err;
};

// `DeleteKnown` deletes every known key, in order, trying all of them even
// when one fails; a key with no entry counts as deleted.
std::vector<DeleteResult> DeleteKnown(const Store& store);

}  // namespace orvik::credentials
