// Routes requests by method and path pattern. A pattern is "[METHOD ]PATH":
// a path segment "{name}" matches one non-empty segment, "{name...}" (last)
// the rest of the path, a trailing "/" the whole subtree below it and "{$}"
// (last) only the path ending in that slash. Without a method a pattern
// matches every method; "GET" also answers HEAD. The most specific matching
// pattern wins whatever the order of registration: segment by segment from
// the left a literal beats a parameter, which beats a subtree; then a
// pattern with a method beats one without. Built at start-up, then only read:
// serving is thread-safe, registering is not.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/server.h"

namespace quarnel::http {

class Mux {
 public:
  Mux();
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  // Fails on a malformed pattern or one that matches exactly the same
  // requests as an earlier one.
  Error Handle(std::string_view pattern, Handler handler);
  // Like Handle, for a handler that never blocks: no database, no waiting,
  // no body beyond what has arrived. The server may run it on the
  // connection's I/O thread (see ServerOptions::runs_inline), where its
  // whole reply is buffered before it is sent. A handler that blocks only
  // when its data is not in memory checks Request::OnIOThread and, on a
  // miss there, returns through Request::MoveToWorker.
  Error HandleInline(std::string_view pattern, Handler handler);

  // Replies for requests no pattern matches (default: 404 "404 page not
  // found") and for paths that match only with other methods (default: 405
  // "Method Not Allowed"; the "Allow" header is set before it runs).
  void SetNotFound(Handler handler);
  void SetMethodNotAllowed(Handler handler);

  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that serves through this Mux, which must outlive it.
  Handler AsHandler() const;
  // True when the request would reach a HandleInline route.
  bool RunsInline(const Request& r) const;
  // RunsInline for ServerOptions::runs_inline, next to AsHandler (whatever
  // wraps it); the Mux must outlive it.
  std::function<bool(const Request&)> InlineRoutes() const;

 private:
  struct Segment {
    enum class Kind { kLiteral, kParam, kRest };
    Kind kind;
    std::string text;  // the decoded literal, or the parameter's name
  };
  struct Route {
    std::string pattern;
    std::string method;  // "" for any
    std::vector<Segment> segments;
    bool trailing_slash = false;  // "{$}": only the path with the final slash
    Handler handler;
    bool runs_inline = false;
  };
  struct Match;
  struct Resolution;

  Error Add(std::string_view pattern, Handler handler, bool runs_inline);
  // The one place a request's route (or redirect, or absence) is decided.
  void Resolve(const Request& r, Resolution& out) const;

  bool Matches(const Route& route, const std::vector<std::string>& segs, bool slash, Match& m) const;
  static int Compare(const Route& a, const Route& b, std::string_view method);

  std::vector<Route> routes_;
  bool has_inline_ = false;
  Handler not_found_;
  Handler method_not_allowed_;
};

}  // namespace quarnel::http
