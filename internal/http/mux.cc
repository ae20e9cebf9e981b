/*
 * Registers route patterns and picks one for each request. Add parses a pattern into segments and
 * stores it in routes_; Resolve turns a request into a redirect, a route or a miss, using Matches
 * to test each route and Compare to rank those that fit. ServeHTTP acts on that result, and
 * RunsInline asks the same Resolve beforehand, so the two agree on the route. Both read routes_
 * without a lock, so register routes before serving starts.
 */
#include "http/mux.h"
#include "base/path.h"

#include <algorithm>
#include <set>

namespace quarnel::http {
namespace {

// Keeps empty pieces: "a//b" gives "a", "" and "b", and an empty string gives one empty piece. The
// views point into s, which must outlive them.
std::vector<std::string_view> Split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t slash = s.find('/', start);
    out.push_back(s.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

void NotFound(ResponseWriter& w, Request&) { ErrorText(w, 404, "404 page not found"); }
void MethodNotAllowed(ResponseWriter& w, Request&) { ErrorText(w, 405, "Method Not Allowed"); }

}  // namespace

struct Mux::Match {
  std::vector<std::pair<std::string, std::string>> values;
  bool exact = false;  // no subtree part, or a subtree matched at its root
};

Mux::Mux() : not_found_(NotFound), method_not_allowed_(MethodNotAllowed) {}

Error Mux::Handle(std::string_view pattern, Handler handler) { return Add(pattern, std::move(handler), false); }

Error Mux::HandleInline(std::string_view pattern, Handler handler) { return Add(pattern, std::move(handler), true); }

// Parses and checks the whole pattern before touching the mux, so a rejected pattern leaves the
// routes as they were.
Error Mux::Add(std::string_view pattern, Handler handler, bool runs_inline) {
  if (!handler) return Errorf("http: pattern %q: no handler", pattern);
  Route route;
  route.pattern.assign(pattern);
  std::string_view path = pattern;
  size_t space = pattern.find(' ');
  if (space != std::string_view::npos) {
    route.method.assign(pattern.substr(0, space));
    path = pattern.substr(space + 1);
    while (!path.empty() && path.front() == ' ') path.remove_prefix(1);
    if (!ValidMethod(route.method)) return Errorf("http: pattern %q: bad method", pattern);
  }
  if (path.empty() || path.front() != '/') return Errorf("http: pattern %q: path must begin with /", pattern);

  std::vector<std::string_view> parts = Split(path.substr(1));
  std::set<std::string> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    bool last = i + 1 == parts.size();
    if (p.empty()) {
      if (!last) return Errorf("http: pattern %q: empty segment", pattern);
      // A trailing slash becomes an unnamed rest segment: "/tree/" is the literal "tree" plus the
      // rest, and "/" is the rest alone.
      route.segments.push_back({Segment::Kind::kRest, ""});
      break;
    }
    if (p.front() != '{') {
      if (p.find_first_of("{}") != std::string_view::npos) {
        return Errorf("http: pattern %q: a wildcard must be a whole segment", pattern);
      }
      std::string lit;
      // Literals are stored decoded because Matches compares them with decoded request segments.
      if (!PathUnescape(p, lit)) return Errorf("http: pattern %q: bad escape", pattern);
      route.segments.push_back({Segment::Kind::kLiteral, std::move(lit)});
      continue;
    }
    if (p.back() != '}') return Errorf("http: pattern %q: a wildcard must be a whole segment", pattern);
    std::string_view name = p.substr(1, p.size() - 2);
    if (name == "$") {
      if (!last) return Errorf("http: pattern %q: {$} must come last", pattern);
      // {$} adds no segment; the flag makes Matches ask for one final empty segment, so "/a/{$}"
      // takes "/a/" but not "/a/b".
      route.trailing_slash = true;
      continue;
    }
    Segment::Kind kind = Segment::Kind::kParam;
    // A bare "..." is not longer than three characters, so it stays as it is and fails the name
    // check below.
    if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
      if (!last) return Errorf("http: pattern %q: {...} must come last", pattern);
      name.remove_suffix(3);
      kind = Segment::Kind::kRest;
    }
    if (!ValidName(name)) return Errorf("http: pattern %q: bad wildcard name", pattern);
    if (!names.insert(std::string(name)).second) return Errorf("http: pattern %q: duplicate wildcard name", pattern);
    route.segments.push_back({kind, std::string(name)});
  }
  if (route.trailing_slash && route.segments.empty()) {
    return Errorf("http: pattern %q: {$} needs a path before it", pattern);
  }

  // Two patterns conflict when method, shape and literals agree. Wildcard names do not count: "GET
  // /a/{x}" and "GET /a/{y}" would match the same paths with no way to rank them.
  for (const Route& other : routes_) {
    if (other.method != route.method || other.trailing_slash != route.trailing_slash ||
        other.segments.size() != route.segments.size()) {
      continue;
    }
    bool same = true;
    for (size_t i = 0; same && i < route.segments.size(); ++i) {
      const Segment& a = route.segments[i];
      const Segment& b = other.segments[i];
      same = a.kind == b.kind && (a.kind != Segment::Kind::kLiteral || a.text == b.text);
    }
    if (same) return Errorf("http: pattern %q conflicts with pattern %q", pattern, other.pattern);
  }
  route.handler = std::move(handler);
  route.runs_inline = runs_inline;
  if (runs_inline) has_inline_ = true;
  routes_.push_back(std::move(route));
  return Error();
}

void Mux::SetNotFound(Handler handler) { not_found_ = std::move(handler); }
void Mux::SetMethodNotAllowed(Handler handler) { method_not_allowed_ = std::move(handler); }

// Walks the pattern and the request's segments together, with i at the next unread segment. It
// clears m first, but a failed match may leave some values behind, so m has meaning only when this
// returns true.
bool Mux::Matches(const Route& route, const std::vector<std::string>& segs, bool, Match& m) const {
  m.values.clear();
  m.exact = true;
  size_t i = 0;
  for (const Segment& s : route.segments) {
    switch (s.kind) {
      case Segment::Kind::kLiteral:
        if (i >= segs.size() || segs[i] != s.text) return false;
        ++i;
        break;
      case Segment::Kind::kParam:
        // "/a/" does not match "/a/{x}": a wildcard needs at least one character.
        if (i >= segs.size() || segs[i].empty()) return false;
        m.values.emplace_back(s.text, segs[i]);
        ++i;
        break;
      case Segment::Kind::kRest: {
        if (i >= segs.size()) return false;  // the subtree's own slash is required
        // For "/tree/", the segments "tree", "" are exact, while "tree", "leaf" match only as part
        // of the subtree. Resolve uses this to decide on redirects.
        m.exact = i + 1 == segs.size() && segs[i].empty();
        if (!s.text.empty()) {
          std::string rest;
          for (size_t j = i; j < segs.size(); ++j) {
            if (j > i) rest.push_back('/');
            rest.append(segs[j]);
          }
          m.values.emplace_back(s.text, std::move(rest));
        }
        return true;
      }
    }
  }
  if (route.trailing_slash) return i + 1 == segs.size() && segs[i].empty();
  return i == segs.size();
}

// Positive when a is the more specific route for this request. The first differing segment
// decides, with literal before wildcard before rest; the method breaks a tie in the path.
int Mux::Compare(const Route& a, const Route& b, std::string_view method) {
  auto rank = [](const Route& r, size_t i) {
    if (i < r.segments.size()) {
      switch (r.segments[i].kind) {
        case Segment::Kind::kLiteral:
          return 3;
        case Segment::Kind::kParam:
          return 2;
        case Segment::Kind::kRest:
          return 1;
      }
    }
    // {$} ranks as a literal in the place after the last segment, so for "/a/" the pattern
    // "/a/{$}" (3) beats "/a/" (1).
    return (r.trailing_slash && i == r.segments.size()) ? 3 : 0;
  };
  // One place beyond the longer pattern, so that a closing {$} is compared too.
  size_t n = std::max(a.segments.size(), b.segments.size()) + 1;
  for (size_t i = 0; i < n; ++i) {
    int ra = rank(a, i), rb = rank(b, i);
    if (ra != rb) return ra - rb;
  }
  // For a HEAD request a HEAD route scores 2, a GET route 1 and a route without a method 0.
  auto score = [&](const Route& r) { return r.method == method ? 2 : r.method.empty() ? 0 : 1; };
  return score(a) - score(b);
}

struct Mux::Resolution {
  enum class Kind { kNotFound, kRedirect, kRoute, kNoRoute };
  Kind kind = Kind::kNotFound;
  // Points into routes_, so it holds only while no route is added.
  const Route* route = nullptr;
  Match match;
  std::string redirect;           // kRedirect: where to
  std::vector<std::string> segs;  // kNoRoute: the decoded path, for Allow
};

// Works in three steps: redirect an unclean path, look for the best route, then see whether adding
// a slash would fit a subtree better. It changes nothing in the request; path values stay in
// out.match until ServeHTTP stores them.
void Mux::Resolve(const Request& r, Resolution& out) const {
  using Kind = Resolution::Kind;
  std::string_view path = r.Path();
  if (path.empty() || path.front() != '/') {
    out.kind = Kind::kNotFound;
    return;
  }
  // A cheap test that spares ordinary paths the cleaning. It may also hit a clean path such as
  // "/.well-known", so the result is still compared with the path before redirecting.
  bool maybe_unclean = path.find("//") != std::string_view::npos || path.find("/.") != std::string_view::npos;
  std::string clean = maybe_unclean ? CleanRootedPath(path) : std::string();
  if (maybe_unclean && clean != path) {
    std::string& url = out.redirect;
    for (std::string_view seg : Split(std::string_view(clean).substr(1))) {
      url.push_back('/');
      url += PathEscape(seg);
    }
    if (!r.RawQuery().empty()) url += "?" + std::string(r.RawQuery());
    out.kind = Kind::kRedirect;
    return;
  }

  std::vector<std::string>& segs = out.segs;
  // Splits before decoding, so an escaped slash stays inside its segment: "/a/x%2Fy" gives "a" and
  // "x/y". A segment with a bad escape is kept as sent.
  for (std::string_view seg : Split(r.EscapedPath().substr(1))) {
    std::string decoded;
    segs.push_back(PathUnescape(seg, decoded) ? std::move(decoded) : std::string(seg));
  }
  std::string_view method = r.Method();
  auto method_ok = [&](const Route& route) {
    return route.method.empty() || route.method == method || (method == "HEAD" && route.method == "GET");
  };
  auto best_for = [&](const std::vector<std::string>& s, Match& found) -> const Route* {
    const Route* best = nullptr;
    Match m;
    for (const Route& route : routes_) {
      if (!method_ok(route) || !Matches(route, s, false, m)) continue;
      if (best == nullptr || Compare(route, *best, method) > 0) {
        best = &route;
        // found takes the winner's values, and the old ones go to m, which the next Matches call
        // clears.
        std::swap(found, m);
      }
    }
    return best;
  };

  const Route* best = best_for(segs, out.match);
  // A broad route must not hide the redirect: with "/" and "/tree/" registered, "/tree" matches
  // "/" but not exactly, so the slashed form is tried and wins.
  if ((best == nullptr || !out.match.exact) && path.back() != '/') {
    // "/tree" when "/tree/" is registered: send the client to the subtree.
    std::vector<std::string> slashed = segs;
    slashed.emplace_back();
    Match m2;
    if (best_for(slashed, m2) != nullptr && m2.exact) {
      // Built from the escaped path, so the client's own encoding survives in the new address.
      out.redirect.assign(r.EscapedPath());
      out.redirect.push_back('/');
      if (!r.RawQuery().empty()) out.redirect += "?" + std::string(r.RawQuery());
      out.kind = Kind::kRedirect;
      return;
    }
  }
  out.route = best;
  out.kind = best != nullptr ? Kind::kRoute : Kind::kNoRoute;
}

void Mux::ServeHTTP(ResponseWriter& w, Request& r) const {
  using Kind = Resolution::Kind;
  Resolution res;
  Resolve(r, res);
  switch (res.kind) {
    case Kind::kNotFound:
      return not_found_(w, r);
    case Kind::kRedirect:
      return Redirect(w, r, res.redirect, 301);
    case Kind::kRoute:
      for (auto& [k, v] : res.match.values) r.SetPathValue(k, v);
      return res.route->handler(w, r);
    case Kind::kNoRoute:
      break;
  }

  // No route fits both path and method, so gather the methods the path does take. The set sorts
  // them and drops duplicates; a GET route adds HEAD, which it also serves.
  std::set<std::string> allow;
  Match m;
  for (const Route& route : routes_) {
    if (!route.method.empty() && Matches(route, res.segs, false, m)) {
      allow.insert(route.method);
      if (route.method == "GET") allow.insert("HEAD");
    }
  }
  // No method fits this path either, so it is unknown and gets the not-found reply instead of a
  // 405.
  if (allow.empty()) return not_found_(w, r);
  std::string list;
  for (const std::string& a : allow) {
    if (!list.empty()) list += ", ";
    list += a;
  }
  w.Header().Set("Allow", list);
  method_not_allowed_(w, r);
}

bool Mux::RunsInline(const Request& r) const {
  // Skips the route search for a mux with no inline route, as ServeHTTP will repeat that search
  // anyway.
  if (!has_inline_) return false;
  Resolution res;
  Resolve(r, res);
  return res.kind == Resolution::Kind::kRoute && res.route->runs_inline;
}

// The handler keeps a plain pointer to this mux, which must therefore stay alive and in place
// while the handler is in use; the same goes for InlineRoutes.
Handler Mux::AsHandler() const {
  return [this](ResponseWriter& w, Request& r) { ServeHTTP(w, r); };
}

std::function<bool(const Request&)> Mux::InlineRoutes() const {
  return [this](const Request& r) { return RunsInline(r); };
}

}  // namespace quarnel::http
