// Revision 57: invoices issued before parties were frozen get them, built
// from the organisations as they are when the step runs. The party builder
// here is the revision's own copy: the billing feature's may change, this
// one may not.
#include <optional>

#include "base/json.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/data_steps.h"

namespace quarnel::store {

namespace {

// Fills party_json on invoices that are past draft and have none yet. For each one the
// subscription gives owner and payer, each needed organisation is read and turned into a party,
// and the result is stored as JSON. The JsonFields overloads fix the key names and their order,
// both for reading an organisation's tax_identity and for writing the parties, so changing one
// changes the stored text.
struct OrgBilling {
  std::string LegalName, TaxID, Address, Country;
  bool empty() const { return LegalName.empty() && TaxID.empty() && Address.empty() && Country.empty(); }
};

template <class F>
void JsonFields(F& f, OrgBilling& b) {
  f("legal_name", b.LegalName, json::kOmitEmpty);
  f("tax_id", b.TaxID, json::kOmitEmpty);
  f("address", b.Address, json::kOmitEmpty);
  f("country", b.Country, json::kOmitEmpty);
}

struct InvoiceParty {
  std::string OrgID, Name, LegalName, TaxID, Address, Country;
};

template <class F>
void JsonFields(F& f, InvoiceParty& p) {
  // The id and name carry no omit flag, unlike the billing fields below: a party has both keys
  // even when its organisation has no name.
  f("org_id", p.OrgID);
  f("name", p.Name);
  f("legal_name", p.LegalName, json::kOmitEmpty);
  f("tax_id", p.TaxID, json::kOmitEmpty);
  f("address", p.Address, json::kOmitEmpty);
  f("country", p.Country, json::kOmitEmpty);
}

struct Parties {
  InvoiceParty BilledTo;
  // Set only when the owner is not the payer; otherwise the key is left out of the JSON.
  std::optional<InvoiceParty> ServiceFor;
};

template <class F>
void JsonFields(F& f, Parties& p) {
  f("billed_to", p.BilledTo);
  f("service_for", p.ServiceFor, json::kOmitEmpty);
}

// Blank text, text that does not decode and an object with all four fields empty give the same
// answer, no billing data, so a bad tax identity never stops an invoice from getting its parties.
std::optional<OrgBilling> parseOrgBilling(std::string_view text) {
  if (text.find_first_not_of(" \t\n\v\f\r") == std::string_view::npos) return std::nullopt;
  OrgBilling b;
  if (json::Decode(text, b)) return std::nullopt;
  if (b.empty()) return std::nullopt;
  return b;
}

// A missing organisation is no error: its party keeps only the id.
Result<InvoiceParty> orgParty(const Context& ctx, dovrindb::Conn& c, const std::string& org_id) {
  InvoiceParty p;
  p.OrgID = org_id;
  auto rs = c.Query(ctx, "SELECT name, tax_identity FROM organizations WHERE org_id=" + dovrindb::Lit(org_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return p;
  p.Name = cellText(rs->Rows[0][0]);
  if (auto b = parseOrgBilling(cellText(rs->Rows[0][1]))) {
    p.LegalName = b->LegalName;
    p.TaxID = b->TaxID;
    p.Address = b->Address;
    p.Country = b->Country;
  }
  return p;
}

Result<std::string> invoicePartiesOn(const Context& ctx, dovrindb::Conn& c, const std::string& sub_id) {
  auto rs = c.Query(ctx, "SELECT owner_org, payer_org FROM subscriptions WHERE sub_id=" + dovrindb::Lit(sub_id));
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].size() < 2) return Errorf("%w: %s", ErrNoSuchSubscription, sub_id);
  const std::string owner = cellText(rs->Rows[0][0]);
  std::string payer = cellText(rs->Rows[0][1]);
  // This must come before the comparison below: an owner org_cust with an empty payer becomes
  // payer org_cust, and no second party is added.
  if (payer.empty()) payer = owner;
  Parties parties;
  auto billed = orgParty(ctx, c, payer);
  if (!billed.ok()) return billed.error();
  parties.BilledTo = std::move(*billed);
  if (owner != payer) {
    auto served = orgParty(ctx, c, owner);
    if (!served.ok()) return served.error();
    parties.ServiceFor = std::move(*served);
  }
  return json::Encode(parties);
}

}  // namespace

Result<int64_t> BackfillInvoiceParties(const Context& ctx, dovrindb::Conn& conn) {
  return onConn(conn, [&](dovrindb::Conn& c) -> Result<int64_t> {
    auto rs = c.Query(ctx, "SELECT xid, x_rev, sub_id, status, party_json FROM invoices");
    if (!rs.ok()) return rs.error();
    int64_t filled = 0;
    for (const auto& row : rs->Rows) {
      // Any status except draft qualifies. The check for existing parties keeps frozen ones
      // unchanged and makes a second run pass over what the first one filled.
      if (row.size() < 5 || cellText(row[3]) == "draft" || !cellText(row[4]).empty()) continue;
      auto parties = invoicePartiesOn(ctx, c, cellText(row[2]));
      // An invoice whose parties cannot be built, for example because its subscription is gone, is
      // left empty and uncounted, and the loop goes on. A failed write below ends the step
      // instead.
      if (!parties.ok()) continue;
      Error err =
          c.Atomic(ctx, {Format("UPDATE invoices SET party_json=%s WHERE xid=%s AND x_rev=%d", dovrindb::Lit(*parties),
                                dovrindb::Lit(cellText(row[0])), dovrindb::AsInt64(row[1]))});
      if (err) return err;
      ++filled;
    }
    return filled;
  });
}

}  // namespace quarnel::store
