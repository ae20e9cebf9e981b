// The frontend message decoders on arbitrary bytes: the startup phase, the
// typed messages after it and the SCRAM messages they carry never crash, never
// read past their input, and a message the writer makes decodes back whole.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "dovrin-db-server/wire/protocol.h"
#include "dovrin-db-server/wire/scram.h"

namespace {

using namespace quarnel::dovrindb_server;
using namespace quarnel::dovrindb_server::wire;

void Check(bool ok) {
  if (!ok) std::abort();
}

std::string_view StartupPhase(std::string_view in) {
  for (int round = 0; round < 4; round++) {
    StartupFrame f = DecodeStartup(in);
    if (f.status != FrameStatus::kReady) return {};
    Check(f.size <= in.size() && f.size >= 8);
    in.remove_prefix(f.size);
    if (f.code == kSslRequestCode || f.code == kGssEncRequestCode) continue;
    (void)ParseStartupParams(f.body);
    return in;
  }
  return in;
}

void Messages(std::string_view in) {
  ScramExchange scram(NewVerifier("pw", 1), "fuzz", "secret");
  bool first = true;
  while (!in.empty()) {
    Frame f = DecodeMessage(in, 1 << 20);
    if (f.status != FrameStatus::kReady) return;
    Check(f.size <= in.size() && f.body.size() + 5 == f.size);
    if (f.type == 'p') {
      if (first) {
        auto initial = ParseSaslInitial(f.body);
        if (initial.ok()) (void)scram.ClientFirst(initial->data);
        first = false;
      } else {
        (void)scram.ClientFinal(f.body);
      }
    } else if (f.type == 'Q') {
      BodyReader r(f.body);
      auto sql = r.CString();
      if (sql.ok()) {
        // Echo it through the writer as a text cell and read it back.
        BackendWriter w;
        w.DataRow({std::string(*sql), std::nullopt});
        Frame back = DecodeMessage(w.buffer());
        Check(back.status == FrameStatus::kReady && back.type == 'D' && back.size == w.buffer().size());
      }
    }
    in.remove_prefix(f.size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Messages(StartupPhase(in));
  Messages(in);
  return 0;
}
