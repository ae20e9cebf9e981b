/*
 * Loads the billing tables into memory once, checks them against each other and returns one line
 * of text for each disagreement. AuditLedger drives it: readTables fills a Tables over one
 * connection, an Audit built on that runs its checks in turn, and auditOrgs then compares the
 * ledger store's own balances with sums of the same rows. The checks share the two id indexes made
 * by the Audit constructor and the list of faults they append to; none depends on another having
 * run first. A broken invariant doesn't end the run, but a failed query does and is returned as
 * the error. The store must stay unchanged meanwhile, since the balances are queried after the
 * tables.
 */
#include "ledger_audit.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "billing/credit_store.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "dovrin-db-clients/dovrindb.h"
#include "dovrin-db-clients/literal.h"
#include "invoicing/payments_store.h"
#include "store/cells.h"

namespace quarnel::commercial::testing {

namespace {

using dovrindb::AsInt64;
using store::cellText;

// total is negative for a credit note, and issued stays 0 until the invoice is issued; both cases
// are told apart by sign in the checks below.
struct Invoice {
  std::string id, sub, status;
  int64_t start = 0, end = 0, total = 0, issued = 0;
};
// What ref names depends on kind: an invoice for charge, void and refund rows, a payment for
// payment and credit_spent rows. A credit row names a credit when it is a grant, a payment when a
// refund put money back, and nothing when it is a forfeit. Amounts are signed: a charge of 3000 is
// +3000, its payment and a grant are negative.
struct LedgerRow {
  std::string entry, sub, kind, ref, org;
  int64_t amount = 0;
};
struct Payment {
  std::string id, invoice, method;
  int64_t amount = 0;
};
// billed_through is the billing clock: the time up to which periods have been billed, with 0 for a
// subscription never billed.
struct Sub {
  std::string id, owner, payer, status;
  int64_t created = 0, period_start = 0, billed_through = 0;
  // Who pays: the payer, else the owner.
  const std::string& paying() const { return payer.empty() ? owner : payer; }
};

// Everything the audit reads, one query per table.
struct Tables {
  std::vector<Invoice> invoices;
  std::vector<LedgerRow> ledger;
  std::vector<Payment> payments;
  // Kept as pairs rather than a map, so that a request id recorded twice stays visible to
  // Payments().
  std::vector<std::pair<std::string, std::string>> payment_requests;  // request id, payment id
  std::map<std::string, int64_t> credits;                             // credit id -> amount
  std::vector<std::pair<std::string, std::string>> credit_requests;   // request id, credit id
  std::map<std::string, Sub> subs;
  std::set<std::string> orgs;
  std::map<std::string, int64_t> issued_events;  // invoice id -> "invoice.issued" rows
  // The billing clock's jumps over a suspension: subscription -> (from, to).
  std::multimap<std::string, std::pair<int64_t, int64_t>> clock_resumed;
  // One charged line of an invoice; key tells what it is for, such as "plan.setup", which
  // SetupLines() counts.
  struct Line {
    std::string invoice, key;
    int64_t amount = 0;
  };
  std::vector<Line> lines;
  std::multimap<std::string, int64_t> forfeits;  // org id -> "org.closed" forfeited_minor above 0
  // Ties a billed period to its invoice. The key's prefix tells the sort of period, "cycle:" or
  // "trial:"; Periods() passes over operations with other prefixes.
  struct Operation {
    std::string key, sub, invoice;
    int64_t start = 0, end = 0;
  };
  std::vector<Operation> operations;
  struct Reservation {
    std::string key, sub, state;
    int64_t amount = 0;
  };
  std::vector<Reservation> reservations;
  struct PlanChange {
    std::string key, invoice;
    int64_t done = 0;
  };
  std::vector<PlanChange> plan_changes;
};

// Runs one statement and moves its rows out of the result set. A failure carries the statement's
// text, so the caller can tell which of the many reads broke.
Result<std::vector<dovrindb::Row>> rows(const Context& ctx, dovrindb::Conn& c, const std::string& stmt) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, stmt);
  if (!rs.ok()) return Errorf("%s: %w", stmt, rs.error());
  return std::move(rs->Rows);
}

// Fills a Tables with one query after another. Each query runs only if err is still empty, so the
// first failure is the one returned and no half-filled Tables reaches the checks.
Result<Tables> readTables(const Context& ctx, dovrindb::Conn& c) {
  Tables t;
  // take may index its cells unchecked up to cells - 1, because shorter rows are passed over. The
  // count given must therefore match the columns selected: when a column is added to a query,
  // raise the count with it.
  auto read = [&](const std::string& stmt, size_t cells, auto&& take) -> Error {
    Result<std::vector<dovrindb::Row>> got = rows(ctx, c, stmt);
    if (!got.ok()) return got.error();
    for (const dovrindb::Row& r : *got) {
      if (r.size() >= cells) take(r);
    }
    return Error();
  };
  Error err = read("SELECT invoice_id, sub_id, status, period_start, period_end, total_minor, issued_ms FROM invoices",
                   7, [&](const dovrindb::Row& r) {
                     t.invoices.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2]), AsInt64(r[3]), AsInt64(r[4]),
                                           AsInt64(r[5]), AsInt64(r[6])});
                   });
  if (!err) {
    err = read("SELECT entry_id, sub_id, kind, ref_id, org_id, amount_minor FROM financial_ledger", 6,
               [&](const dovrindb::Row& r) {
                 t.ledger.push_back(
                     {cellText(r[0]), cellText(r[1]), cellText(r[2]), cellText(r[3]), cellText(r[4]), AsInt64(r[5])});
               });
  }
  if (!err) {
    err = read("SELECT payment_id, invoice_id, method, amount_minor FROM payments", 4, [&](const dovrindb::Row& r) {
      t.payments.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2]), AsInt64(r[3])});
    });
  }
  if (!err) {
    err = read("SELECT request_id, payment_id FROM payment_requests", 2,
               [&](const dovrindb::Row& r) { t.payment_requests.emplace_back(cellText(r[0]), cellText(r[1])); });
  }
  if (!err) {
    err = read("SELECT credit_id, amount_minor FROM credits", 2,
               [&](const dovrindb::Row& r) { t.credits[cellText(r[0])] = AsInt64(r[1]); });
  }
  if (!err) {
    err = read("SELECT request_id, credit_id FROM credit_requests", 2,
               [&](const dovrindb::Row& r) { t.credit_requests.emplace_back(cellText(r[0]), cellText(r[1])); });
  }
  if (!err) {
    err = read(
        "SELECT sub_id, owner_org, payer_org, status, created, period_start, billed_through_ms FROM "
        "subscriptions",
        7, [&](const dovrindb::Row& r) {
          Sub s{cellText(r[0]), cellText(r[1]), cellText(r[2]), cellText(r[3]),
                AsInt64(r[4]),  AsInt64(r[5]),  AsInt64(r[6])};
          t.subs[s.id] = s;
        });
  }
  if (!err) {
    err = read("SELECT org_id FROM organizations", 1, [&](const dovrindb::Row& r) { t.orgs.insert(cellText(r[0])); });
  }
  if (!err) {
    // Counted per invoice rather than kept as a set, so that Invoices() can tell one event from
    // two.
    err = read("SELECT aggregate_id FROM events WHERE event_type = 'invoice.issued'", 1,
               [&](const dovrindb::Row& r) { ++t.issued_events[cellText(r[0])]; });
  }
  if (!err) {
    err = read("SELECT aggregate_id, data FROM events WHERE event_type = 'billing.clock_resumed'", 2,
               [&](const dovrindb::Row& r) {
                 // The false turns exceptions off: text that doesn't parse gives a discarded
                 // value, which is no object, and the event is passed over. Its jump then excuses
                 // no gap in Periods().
                 nlohmann::json data = nlohmann::json::parse(cellText(r[1]), nullptr, false);
                 if (!data.is_object()) return;
                 t.clock_resumed.emplace(cellText(r[0]),
                                         std::pair(data.value("from", int64_t{0}), data.value("to", int64_t{0})));
               });
  }
  if (!err) {
    err = read("SELECT invoice_id, resource_key, amount_minor FROM invoice_lines", 3, [&](const dovrindb::Row& r) {
      t.lines.push_back({cellText(r[0]), cellText(r[1]), AsInt64(r[2])});
    });
  }
  if (!err) {
    err = read("SELECT aggregate_id, data FROM events WHERE event_type = 'org.closed'", 2,
               [&](const dovrindb::Row& r) {
                 nlohmann::json data = nlohmann::json::parse(cellText(r[1]), nullptr, false);
                 // An event without the field counts as 0, and only amounts above 0 are kept, so a
                 // close that forfeited nothing explains no credit row in Credits().
                 const int64_t forfeited = data.is_object() ? data.value("forfeited_minor", int64_t{0}) : 0;
                 if (forfeited > 0) t.forfeits.emplace(cellText(r[0]), forfeited);
               });
  }
  if (!err) {
    err = read("SELECT operation_key, sub_id, invoice_id, period_start, period_end FROM invoice_operations", 5,
               [&](const dovrindb::Row& r) {
                 t.operations.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2]), AsInt64(r[3]), AsInt64(r[4])});
               });
  }
  if (!err) {
    err = read("SELECT reservation_key, sub_id, state, amount_minor FROM credit_reservations", 4,
               [&](const dovrindb::Row& r) {
                 t.reservations.push_back({cellText(r[0]), cellText(r[1]), cellText(r[2]), AsInt64(r[3])});
               });
  }
  if (!err) {
    err = read("SELECT operation_key, invoice_id, done FROM plan_change_operations", 3, [&](const dovrindb::Row& r) {
      t.plan_changes.push_back({cellText(r[0]), cellText(r[1]), AsInt64(r[2])});
    });
  }
  if (err) return err;
  return t;
}

// The checks, each over the tables read once; faults are appended.
class Audit {
 public:
  // The indexes hold pointers into the vectors of t, and the class keeps references to t and
  // faults. Both must outlive the Audit, and the vectors must not grow or be reordered while it is
  // in use. For a repeated id the last row wins.
  Audit(const Tables& t, std::vector<std::string>& faults) : t_(t), faults_(faults) {
    for (const Invoice& inv : t_.invoices) invoices_[inv.id] = &inv;
    for (const Payment& p : t_.payments) payments_[p.id] = &p;
  }

  void Invoices();
  void Lines();
  void TakenBack();
  void Payments();
  void Credits();
  void WalletRefunds();
  void LedgerRows();
  void Periods();
  void SetupLines();
  void Reservations();
  void PlanChanges();

 private:
  template <typename... Args>
  void fault(std::string_view fmt, const Args&... args) {
    faults_.push_back(Format(fmt, args...));
  }
  // An invoice id that isn't in the table counts as not voided.
  bool voided(const std::string& invoice_id) const {
    auto it = invoices_.find(invoice_id);
    return it != invoices_.end() && it->second->status == billing::kInvoiceVoided;
  }

  const Tables& t_;
  std::vector<std::string>& faults_;
  std::map<std::string, const Invoice*> invoices_;
  std::map<std::string, const Payment*> payments_;
};

// Compares each invoice with its charge row, its payments, the net of its ledger rows and its
// issue event. A sale of 3000 paid in full has +3000 and -3000, net 0. With only 1000 paid the net
// is 2000, which is what is still owed.
void Audit::Invoices() {
  std::map<std::string, int64_t> paid, net;
  std::map<std::string, std::vector<int64_t>> charges;
  for (const Payment& p : t_.payments) paid[p.invoice] += p.amount;
  for (const LedgerRow& row : t_.ledger) {
    if (row.kind == billing::kLedgerCharge) charges[row.ref].push_back(row.amount);
    if (row.kind == billing::kLedgerCharge || row.kind == billing::kLedgerVoid || row.kind == "refund") {
      net[row.ref] += row.amount;
    } else if (row.kind == billing::kLedgerPayment) {
      // A payment row names the payment, not the invoice, so the invoice is found through
      // payments_. A row whose payment is unknown adds to no invoice's net.
      auto p = payments_.find(row.ref);
      if (p != payments_.end()) net[p->second->invoice] += row.amount;
    }
  }
  static const std::set<std::string> statuses = {"draft", "issued", "paid", "voided", "refunded"};
  for (const Invoice& inv : t_.invoices) {
    if (!statuses.contains(inv.status)) fault("invoice %s: unknown status %q", inv.id, inv.status);
    // operator[] gives an invoice without rows an empty list, which is then reported as 0 charge
    // rows. An invoice with a total of 0 needs its one charge row too.
    const std::vector<int64_t>& ch = charges[inv.id];
    if (ch.size() != 1) {
      fault("invoice %s: %d charge rows, want 1", inv.id, ch.size());
    } else if (ch.front() != inv.total) {
      fault("invoice %s: charge %d but total %d", inv.id, ch.front(), inv.total);
    }
    const int64_t got = paid[inv.id];
    // Payments may add up to anything from 0 to a positive total. A total of 0 or below, as on a
    // credit note, can take no payment at all. Two payments of 3000 on a total of 3000 give 6000
    // and are reported.
    if (got < 0 || (inv.total > 0 && got > inv.total) || (inv.total <= 0 && got != 0)) {
      fault("invoice %s: paid %d of a total of %d", inv.id, got, inv.total);
    }
    // The status must agree with the money: paid exactly when the total is reached, draft or
    // issued only while it isn't. Voided and refunded invoices are left out, since either may have
    // been paid or not. A total of 0 is skipped because it would count as reached with nothing
    // paid.
    if (inv.total > 0) {
      const bool reached = got == inv.total;
      if (inv.status == billing::kInvoicePaid && !reached)
        fault("invoice %s: paid with %d of %d", inv.id, got, inv.total);
      if ((inv.status == billing::kInvoiceIssued || inv.status == billing::kInvoiceDraft) && reached) {
        fault("invoice %s: fully paid but %s", inv.id, inv.status);
      }
    }
    const bool settled = inv.status == billing::kInvoicePaid || inv.status == billing::kInvoiceVoided ||
                         inv.status == billing::kInvoiceRefunded;
    // A settled invoice must net to 0: a refunded one has +3000 charged, -3000 paid, +3000
    // refunded and -3000 voided. An open one nets to what is owed, so an issued credit note of
    // -500 is expected to net to -500.
    const int64_t want = settled ? 0 : inv.total - got;
    if (net[inv.id] != want)
      fault("invoice %s (%s): ledger nets to %d, want %d", inv.id, inv.status, net[inv.id], want);
    auto events = t_.issued_events.find(inv.id);
    const int64_t issued_events = events == t_.issued_events.end() ? 0 : events->second;
    // One event if the invoice has an issue time, none if it hasn't. Both a missing event and a
    // repeated one are faults.
    if (issued_events != (inv.issued > 0 ? 1 : 0)) {
      fault("invoice %s: %d \"invoice.issued\" events, issued at %d", inv.id, issued_events, inv.issued);
    }
  }
}

// An invoice without lines sums to 0, so it passes only with a total of 0.
void Audit::Lines() {
  std::map<std::string, int64_t> sums;
  for (const Tables::Line& l : t_.lines) sums[l.invoice] += l.amount;
  for (const Invoice& inv : t_.invoices) {
    if (sums[inv.id] != inv.total) fault("invoice %s: lines sum to %d, total %d", inv.id, sums[inv.id], inv.total);
  }
}

// Each invoice has exactly the rows taking it back that its status asks
// for: a void its "void" row, a refund its "refund" and "void" rows, all
// of the total (none for a total of 0); no other invoice has any.
void Audit::TakenBack() {
  std::map<std::string, std::vector<int64_t>> refunds, voids;
  for (const LedgerRow& row : t_.ledger) {
    if (row.kind == billing::kLedgerRefund) refunds[row.ref].push_back(row.amount);
    if (row.kind == billing::kLedgerVoid) voids[row.ref].push_back(row.amount);
  }
  auto text = [](const std::vector<int64_t>& v) {
    std::vector<std::string> parts;
    for (int64_t a : v) parts.push_back(Format("%d", a));
    return "[" + Join(parts, " ") + "]";
  };
  for (const Invoice& inv : t_.invoices) {
    std::vector<int64_t> want_refunds, want_voids;
    if (inv.total != 0 && inv.status == billing::kInvoiceRefunded) want_refunds = {inv.total};
    // A refunded invoice wants both rows: for 3000 a refund of [3000] and a void of [-3000]. A
    // voided one wants the void alone; voiding a credit note of -500 asks for [500], which the
    // minus sign gives.
    if (inv.total != 0 && (inv.status == billing::kInvoiceRefunded || inv.status == billing::kInvoiceVoided)) {
      want_voids = {-inv.total};
    }
    const std::vector<int64_t>& got_refunds = refunds[inv.id];
    const std::vector<int64_t>& got_voids = voids[inv.id];
    // Whole lists are compared, so the number of rows is checked along with the amounts: a second
    // void row of the right amount is still a fault.
    if (got_refunds != want_refunds || got_voids != want_voids) {
      fault("invoice %s (%s): refund rows %s and void rows %s, want %s and %s", inv.id, inv.status, text(got_refunds),
            text(got_voids), text(want_refunds), text(want_voids));
    }
  }
}

// Matches each payment with its ledger rows and its request. A wallet payment of 3000 has a
// payment row of -3000, a credit_spent row of +3000 and no request; a payment by another method
// has the payment row and exactly one request, and spends no credit.
void Audit::Payments() {
  std::map<std::string, std::vector<const LedgerRow*>> by_ref;
  // Indexes rows of every kind by what they name, whether payment, invoice or credit, which is why
  // the loop below still tests the kind of each row.
  for (const LedgerRow& row : t_.ledger) by_ref[row.ref].push_back(&row);
  std::map<std::string, int> requests_of;
  std::map<std::string, int> request_ids;
  for (const auto& [request, payment] : t_.payment_requests) {
    if (++request_ids[request] > 1) fault("payment request %s: recorded twice", request);
    if (!payments_.contains(payment)) fault("payment request %s: names no payment (%s)", request, payment);
    ++requests_of[payment];
  }
  for (const Payment& p : t_.payments) {
    if (p.amount < 1) fault("payment %s: amount %d", p.id, p.amount);
    if (!invoices_.contains(p.invoice)) fault("payment %s: no invoice %s", p.id, p.invoice);
    int ledger_payments = 0, spent = 0;
    for (const LedgerRow* row : by_ref[p.id]) {
      if (row->kind == billing::kLedgerPayment) {
        ++ledger_payments;
        // The signs are opposite by design: the payment row lowers what the subscription owes,
        // hence -amount, while credit_spent uses up wallet credit that was booked as negative,
        // hence +amount.
        if (row->amount != -p.amount) fault("payment %s: ledger row of %d for %d paid", p.id, row->amount, p.amount);
      }
      if (row->kind == billing::kLedgerCreditSpent) {
        ++spent;
        if (row->amount != p.amount) fault("payment %s: %d of credit spent for %d paid", p.id, row->amount, p.amount);
      }
    }
    if (ledger_payments != 1) fault("payment %s: %d ledger payment rows", p.id, ledger_payments);
    const bool wallet = p.method == invoicing::kWalletMethod;
    if (spent != (wallet ? 1 : 0)) fault("payment %s (%s): %d credit_spent rows", p.id, p.method, spent);
    const int requests = requests_of[p.id];
    if (requests != (wallet ? 0 : 1)) fault("payment %s (%s): made for %d requests", p.id, p.method, requests);
  }
  // The loop above starts from payments and so can't see a credit_spent row whose ref matches none
  // of them. This pass starts from the rows and catches those, along with credit spent on a
  // payment that isn't the wallet's.
  for (const LedgerRow& row : t_.ledger) {
    if (row.kind != billing::kLedgerCreditSpent) continue;
    auto p = payments_.find(row.ref);
    if (p == payments_.end() || p->second->method != invoicing::kWalletMethod) {
      fault("payment %s: credit_spent of %d without a wallet payment", row.ref, row.amount);
    }
  }
}

// Sorts the credit rows by sign and ref. A positive one must be a forfeit, a negative one naming a
// payment is left to WalletRefunds(), and the remaining negative ones must each be the single
// booking of a grant.
void Audit::Credits() {
  std::map<std::string, int> request_ids, requests_of, ledger_rows;
  for (const auto& [request, credit] : t_.credit_requests) {
    if (++request_ids[request] > 1) fault("credit request %s: recorded twice", request);
    if (!t_.credits.contains(credit)) fault("credit request %s: names no credit (%s)", request, credit);
    ++requests_of[credit];
  }
  // A copy, because each forfeit is struck off once a row has matched it. With one close that
  // forfeited 700 and two rows of +700, the second row finds nothing left and is reported.
  std::multimap<std::string, int64_t> forfeits = t_.forfeits;
  for (const LedgerRow& row : t_.ledger) {
    if (row.kind != billing::kLedgerCredit || row.amount == 0) continue;
    if (row.amount > 0) {
      // Credit leaves the wallet only as a close's forfeit.
      auto [first, last] = forfeits.equal_range(row.org);
      auto match = std::find_if(first, last, [&](const auto& f) { return f.second == row.amount; });
      // A forfeit's row names nothing, so a positive credit with a ref is a fault even when its
      // amount matches a close of the same organisation.
      if (!row.ref.empty() || match == last) {
        fault("organization %s: credit of +%d not forfeited at a close", row.org, row.amount);
      } else {
        forfeits.erase(match);
      }
      continue;
    }
    if (payments_.contains(row.ref)) continue;  // a refund's, checked by WalletRefunds
    auto credit = t_.credits.find(row.ref);
    if (credit == t_.credits.end()) {
      fault("ledger %s: a grant of %d without credit %s", row.entry, -row.amount, row.ref);
    } else if (credit->second != -row.amount) {
      fault("credit %s: granted %d, ledger %d", row.ref, credit->second, -row.amount);
    }
    // Counted even if the amount was wrong or the credit unknown. A grant booked twice with the
    // right amount passes the comparison above both times and shows up only in this count.
    ++ledger_rows[row.ref];
  }
  for (const auto& [credit, amount] : t_.credits) {
    if (amount < 1) fault("credit %s: amount %d", credit, amount);
    // Rows of amount 0 were skipped above, so a credit whose only row is 0 is reported as booked 0
    // times.
    if (ledger_rows[credit] != 1) fault("credit %s: booked %d times", credit, ledger_rows[credit]);
    if (requests_of[credit] != 1) fault("credit %s: made for %d requests", credit, requests_of[credit]);
  }
}

// A refunded invoice's wallet payments are back in the wallet in full; what
// a subscription's cash refunds kept back as credit is no more than its
// voided credit notes.
void Audit::WalletRefunds() {
  std::map<std::string, int64_t> back;  // payment id -> credit rows naming it
  for (const LedgerRow& row : t_.ledger) {
    // Credit back in the wallet is a negative row, so subtracting it makes back positive: a row of
    // -3000 gives 3000.
    if (row.kind == billing::kLedgerCredit && row.amount < 0 && payments_.contains(row.ref)) back[row.ref] -= row.amount;
  }
  std::map<std::string, int64_t> kept, notes;  // by subscription
  for (const Invoice& inv : t_.invoices) {
    // A credit note has a negative total, and subtracting it gives its size: voiding one of -500
    // adds 500 to notes.
    if (inv.status == billing::kInvoiceVoided && inv.total < 0) notes[inv.sub] -= inv.total;
  }
  for (const Payment& p : t_.payments) {
    auto inv = invoices_.find(p.invoice);
    const bool refunded = inv != invoices_.end() && inv->second->status == billing::kInvoiceRefunded;
    const int64_t got = back[p.id];
    // Also true for a payment whose invoice is unknown. The continue keeps such a payment from
    // reaching the use of inv below, where it would be the end iterator.
    if (!refunded) {
      if (got != 0) fault("payment %s: %d back in the wallet, its invoice not refunded", p.id, got);
      continue;
    }
    if (p.method == invoicing::kWalletMethod) {
      if (got != p.amount) fault("payment %s: %d of the wallet refunded, %d back in the wallet", p.id, p.amount, got);
    } else if (got < 0 || got > p.amount) {
      fault("payment %s: %d kept back of %d paid", p.id, got, p.amount);
    } else {
      // For payments outside the wallet, part of the money may come back as credit, from nothing
      // up to the whole payment. It is summed by subscription because one subscription's refunds
      // share its voided notes: 1000 kept back against 0 of notes is reported after the loop.
      kept[inv->second->sub] += got;
    }
  }
  for (const auto& [sub, amount] : kept) {
    if (amount > notes[sub]) {
      fault("subscription %s: %d kept back from refunds, %d of credit notes voided", sub, amount, notes[sub]);
    }
  }
}

// Checks the owner of each row: its kind must be known, it must name an organisation, and if it
// names a subscription, that organisation must be the one paying for it.
void Audit::LedgerRows() {
  static const std::set<std::string> kinds = {"charge", "payment", "credit", "credit_spent", "void", "refund"};
  for (const LedgerRow& row : t_.ledger) {
    if (!kinds.contains(row.kind)) fault("ledger %s: unknown kind %q", row.entry, row.kind);
    // auditOrgs passes over rows without an organisation, so they have to be reported here. The
    // remaining tests need the organisation, hence the continue.
    if (row.org.empty()) {
      fault("ledger %s (%s of %d): no org_id", row.entry, row.kind, row.amount);
      continue;
    }
    const bool org_level = row.kind == billing::kLedgerCredit || row.kind == billing::kLedgerCreditSpent;
    // Wallet rows, credit and credit_spent, belong to the organisation alone and must leave sub_id
    // empty; other kinds must fill it. The one comparison catches both a wallet row with a
    // subscription and a charge without one.
    if (org_level != row.sub.empty()) fault("ledger %s (%s): sub_id %q", row.entry, row.kind, row.sub);
    if (row.sub.empty()) continue;
    auto sub = t_.subs.find(row.sub);
    if (sub == t_.subs.end()) {
      fault("ledger %s: no subscription %s", row.entry, row.sub);
    } else if (sub->second.paying() != row.org) {
      fault("ledger %s: org %s, but %s pays %s", row.entry, row.org, sub->second.paying(), row.sub);
    }
  }
}

// Period invoices tile [first billing start, billed through),
// but for the suspended spans a resumed billing clock skipped.
void Audit::Periods() {
  // Collects the period operations by subscription, so that each subscription's periods can be put
  // in order and compared with their neighbours below.
  std::map<std::string, std::vector<const Tables::Operation*>> by_sub;
  for (const Tables::Operation& op : t_.operations) {
    const bool period = op.key.starts_with("cycle:") || op.key.starts_with("trial:");
    if (!period) continue;
    auto inv = invoices_.find(op.invoice);
    if (inv == invoices_.end()) {
      fault("operation %s: no invoice %s", op.key, op.invoice);
      continue;
    }
    // The period is recorded twice, on the operation and on the invoice, and start, end and
    // subscription must agree. The operation is still added to by_sub after a fault, so the tiling
    // below works on the operation's dates.
    if (inv->second->start != op.start || inv->second->end != op.end || inv->second->sub != op.sub) {
      fault("operation %s: invoice %s bills %s [%d, %d)", op.key, op.invoice, inv->second->sub, inv->second->start,
            inv->second->end);
    }
    // The key repeats the subscription and the start: a period of sub_a starting at 100 must be
    // keyed "cycle:sub_a:100". A trial's key isn't tested against its dates.
    if (op.key.starts_with("cycle:") && op.key != Format("cycle:%s:%d", op.sub, op.start)) {
      fault("operation %s: period starts at %d", op.key, op.start);
    }
    // Taken back or not, a period is billed once and the clock passed it.
    by_sub[op.sub].push_back(&op);
  }
  for (const auto& [id, sub] : t_.subs) {
    std::vector<const Tables::Operation*>& ops = by_sub[id];
    if (sub.billed_through == 0) {
      if (!ops.empty()) fault("subscription %s: never billed, yet %d period invoices", id, ops.size());
      continue;
    }
    if (ops.empty()) continue;  // billed through a start with nothing billed yet
    std::sort(ops.begin(), ops.end(), [](auto* a, auto* b) { return a->start < b->start; });
    const bool trial = ops.front()->key.starts_with("trial:");
    // Billing starts at the creation of the subscription if its earliest period is a trial or it
    // has no period_start, and at period_start otherwise.
    const int64_t first = trial || sub.period_start <= 0 ? sub.created : sub.period_start;
    if (ops.front()->start != first) {
      fault("subscription %s: billing starts at %d, first period at %d", id, first, ops.front()->start);
    }
    // The suspended time a resumed clock skipped is the one gap allowed.
    auto skipped = [&](int64_t from, int64_t to) {
      auto [first_jump, last_jump] = t_.clock_resumed.equal_range(id);
      // Both ends must match a recorded jump exactly. With a jump from 200 to 300, a gap [200,
      // 300) is allowed, but one of [200, 310) is a fault.
      return std::any_of(first_jump, last_jump, [&](const auto& j) { return j.second == std::pair(from, to); });
    };
    for (size_t i = 1; i < ops.size(); ++i) {
      // Each period must start where the one before ended. After [100, 200) a start of 150 is an
      // overlap and one of 250 a gap, unless a jump from 200 to 250 is on record.
      if (ops[i]->start != ops[i - 1]->end && !skipped(ops[i - 1]->end, ops[i]->start)) {
        fault("subscription %s: period [%d, %d) follows one ending %d (%s)", id, ops[i]->start, ops[i]->end,
              ops[i - 1]->end, ops[i]->start < ops[i - 1]->end ? "overlap" : "gap");
      }
    }
    // The clock not yet past the last period: its settle stopped between the
    // draft and the advance, or it was taken back before the next settle.
    const bool pending = ops.back()->start == sub.billed_through;
    // Three positions of the clock pass for a last period [100, 200): 200, its end; 100, its
    // start, still pending; or the far end of a jump that began at 200.
    if (ops.back()->end != sub.billed_through && !pending && !skipped(ops.back()->end, sub.billed_through)) {
      fault("subscription %s: billed through %d, periods end %d", id, sub.billed_through, ops.back()->end);
    }
  }
}

// Counts by subscription across all its invoices, since the two lines of a fee charged twice may
// lie on different invoices, each of them sound by itself.
void Audit::SetupLines() {
  std::map<std::string, int> setups;
  // A voided setup line counts: the fee is claimed once, whatever became of it.
  for (const Tables::Line& l : t_.lines) {
    if (l.key != "plan.setup") continue;
    auto inv = invoices_.find(l.invoice);
    if (inv != invoices_.end()) ++setups[inv->second->sub];
  }
  for (const auto& [sub, n] : setups) {
    if (n > 1) fault("subscription %s: %d \"plan.setup\" lines", sub, n);
  }
}

void Audit::Reservations() {
  std::map<std::string, int> keys;
  std::set<std::string> cycle_billed;
  // Only "cycle:" operations count as billed here; a trial's invoice leaves the sale's reservation
  // as it was.
  for (const Tables::Operation& op : t_.operations) {
    if (op.key.starts_with("cycle:")) cycle_billed.insert(op.sub);
  }
  for (const Tables::Reservation& r : t_.reservations) {
    if (++keys[r.key] > 1) fault("reservation %s: held twice", r.key);
    if (r.state != billing::kReservationHeld && r.state != billing::kReservationCaptured &&
        r.state != billing::kReservationReleased) {
      fault("reservation %s: state %q", r.key, r.state);
    }
    if (r.amount < 0) fault("reservation %s: amount %d", r.key, r.amount);
    auto sub = t_.subs.find(r.sub);
    // A reservation whose subscription isn't in the table is not tested here, as there is no
    // status to compare with.
    if (r.state == billing::kReservationHeld && sub != t_.subs.end() && sub->second.status == "terminated") {
      fault("reservation %s: held for terminated %s", r.key, r.sub);
    }
    // The sale's own reservation follows the billing: held until the first cycle operation exists,
    // captured once it does. A released one passes either way.
    if (r.key == billing::signupReservationKey(r.sub)) {
      // The first period invoice captures the sale's reservation in its own batch.
      const bool billed = cycle_billed.contains(r.sub);
      if (r.state == billing::kReservationHeld && billed)
        fault("reservation %s: still held after a period invoice", r.key);
      if (r.state == billing::kReservationCaptured && !billed)
        fault("reservation %s: captured without an invoice", r.key);
    }
  }
}

// A plan change that isn't done must not wait on an invoice that has been voided. One with no
// invoice yet is passed over.
void Audit::PlanChanges() {
  for (const Tables::PlanChange& pc : t_.plan_changes) {
    if (pc.done != 1 && !pc.invoice.empty() && voided(pc.invoice)) {
      fault("plan change %s: open on voided invoice %s", pc.key, pc.invoice);
    }
  }
}

// OrgBalance = the Balances of the subscriptions it pays + its own rows;
// the pool is at least 0 and the sum of its parts.
Error auditOrgs(const Context& ctx, store::Store& st, const Tables& t, std::vector<std::string>& faults) {
  std::set<std::string> orgs = t.orgs;
  for (const LedgerRow& row : t.ledger) {
    // Organisations known only from ledger rows are audited too, so money booked to an id absent
    // from the organizations table is still summed.
    if (!row.org.empty()) orgs.insert(row.org);
  }
  billing::LedgerStore ledger(st);
  for (const std::string& org : orgs) {
    Result<int64_t> balance = ledger.OrgBalance(ctx, org);
    if (!balance.ok()) return balance.error();
    int64_t parts = 0;
    for (const auto& [id, sub] : t.subs) {
      if (sub.paying() != org) continue;
      Result<int64_t> b = ledger.Balance(ctx, id);
      if (!b.ok()) return b.error();
      parts += *b;
    }
    int64_t grants = 0, notes = 0, applied = 0, forfeited = 0, voided_notes = 0;
    for (const LedgerRow& row : t.ledger) {
      if (row.org != org) continue;
      // Rows with a subscription are already in parts through Balance() above; adding only those
      // without one keeps each row from being counted twice.
      if (row.sub.empty()) parts += row.amount;
      // The sign splits credit rows: negative ones put credit in the wallet, refunds to it
      // included, and positive ones are forfeits. std::abs makes both sums positive.
      if (row.kind == billing::kLedgerCredit) (row.amount < 0 ? grants : forfeited) += std::abs(row.amount);
      // A negative charge is a credit note, which adds its size to the pool; the positive void row
      // that takes a note back is subtracted again through voided_notes.
      if (row.kind == billing::kLedgerCharge && row.amount < 0) notes -= row.amount;
      if (row.kind == billing::kLedgerCreditSpent) applied += row.amount;
      if (row.kind == billing::kLedgerVoid && row.amount > 0) voided_notes += row.amount;
    }
    if (*balance != parts) faults.push_back(Format("organization %s: balance %d, its parts %d", org, *balance, parts));
    Result<int64_t> pool = ledger.creditPool(ctx, org);
    if (!pool.ok()) return pool.error();
    // For a grant of 3000, spent and then returned by a refund, grants is 6000 and applied 3000,
    // so the pool should be 3000.
    const int64_t want = grants + notes - applied - forfeited - voided_notes;
    // Tested apart from the sum, because a negative pool can agree with its rows: 700 spent with
    // nothing granted gives -700 on both sides.
    if (*pool < 0) faults.push_back(Format("organization %s: wallet pool %d below 0", org, *pool));
    if (*pool != want) {
      faults.push_back(
          Format("organization %s: pool %d, but %d granted + %d credit notes - %d applied - %d forfeited "
                 "- %d voided notes = %d",
                 org, *pool, grants, notes, applied, forfeited, voided_notes, want));
    }
  }
  return Error();
}

}  // namespace

Result<std::vector<std::string>> AuditLedger(const Context& ctx, store::Store& st) {
  // All tables are read in a single call on one connection, before any check starts.
  Result<Tables> t = st.WithConn(ctx, [&](dovrindb::Conn& c) { return readTables(ctx, c); });
  if (!t.ok()) return t.error();
  std::vector<std::string> faults;
  // audit refers to *t and faults, so both are declared before it and stay in place until the last
  // check. The order of the calls below only sets the order of the lines returned.
  Audit audit(*t, faults);
  audit.Invoices();
  audit.Lines();
  audit.TakenBack();
  audit.Payments();
  audit.Credits();
  audit.WalletRefunds();
  audit.LedgerRows();
  audit.Periods();
  audit.SetupLines();
  audit.Reservations();
  audit.PlanChanges();
  // Appends to the same list. If a balance can't be read, the faults found so far are dropped and
  // the error alone is returned.
  if (Error err = auditOrgs(ctx, st, *t, faults)) return err;
  return faults;
}

}  // namespace quarnel::commercial::testing
