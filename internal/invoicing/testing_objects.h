// The invoicing objects over one store with what they stand on, as start-up
// builds them; the drafter rates through `rater` (null: no extension
// rates). For tests only.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "billing/invoices_store.h"
#include "billing/ledger_store.h"
#include "billing/periods_store.h"
#include "invoicing/adjustments_store.h"
#include "invoicing/cancellation.h"
#include "invoicing/cycle_store.h"
#include "invoicing/draft_store.h"
#include "invoicing/invoice_ops_store.h"
#include "invoicing/payments_store.h"
#include "invoicing/views_store.h"
#include "subscriptions/testing_objects.h"

namespace quarnel::invoicing::testing {

struct InvoicingObjects {
  explicit InvoicingObjects(store::Store& st, exthost::Invoker* rater = nullptr)
      : subs(st),
        periods(st),
        invoices(st),
        ledger(st),
        ops(st),
        payments(st, subs.credit, subs.lifecycle),
        adjustments(st, subs.credit),
        views(st, subs.credit, invoices, subs.plans.catalogue),
        drafts(st, rater, subs.credit),
        cycle(st, drafts, subs.credit, ops, payments, subs.lifecycle),
        cancellations(st, drafts, adjustments, ops, payments, subs.lifecycle) {}
  subscriptions::testing::SubscriptionObjects subs;
  billing::PeriodStore periods;
  billing::InvoiceStore invoices;
  billing::LedgerStore ledger;
  InvoiceOpsStore ops;
  PaymentStore payments;
  AdjustmentStore adjustments;
  BillingViews views;
  DraftStore drafts;
  CycleStore cycle;
  Cancellations cancellations;
};

// The objects over each store a test uses, built on first use and kept for
// the test; safe from several threads.
class ObjectsByStore {
 public:
  InvoicingObjects& on(store::Store& st, exthost::Invoker* rater = nullptr) const {
    MutexLock lock(mu_);
    for (auto& [s, objects] : all_) {
      if (s == &st) return *objects;
    }
    all_.emplace_back(&st, std::make_unique<InvoicingObjects>(st, rater));
    return *all_.back().second;
  }
  void clear() {
    MutexLock lock(mu_);
    all_.clear();
  }

 private:
  mutable Mutex mu_;
  mutable std::vector<std::pair<store::Store*, std::unique_ptr<InvoicingObjects>>> all_ QUARNEL_GUARDED_BY(mu_);
};

}  // namespace quarnel::invoicing::testing
