#include "invoicing/views_store.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "base/checked.h"
#include "base/format.h"
#include "base/paging.h"
#include "base/utf8.h"
#include "billing/credit_store.h"
#include "billing/ledger_store.h"
#include "billing/lines.h"
#include "billing/names.h"
#include "dovrin-db-clients/literal.h"
#include "store/cells.h"
#include "store/errors.h"
#include "store/store.h"

namespace quarnel::invoicing {

namespace {

using billing::Invoice;
using dovrindb::AsInt64;
using dovrindb::Lit;
using dovrindb::Row;
using store::cellText;
using store::cellView;

constexpr int64_t kDayMs = 24 * 60 * 60 * 1000;

// What the list reads of every invoice to filter and order it; the page's
// invoices are then read whole. Rows with fewer cells are skipped.
constexpr std::string_view kListColumns = "invoice_id, status, period_start, total_minor, created, issued_ms";
constexpr size_t kListCells = 6;

int threeWay(int64_t a, int64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

// What the list's order reads of an invoice.
struct SortFields {
  int64_t Total = 0;
  int64_t PeriodStart = 0;
  int64_t Date = 0;
  std::string_view Status;
  std::string_view InvoiceID;
};

bool isTextKey(std::string_view key) { return key == "status" || key == "invoice"; }

std::string_view textField(std::string_view key, const SortFields& f) {
  return key == "status" ? f.Status : f.InvoiceID;
}

int compareFields(std::string_view key, const SortFields& a, const SortFields& b) {
  if (key == "total") return threeWay(a.Total, b.Total);
  if (key == "period") return threeWay(a.PeriodStart, b.PeriodStart);
  if (key == "created") return threeWay(a.Date, b.Date);
  if (isTextKey(key)) return billing::cmpStr(textField(key, a), textField(key, b));
  return 0;
}

bool descendingFor(std::string_view key, std::string_view direction) {
  if (direction == "desc") return true;
  if (direction == "asc") return false;
  return key == "created" || key == "period";
}

// One invoice of the list: what the order compares, and the sort key's
// text lower-cased once, as cmpStr would at every comparison.
struct Ranked {
  SortFields f;
  std::string text;
};

std::string whereAll(const std::vector<std::string>& terms) {
  std::string out;
  for (const std::string& t : terms) out += (out.empty() ? " WHERE " : " AND ") + t;
  return out;
}

// One read of the invoice list; of an UnissuedOnly read the rows already
// issued are another read's.
struct ListRead {
  std::string Stmt;
  bool UnissuedOnly = false;
};

// The status as an equality; a window with a start as ranges on the two
// times an invoice date is made of: issued invoices by issued_ms, the
// others by created. Without a start the whole table is read: an empty
// time reads as 0, which only an open start keeps and no range matches.
std::vector<ListRead> listReads(const InvoiceQuery& q) {
  const std::string select = Format("SELECT %s FROM invoices", kListColumns);
  std::vector<std::string> terms;
  if (!q.Status.empty()) terms.push_back("status=" + Lit(q.Status));
  if (q.From <= 0) return {{select + whereAll(terms)}};
  auto ranged = [&](std::string_view column) {
    std::vector<std::string> t = terms;
    t.push_back(Format("%s>=%d", column, q.From));
    if (q.To > 0) t.push_back(Format("%s<%d", column, q.To));
    return select + whereAll(t);
  };
  return {{ranged("issued_ms"), false}, {ranged("created"), true}};
}

Result<int64_t> exact(const Int128Acc& v) {
  auto out = v.Get();
  if (!out) return store::ErrInvalidPlanSpec;
  return *out;
}

Result<dovrindb::ResultSet> query(const Context& ctx, store::Store& st, const std::string& stmt) {
  return st.WithConn(ctx, [&](dovrindb::Conn& c) { return c.Query(ctx, stmt); });
}

// The summary's running sums; each figure is checked once at the end.
struct SummaryTally {
  Int128Acc Outstanding, Overdue, Credit, Collected, Draft;
  BillingSummary Counts;

  Result<BillingSummary> Finish() && {
    const std::pair<const Int128Acc*, int64_t BillingSummary::*> sums[] = {
        {&Outstanding, &BillingSummary::OutstandingMinor},
        {&Overdue, &BillingSummary::OverdueMinor},
        {&Credit, &BillingSummary::CreditMinor},
        {&Collected, &BillingSummary::CollectedMinor},
        {&Draft, &BillingSummary::DraftMinor},
    };
    for (const auto& [acc, field] : sums) {
      auto v = exact(*acc);
      if (!v.ok()) return v.error();
      Counts.*field = *v;
    }
    Counts.Currency = std::string(billing::kCurrency);
    return std::move(Counts);
  }
};

// What was paid on each invoice, by its id; the ids point into `rs`.
Result<std::unordered_map<std::string_view, int64_t>> paidByInvoice(const dovrindb::ResultSet& rs) {
  std::unordered_map<std::string_view, Int128Acc> sums;
  for (const Row& r : rs.Rows) {
    if (r.size() >= 2) sums[cellView(r[0])].Add(AsInt64(r[1]));
  }
  std::unordered_map<std::string_view, int64_t> out;
  out.reserve(sums.size());
  for (const auto& [id, acc] : sums) {
    auto v = exact(acc);
    if (!v.ok()) return v.error();
    out.emplace(id, *v);
  }
  return out;
}

// Steps over one invoice of the summary's window.
Error tallyInvoice(SummaryTally& t, const Row& r, const std::unordered_map<std::string_view, int64_t>& paid,
                   int64_t now) {
  if (cellView(r[4]) != billing::kCurrency) {
    ++t.Counts.OtherCurrencyCount;
    return Error();
  }
  const std::string_view status = cellView(r[1]);
  const int64_t total = AsInt64(r[2]);
  if (status == billing::kInvoiceDraft) {
    ++t.Counts.DraftCount;
    t.Draft.Add(total);
    return Error();
  }
  if (status != billing::kInvoiceIssued || total < 0) return Error();
  auto it = paid.find(cellView(r[0]));
  Int128Acc owed(total);
  if (it != paid.end()) owed.AddProduct(it->second, -1);
  auto due = exact(owed);
  if (!due.ok()) return due.error();
  if (*due <= 0) return Error();
  ++t.Counts.OutstandingCount;
  t.Outstanding.Add(*due);
  const int64_t due_ms = AsInt64(r[3]);
  if (due_ms > 0 && due_ms < now) {
    ++t.Counts.OverdueCount;
    t.Overdue.Add(*due);
  }
  return Error();
}

// |v| in the wide accumulator, where |INT64_MIN| fits.
void addAbs(Int128Acc& acc, int64_t v, int64_t sign) { acc.AddProduct(v, v < 0 ? -sign : sign); }

// The ledger rows the summary counts, in USD, kind by kind: payments and
// refunds from the collection window's start (when it has one; a row
// without a time reads as 0, which only an open start keeps), and the
// kinds of the wallet pools over all time. Each read answers org_id, kind,
// ref_id, amount_minor, currency, created.
std::vector<std::string> summaryLedgerReads(int64_t collect_from) {
  const std::string select =
      "SELECT org_id, kind, ref_id, amount_minor, currency, created FROM financial_ledger WHERE currency=" +
      Lit(billing::kCurrency) + " AND kind=";
  const std::string since = collect_from > 0 ? Format(" AND created>=%d", collect_from) : std::string();
  return {select + Lit(billing::kLedgerPayment) + since,
          select + Lit(billing::kLedgerRefund) + since,
          select + Lit(billing::kLedgerCredit),
          select + Lit(billing::kLedgerCreditSpent),
          select + Lit(billing::kLedgerCharge) + " AND amount_minor<0",
          select + Lit(billing::kLedgerVoid) + " AND amount_minor>0"};
}

// The ledger's share of the summary: money collected in the window and
// the positive wallet pools, over the rows of summaryLedgerReads.
Error tallyLedger(SummaryTally& t, const std::vector<dovrindb::ResultSet>& reads, int64_t from, int64_t to) {
  auto each = [&](auto&& f) {
    for (const dovrindb::ResultSet& rs : reads) {
      for (const Row& r : rs.Rows) {
        if (r.size() >= 6 && cellView(r[4]) == billing::kCurrency) f(r);
      }
    }
  };
  std::unordered_set<std::string_view> wallet_funded;
  each([&](const Row& r) {
    if (cellView(r[1]) == billing::kLedgerCreditSpent) wallet_funded.insert(cellView(r[2]));
  });
  std::unordered_map<std::string_view, Int128Acc> pools;
  each([&](const Row& r) {
    const std::string_view kind = cellView(r[1]);
    const int64_t amount = AsInt64(r[3]);
    const bool in_window = InWindow(AsInt64(r[5]), from, to);
    if (kind == billing::kLedgerPayment) {
      if (in_window && !wallet_funded.contains(cellView(r[2]))) {
        ++t.Counts.CollectedCount;
        addAbs(t.Collected, amount, 1);
      }
    } else if (kind == billing::kLedgerRefund) {
      if (in_window) addAbs(t.Collected, amount, -1);
    } else if (kind == billing::kLedgerCredit || kind == billing::kLedgerCreditSpent ||
               (kind == billing::kLedgerCharge && amount < 0) || (kind == billing::kLedgerVoid && amount > 0)) {
      pools[cellView(r[0])].AddProduct(amount, -1);
    }
  });
  for (const auto& [org, acc] : pools) {
    auto pool = exact(acc);
    if (!pool.ok()) return pool.error();
    if (*pool <= 0) continue;
    ++t.Counts.CreditCount;
    t.Credit.Add(*pool);
  }
  return Error();
}

// One payment or refund of the payments list before its page is built.
struct MoneyRef {
  const Row* row;
  std::string_view kind;
  int64_t created;
  std::string_view entry_id;
};

// The row of a ledger read of entry_id, sub_id, org_id, ref_id,
// amount_minor, currency, created, note.
MoneyRow ledgerMoneyRow(const MoneyRef& m) {
  const Row& r = *m.row;
  MoneyRow out;
  out.EntryID = cellText(r[0]);
  out.Kind = std::string(m.kind);
  out.AmountMinor = AsInt64(r[4]);
  out.Currency = cellText(r[5]);
  out.Created = m.created;
  out.Note = cellText(r[7]);
  out.OrgID = cellText(r[2]);
  out.SubID = cellText(r[1]);
  out.InvoiceID = cellText(r[3]);
  return out;
}

// The invoice of a payment, for a "payment" entry that names its payment;
// unchanged when that cannot be read.
void resolvePaymentInvoice(const Context& ctx, store::Store& st, MoneyRow& row) {
  if (row.Kind != billing::kLedgerPayment || !row.InvoiceID.starts_with("pay_")) return;
  auto rs = query(ctx, st, "SELECT invoice_id FROM payments WHERE payment_id=" + Lit(row.InvoiceID));
  if (!rs.ok() || rs->Rows.empty() || rs->Rows[0].empty()) return;
  row.InvoiceID = cellText(rs->Rows[0][0]);
}

}  // namespace

int compareInvoices(std::string_view key, const Invoice& a, const Invoice& b) {
  auto fields = [](const Invoice& i) {
    return SortFields{i.TotalMinor, i.PeriodStart, i.InvoiceDate(), i.Status, i.InvoiceID};
  };
  return compareFields(key, fields(a), fields(b));
}

Result<InvoicePage> BillingViews::ListInvoices(const Context& ctx, const InvoiceQuery& q) const {
  const std::vector<ListRead> plan = listReads(q);
  std::vector<dovrindb::ResultSet> reads;
  for (const ListRead& read : plan) {
    auto rs = query(ctx, st_, read.Stmt);
    if (!rs.ok()) return rs.error();
    reads.push_back(std::move(*rs));
  }

  const bool text_key = isTextKey(q.SortKey);
  std::vector<Ranked> kept;
  for (size_t i = 0; i < reads.size(); ++i) {
    for (const Row& r : reads[i].Rows) {
      if (r.size() < kListCells) continue;
      const int64_t issued = AsInt64(r[5]);
      if (plan[i].UnissuedOnly && issued > 0) continue;
      SortFields f{AsInt64(r[3]), AsInt64(r[2]), billing::invoiceDate(issued, AsInt64(r[4])), cellView(r[1]),
                   cellView(r[0])};
      if (!InWindow(f.Date, q.From, q.To)) continue;
      kept.push_back({f, text_key ? utf8::Lower(textField(q.SortKey, f)) : std::string()});
    }
  }

  const bool descending = descendingFor(q.SortKey, q.Direction);
  auto before = [&](const Ranked& a, const Ranked& b) {
    const int c = text_key ? std::clamp(a.text.compare(b.text), -1, 1) : compareFields(q.SortKey, a.f, b.f);
    if (c != 0) return descending ? c > 0 : c < 0;
    if (a.f.Date != b.f.Date) return a.f.Date > b.f.Date;
    return a.f.InvoiceID > b.f.InvoiceID;
  };
  const auto [start, stop] = PageBounds(q.Offset, q.Limit, kept.size());
  SortPage(kept, start, stop, before);

  InvoicePage page;
  page.Total = static_cast<int64_t>(kept.size());
  Error err = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Error {
    for (size_t i = start; i < stop; ++i) {
      auto inv = billing::invoiceRow(ctx, c, kept[i].f.InvoiceID);
      if (!inv.ok()) return inv.error();
      if (*inv) page.Items.push_back(std::move(**inv));
    }
    return Error();
  });
  if (err) return err;
  billing::enrichInvoiceNames(ctx, st_, catalogue_, page.Items);
  return page;
}

Result<invoicing::BillingSummary> BillingViews::BillingSummary(const Context& ctx, int64_t from, int64_t to) const {
  const int64_t now = st_.NowMillis();
  auto payments = query(ctx, st_, "SELECT invoice_id, amount_minor FROM payments");
  if (!payments.ok()) return payments.error();
  auto paid = paidByInvoice(*payments);
  if (!paid.ok()) return paid.error();

  auto invoices =
      query(ctx, st_, "SELECT invoice_id, status, total_minor, due_ms, currency, created, issued_ms FROM invoices");
  if (!invoices.ok()) return invoices.error();
  SummaryTally t;
  for (const Row& r : invoices->Rows) {
    if (r.size() < 7 || !InWindow(billing::invoiceDate(AsInt64(r[6]), AsInt64(r[5])), from, to)) continue;
    if (Error err = tallyInvoice(t, r, *paid, now)) return err;
  }

  int64_t collect_from = from, collect_to = to;
  if (from == 0 && to == 0) {
    collect_from = now - kCollectedDays * kDayMs;
    t.Counts.CollectedDays = kCollectedDays;
  }
  std::vector<dovrindb::ResultSet> ledger;
  for (const std::string& stmt : summaryLedgerReads(collect_from)) {
    auto rs = query(ctx, st_, stmt);
    if (!rs.ok()) return rs.error();
    ledger.push_back(std::move(*rs));
  }
  if (Error err = tallyLedger(t, ledger, collect_from, collect_to)) return err;
  return std::move(t).Finish();
}

Result<MoneyPage> BillingViews::PaymentsPage(const Context& ctx, int64_t limit, int64_t offset) const {
  std::vector<dovrindb::ResultSet> reads;
  std::vector<MoneyRef> refs;
  for (std::string_view kind : {billing::kLedgerPayment, billing::kLedgerRefund}) {
    auto rs = query(ctx, st_,
                    "SELECT entry_id, sub_id, org_id, ref_id, amount_minor, currency, created, note FROM "
                    "financial_ledger WHERE kind=" +
                        Lit(kind));
    if (!rs.ok()) return rs.error();
    reads.push_back(std::move(*rs));
  }
  for (size_t k = 0; k < reads.size(); ++k) {
    const std::string_view kind = k == 0 ? billing::kLedgerPayment : billing::kLedgerRefund;
    for (const Row& r : reads[k].Rows) {
      if (r.size() >= 8) refs.push_back({&r, kind, AsInt64(r[6]), cellView(r[0])});
    }
  }

  // Equal times fall back to the entry id, so that pages do not overlap.
  auto before = [](const MoneyRef& a, const MoneyRef& b) {
    if (a.created != b.created) return a.created > b.created;
    return a.entry_id > b.entry_id;
  };
  const auto [start, stop] = PageBounds(offset, limit <= 0 ? kPaymentsPageLimit : limit, refs.size());
  SortPage(refs, start, stop, before);

  MoneyPage page;
  page.Total = static_cast<int64_t>(refs.size());
  billing::nameResolver names(st_, catalogue_);
  for (size_t i = start; i < stop; ++i) {
    MoneyRow row = ledgerMoneyRow(refs[i]);
    row.OrgName = names.org(ctx, row.OrgID);
    resolvePaymentInvoice(ctx, st_, row);
    page.Items.push_back(std::move(row));
  }
  return page;
}

Result<std::vector<MoneyRow>> BillingViews::InvoiceMoney(const Context& ctx, std::string_view invoice_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::vector<MoneyRow>> {
    std::vector<MoneyRow> out;
    auto payments = c.Query(
        ctx, "SELECT payment_id, amount_minor, method, created FROM payments WHERE invoice_id=" + Lit(invoice_id));
    if (!payments.ok()) return payments.error();
    for (const Row& r : payments->Rows) {
      if (r.size() < 4) continue;
      auto negated = CheckedMul(AsInt64(r[1]), -1);
      if (!negated) return store::ErrInvalidPlanSpec;
      out.push_back({cellText(r[0]), std::string(billing::kLedgerPayment), *negated, "", AsInt64(r[3]), cellText(r[2]),
                     "", "", "", std::string(invoice_id)});
    }
    for (std::string_view kind : {billing::kLedgerRefund, billing::kLedgerVoid}) {
      auto rs = c.Query(ctx, Format("SELECT entry_id, amount_minor, note, created FROM financial_ledger WHERE kind=%s "
                                    "AND ref_id=%s",
                                    Lit(kind), Lit(invoice_id)));
      if (!rs.ok()) return rs.error();
      for (const Row& r : rs->Rows) {
        if (r.size() < 4) continue;
        out.push_back({cellText(r[0]), std::string(kind), AsInt64(r[1]), "", AsInt64(r[3]), cellText(r[2]), "", "", "",
                       std::string(invoice_id)});
      }
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const MoneyRow& a, const MoneyRow& b) { return a.Created < b.Created; });
    return out;
  });
}

Result<std::optional<InvoiceDetail>> BillingViews::InvoiceByID(const Context& ctx, std::string_view invoice_id) const {
  return st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<std::optional<InvoiceDetail>> {
    auto inv = billing::invoiceRow(ctx, c, invoice_id);
    if (!inv.ok()) return inv.error();
    if (!*inv) return std::optional<InvoiceDetail>();
    auto lines = billing::invoiceLines(ctx, c, invoice_id);
    if (!lines.ok()) return lines.error();
    return std::optional<InvoiceDetail>(InvoiceDetail{std::move(**inv), std::move(*lines)});
  });
}

InvoiceSubject BillingViews::InvoiceContext(const Context& ctx, std::string_view sub_id) const {
  auto subject = st_.WithConn(ctx, [&](dovrindb::Conn& c) -> Result<InvoiceSubject> {
    auto info = accounts::subInfo(ctx, c, sub_id);
    if (!info.ok()) return info.error();
    if (!info->Found) return InvoiceSubject{};
    return InvoiceSubject{billing::planNameOf(ctx, c, info->PlanID), info->OwnerOrg,
                          billing::orgNameOf(ctx, c, info->OwnerOrg)};
  });
  return subject.ok() ? std::move(*subject) : InvoiceSubject{};
}

Result<PortalBillingView> BillingViews::PortalBilling(const Context& ctx, std::string_view org_id) const {
  // The snapshot sums the organisation's ledger itself: its balance is the
  // one the page shows, and a failed read of it fails the page.
  auto snap = credit_.OrgCreditPolicy(ctx, org_id);
  if (!snap.ok()) return snap.error();
  PortalBillingView view;
  view.BalanceMinor = snap->Balance;
  view.CreditLimitMinor = snap->Limit;
  view.CreditMode = snap->Mode;
  view.ReservedMinor = snap->Reserved;
  view.AvailableCreditMinor = snap->Available;

  // The subscriptions it pays: those naming it as payer, and its own whose
  // payer is unset (the owner pays them).
  auto paying = query(ctx, st_, "SELECT sub_id, plan_id FROM subscriptions WHERE payer_org=" + Lit(org_id));
  if (!paying.ok()) return paying.error();
  auto owned = query(ctx, st_, "SELECT sub_id, plan_id, payer_org FROM subscriptions WHERE owner_org=" + Lit(org_id));
  if (!owned.ok()) return owned.error();
  std::vector<const Row*> subs;
  for (const Row& r : paying->Rows) {
    if (r.size() >= 2) subs.push_back(&r);
  }
  for (const Row& r : owned->Rows) {
    if (r.size() >= 3 && cellView(r[2]).empty()) subs.push_back(&r);
  }

  billing::nameResolver names(st_, catalogue_);
  const billing::InvoiceStore& invoices = invoices_;
  for (const Row* r : subs) {
    auto list = invoices.SubscriptionInvoices(ctx, cellView((*r)[0]));
    if (!list.ok()) return list.error();
    const std::string& plan_name = names.plan(ctx, cellText((*r)[1]));
    for (Invoice& inv : *list) {
      inv.PlanName = plan_name;
      view.Invoices.push_back(std::move(inv));
    }
  }
  std::stable_sort(view.Invoices.begin(), view.Invoices.end(),
                   [](const Invoice& a, const Invoice& b) { return a.PeriodStart > b.PeriodStart; });
  return view;
}

}  // namespace quarnel::invoicing
