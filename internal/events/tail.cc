#include "events/tail.h"

#include <variant>
#include <vector>

#include "base/format.h"
#include "dovrin-db-clients/errors.h"
#include "dovrin-db-clients/feed.h"
#include "dovrin-db-clients/literal.h"
#include "events/log_store.h"
#include "store/cells.h"
#include "store/conn_ops.h"
#include "store/store.h"

namespace quarnel::events {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstDelay = 2s;
constexpr auto kDoubleBelow = 30s;
constexpr int kBatch = 500;
constexpr int64_t kSizeCheckMillis = 5000;
constexpr auto kNotifyWait = 20s;
constexpr auto kPollWithoutListen = 2s;

// The feed's rows: xid, these columns, x_deleted, x_rev.
const std::vector<std::string> kTailColumns = {"event_type", "occurred_at", "aggregate", "aggregate_id", "org_id"};

bool deleted(const dovrindb::Cell& c) { return dovrindb::AsBool(c) || dovrindb::AsInt64(c) != 0; }

events::Change changeFromRow(const dovrindb::Row& r) {
  events::Change ch;
  ch.ID = store::cellText(r[0]);
  ch.Type = store::cellText(r[1]);
  ch.At = dovrindb::AsInt64(r[2]);
  ch.Aggregate = store::cellText(r[3]);
  ch.AggregateID = store::cellText(r[4]);
  ch.OrgID = store::cellText(r[5]);
  return ch;
}

// A feed positioned after the table's last row; `seen` becomes the table's
// row count.
Result<dovrindb::Feed> openAtTip(const Context& ctx, dovrindb::Conn& c, int64_t& seen) {
  Result<EventTip> tip = eventTip(ctx, c);
  if (!tip.ok()) return tip.error();
  Result<dovrindb::Feed> feed = c.OpenFeed(ctx, "events", 0, tip->rev, kTailColumns);
  if (!feed.ok()) return feed.error();
  seen = tip->count;
  return feed;
}

}  // namespace

Result<int64_t> eventCount(const Context& ctx, dovrindb::Conn& c) {
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT count(*) FROM events");
  if (!rs.ok()) return rs.error();
  if (rs->Rows.empty() || rs->Rows[0].empty()) return int64_t{0};
  return dovrindb::AsInt64(rs->Rows[0][0]);
}

Result<EventTip> eventTip(const Context& ctx, dovrindb::Conn& c) {
  Result<int64_t> count = eventCount(ctx, c);
  if (!count.ok()) return count.error();
  EventTip tip{*count, 0};
  if (tip.count == 0) return tip;
  // The newest revision, not the last row's: a plain scan answers in
  // insertion order, and a backfill gives old rows newer revisions.
  Result<dovrindb::ResultSet> rs = c.Query(ctx, "SELECT max(x_rev) FROM events");
  if (!rs.ok()) return rs.error();
  if (!rs->Rows.empty() && !rs->Rows[0].empty()) tip.rev = dovrindb::AsInt64(rs->Rows[0][0]);
  return tip;
}

Error tailOnce(const Context& ctx, const TailDialer& dial, const ChangeHandler& handler, const TailLog& logf,
               const TimeSource& clock) {
  Result<std::unique_ptr<dovrindb::Conn>> dialed = dial(ctx);
  if (!dialed.ok()) return Errorf("connect: %w", dialed.error());
  std::unique_ptr<dovrindb::Conn> conn = std::move(*dialed);

  int64_t seen = 0;
  Result<dovrindb::Feed> feed = openAtTip(ctx, *conn, seen);
  if (!feed.ok()) return Errorf("open feed: %w", feed.error());
  bool listening = conn->Listen(ctx, "x_data").ok();
  logf(Format("event tail: following the log from the tip (listen=%v)", listening));
  int64_t last_size_check = clock.NowMillis();

  while (!ctx.Done()) {
    for (;;) {
      Result<std::vector<dovrindb::Row>> rows = feed->Next(ctx, kBatch);
      if (!rows.ok()) {
        if (ctx.Done()) return ctx.Err();
        if (!Is(rows.error(), dovrindb::ErrCursorRefused)) return Errorf("feed: %w", rows.error());
        feed = openAtTip(ctx, *conn, seen);
        if (!feed.ok()) return Errorf("reopen feed: %w", feed.error());
        // Said once the feed is open again: what is written after the line
        // is then delivered, not taken into the new tip.
        logf("event tail: log rebuilt — reopening at the tip");
        continue;
      }
      if (rows->empty()) break;
      // Only live rows count: the tip is read from live rows, so a reopened
      // feed meets the same deletion markers again, and counting them would
      // find a shrink on every check. A deletion still shows, as a count below
      // `seen`.
      for (const dovrindb::Row& r : *rows) {
        if (ctx.Done()) return ctx.Err();
        if (deleted(r[r.size() - 2])) continue;
        handler(changeFromRow(r));
        ++seen;
      }
    }

    if (clock.NowMillis() - last_size_check > kSizeCheckMillis) {
      last_size_check = clock.NowMillis();
      Result<int64_t> count = eventCount(ctx, *conn);
      if (count.ok() && *count < seen) {
        std::string shrank = Format("event tail: log shrank (%d → %d) — reopening at the tip", seen, *count);
        feed = openAtTip(ctx, *conn, seen);
        if (!feed.ok()) return Errorf("reopen feed: %w", feed.error());
        logf(shrank);
        continue;
      }
    }

    if (listening) {
      Result<bool> woke = conn->WaitNotification(ctx, kNotifyWait);
      if (!woke.ok()) {
        if (ctx.Done()) return ctx.Err();
        return Errorf("wait: %w", woke.error());
      }
    } else if (Error slept = clock.Sleep(ctx, kPollWithoutListen)) {
      return slept;
    }
  }
  return ctx.Err();
}

void runEventTail(const Context& ctx, const TailDialer& dial, const ChangeHandler& handler, const TailLog& logf,
                  const TimeSource& clock) {
  std::chrono::milliseconds delay = kFirstDelay;
  while (!ctx.Done()) {
    Error err = tailOnce(ctx, dial, handler, logf, clock);
    if (ctx.Done()) return;
    logf(Format("event tail: %v — reconnecting in %s", err, FormatDuration(delay)));
    if (clock.Sleep(ctx, delay)) return;
    if (delay < kDoubleBelow) delay *= 2;
  }
}

void RunEventTail(store::Store& st, const Context& ctx, const ChangeHandler& handler, const TailLog& logf,
                  const TimeSource& clock) {
  const config::Engine eng = st.engine();
  runEventTail(
      ctx, [eng](const Context& c) { return store::dial(c, eng.DB, eng); }, handler, logf, clock);
}

}  // namespace quarnel::events
