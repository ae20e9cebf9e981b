// One request and its reply, shared by the connection's I/O thread, the
// worker running the handler and any thread holding a ResponseStream. All
// mutable state is guarded by mu_. Internal to the HTTP layer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "http/server.h"

namespace quarnel::http::detail {

// What an exchange needs of its connection. Post may be called from any
// thread; everything else runs on the connection's I/O thread.
class ConnBase {
 public:
  virtual ~ConnBase() = default;
  virtual void Post(std::function<void()> fn) = 0;
  // Runs one of the operations below on the I/O thread, without the
  // allocation a std::function would cost on every reply.
  virtual void Run(void (ConnBase::*op)()) = 0;
  virtual void PumpWrite() = 0;
  virtual void ReadBody() = 0;
  virtual void ArmReadTimer(std::chrono::nanoseconds d) = 0;   // zero lifts it
  virtual void ArmWriteTimer(std::chrono::nanoseconds d) = 0;  // zero lifts it
  virtual void StartTimer(std::chrono::nanoseconds d, std::function<void()> fn) = 0;
  virtual void CancelUserTimers() = 0;
  // Drops the connection: the reply cannot be completed.
  virtual void Abort() = 0;
  // Queues fn for the server's worker pool; any thread.
  virtual void RunOnWorker(std::function<void()> fn) = 0;
};

// Handler bytes buffered before they are pushed to the connection.
inline constexpr size_t kWriteBufferLimit = 32 * 1024;

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  struct Setup {
    Context base = Context::Background();
    bool head_method = false;
    bool keep_alive = true;
    bool body_done = false;  // the request carries no (more) body
    std::string remote_addr;
    bool tls = false;
    std::shared_ptr<const PeerCertificate> peer;
    const std::atomic<bool>* draining = nullptr;  // the server's shutdown flag
    // A plain TCP connection's descriptor: a reply complete at the end of its
    // handler is sent from that thread, without waking the I/O thread first.
    // The connection marks the exchange closed before it closes the
    // descriptor, and sends happen under mu_, so the number cannot be reused
    // underneath.
    int direct_fd = -1;
    // The handler runs on the I/O thread: waiting for that thread would
    // never end, and it sends the reply itself once the handler returns.
    bool on_io_thread = false;
    // ServerOptions::reply_margin, on this clock.
    std::chrono::nanoseconds reply_margin{0};
    const TimeSource* time = nullptr;
  };

  explicit Exchange(std::shared_ptr<ConnBase> conn) : conn_(std::move(conn)) { req.exchange_ = this; }

  Request req;
  ResponseWriter writer{this};

  // Called by the connection once the head is parsed, before the handler runs.
  void Begin(const Setup& s);
  // Around a handler run on the I/O thread; afterwards the connection pumps.
  void SetOnIOThread(bool on);
  bool OnIOThread();
  // Request::MoveToWorker.
  bool MoveToWorker();
  // After the handler ran on the I/O thread: true, with the reply's header
  // fields dropped, when it asked for a worker and wrote nothing.
  bool TakeMoveToWorker();

  // Handler side (any thread).
  Headers& ResponseHeaders() { return resp_headers_; }
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(int status);
  bool Started();
  int Status();
  Error Write(std::string_view data, bool may_block);
  Error Flush(bool wait, std::function<void(Error)> done);
  bool SendFile(FileSpan span);
  void Finish();
  void HandlerThrew();
  std::shared_ptr<ResponseStream> Suspend();
  bool Suspended();
  Result<size_t> ReadSome(char* buf, size_t cap);
  Result<std::string> ReadBody(size_t limit);
  void ReadAhead(size_t bytes);
  Context Ctx();
  void SetReadTimeout(std::chrono::nanoseconds d);
  void SetWriteTimeout(std::chrono::nanoseconds d);
  // The write limit was set to d from now (zero: lifted): the request's
  // context ends the reply margin before it.
  void ReplyLimit(std::chrono::nanoseconds d);
  void OnClose(std::function<void()> fn);
  void After(std::chrono::nanoseconds d, std::function<void()> fn);
  void Post(std::function<void()> fn);
  bool Closed();
  size_t Buffered();

  // Connection side (its I/O thread).
  // Moves the queued bytes into `into`; false when there are none.
  bool TakeOutput(std::string& into);
  // The file span to send once the output before it is written; false when
  // there is none (or bytes still come before it).
  bool TakeFile(FileSpan& into);
  void Written(size_t n);
  // Ended and everything queued has been taken.
  bool Complete();
  // True when the connection should read on without being asked (ReadAhead).
  bool BodyArrived(std::string& chunk, bool done, Error err);
  // The peer stopped sending (eof) or the connection is gone (!eof).
  void ConnClosed(bool eof);
  // The reply asked for the connection to close afterwards.
  bool CloseAfter();
  bool BodyDone();

 private:
  void EmitHeadLocked(bool final);
  void QueueLocked(std::string_view bytes);
  void QueueFramedLocked(std::string_view data);
  Error FlushLocked(std::unique_lock<std::mutex>& lock, bool wait, std::function<void(Error)> done);
  void PostLocked(void (ConnBase::*op)());
  void SendDirectLocked();
  Context CtxLocked();
  void EndContext(Error cause = Error());
  void ReplyLimitLocked(std::chrono::nanoseconds d);
  void DropReplyTimerLocked();
  // Waits for body bytes; end is set at the body's end.
  Error AwaitBodyLocked(std::unique_lock<std::mutex>& lock, bool& end);
  void TakeBodyLocked(size_t n);
  // True, with the read marked pending, when the connection should read on
  // unasked (ReadAhead).
  bool ClaimReadAheadLocked();

  std::mutex mu_;
  std::condition_variable cv_;  // output written, body arrived, connection gone

  std::shared_ptr<ConnBase> conn_;  // reset once the connection is gone
  Setup setup_;

  // Reply.
  Headers resp_headers_;
  int status_ = 0;          // 0 until chosen
  bool head_sent_ = false;  // the head has been queued; headers are frozen
  bool chunked_ = false;
  bool close_after_ = false;
  bool aborted_ = false;  // the reply cannot be completed; close without an end marker
  bool ended_ = false;
  bool suspended_ = false;
  bool move_to_worker_ = false;   // asked for on the I/O thread
  int64_t declared_length_ = -1;  // the handler's Content-Length, once the head is sent
  uint64_t body_count_ = 0;       // body bytes the handler wrote
  std::string body_;              // body bytes held back while the head may still change
  std::string out_;               // framed bytes waiting for the connection
  std::optional<FileSpan> file_;  // the body's end, sent after out_
  bool file_queued_ = false;      // the reply ends with a file: no more writes
  uint64_t queued_total_ = 0;
  uint64_t written_total_ = 0;
  bool pump_posted_ = false;
  std::vector<std::pair<uint64_t, std::function<void(Error)>>> flush_waiters_;

  // Connection end.
  bool closed_ = false;     // no more writes possible
  bool peer_gone_ = false;  // the client went away (eof or closed)
  std::vector<std::function<void()>> on_close_;
  bool timers_used_ = false;  // After() was called: the end must cancel timers

  // Request body.
  std::string body_in_;
  size_t body_off_ = 0;
  bool body_done_ = false;
  bool body_read_pending_ = false;
  size_t read_ahead_ = 0;  // unread body bytes the connection may gather unasked
  Error body_err_;

  // Request context, made on first use.
  std::optional<Context> ctx_;
  std::function<void(Error)> cancel_;
  bool ctx_ended_ = false;
  Error ctx_cause_;          // what it ended (or will end, once made) with
  TimerId reply_timer_ = 0;  // on setup_.time: ends it before the write limit
};

}  // namespace quarnel::http::detail
