// Setup links of claim instances: the token is drawn here and leaves only in
// the link that IssueSetupLink answers and hands to the notifier; the rows
// keep its SHA-256, which the next plan delivers to the instance, and the
// poll of the instance's health address learns when it was used.
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "accounts/store.h"
#include "base/encoding.h"
#include "base/openssl.h"
#include "base/utf8.h"
#include "dovrin-db-clients/literal.h"
#include "hosting/saga.h"
#include "hosting/setup_fetch.h"
#include "store/events.h"
#include "store/store.h"
#include "subscriptions/store.h"

namespace quarnel::hosting {

namespace {

using dovrindb::Lit;

constexpr int64_t kSetupLinkLifeMs = 72LL * 3600 * 1000;
constexpr auto kPollDeadline = std::chrono::seconds(6);
// A claim id shorter than this would match many hashes; longer than a hash
// matches none.
constexpr size_t kClaimIDMin = 16;
constexpr size_t kClaimIDMax = 64;

struct ClaimReport {
  std::string claim;
  std::string claim_id;
};

template <class F>
void JsonFields(F& f, ClaimReport& c) {
  f("claim", c.claim);
  f("claim_id", c.claim_id);
}

struct HealthReply {
  ClaimReport setup;
};

template <class F>
void JsonFields(F& f, HealthReply& h) {
  f("setup", h.setup);
}

// The declared url's health address, reaching only the instance: its host
// must be the instance's host name or its address. Nothing when it is
// neither or does not parse.
std::optional<SetupFetchTarget> healthTarget(const std::string& declared, const CloudInstance& inst) {
  auto parsed = boost::urls::parse_uri(declared);
  if (!parsed) return std::nullopt;
  boost::urls::url u(*parsed);
  std::string host;
  switch (u.host_type()) {
    case boost::urls::host_type::ipv4:
      host = u.host_address();
      break;
    case boost::urls::host_type::ipv6:
      host = u.host_ipv6_address().to_string();
      break;
    case boost::urls::host_type::name:
      host = u.host();
      break;
    default:
      return std::nullopt;
  }
  if (inst.IP.empty()) return std::nullopt;
  const bool own_name = !inst.Hostname.empty() && utf8::EqualFoldAscii(host, inst.Hostname);
  if (!own_name && host != inst.IP) return std::nullopt;
  u.set_path("/healthz");
  u.remove_fragment();
  return SetupFetchTarget{std::string(u.buffer()), own_name ? inst.Hostname : "", inst.IP};
}

}  // namespace

Result<Saga::IssuedSetupLink> Saga::IssueSetupLink(const Context& ctx, std::string_view sub_id,
                                                   std::string_view actor) {
  Result<CloudShape> shape = hostedShapeOf(ctx, sub_id);
  if (!shape.ok()) return shape.error();
  Result<accounts::SubRow> sub = liveSubscription(ctx, sub_id);
  if (!sub.ok()) return sub.error();
  if (sub->Status != accounts::kSubActive) return store::ErrInvoiceStatus;
  Result<std::optional<CloudInstance>> inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (!inst.ok()) return inst.error();
  if (!*inst) return store::ErrNoHostedInstance;
  if ((*inst)->Status != kInstRunning) return ErrSetupNotRunning;
  std::optional<SetupDecl> decl = instances_.instanceSetup(ctx, (*inst)->InstID);
  if (!decl || decl->Mode != kSetupClaim) return ErrSetupFromPassword;

  std::string raw(32, '\0');
  if (Error err = random_.Fill(std::span(reinterpret_cast<uint8_t*>(raw.data()), raw.size()))) return err;
  const std::string token = Base64URLEncode(raw);
  const std::string hash = ossl::Sha256Hex(token);
  const int64_t now = st_.NowMillis();
  const int64_t expires = now + kSetupLinkLifeMs;

  Result<std::optional<SetupClaim>> claim = instances_.setupClaimRow(ctx, sub_id);
  if (!claim.ok()) return claim.error();
  const bool renewed = claim->has_value();
  std::string write =
      renewed ? Format(
                    "UPDATE cloud_setup_claims SET inst_id = %s, token_hash = %s, sent_to = '', issued = %d, "
                    "expires = %d, status = 'pending', claimed = 0, delivered = 0, updated = %d WHERE xid = %s AND "
                    "x_rev = %d",
                    Lit((*inst)->InstID), Lit(hash), now, expires, now, Lit((*claim)->RowID), (*claim)->Rev)
              : Format(
                    "INSERT INTO cloud_setup_claims (sub_id, inst_id, token_hash, sent_to, issued, expires, "
                    "status, claimed, delivered, updated) VALUES (%s, %s, %s, '', %d, %d, 'pending', 0, 0, %d)",
                    Lit(sub_id), Lit((*inst)->InstID), Lit(hash), now, expires, now);
  Error batch = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
    store::EventSpec ev;
    ev.Type = "instance.setup_link_issued";
    ev.Aggregate = "subscription";
    ev.AggregateID = std::string(sub_id);
    ev.Actor = std::string(actor);
    ev.OrgID = accounts::ownerOrgOf(ctx, c, sub_id);
    ev.Data = {{"inst_id", (*inst)->InstID}, {"expires", expires}, {"renewed", renewed}};
    return c.Atomic(ctx, {write, store::evInsert(ev, st_.Time())});
  });
  if (batch) return batch;

  IssuedSetupLink out;
  out.Link = decl->URL + "/" + token;
  // The link is issued now: a failed read after the batch must not lose it.
  claim = instances_.setupClaimRow(ctx, sub_id);
  if (claim.ok() && *claim) {
    out.Claim = **claim;
  } else {
    out.Claim =
        SetupClaim{"", 0, std::string(sub_id), (*inst)->InstID, hash, "", now, expires, "pending", 0, false, now};
  }
  if (notifier_ != nullptr) {
    std::string sent_to = notifier_->SetupLinkIssued(ctx, sub_id, out.Link, expires);
    // Who was told is only shown; a failed read or lost write leaves it empty.
    claim = sent_to.empty() ? Result<std::optional<SetupClaim>>(std::optional<SetupClaim>())
                            : instances_.setupClaimRow(ctx, sub_id);
    if (claim.ok() && *claim) {
      Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) {
        return c.Atomic(ctx, {Format("UPDATE cloud_setup_claims SET sent_to = %s WHERE xid = %s AND x_rev = %d",
                                     Lit(sent_to), Lit((*claim)->RowID), (*claim)->Rev)});
      });
      if (!err) out.Claim.SentTo = std::move(sent_to);
    }
  }
  // The sweep delivers the hash when this does not.
  inst = instances_.CloudInstanceBySub(ctx, sub_id);
  if (inst.ok() && *inst) (void)reconcileSetupClaim(ctx, **inst, *shape);
  return out;
}

Result<bool> Saga::reconcileSetupClaim(const Context& ctx, const CloudInstance& inst, const CloudShape& shape) {
  Result<std::optional<SetupClaim>> claim = instances_.setupClaimRow(ctx, inst.SubID);
  if (!claim.ok()) return claim.error();
  if (!*claim || (*claim)->Delivered) return false;
  return redeliver(ctx, inst, shape, [&](int64_t now) {
    return Format("UPDATE cloud_setup_claims SET delivered = 1, updated = %d WHERE xid = %s AND x_rev = %d", now,
                  Lit((*claim)->RowID), (*claim)->Rev);
  });
}

Error Saga::ensureSetupLink(const Context& ctx, const CloudInstance& inst, const CloudShape& shape) {
  std::optional<SetupDecl> decl = instances_.instanceSetup(ctx, inst.InstID);
  if (!decl) {
    if (shape.extID.empty()) return Error();
    // Only the side notes the plan stores matter here, not its resources.
    if (!invokeCloudPlan(ctx, shape.extID, inst).ok()) return Error();
    decl = instances_.instanceSetup(ctx, inst.InstID);
    if (!decl) return Error();
  }
  if (decl->Mode != kSetupClaim) return Error();
  if (Error err = instances_.dropCloudAdmin(ctx, inst.SubID)) return err;
  Result<std::optional<SetupClaim>> claim = instances_.setupClaimRow(ctx, inst.SubID);
  if (!claim.ok()) return claim.error();
  if (*claim) return Error();
  return IssueSetupLink(ctx, inst.SubID, kSagaActor).error();
}

Error Saga::pollSetupClaim(const Context& ctx, const CloudInstance& inst) {
  Result<std::optional<SetupClaim>> claim = instances_.setupClaimRow(ctx, inst.SubID);
  if (!claim.ok()) return claim.error();
  if (!*claim || (*claim)->Status != "pending") return Error();
  const SetupClaim& row = **claim;
  if (row.Expires < st_.NowMillis()) {
    return instances_.setSetupStatus(ctx, "expired", 0, "instance.setup_link_expired", row);
  }
  std::optional<SetupDecl> decl = instances_.instanceSetup(ctx, inst.InstID);
  if (!decl || decl->URL.empty() || fetch_ == nullptr) return Error();
  std::optional<SetupFetchTarget> target = healthTarget(decl->URL, inst);
  if (!target) return Error();
  Result<std::string> body = [&] {
    auto [deadline, cancel] = WithTimeout(ctx, kPollDeadline, st_.Time());
    Result<std::string> got = fetch_->Get(deadline, *target);
    cancel();
    return got;
  }();
  // An instance that cannot answer yet is asked again by the next sweep.
  if (!body.ok()) return Error();
  HealthReply reply;
  if (json::Decode(*body, reply)) return Error();
  const std::string& id = reply.setup.claim_id;
  if (id.size() < kClaimIDMin || id.size() > kClaimIDMax || !row.TokenHash.starts_with(id)) return Error();
  if (reply.setup.claim == "used") {
    return instances_.setSetupStatus(ctx, "claimed", st_.NowMillis(), "instance.setup_claimed", row);
  }
  if (reply.setup.claim == "expired") {
    return instances_.setSetupStatus(ctx, "expired", 0, "instance.setup_link_expired", row);
  }
  return Error();
}

}  // namespace quarnel::hosting
