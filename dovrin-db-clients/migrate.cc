/*
 * Brings a database up to a list of migrations, using the revision journal on the server. Migrate
 * reads the journal once, walks the list in ascending revision order and skips what is recorded. A
 * migration still to run goes out as one Multi batch, its statements and its journal record
 * between BEGIN MIGRATION and COMMIT MIGRATION. A Data step runs before that batch, which then
 * holds the record alone.
 */
#include "dovrin-db-clients/migrate.h"

#include <algorithm>
#include <set>

#include "base/openssl.h"
#include "dovrin-db-clients/literal.h"
#include "dovrin-db-clients/show.h"

namespace quarnel::dovrindb {

namespace {

bool blank(std::string_view s) { return s.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos; }

std::vector<std::string> block(const Migration& m, bool withStmts) {
  std::vector<std::string> list = {"BEGIN MIGRATION"};
  if (withStmts) list.insert(list.end(), m.Stmts.begin(), m.Stmts.end());
  // The hash covers the statements even when they are left out, so an adopted revision records the
  // same hash as one that ran.
  list.push_back(Format("RECORD REVISION %d SCRIPT %s HASH %s", m.Revision, Lit(m.Script), Lit(hash(m))));
  list.push_back("COMMIT MIGRATION");
  return list;
}

}  // namespace

std::string hash(const Migration& m) {
  std::string text;
  for (size_t i = 0; i < m.Stmts.size(); i++) {
    if (i) text += '\n';
    text += m.Stmts[i];
  }
  return ossl::Sha256Hex(text);
}

Result<std::vector<int64_t>> Conn::appliedRevisions(const Context& ctx) {
  auto rs = Query(ctx, "SHOW REVISIONS");
  if (!rs.ok()) {
    // Told apart by the message text alone; with other wording, a database without a journal would
    // fail here instead of counting as having no revisions.
    if (rs.error().message().find("no revision journal") != std::string::npos) return std::vector<int64_t>();
    return rs.error();
  }
  // The last row of a revision decides; "down" does not count.
  std::vector<std::pair<int64_t, bool>> last;
  for (const Row& row : rs->Rows) {
    if (row.size() < 4) continue;
    int64_t rev = AsInt64(row[0]);
    auto* state = std::get_if<std::string>(&row[3]);
    // A NULL or non-text state counts as applied.
    bool counts = !(state && *state == "down");
    // Rows for 1, 2 and then 2 as "down" leave 1 true and 2 false, so the result is just 1.
    auto it = std::find_if(last.begin(), last.end(), [&](const auto& p) { return p.first == rev; });
    if (it == last.end()) {
      last.push_back({rev, counts});
    } else {
      it->second = counts;
    }
  }
  std::vector<int64_t> out;
  for (const auto& [rev, counts] : last) {
    if (counts) out.push_back(rev);
  }
  return out;
}

Result<int64_t> Conn::SchemaRevision(const Context& ctx) {
  auto revs = appliedRevisions(ctx);
  if (!revs.ok()) return revs.error();
  // Revisions come in order of first appearance, so the last need not be the highest: 3, 5, 4
  // gives 5. No revisions give 0.
  int64_t top = 0;
  for (int64_t r : *revs) top = std::max(top, r);
  return top;
}

Error Conn::adoptRevision(const Context& ctx, const Migration& m) { return Multi(ctx, block(m, false)); }

Error Conn::runMigration(const Context& ctx, const Migration& m) { return Multi(ctx, block(m, true)); }

Error Conn::Migrate(const Context& ctx, const std::vector<Migration>& migrations, std::vector<Migration>* done) {
  std::vector<Migration> local;
  std::vector<Migration>& out = done ? *done : local;
  // Cleared before anything can fail; after an error it holds what this call completed before it.
  out.clear();
  auto revs = appliedRevisions(ctx);
  if (!revs.ok()) return revs.error();
  std::set<int64_t> applied(revs->begin(), revs->end());
  std::vector<const Migration*> order;
  for (const Migration& m : migrations) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->Revision < b->Revision; });

  for (const Migration* m : order) {
    // Checked before the journal lookup, as the loop gets there: a blank script on 3 fails the
    // call even if 3 is recorded, and by then 1 and 2 may have been applied.
    if (m->Revision <= 0 || blank(m->Script)) return ErrMigrationUnnamed;
    if (m->Data && !m->Stmts.empty()) {
      return Errorf(
          "dovrindb: migration %d/%s: a Data migration carries no Stmts — split the schema change into its own "
          "revision",
          m->Revision, m->Script);
    }
    if (applied.count(m->Revision)) continue;
    if (m->Data) {
      if (Error err = m->Data(ctx, *this))
        return Errorf("dovrindb: migration %d/%s (data): %w", m->Revision, m->Script, err);
    }
    if (m->Baseline) {
      auto tables = Tables(ctx);
      if (!tables.ok()) return tables.error();
      // With no tables there is nothing to adopt, so the baseline falls through and its statements
      // run.
      if (!tables->empty()) {
        if (Error err = adoptRevision(ctx, *m)) return Errorf("dovrindb: adopt %d/%s: %w", m->Revision, m->Script, err);
        out.push_back(*m);
        continue;
      }
    }
    if (Error err = runMigration(ctx, *m)) return Errorf("dovrindb: migration %d/%s: %w", m->Revision, m->Script, err);
    out.push_back(*m);
  }
  return Error();
}

}  // namespace quarnel::dovrindb
