/*
 * Carries one request and its reply between handler and connection. Write holds body bytes in
 * body_ until EmitHeadLocked fixes the head; from then on framed bytes gather in out_, which the
 * connection drains with TakeOutput and acknowledges with Written. The request body flows the
 * other way: readers wait in AwaitBodyLocked, the connection is asked to read, and BodyArrived
 * fills body_in_ and wakes them. Finish ends the reply from the handler's side, ConnClosed from
 * the connection's. Flush and close callbacks are gathered under mu_ but run after it is released,
 * because they may call back into the exchange.
 */
#include "http/exchange.h"

#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/strings.h"

namespace quarnel::http {
namespace detail {
namespace {

const Error kErrWriteAfterEnd = Error::New("http: write after the response ended");
const Error kErrContentLength = Error::New("http: wrote more than the declared Content-Length");
const Error kErrWriteAfterFile = Error::New("http: write after the reply's file");
const Error kErrBodyOnIOThread = Error::New("http: body still to come for a handler on the I/O thread");

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// The Date header value, formatted once per second per thread.
std::string_view DateNow() {
  // Thread-local storage spares a lock. The returned view is overwritten when the same thread asks
  // again in a later second, so callers copy it at once.
  thread_local time_t last = 0;
  thread_local char buf[40];
  time_t now = std::time(nullptr);
  if (now != last) {
    struct tm tm {};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

// Chunk sizes are written in hexadecimal: 26 bytes become "1a". A 64-bit size needs at most 16
// digits, so the buffer has room to spare.
void AppendHex(std::string& out, size_t n) {
  char buf[20];
  int len = std::snprintf(buf, sizeof buf, "%zx", n);
  out.append(buf, static_cast<size_t>(len));
}

}  // namespace

void Exchange::Begin(const Setup& s) {
  std::lock_guard lock(mu_);
  setup_ = s;
  req.remote_addr_ = s.remote_addr;
  req.tls_ = s.tls;
  req.peer_ = s.peer;
  // Starts from what the connection decided for this request; later code can turn close_after_ on
  // but does not turn it off again.
  close_after_ = !s.keep_alive;
  body_done_ = s.body_done;
}

void Exchange::SetOnIOThread(bool on) {
  std::lock_guard lock(mu_);
  setup_.on_io_thread = on;
}

bool Exchange::OnIOThread() {
  std::lock_guard lock(mu_);
  return setup_.on_io_thread;
}

bool Exchange::MoveToWorker() {
  std::lock_guard lock(mu_);
  // Refused once any part of a reply exists, since a second run on a worker would add to it.
  // Otherwise this just records the wish; TakeMoveToWorker acts on it after the handler returns.
  if (!setup_.on_io_thread || status_ != 0 || head_sent_ || body_count_ > 0 || suspended_ || ended_) return false;
  move_to_worker_ = true;
  return true;
}

bool Exchange::TakeMoveToWorker() {
  std::lock_guard lock(mu_);
  if (!move_to_worker_) return false;
  move_to_worker_ = false;
  // A reply begun after the ask (or a handler that threw) is sent as it is.
  if (status_ != 0 || head_sent_ || body_count_ > 0 || suspended_ || ended_) return false;
  // Fields set during the abandoned run must not show up in the reply made on the worker.
  resp_headers_.Clear();
  return true;
}

void Exchange::SetHeader(std::string_view name, std::string_view value) {
  std::lock_guard lock(mu_);
  if (!head_sent_) resp_headers_.Set(name, value);
}

void Exchange::WriteHeader(int status) {
  std::lock_guard lock(mu_);
  // The first valid status wins. Later calls, 1xx codes and numbers above 999 are ignored without
  // an error, and 0 goes on meaning that none was chosen.
  if (status_ == 0 && status >= 200 && status <= 999) status_ = status;
}

bool Exchange::Started() {
  std::lock_guard lock(mu_);
  return status_ != 0 || head_sent_;
}

int Exchange::Status() {
  std::lock_guard lock(mu_);
  return status_ == 0 ? 200 : status_;
}

void Exchange::QueueLocked(std::string_view bytes) {
  out_.append(bytes);
  queued_total_ += bytes.size();
}

void Exchange::QueueFramedLocked(std::string_view data) {
  // An empty chunk would read as the end marker of a chunked body, so empty writes must leave no
  // trace.
  if (data.empty()) return;
  if (chunked_) {
    // The framing counts as output too: "hello" is queued as "5\r\nhello\r\n" and adds 10 to
    // queued_total_, which has to match the bytes Written reports later.
    size_t before = out_.size();
    AppendHex(out_, data.size());
    out_.append("\r\n");
    out_.append(data);
    out_.append("\r\n");
    queued_total_ += out_.size() - before;
  } else {
    QueueLocked(data);
  }
}

// Fixes status, headers and framing, then moves the held-back body behind the head. With final set
// the whole body is known and gets a Content-Length: 12 bytes written before the handler ends give
// "Content-Length: 12". The same 12 bytes flushed midway go out chunked to an HTTP/1.1 client, or
// end with the connection for HTTP/1.0.
void Exchange::EmitHeadLocked(bool final) {
  if (status_ == 0) status_ = 200;
  bool body_ok = BodyAllowed(status_);
  // Framing is decided here alone; a Transfer-Encoding set by the handler could contradict it.
  resp_headers_.Del("Transfer-Encoding");
  // A 204 may not carry a length, while a 304 may state the one the full reply would have.
  if (!body_ok && status_ != 304) resp_headers_.Del("Content-Length");

  std::string_view declared = resp_headers_.Get("Content-Length");
  if (!declared.empty()) {
    char* end = nullptr;
    std::string text(declared);
    long long v = std::strtoll(text.c_str(), &end, 10);
    // The whole text must be a number of 0 or more. "12abc" or "-1" is dropped, and the framing is
    // chosen below as if no length had been given.
    if (end != text.c_str() && *end == '\0' && v >= 0) {
      declared_length_ = v;
    } else {
      resp_headers_.Del("Content-Length");
    }
  }
  if (body_ok && declared_length_ < 0) {
    if (final) {
      // A HEAD reply that wrote nothing says nothing about the length.
      if (!setup_.head_method || body_count_ > 0) resp_headers_.Set("Content-Length", std::to_string(body_count_));
    } else if (!setup_.head_method) {
      if (req.version_ >= 11) {
        chunked_ = true;
      } else {
        close_after_ = true;  // an HTTP/1.0 client reads to the end of the connection
      }
    }
  }
  if (setup_.draining != nullptr && setup_.draining->load()) close_after_ = true;
  // A handler that says "Connection: close" gets it: the head says it once
  // and the connection ends after the reply.
  if (HasToken(resp_headers_.Get("Connection"), "close")) close_after_ = true;
  // The type is guessed from the bytes held back so far, so an early flush leaves less to judge
  // by, and a flush before any write leaves the header out.
  if (body_ok && !body_.empty() && !resp_headers_.Has("Content-Type")) {
    resp_headers_.Set("Content-Type", DetectContentType(body_));
  }

  // The head goes straight into the output, with room for the body.
  size_t start = out_.size();
  out_.reserve(start + 160 + resp_headers_.size() * 48 + body_.size());
  std::string& head = out_;
  head.append("HTTP/1.1 ");
  head.append(std::to_string(status_));
  head.push_back(' ');
  std::string_view text = StatusText(status_);
  head.append(text.empty() ? std::string_view("status code") : text);
  head.append("\r\n");
  for (const auto& f : resp_headers_) {
    // The handler's own field is skipped because the matching line is written below from
    // close_after_; otherwise the head could state it twice or contradict what the connection
    // does.
    if (EqualFold(f.name, "Connection")) continue;
    AppendHeaderLine(head, f.name, f.value);
  }
  if (!resp_headers_.Has("Date")) AppendHeaderLine(head, "Date", DateNow());
  if (chunked_) head.append("Transfer-Encoding: chunked\r\n");
  if (close_after_) {
    head.append("Connection: close\r\n");
  } else if (req.version_ == 10) {
    // HTTP/1.0 closes by default, so staying open has to be said; for HTTP/1.1 it goes without
    // saying.
    head.append("Connection: keep-alive\r\n");
  }
  head.append("\r\n");
  queued_total_ += out_.size() - start;
  head_sent_ = true;
  if (!body_.empty()) {
    QueueFramedLocked(body_);
    body_.clear();
  }
}

void Exchange::PostLocked(void (ConnBase::*op)()) {
  // conn_ is reset when the connection goes, after which requests to it are dropped quietly.
  if (conn_) conn_->Run(op);
}

Error Exchange::Write(std::string_view data, bool may_block) {
  std::unique_lock lock(mu_);
  if (closed_) return ErrConnectionClosed;
  if (ended_) return kErrWriteAfterEnd;
  if (file_queued_) return data.empty() ? Error() : kErrWriteAfterFile;
  if (status_ == 0) status_ = 200;
  if (!BodyAllowed(status_)) return data.empty() ? Error() : ErrBodyNotAllowed;
  body_count_ += data.size();
  if (head_sent_ && declared_length_ >= 0 && body_count_ > static_cast<uint64_t>(declared_length_)) {
    return kErrContentLength;
  }
  // Counted above but not stored: a HEAD reply can then report the length its body would have had.
  if (setup_.head_method) return Error();
  may_block = may_block && !setup_.on_io_thread;
  if (!head_sent_) {
    body_.append(data);
    // A reply that grows to the limit before its handler ends is sent on from here. Without a
    // declared length this makes it chunked, since EmitHeadLocked can no longer know the total.
    // When blocking is not allowed the bytes just go on gathering in body_.
    if (body_.size() >= kWriteBufferLimit && may_block) return FlushLocked(lock, true, nullptr);
    return Error();
  }
  QueueFramedLocked(data);
  if (out_.size() >= kWriteBufferLimit && may_block) return FlushLocked(lock, true, nullptr);
  return Error();
}

Error Exchange::FlushLocked(std::unique_lock<std::mutex>& lock, bool wait, std::function<void(Error)> done) {
  if (closed_) return ErrConnectionClosed;
  if (ended_) return kErrWriteAfterEnd;
  if (!head_sent_) EmitHeadLocked(false);
  // The flush covers what is queued at this moment. Bytes added by other threads afterwards raise
  // queued_total_ but not this target, so they cannot prolong the wait. The two checks above
  // return before done is stored, so on a closed or ended reply the returned error is the only
  // notice.
  uint64_t target = queued_total_;
  if (done) flush_waiters_.emplace_back(target, std::move(done));
  // One posted pump serves any number of writes until TakeOutput clears the flag. On the I/O
  // thread nothing is posted, because the connection pumps itself once the handler returns.
  if (!pump_posted_ && !setup_.on_io_thread) {
    pump_posted_ = true;
    PostLocked(&ConnBase::PumpWrite);
  }
  if (!wait || setup_.on_io_thread) return Error();
  if (written_total_ >= target) return Error();
  // The wait ends with the request's context too; a client that stops
  // reading is cut by the connection's progress limit, which closes it.
  Context ctx = CtxLocked();
  lock.unlock();
  // A weak reference, so that the registration does not keep the exchange alive.
  Context::Registration wake = ctx.OnDone([w = weak_from_this()] {
    if (auto ex = w.lock()) ex->cv_.notify_all();
  });
  lock.lock();
  cv_.wait(lock, [&] { return closed_ || written_total_ >= target || ctx.Done(); });
  // Delivery is checked first: if the bytes went out and the connection closed right after, the
  // flush still counts as a success.
  if (written_total_ >= target) return Error();
  if (!closed_) {
    // What is queued can no longer be delivered in order: cut the reply.
    aborted_ = true;
    close_after_ = true;
    PostLocked(&ConnBase::Abort);
  }
  return ErrConnectionClosed;
}

// Hands the rest of the body to the connection as a file range. False means that nothing was
// changed and the caller can still send the bytes with Write. It needs a plain TCP connection, no
// body bytes so far and a declared length.
bool Exchange::SendFile(FileSpan span) {
  std::unique_lock lock(mu_);
  if (setup_.direct_fd < 0 || closed_ || ended_ || file_queued_ || setup_.head_method || body_count_ > 0 ||
      span.length < 0 || span.fd < 0) {
    return false;
  }
  int status = status_ == 0 ? 200 : status_;
  if (!BodyAllowed(status)) return false;
  // Only a declared length frames a body that bypasses the chunk encoder.
  int64_t declared = declared_length_;
  if (!head_sent_) {
    // declared_length_ is filled in with the head, so before that the header text itself must be
    // read.
    std::string text(resp_headers_.Get("Content-Length"));
    char* end = nullptr;
    long long v = text.empty() ? -1 : std::strtoll(text.c_str(), &end, 10);
    declared = !text.empty() && *end == '\0' ? v : -1;
  } else if (chunked_) {
    return false;
  }
  // With 1000 declared, a span of 1001 is refused. One of 600 is taken, but no write may follow
  // it, so Finish finds the body short and closes the connection afterwards.
  if (declared < 0 || span.length > declared) return false;
  status_ = status;
  if (!head_sent_) EmitHeadLocked(false);
  file_queued_ = true;
  body_count_ += static_cast<uint64_t>(span.length);
  // Counting the file here makes a flush wait for its bytes as well as for those in out_.
  queued_total_ += static_cast<uint64_t>(span.length);
  // An empty span still ends the body, but leaves file_ unset so that Complete has nothing to wait
  // for.
  if (span.length > 0) file_ = std::move(span);
  if (!pump_posted_ && !setup_.on_io_thread) {
    pump_posted_ = true;
    PostLocked(&ConnBase::PumpWrite);
  }
  return true;
}

void Exchange::SendDirectLocked() {
  // Only a whole reply with nothing before it in flight; anything the kernel
  // does not take now goes the usual way.
  if (setup_.direct_fd < 0 || pump_posted_ || closed_) return;
  // Holds when everything queued is either written or still in out_. With 300 queued, 100 written
  // and 200 in out_ it does; with none written, 100 bytes are still with the connection, and
  // sending now would overtake them.
  if (written_total_ + out_.size() != queued_total_) return;
  ssize_t n = ::send(setup_.direct_fd, out_.data(), out_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // A full socket buffer and a failed connection are treated alike: out_ stays as it is and the
  // pump deals with it.
  if (n <= 0) return;
  written_total_ += static_cast<uint64_t>(n);
  out_.erase(0, static_cast<size_t>(n));
}

Error Exchange::Flush(bool wait, std::function<void(Error)> done) {
  std::unique_lock lock(mu_);
  return FlushLocked(lock, wait, std::move(done));
}

void Exchange::Finish() {
  std::vector<std::function<void()>> dropped;  // may hold streams: destroyed unlocked
  {
    std::lock_guard lock(mu_);
    // End, the stream's destructor and the connection can all lead here; calls after the first do
    // nothing.
    if (ended_) return;
    ended_ = true;
    if (!closed_) {
      if (!head_sent_) {
        // The body is complete, so its length can go into the head and the whole reply may fit a
        // single send.
        EmitHeadLocked(true);
        SendDirectLocked();
      } else if (chunked_ && !aborted_) {
        // An aborted reply goes without this end marker, which lets the client notice that it was
        // cut.
        QueueLocked("0\r\n\r\n");
      }
      // With 100 bytes declared and 60 written the client still waits for 40. Another reply on
      // this connection would be taken for them, so it has to close.
      bool short_body = declared_length_ >= 0 && body_count_ < static_cast<uint64_t>(declared_length_) &&
                        !setup_.head_method && BodyAllowed(status_);
      if (short_body || aborted_) close_after_ = true;
      if (!pump_posted_ && !setup_.on_io_thread) {
        pump_posted_ = true;
        PostLocked(&ConnBase::PumpWrite);
      }
      if (timers_used_) PostLocked(&ConnBase::CancelUserTimers);
    }
    // Close handlers are discarded without being called: they report a client that left before the
    // end.
    dropped.swap(on_close_);
  }
  // Must come after the lock is released, since EndContext takes mu_ itself and the mutex is not
  // recursive.
  EndContext();
}

// Replaces a reply whose head is not queued yet with a plain 500, dropping held-back body and
// headers. Once the head is queued the status cannot change, so the reply is marked as cut.
// Neither case ends the exchange; Finish still has to run.
void Exchange::HandlerThrew() {
  std::lock_guard lock(mu_);
  if (ended_) return;
  if (!head_sent_) {
    resp_headers_.Clear();
    resp_headers_.Set("Content-Type", "text/plain; charset=utf-8");
    resp_headers_.Set("X-Content-Type-Options", "nosniff");
    status_ = 500;
    constexpr std::string_view kText = "internal error\n";
    body_ = setup_.head_method ? std::string() : std::string(kText);
    // Set for HEAD as well, so that it reports the same 15 bytes a GET would get.
    body_count_ = kText.size();
  } else {
    aborted_ = true;
  }
}

std::shared_ptr<ResponseStream> Exchange::Suspend() {
  {
    std::lock_guard lock(mu_);
    suspended_ = true;
  }
  // The stream owns a reference and its destructor calls Finish, so a stream that is dropped
  // without End still completes the reply.
  return std::make_shared<ResponseStream>(shared_from_this());
}

bool Exchange::Suspended() {
  std::lock_guard lock(mu_);
  return suspended_;
}

Error Exchange::AwaitBodyLocked(std::unique_lock<std::mutex>& lock, bool& end) {
  end = false;
  for (;;) {
    // Order matters: bytes already here are handed out before an error or the end is reported,
    // even when both came in the same delivery.
    if (body_off_ < body_in_.size()) return Error();
    if (body_err_) return body_err_;
    if (body_done_) {
      end = true;
      return Error();
    }
    if (closed_ || !conn_) return ErrConnectionClosed;
    // Only bodies already read run there; a wait would hold the very thread
    // that reads.
    if (setup_.on_io_thread) return kErrBodyOnIOThread;
    // At most one read is outstanding; the flag is cleared by BodyArrived, or by ConnClosed when
    // no more will come.
    if (!body_read_pending_) {
      body_read_pending_ = true;
      PostLocked(&ConnBase::ReadBody);
    }
    // No predicate is needed, as the loop checks every condition again after a wake-up, spurious
    // or not.
    cv_.wait(lock);
  }
}

void Exchange::TakeBodyLocked(size_t n) {
  // Partial reads just move the offset, which avoids shifting the remaining bytes; the buffer is
  // reset once all of it is consumed.
  body_off_ += n;
  if (body_off_ == body_in_.size()) {
    body_in_.clear();
    body_off_ = 0;
  }
  if (ClaimReadAheadLocked()) PostLocked(&ConnBase::ReadBody);
}

bool Exchange::ClaimReadAheadLocked() {
  // With the default read_ahead_ of 0 the first test holds for any amount of unread data, so
  // nothing is read unasked. A true result sets the pending flag, and the caller must see that the
  // read happens, or later readers would wait for one that nobody started.
  if (body_in_.size() - body_off_ >= read_ahead_ || body_read_pending_ || body_done_ || body_err_ || closed_ ||
      !conn_ || setup_.on_io_thread) {
    return false;
  }
  body_read_pending_ = true;
  return true;
}

void Exchange::ReadAhead(size_t bytes) {
  std::lock_guard lock(mu_);
  read_ahead_ = bytes;
  if (ClaimReadAheadLocked()) PostLocked(&ConnBase::ReadBody);
}

// Blocks until there is something to return; 0 marks the end of the body. A cap of 0 also gives 0,
// so pass at least 1 to tell the two apart.
Result<size_t> Exchange::ReadSome(char* buf, size_t cap) {
  std::unique_lock lock(mu_);
  bool end = false;
  if (Error err = AwaitBodyLocked(lock, end)) return err;
  if (end) return size_t{0};
  size_t n = std::min(cap, body_in_.size() - body_off_);
  std::memcpy(buf, body_in_.data() + body_off_, n);
  TakeBodyLocked(n);
  return n;
}

Result<std::string> Exchange::ReadBody(size_t limit) {
  if (req.content_length_ > 0 && static_cast<uint64_t>(req.content_length_) > limit) {
    std::lock_guard lock(mu_);
    // The refused body is still unread on the connection, where the next request would be looked
    // for; closing avoids taking one for the other.
    close_after_ = true;
    return ErrBodyTooLarge;
  }
  std::string out;
  std::unique_lock lock(mu_);
  for (;;) {
    bool end = false;
    if (Error err = AwaitBodyLocked(lock, end)) return err;
    if (end) return out;
    // Whole hand-overs at once; one byte more than the bound tells "too large".
    size_t n = std::min(body_in_.size() - body_off_, limit - out.size() + 1);
    if (out.empty() && body_off_ == 0 && n == body_in_.size()) {
      // A body gathered ahead in one piece changes hands without a copy.
      out.swap(body_in_);
      body_in_ = std::string();
      // Takes nothing, but resets the offset and lets a read-ahead start now that the buffer is
      // empty.
      TakeBodyLocked(0);
    } else {
      // A declared length is only a claim: reserve no more than a few pieces.
      if (out.empty() && req.content_length_ > 0) {
        out.reserve(std::min<size_t>(static_cast<size_t>(req.content_length_), 1 << 20));
      }
      out.append(body_in_, body_off_, n);
      TakeBodyLocked(n);
    }
    if (out.size() > limit) {
      close_after_ = true;
      return ErrBodyTooLarge;
    }
  }
}

Context Exchange::Ctx() {
  std::lock_guard lock(mu_);
  return CtxLocked();
}

Context Exchange::CtxLocked() {
  if (!ctx_) {
    auto [ctx, cancel] = WithCancelCause(setup_.base);
    ctx_ = ctx;
    cancel_ = cancel;
    // A context first asked for after the end is cancelled at once with the recorded cause. It has
    // just been made, so no callback of this exchange hangs on it yet and cancelling under mu_ is
    // possible.
    if (ctx_ended_ || peer_gone_ || closed_) cancel_(ctx_cause_);
  }
  return *ctx_;
}

void Exchange::EndContext(Error cause) {
  std::function<void(Error)> cancel;
  {
    std::lock_guard lock(mu_);
    // The first cause is kept: a deadline that ended the context is not overwritten when Finish
    // comes later.
    if (!ctx_ended_) ctx_cause_ = cause;
    ctx_ended_ = true;
    DropReplyTimerLocked();
    cancel = cancel_;
  }
  // Called unlocked, since callbacks registered on the context may use this exchange.
  if (cancel) cancel(cause);
}

void Exchange::ReplyLimit(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  ReplyLimitLocked(d);
}

void Exchange::ReplyLimitLocked(std::chrono::nanoseconds d) {
  DropReplyTimerLocked();
  const std::chrono::nanoseconds margin = setup_.reply_margin;
  // With a limit of 30 s and a margin of 2 s the context ends after 28 s, leaving the handler 2 s
  // to reply. A limit of 2 s or less, including the zero that lifts it, sets no timer; the
  // previous one is already gone by then.
  if (margin.count() <= 0 || d <= margin || ctx_ended_ || closed_ || setup_.time == nullptr) return;
  reply_timer_ = setup_.time->Schedule(setup_.time->Monotonic() + (d - margin), [weak = weak_from_this()] {
    if (std::shared_ptr<Exchange> ex = weak.lock()) ex->EndContext(ErrDeadlineExceeded);
  });
}

void Exchange::DropReplyTimerLocked() {
  if (reply_timer_ == 0) return;
  setup_.time->Cancel(reply_timer_);
  reply_timer_ = 0;
}

void Exchange::SetReadTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  if (!conn_) return;
  std::shared_ptr<ConnBase> conn = conn_;
  // The closure holds its own reference, so the connection outlives the trip to its I/O thread
  // even if conn_ is reset meanwhile.
  conn_->Post([conn, d] { conn->ArmReadTimer(d); });
}

void Exchange::SetWriteTimeout(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  if (!conn_) return;
  // At once, not with the timer on the I/O thread: a handler that lifts
  // the limit may wait on its context the moment it returns.
  ReplyLimitLocked(d);
  std::shared_ptr<ConnBase> conn = conn_;
  conn_->Post([conn, d] { conn->ArmWriteTimer(d); });
}

void Exchange::OnClose(std::function<void()> fn) {
  {
    std::lock_guard lock(mu_);
    // After the end fn is dropped uncalled. If the client has already gone, it runs at once on the
    // calling thread, outside the lock, so the caller must not hold anything fn needs.
    if (ended_) return;
    if (!closed_ && !peer_gone_) {
      on_close_.push_back(std::move(fn));
      return;
    }
  }
  fn();
}

void Exchange::After(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (ended_ || closed_ || !conn_) return;
  // Tells Finish to have pending timers cancelled; replies that set none are spared that post.
  timers_used_ = true;
  std::shared_ptr<ConnBase> conn = conn_;
  std::weak_ptr<Exchange> self = weak_from_this();
  // Two steps, because StartTimer belongs to the I/O thread. The weak reference keeps a pending
  // timer from holding the exchange itself, and the state is checked again on firing, as the reply
  // may have ended in between.
  conn_->Post([conn, d, self, fn = std::move(fn)]() mutable {
    conn->StartTimer(d, [self, fn = std::move(fn)] {
      auto ex = self.lock();
      if (!ex) return;
      {
        std::lock_guard lock(ex->mu_);
        if (ex->ended_ || ex->closed_) return;
      }
      fn();
    });
  });
}

void Exchange::Post(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (ended_ || closed_ || !conn_) return;
  std::weak_ptr<Exchange> self = weak_from_this();
  conn_->RunOnWorker([self, fn = std::move(fn)] {
    auto ex = self.lock();
    if (!ex) return;
    {
      std::lock_guard lock(ex->mu_);
      // The reply may have ended while fn sat in the worker queue, so the test made on posting is
      // repeated here.
      if (ex->ended_ || ex->closed_) return;
    }
    fn();
  });
}

bool Exchange::Closed() {
  std::lock_guard lock(mu_);
  return closed_ || peer_gone_;
}

size_t Exchange::Buffered() {
  std::lock_guard lock(mu_);
  // Held-back body plus everything queued but not yet written, including the head, chunk framing
  // and a queued file's bytes.
  return body_.size() + (queued_total_ - written_total_);
}

bool Exchange::TakeOutput(std::string& into) {
  std::lock_guard lock(mu_);
  // Cleared even when there is nothing to take; otherwise later writes would believe a pump is on
  // its way and would not post one.
  pump_posted_ = false;
  if (out_.empty()) return false;
  // The strings trade storage so that capacity is reused. Whatever into held is discarded by the
  // clear, so the connection must have finished with it.
  into.swap(out_);
  out_.clear();
  return true;
}

void Exchange::Written(size_t n) {
  std::vector<std::function<void(Error)>> done;
  {
    std::lock_guard lock(mu_);
    written_total_ += n;
    auto it = flush_waiters_.begin();
    while (it != flush_waiters_.end()) {
      // With waiters at 100 and 250 and a total of 200 written, the first is released and the
      // second stays.
      if (it->first <= written_total_) {
        done.push_back(std::move(it->second));
        it = flush_waiters_.erase(it);
      } else {
        ++it;
      }
    }
  }
  cv_.notify_all();
  for (auto& fn : done) fn(Error());
}

bool Exchange::TakeFile(FileSpan& into) {
  std::lock_guard lock(mu_);
  if (!file_ || !out_.empty()) return false;
  into = std::move(*file_);
  file_.reset();
  return true;
}

bool Exchange::Complete() {
  std::lock_guard lock(mu_);
  // Says that nothing is left to take, not that all of it is written: bytes may still be with the
  // connection.
  return ended_ && out_.empty() && !file_;
}

bool Exchange::BodyArrived(std::string& chunk, bool done, Error err) {
  bool more = false;
  {
    std::lock_guard lock(mu_);
    // Must come before the claim below, which refuses while a read is pending. A true result has
    // marked the next read as pending again, so the connection has to carry it out.
    body_read_pending_ = false;
    if (body_in_.empty()) {
      // The chunk gets the drained buffer in return, so its storage can serve the next read.
      body_in_.swap(chunk);
      body_off_ = 0;
    } else {
      // Gathered ahead: grow once to the bound rather than by doubling.
      if (read_ahead_ > body_in_.capacity()) body_in_.reserve(read_ahead_);
      body_in_.append(chunk);
    }
    if (done) body_done_ = true;
    if (err) body_err_ = err;
    more = ClaimReadAheadLocked();
  }
  cv_.notify_all();
  return more;
}

void Exchange::ConnClosed(bool eof) {
  std::vector<std::function<void()>> callbacks;
  std::vector<std::function<void(Error)>> flushes;
  std::function<void(Error)> cancel;
  {
    std::lock_guard lock(mu_);
    // At eof the client has just stopped sending: conn_ stays and the reply can still be written.
    // A full close releases conn_, fails the waiting flushes and may follow an earlier eof.
    if (!eof) {
      if (closed_) return;
      closed_ = true;
      conn_.reset();
      for (auto& w : flush_waiters_) flushes.push_back(std::move(w.second));
      flush_waiters_.clear();
      body_read_pending_ = false;
    }
    if (!peer_gone_ || !eof) {
      peer_gone_ = true;
      // Emptied by the swap, so a close after an eof does not run the same handlers twice.
      callbacks.swap(on_close_);
    }
    cancel = cancel_;
    ctx_ended_ = true;
    DropReplyTimerLocked();
  }
  cv_.notify_all();
  if (cancel) cancel(Error());
  for (auto& fn : flushes) fn(ErrConnectionClosed);
  for (auto& fn : callbacks) fn();
}

bool Exchange::CloseAfter() {
  std::lock_guard lock(mu_);
  return close_after_;
}

bool Exchange::BodyDone() {
  std::lock_guard lock(mu_);
  return body_done_;
}

}  // namespace detail

// Request.

std::string Request::Query(std::string_view key) const {
  // Parses the query anew on each call. A missing key and an empty value both give an empty
  // string; HasQuery tells them apart.
  for (auto& [k, v] : ParseQuery(raw_query_)) {
    if (k == key) return v;
  }
  return {};
}

bool Request::HasQuery(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(raw_query_)) {
    if (k == key) return true;
  }
  return false;
}

std::vector<std::string> Request::QueryValues(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : ParseQuery(raw_query_)) {
    if (k == key) out.push_back(std::move(v));
  }
  return out;
}

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [k, v] : path_values_) {
    // Points into path_values_, so a later SetPathValue can invalidate it.
    if (k == name) return v;
  }
  return {};
}

void Request::SetPathValue(std::string_view name, std::string_view value) {
  for (auto& [k, v] : path_values_) {
    if (k == name) {
      v.assign(value);
      return;
    }
  }
  path_values_.emplace_back(std::string(name), std::string(value));
}

// A request without an exchange still works: it gets the background context, and its body reads as
// empty.
Context Request::Ctx() const { return exchange_ ? exchange_->Ctx() : Context::Background(); }
bool Request::OnIOThread() const { return exchange_ != nullptr && exchange_->OnIOThread(); }
bool Request::MoveToWorker() { return exchange_ != nullptr && exchange_->MoveToWorker(); }

Result<std::string> Request::ReadBody(size_t limit) {
  if (!exchange_) return std::string();
  return exchange_->ReadBody(limit);
}

void Request::ReadAhead(size_t bytes) {
  if (exchange_ != nullptr) exchange_->ReadAhead(bytes);
}

Result<size_t> Request::ReadSome(char* buf, size_t cap) {
  if (!exchange_) return size_t{0};
  return exchange_->ReadSome(buf, cap);
}

// ResponseWriter.

Headers& ResponseWriter::Header() { return ex_->ResponseHeaders(); }
void ResponseWriter::WriteHeader(int status) { ex_->WriteHeader(status); }
Error ResponseWriter::Write(std::string_view data) { return ex_->Write(data, true); }
Error ResponseWriter::Flush() { return ex_->Flush(true, nullptr); }
bool ResponseWriter::SendFile(FileSpan span) { return ex_->SendFile(std::move(span)); }
bool ResponseWriter::Started() const { return ex_->Started(); }
int ResponseWriter::Status() const { return ex_->Status(); }
void ResponseWriter::SetWriteTimeout(std::chrono::nanoseconds d) { ex_->SetWriteTimeout(d); }
void ResponseWriter::SetReadTimeout(std::chrono::nanoseconds d) { ex_->SetReadTimeout(d); }
std::shared_ptr<ResponseStream> ResponseWriter::Suspend() { return ex_->Suspend(); }

// ResponseStream.

ResponseStream::ResponseStream(std::shared_ptr<detail::Exchange> ex) : ex_(std::move(ex)) {}
ResponseStream::~ResponseStream() { ex_->Finish(); }
void ResponseStream::SetHeader(std::string_view name, std::string_view value) { ex_->SetHeader(name, value); }
void ResponseStream::WriteHeader(int status) { ex_->WriteHeader(status); }
// Does not block the caller, so output gathers until Flush or End; Buffered shows how far the
// client lags behind.
Error ResponseStream::Write(std::string_view data) { return ex_->Write(data, false); }
Error ResponseStream::Flush(std::function<void(Error)> done) { return ex_->Flush(false, std::move(done)); }
size_t ResponseStream::Buffered() const { return ex_->Buffered(); }
void ResponseStream::End() { ex_->Finish(); }
void ResponseStream::OnClose(std::function<void()> fn) { ex_->OnClose(std::move(fn)); }
void ResponseStream::After(std::chrono::nanoseconds d, std::function<void()> fn) { ex_->After(d, std::move(fn)); }
void ResponseStream::Post(std::function<void()> fn) { ex_->Post(std::move(fn)); }
void ResponseStream::PostAfter(std::chrono::nanoseconds d, std::function<void()> fn) {
  std::weak_ptr<detail::Exchange> ex = ex_;
  ex_->After(d, [ex, fn = std::move(fn)]() mutable {
    // The timer just hands fn on to a worker, and Post checks once more that the reply is still
    // open.
    if (auto e = ex.lock()) e->Post(std::move(fn));
  });
}
bool ResponseStream::Closed() const { return ex_->Closed(); }
Context ResponseStream::Ctx() const { return ex_->Ctx(); }
void ResponseStream::SetWriteTimeout(std::chrono::nanoseconds d) { ex_->SetWriteTimeout(d); }

// Helpers.

void ErrorText(ResponseWriter& w, int status, std::string_view message) {
  // A length set for the intended body would not fit this message.
  w.Header().Del("Content-Length");
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body.push_back('\n');
  (void)w.Write(body);
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view url, int status) {
  w.Header().Set("Location", url);
  bool get = r.Method() == "GET" || r.Method() == "HEAD";
  if (get) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  // HEAD gets the same headers without the page; methods other than GET and HEAD get just the
  // Location.
  if (get && r.Method() == "GET") {
    // Escaped because the address lands in an HTML attribute: "&" becomes "&amp;", while the
    // Location header keeps it as given.
    std::string body = "<a href=\"" + HTMLEscape(url);
    body += "\">";
    body += StatusText(status);
    body += "</a>.\n\n";
    (void)w.Write(body);
  }
}

}  // namespace quarnel::http
