#include "mail/wake.h"

#include "base/log.h"
#include "mail/notifications.h"
#include "mail/templates.h"

namespace quarnel::mail {

void Waker::Notice(const Context& ctx, std::string_view event_type, std::string_view event_id) {
  if (!TemplateFor(event_type)) return;
  if (!waiting_.empty()) {
    Result<jobs::JobOperation> last = jobs_.JobOperationByID(ctx, waiting_);
    if (last.ok() && last->Status == "queued") return scheduler_.Wake(kNotificationsKey);
  }
  Result<jobs::JobRow> row = jobs_.JobByKey(ctx, kNotificationsKey);
  if (row.ok() && !row->Enabled) return;
  // One run per event at most, should the same event be noticed twice.
  Result<jobs::JobOperation> queued =
      jobs_.AcceptJobOperation(ctx, kNotificationsKey, "mail-" + std::string(event_id), "system");
  if (queued.ok()) {
    waiting_ = queued->ID;
  } else {
    // The interval's run still comes.
    log::Warn("mail: could not queue a notifications run", {{"err", queued.error()}});
  }
  scheduler_.Wake(kNotificationsKey);
}

}  // namespace quarnel::mail
