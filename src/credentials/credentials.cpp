#include "src/credentials/credentials.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "src/credentials/libsecret.h"

namespace orvik::credentials {

const base::Error ErrCredentialNotFound = base::Sentinel("credential not found");

std::vector<std::string> KnownKeys() { return {"anthropic-api-key", "openai-api-key"}; }

Store New(std::shared_ptr<Backend> backend) { return Store(std::move(backend)); }

std::vector<DeleteResult> DeleteKnown(const Store& store) {
  std::vector<DeleteResult> out;
  for (const std::string& key : KnownKeys()) {
    auto st = store.Delete(key);
    out.push_back({key, st ? std::nullopt : std::optional<base::Error>(st.error())});
  }
  return out;
}

namespace {

// The keyring's "not found" answer, kept apart from real failures.
const base::Error kKeyringNotFound = base::Sentinel("keyring: no such item");

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "dev.orvik.Credential",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

base::Error FromGError(const LibSecret& L, GError* err, const char* what) {
  std::string msg = std::string("keyring: ") + what;
  if (err) {
    if (L.g_error_matches(err, L.g_io_error_quark(), G_IO_ERROR_CANCELLED)) {
      msg += ": the keyring service did not answer in time";
    } else {
      msg += std::string(": ") + err->message;
    }
    L.g_error_free(err);
  }
  return base::New(std::move(msg));
}

// Call bounds one keyring call: a watchdog thread cancels it when the
// service does not answer in time.
class Call {
 public:
  explicit Call(const LibSecret& L) : L_(L), cancellable_(L.g_cancellable_new()), watchdog_([this] { Watch(); }) {}
  ~Call() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watchdog_.join();
    L_.g_object_unref(cancellable_);
  }
  GCancellable* cancellable() { return cancellable_; }

 private:
  void Watch() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kKeyringTimeout, [this] { return done_; })) {
      L_.g_cancellable_cancel(cancellable_);
    }
  }
  const LibSecret& L_;
  GCancellable* cancellable_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread watchdog_;
};

// SessionBusPresent checks that a session bus can be found without starting
// one: glib would otherwise try to launch a bus through X11.
bool SessionBusPresent() {
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (addr && *addr) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st;
  std::string bus = std::string(runtime) + "/bus";
  return ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Library finds the session bus, then loads libsecret: without a bus there
// is no keyring to reach and glib is not loaded at all.
base::Result<const LibSecret*> Library() {
  if (!SessionBusPresent()) {
    return base::New("keyring: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  return LoadLibSecret();
}

struct ServiceRef {
  const LibSecret& L;
  SecretService* service = nullptr;
  ~ServiceRef() {
    if (service) L.g_object_unref(service);
  }
};

base::Status OpenService(Call& call, ServiceRef& ref) {
  GError* err = nullptr;
  ref.service = ref.L.secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, call.cancellable(), &err);
  if (!ref.service) return FromGError(ref.L, err, "cannot reach the Secret Service");
  return base::Ok();
}

GHashTable* Attributes(const LibSecret& L, const std::string& key) {
  return L.secret_attributes_build(Schema(), "service", std::string(kServiceName).c_str(), "account",
                                   key.c_str(), nullptr);
}

struct ItemList {
  const LibSecret& L;
  GList* items = nullptr;
  ~ItemList() { L.g_list_free_full(items, L.g_object_unref); }
};

// Search finds the items of key without unlocking anything, so that a
// locked keyring never brings up a prompt.
base::Status Search(Call& call, SecretService* service, const std::string& key, ItemList& out) {
  const LibSecret& L = out.L;
  GHashTable* attrs = Attributes(L, key);
  GError* err = nullptr;
  out.items = L.secret_service_search_sync(service, Schema(), attrs, SECRET_SEARCH_ALL, call.cancellable(), &err);
  L.g_hash_table_unref(attrs);
  if (err) return FromGError(L, err, "search failed");
  return base::Ok();
}

base::Result<std::string> Read(const std::string& key) {
  auto lib = Library();
  if (!lib) return lib.error();
  const LibSecret& L = **lib;
  Call call(L);
  ServiceRef ref{L};
  if (auto st = OpenService(call, ref); !st) return st.error();
  ItemList found{L};
  if (auto st = Search(call, ref.service, key, found); !st) return st.error();
  if (!found.items) return kKeyringNotFound;
  auto* item = static_cast<SecretItem*>(found.items->data);
  if (L.secret_item_get_locked(item)) return base::New("keyring: the keyring is locked");
  GError* err = nullptr;
  if (!L.secret_item_load_secret_sync(item, call.cancellable(), &err)) {
    return FromGError(L, err, "cannot read the secret");
  }
  SecretValue* value = L.secret_item_get_secret(item);
  if (!value) return base::New("keyring: cannot read the secret");
  const gchar* text = L.secret_value_get_text(value);
  std::string out;
  if (text) {
    out = text;
  } else {
    gsize len = 0;
    const gchar* raw = L.secret_value_get(value, &len);
    out.assign(raw, len);
  }
  L.secret_value_unref(value);
  return out;
}

}  // namespace

base::Result<std::string> KeyringBackend::Get(const std::string& key) {
  auto v = Read(key);
  if (!v && base::Is(v.error(), kKeyringNotFound)) return ErrCredentialNotFound;
  return v;
}

base::Status KeyringBackend::Set(const std::string& key, const std::string& value) {
  auto lib = Library();
  if (!lib) return lib.error();
  const LibSecret& L = **lib;
  Call call(L);
  ServiceRef ref{L};
  if (auto st = OpenService(call, ref); !st) return st;
  GError* err = nullptr;
  SecretCollection* coll = L.secret_collection_for_alias_sync(ref.service, SECRET_COLLECTION_DEFAULT,
                                                              SECRET_COLLECTION_NONE, call.cancellable(), &err);
  if (!coll) {
    if (err) return FromGError(L, err, "cannot open the default keyring");
    // Creating a keyring would ask the user for a password.
    return base::New("keyring: there is no default keyring");
  }
  if (L.secret_collection_get_locked(coll)) {
    L.g_object_unref(coll);
    return base::New("keyring: the keyring is locked");
  }
  GHashTable* attrs = Attributes(L, key);
  SecretValue* secret = L.secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = std::string(kServiceName) + ": " + key;
  SecretItem* item = L.secret_item_create_sync(coll, Schema(), attrs, label.c_str(), secret,
                                               SECRET_ITEM_CREATE_REPLACE, call.cancellable(), &err);
  L.secret_value_unref(secret);
  L.g_hash_table_unref(attrs);
  L.g_object_unref(coll);
  if (!item) return FromGError(L, err, "cannot store the secret");
  L.g_object_unref(item);
  return base::Ok();
}

base::Status KeyringBackend::Delete(const std::string& key) {
  auto lib = Library();
  if (!lib) return lib.error();
  const LibSecret& L = **lib;
  Call call(L);
  ServiceRef ref{L};
  if (auto st = OpenService(call, ref); !st) return st;
  ItemList found{L};
  if (auto st = Search(call, ref.service, key, found); !st) return st;
  for (GList* l = found.items; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (L.secret_item_get_locked(item)) return base::New("keyring: the keyring is locked");
    GError* err = nullptr;
    if (!L.secret_item_delete_sync(item, call.cancellable(), &err)) {
      return FromGError(L, err, "cannot delete the secret");
    }
  }
  return base::Ok();
}

base::Result<std::shared_ptr<KeyringBackend>> NewKeyringBackend() {
  auto v = Read(std::string(kProbeAccount));
  if (!v && !base::Is(v.error(), kKeyringNotFound)) return v.error();
  return std::make_shared<KeyringBackend>();
}

base::Result<Store> NewDefault() {
  auto backend = NewKeyringBackend();
  if (!backend) return backend.error();
  return New(*backend);
}

}  // namespace orvik::credentials
