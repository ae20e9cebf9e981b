// The test extension: one module that many test manifests share. Its verbs
// do what its own "data@1" keys say, so a test shapes an answer by storing
// it rather than by building another module.
//   "echo"  answers the request envelope as it came;
//   "call"  runs the host calls listed in the payload,
//           {"calls": [{"ns": "data@1", "op": "get", "payload": {...}}, ...]},
//           and answers {"replies": [each reply, null when empty]};
//   "answer" answers its payload as it came (a node verb's verdict, where
//           no "data@1" is served);
//   "rate"  is called with every capability denied: it answers the stored
//           reply when it can read one, else {"denied": the refusal,
//           "payload": the payload};
//   any other verb ("catalog", "http_request", "ui.render", "send", "test",
//           the role verbs "role_save", "role_forget" and "role_probe", the
//           tenant verbs "tenant_create", "tenant_suspend", "tenant_resume"
//           and "tenant_password", ...) stores its payload under "seen:" + verb; then, when
//           "relay:" + verb holds {"ns": ..., "op": ..., "with": {...}}, it
//           answers the reply of that host call made with the members of
//           "with" and of the payload (so "send" can mail through smtp@1);
//           else the value stored under "reply:" + verb, or {"error":
//           "testext: no reply stored for " + verb} when there is none.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

__attribute__((import_module("env"), import_name("host_call"))) uint64_t host_call(const char* ns, uint32_t ns_len,
                                                                                   const char* op, uint32_t op_len,
                                                                                   const char* payload,
                                                                                   uint32_t payload_len);

__attribute__((export_name("alloc"))) void* guest_alloc(uint32_t n) { return malloc(n ? n : 1); }

static uint64_t pack(const char* p, size_t n) { return ((uint64_t)(uintptr_t)p << 32) | (uint32_t)n; }

// A span of the input: [p, p + n).
typedef struct {
  const char* p;
  size_t n;
} span;

static span span_of(uint64_t packed) {
  span s = {(const char*)(uintptr_t)(packed >> 32), (size_t)(uint32_t)packed};
  return s;
}

static int eq(span s, const char* text) { return s.n == strlen(text) && memcmp(s.p, text, s.n) == 0; }

// A growing output buffer; never freed (the instance dies with the call).
typedef struct {
  char* p;
  size_t n, cap;
} buf;

static void put(buf* b, const char* p, size_t n) {
  if (b->n + n + 1 > b->cap) {
    b->cap = (b->n + n + 1) * 2;
    b->p = realloc(b->p, b->cap);
  }
  memcpy(b->p + b->n, p, n);
  b->n += n;
}
static void puts_(buf* b, const char* text) { put(b, text, strlen(text)); }
static void put_span(buf* b, span s) { put(b, s.p, s.n); }
static void put_json_or_null(buf* b, span s) {
  if (s.n == 0) {
    puts_(b, "null");
  } else {
    put_span(b, s);
  }
}

// ---- just enough JSON: spans of values in valid input ----

static const char* skip_ws(const char* p, const char* end) {
  while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) p++;
  return p;
}

static const char* skip_string(const char* p, const char* end) {
  for (p++; p < end; p++) {
    if (*p == '\\') {
      p++;
    } else if (*p == '"') {
      return p + 1;
    }
  }
  return end;
}

// The end of the value at p.
static const char* skip_value(const char* p, const char* end) {
  if (p >= end) return end;
  if (*p == '"') return skip_string(p, end);
  if (*p == '{' || *p == '[') {
    int depth = 0;
    while (p < end) {
      if (*p == '"') {
        p = skip_string(p, end);
        continue;
      }
      if (*p == '{' || *p == '[') depth++;
      if (*p == '}' || *p == ']') {
        depth--;
        if (depth == 0) return p + 1;
      }
      p++;
    }
    return end;
  }
  while (p < end && *p != ',' && *p != '}' && *p != ']' && *p != ' ' && *p != '\n' && *p != '\r' && *p != '\t') p++;
  return p;
}

// The value of member key of the object s; an empty span when absent.
static span member(span s, const char* key) {
  span none = {s.p, 0};
  const char* end = s.p + s.n;
  const char* p = skip_ws(s.p, end);
  if (p >= end || *p != '{') return none;
  p++;
  size_t klen = strlen(key);
  while (p < end) {
    p = skip_ws(p, end);
    if (p >= end || *p != '"') return none;
    const char* kstart = p + 1;
    const char* kend = skip_string(p, end) - 1;
    p = skip_ws(kend + 1, end);
    if (p >= end || *p != ':') return none;
    p = skip_ws(p + 1, end);
    const char* vend = skip_value(p, end);
    if ((size_t)(kend - kstart) == klen && memcmp(kstart, key, klen) == 0) {
      span v = {p, (size_t)(vend - p)};
      return v;
    }
    p = skip_ws(vend, end);
    if (p < end && *p == ',') p++;
  }
  return none;
}

// The contents of a JSON string value without its quotes (escapes kept).
static span string_body(span s) {
  if (s.n >= 2 && s.p[0] == '"') {
    span b = {s.p + 1, s.n - 2};
    return b;
  }
  span none = {s.p, 0};
  return none;
}

static span call(const char* ns, span op, span payload) {
  return span_of(host_call(ns, (uint32_t)strlen(ns), op.p, (uint32_t)op.n, payload.p, (uint32_t)payload.n));
}

static span call_text(const char* ns, const char* op, buf* payload) {
  span o = {op, strlen(op)};
  span p = {payload->p, payload->n};
  return call(ns, o, p);
}

// {"key": prefix + verb}
static void key_request(buf* b, const char* prefix, span verb) {
  puts_(b, "{\"key\":\"");
  puts_(b, prefix);
  put_span(b, verb);
  puts_(b, "\"");
}

// The value stored under prefix + verb; *found tells whether there is one,
// *refusal holds a broker refusal.
static span stored(const char* prefix, span verb, int* found, span* refusal) {
  buf req = {0};
  key_request(&req, prefix, verb);
  puts_(&req, "}");
  span reply = call_text("data@1", "get", &req);
  span err = member(reply, "error");
  *found = eq(member(reply, "found"), "true");
  if (refusal) *refusal = err;
  return member(reply, "value");
}

static void remember(span verb, span payload) {
  buf req = {0};
  key_request(&req, "seen:", verb);
  puts_(&req, ",\"value\":");
  put_json_or_null(&req, payload);
  puts_(&req, "}");
  call_text("data@1", "put", &req);
}

static uint64_t answer(buf* b) { return pack(b->p, b->n); }

static uint64_t run_calls(span payload) {
  span calls = member(payload, "calls");
  buf out = {0};
  puts_(&out, "{\"replies\":[");
  const char* end = calls.p + calls.n;
  const char* p = calls.n ? skip_ws(calls.p + 1, end) : end;
  int first = 1;
  while (p < end && *p != ']') {
    const char* vend = skip_value(p, end);
    span item = {p, (size_t)(vend - p)};
    span ns = string_body(member(item, "ns"));
    span op = string_body(member(item, "op"));
    span body = member(item, "payload");
    char nsz[128];
    size_t nn = ns.n < sizeof nsz - 1 ? ns.n : sizeof nsz - 1;
    memcpy(nsz, ns.p, nn);
    nsz[nn] = 0;
    span reply = call(nsz, op, body);
    if (!first) puts_(&out, ",");
    first = 0;
    put_json_or_null(&out, reply);
    p = skip_ws(vend, end);
    if (p < end && *p == ',') p = skip_ws(p + 1, end);
  }
  puts_(&out, "]}");
  return answer(&out);
}

static uint64_t rate(span verb, span payload) {
  int found = 0;
  span refusal;
  span value = stored("reply:", verb, &found, &refusal);
  buf out = {0};
  if (found) {
    put_span(&out, value);
    return answer(&out);
  }
  puts_(&out, "{\"denied\":");
  put_json_or_null(&out, refusal);
  puts_(&out, ",\"payload\":");
  put_json_or_null(&out, payload);
  puts_(&out, "}");
  return answer(&out);
}

// The members of object s, without its braces; empty for anything else.
static span members_of(span s) {
  const char* end = s.p + s.n;
  const char* p = skip_ws(s.p, end);
  while (end > p && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\n' || end[-1] == '\r')) end--;
  span none = {s.p, 0};
  if (end - p < 2 || *p != '{' || end[-1] != '}') return none;
  const char* q = skip_ws(p + 1, end - 1);
  span inner = {q, (size_t)(end - 1 - q)};
  return inner;
}

// The answer of the host call "relay:" + verb names; 0 when none is stored.
static int relay(span verb, span payload, buf* out) {
  int found = 0;
  span how = stored("relay:", verb, &found, NULL);
  if (!found) return 0;
  span ns = string_body(member(how, "ns"));
  span op = string_body(member(how, "op"));
  span with = members_of(member(how, "with"));
  span own = members_of(payload);
  buf req = {0};
  puts_(&req, "{");
  put_span(&req, with);
  if (with.n && own.n) puts_(&req, ",");
  put_span(&req, own);
  puts_(&req, "}");
  char nsz[128];
  size_t nn = ns.n < sizeof nsz - 1 ? ns.n : sizeof nsz - 1;
  memcpy(nsz, ns.p, nn);
  nsz[nn] = 0;
  span body = {req.p, req.n};
  put_json_or_null(out, call(nsz, op, body));
  return 1;
}

static uint64_t scripted(span verb, span payload) {
  remember(verb, payload);
  buf relayed = {0};
  if (relay(verb, payload, &relayed)) return answer(&relayed);
  int found = 0;
  span value = stored("reply:", verb, &found, NULL);
  buf out = {0};
  if (found) {
    put_span(&out, value);
  } else {
    puts_(&out, "{\"error\":\"testext: no reply stored for ");
    put_span(&out, verb);
    puts_(&out, "\"}");
  }
  return answer(&out);
}

__attribute__((export_name("handle"))) uint64_t handle(const char* in, uint32_t n) {
  span envelope = {in, n};
  span verb = string_body(member(envelope, "verb"));
  span payload = member(envelope, "payload");
  if (eq(verb, "echo")) return pack(in, n);
  if (eq(verb, "answer")) return pack(payload.p, payload.n);
  if (eq(verb, "call")) return run_calls(payload);
  if (eq(verb, "rate")) return rate(verb, payload);
  return scripted(verb, payload);
}
