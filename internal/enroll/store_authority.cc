/*
 * Keeps the authority's certificate and key as two settings, both passed through the store's
 * sealing.
 */
#include "enroll/store.h"

#include "store/conn_ops.h"
#include "store/store.h"

namespace quarnel::enroll {

Result<StoredCA> EnrollmentStore::LoadCA(const Context& ctx) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<StoredCA> {
    Result<store::Setting> cert = store::getSetting(ctx, c, "ca_cert_pem", st_.Sealing());
    if (!cert.ok()) return cert.error();
    Result<store::Setting> key = store::getSetting(ctx, c, "ca_key_pem", st_.Sealing());
    if (!key.ok()) return key.error();
    // Half a pair or an empty text counts as not found. The texts are returned even then, so
    // callers must test found first.
    bool found = cert->found && key->found && !cert->value.empty() && !key->value.empty();
    return StoredCA{cert->value, key->value, found};
  });
}

Error EnrollmentStore::SaveCA(const Context& ctx, std::string_view cert_pem, std::string_view key_pem) {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    // The key is written only after the certificate was accepted.
    if (Error err = store::setSetting(ctx, c, "ca_cert_pem", cert_pem, st_.Sealing())) return err;
    return store::setSetting(ctx, c, "ca_key_pem", key_pem, st_.Sealing());
  });
}

}  // namespace quarnel::enroll
