// The Secret Service client library (libsecret), loaded on first use. Most
// runs of orvik never touch the keyring, and libsecret brings glib, gio and
// gobject with it: some 2 MiB of resident memory and their start-up work in
// every process, the gateway's included.
#pragma once

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>

#include "lib/base/result.h"

namespace orvik::credentials {

// The functions used, by their own names.
#define ORVIK_LIBSECRET_FUNCTIONS(X)                                                                      \
  X(secret_service_get_sync)                                                                              \
  X(secret_service_search_sync)                                                                           \
  X(secret_attributes_build)                                                                              \
  X(secret_collection_for_alias_sync)                                                                     \
  X(secret_collection_get_locked)                                                                         \
  X(secret_item_get_locked)                                                                               \
  X(secret_item_load_secret_sync)                                                                         \
  X(secret_item_get_secret)                                                                               \
  X(secret_item_create_sync)                                                                              \
  X(secret_item_delete_sync)                                                                              \
  X(secret_value_new)                                                                                     \
  X(secret_value_get)                                                                                     \
  X(secret_value_get_text)                                                                                \
  X(secret_value_unref)                                                                                   \
  X(g_io_error_quark)                                                                                     \
  X(g_error_matches)                                                                                      \
  X(g_error_free)                                                                                         \
  X(g_cancellable_new)                                                                                    \
  X(g_cancellable_cancel)                                                                                 \
  X(g_object_unref)                                                                                       \
  X(g_hash_table_unref)                                                                                   \
  X(g_list_free_full)

struct LibSecret {
#define ORVIK_LIBSECRET_MEMBER(name) decltype(&::name) name = nullptr;
  ORVIK_LIBSECRET_FUNCTIONS(ORVIK_LIBSECRET_MEMBER)
#undef ORVIK_LIBSECRET_MEMBER
};

// LoadLibSecret loads the library once; later calls return the same table,
// or the same reason it could not be loaded.
base::Result<const LibSecret*> LoadLibSecret();

}  // namespace orvik::credentials
