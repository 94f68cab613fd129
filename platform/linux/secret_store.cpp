#include "platform/linux/secret_store.hpp"

#include <libsecret/secret.h>

#include <memory>

namespace marn {
namespace {

constexpr const char* kAccount = "zoza-credential";
constexpr const char* kLabel = "Vantrel Marn zoza credential";

// Only the two attributes identify the item, whatever schema name another tool stored it with.
const SecretSchema kSchema = {
    "org.freedesktop.Secret.Generic",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
struct ObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct HashUnref {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
struct ValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using ServicePtr = std::unique_ptr<SecretService, ObjectUnref>;
using AttributesPtr = std::unique_ptr<GHashTable, HashUnref>;
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

Error glib_error(GError* raw) {
  ErrorPtr err(raw);
  return Error(err && err->message ? err->message : "unknown Secret Service failure");
}

Result<ServicePtr> connect() {
  GError* err = nullptr;
  ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &err));
  if (!service) return Error("no Secret Service answers on the session bus", glib_error(err));
  return service;
}

AttributesPtr attributes(const std::string& service) {
  AttributesPtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
  g_hash_table_insert(table.get(), g_strdup("service"), g_strdup(service.c_str()));
  g_hash_table_insert(table.get(), g_strdup("account"), g_strdup(kAccount));
  return table;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::string service) : service_(std::move(service)) {}

Result<std::optional<std::string>> SecretServiceStore::load() {
  constexpr const char* what = "reading the zoza credential from the Secret Service";
  auto service = connect();
  if (!service) return Error(what, std::move(service).error());
  GError* err = nullptr;
  auto attrs = attributes(service_);
  ValuePtr value(secret_service_lookup_sync(service->get(), &kSchema, attrs.get(), nullptr, &err));
  if (err) return Error(what, glib_error(err));
  if (!value) return std::optional<std::string>{};
  gsize length = 0;
  const gchar* bytes = secret_value_get(value.get(), &length);
  return std::optional<std::string>(std::string(bytes, length));
}

Result<void> SecretServiceStore::store(std::string_view credential) {
  constexpr const char* what = "storing the zoza credential in the Secret Service";
  auto service = connect();
  if (!service) return Error(what, std::move(service).error());
  GError* err = nullptr;
  auto attrs = attributes(service_);
  ValuePtr value(secret_value_new(credential.data(), static_cast<gssize>(credential.size()),
                                  "text/plain"));
  if (!secret_service_store_sync(service->get(), &kSchema, attrs.get(), SECRET_COLLECTION_DEFAULT,
                                 kLabel, value.get(), nullptr, &err)) {
    return Error(what, glib_error(err));
  }
  return Ok{};
}

Result<void> SecretServiceStore::erase() {
  constexpr const char* what = "deleting the zoza credential from the Secret Service";
  auto service = connect();
  if (!service) return Error(what, std::move(service).error());
  GError* err = nullptr;
  auto attrs = attributes(service_);
  // False without an error means there was no such item, which counts as done.
  if (!secret_service_clear_sync(service->get(), &kSchema, attrs.get(), nullptr, &err) && err) {
    return Error(what, glib_error(err));
  }
  return Ok{};
}

}  // namespace marn
