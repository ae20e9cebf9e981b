// Instance administrator credentials: the verifier, its write with the
// caller's fences, and its delivery to a running instance by a re-plan. The
// password goes no further than the verifier's computation: never into a
// row, an event, an error or a log line.
#include "hosting/admin.h"

#include "accounts/store.h"
#include "base/encoding.h"
#include "base/openssl.h"
#include "base/strings.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-server/verifier.h"
#include "hosting/saga.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::hosting {

using dovrindb::Lit;

// Turns an administrator's name and password into a stored verifier and brings it to the instance.
// SetCloudAdmin checks the subscription and instance, putCloudAdmin writes the credential as
// undelivered in one atomic batch with its event and the caller's statements, and
// reconcileCloudAdmin passes an undelivered row to redeliver, which plans again and marks it
// delivered. Rows are read before the batch that changes them, so the updates name the x_rev that
// was read, and a row changed in between fails the whole batch.
Result<std::string> NormalizeAdminUser(std::string_view user) {
  std::string_view name = TrimSpace(user);
  if (name.empty()) return std::string("admin");
  if (name.size() > kAdminUserMax || name.find_first_of(" \t\r\n\"'\\") != std::string_view::npos) {
    return ErrAdminUser;
  }
  return std::string(name);
}

Result<ScramVerifier> scramSHA256Verifier(RandomSource& random, std::string_view password) {
  // The 16 salt bytes become 24 characters in padded Base64; the two 32-byte keys become 44 each.
  std::string salt(16, '\0');
  if (Error err = random.Fill(std::span(reinterpret_cast<uint8_t*>(salt.data()), salt.size()))) return err;
  const dovrindb_server::ScramVerifier v = dovrindb_server::MakeVerifier(password, salt, kScramIterations);
  return ScramVerifier{Base64Encode(v.salt), v.iterations, Base64Encode(v.stored_key), Base64Encode(v.server_key)};
}

std::string scramHMAC(std::string_view key, std::string_view text) { return ossl::HmacSha256(key, text); }

// Checks the name and the length before spending 4096 rounds on the verifier. It does not look at
// the state of the subscription or instance; a caller that cares puts its fences in extra, which
// commit or fail together with the credential.
Error Saga::putCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user, std::string_view password,
                          std::string_view actor, const std::vector<std::string>& extra) {
  Result<std::string> name = NormalizeAdminUser(user);
  if (!name.ok()) return name.error();
  // The length is in bytes: three euro signs take 9 bytes in UTF-8 and pass, while "1234567" has 7
  // and is refused.
  if (password.size() < kAdminPasswordMin) return ErrAdminPassword;
  Result<ScramVerifier> verifier = scramSHA256Verifier(random_, password);
  if (!verifier.ok()) return verifier.error();
  const std::string scram = json::Encode(*verifier);
  Result<std::optional<CloudAdminRow>> row = instances_.cloudAdminRow(ctx, sub_id);
  if (!row.ok()) return row.error();
  const int64_t now = st_.NowMillis();
  std::vector<std::string> batch;
  if (*row) {
    // Setting delivered back to 0 makes a replacement go out even when its predecessor was already
    // delivered.
    batch.push_back(
        Format("UPDATE cloud_admins SET admin_user = %s, scram = %s, delivered = 0, updated = %d WHERE xid = %s AND "
               "x_rev = %d",
               Lit(*name), Lit(scram), now, Lit((*row)->RowID), (*row)->Rev));
  } else {
    batch.push_back(
        Format("INSERT INTO cloud_admins (sub_id, admin_user, scram, updated, delivered) VALUES (%s, %s, %s, %d, 0)",
               Lit(sub_id), Lit(*name), Lit(scram), now));
  }
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    store::EventSpec ev;
    ev.Type = "instance.admin_set";
    ev.Aggregate = "subscription";
    ev.AggregateID = std::string(sub_id);
    ev.Actor = std::string(actor);
    // The owning organisation is looked up on the connection, which is why the event is built in
    // here and not with the rest of the batch.
    ev.OrgID = accounts::ownerOrgOf(ctx, c, sub_id);
    ev.Data = {{"user", *name}};
    batch.push_back(store::evInsert(ev, st_.Time()));
    batch.insert(batch.end(), extra.begin(), extra.end());
    return c.Atomic(ctx, batch);
  });
}

// True means that a new plan was written, false that the credential is stored and waits. An error
// after putCloudAdmin leaves the credential stored and undelivered, for a later
// reconcileCloudAdmin to pick up.
Result<bool> Saga::SetCloudAdmin(const Context& ctx, std::string_view sub_id, std::string_view user,
                                 std::string_view password, std::string_view actor) {
  Result<CloudShape> shape = hostedShapeOf(ctx, sub_id);
  if (!shape.ok()) return shape.error();
  Result<accounts::SubRow> sub = liveSubscription(ctx, sub_id);
  if (!sub.ok()) return sub.error();
  if (sub->Status == accounts::kSubSuspended) return store::ErrInvoiceStatus;
  Result<std::optional<CloudInstance>> inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  const int64_t now = st_.NowMillis();
  // This changes nothing but the timestamp; its purpose is the x_rev condition, which fails the
  // batch if the subscription was suspended or terminated after the checks above.
  std::vector<std::string> extra = {
      Format("UPDATE subscriptions SET updated = %d WHERE xid = %s AND x_rev = %d", now, Lit(sub->Xid), sub->Rev)};
  if (*inst) {
    // An instance still provisioning is refused, and the update below moves this one to
    // provisioning, so a second call is turned away until the instance runs again.
    if ((*inst)->Status != kInstRunning) return store::ErrInvoiceStatus;
    std::optional<SetupDecl> setup = instances_.instanceSetup(ctx, (*inst)->InstID);
    if (setup && setup->Mode == kSetupClaim) return ErrAdminFromSetupLink;
    extra.push_back(Format(
        "UPDATE cloud_instances SET status = %s, message = 'Applying admin credentials', updated = %d WHERE xid = %s "
        "AND x_rev = %d",
        Lit(kInstProvisioning), now, Lit((*inst)->RowID), (*inst)->Rev));
  }
  if (Error err = putCloudAdmin(ctx, sub_id, user, password, actor, extra)) return err;
  // Without an instance the credential waits for the first plan.
  if (!*inst) return false;
  // The batch has just changed the instance row, so the copy read earlier holds an old status and
  // revision, and redeliver's fenced update would fail with it.
  inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  if (!*inst) return false;
  return reconcileCloudAdmin(ctx, **inst, *shape);
}

Result<bool> Saga::reconcileCloudAdmin(const Context& ctx, const CloudInstance& inst, const CloudShape& shape) {
  Result<std::optional<CloudAdminRow>> row = instances_.cloudAdminRow(ctx, inst.SubID);
  if (!row.ok()) return row.error();
  if (!*row || (*row)->Delivered) return false;
  // The statement keeps the revision read before planning. If the row had revision 3 then and a
  // new password makes it 4 meanwhile, the batch fails and the newer credential stays undelivered
  // for the next call.
  return redeliver(ctx, inst, shape, [&](int64_t) {
    return Format("UPDATE cloud_admins SET delivered = 1 WHERE xid = %s AND x_rev = %d", Lit((*row)->RowID),
                  (*row)->Rev);
  });
}

// Plans the instance again and commits the release, the instance's status and the caller's
// "delivered" statement as one batch, so the mark is never set without the plan it stands for.
Result<bool> Saga::redeliver(const Context& ctx, const CloudInstance& inst, const CloudShape& shape,
                             const std::function<std::string(int64_t now)>& delivered) {
  Result<accounts::SubRow> sub =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subscriptionRow(ctx, c, inst.SubID); });
  if (!sub.ok()) return sub.error();
  if (!sub->Found) return store::ErrNoSuchSubscription;
  // Provisioning is accepted beside running because SetCloudAdmin has already moved the instance
  // there.
  if (sub->Status != accounts::kSubActive || (inst.Status != kInstRunning && inst.Status != kInstProvisioning)) {
    return store::ErrInvoiceStatus;
  }
  Result<std::vector<control::planResource>> resources = invokeCloudPlan(ctx, shape.extID, inst);
  if (!resources.ok()) return resources.error();
  const int64_t now = st_.NowMillis();
  Result<std::vector<std::string>> batch = releaseBatch(ctx, inst, *sub, *resources, now);
  if (!batch.ok()) return batch.error();
  // The message is left as it is, so "Applying admin credentials" from SetCloudAdmin stays
  // visible.
  batch->push_back(Format("UPDATE cloud_instances SET status = %s, updated = %d WHERE xid = %s AND x_rev = %d",
                          Lit(kInstProvisioning), now, Lit(inst.RowID), inst.Rev));
  batch->push_back(delivered(now));
  if (Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Atomic(ctx, *batch); })) return err;
  return true;
}

// A suspended subscription passes here; SetCloudAdmin refuses it by itself.
Result<accounts::SubRow> Saga::liveSubscription(const Context& ctx, std::string_view sub_id) {
  Result<accounts::SubRow> sub =
      st_.WithConn(ctx, [&](dovrindb::Conn& c) { return accounts::subscriptionRow(ctx, c, sub_id); });
  if (!sub.ok()) return sub.error();
  if (!sub->Found) return store::ErrNoSuchSubscription;
  if (sub->Status == accounts::kSubTerminated) return subscriptions::ErrSubscriptionTerminated;
  return sub;
}

}  // namespace quarnel::hosting
